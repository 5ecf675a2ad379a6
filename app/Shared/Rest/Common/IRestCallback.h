#pragma once
// Receiver of one REST call's answer, called on the HTTP library's notify thread.
#include "HttpInfo.h"
#include "VrJsonValue.h"
#include "VrMemBlock.h"
#include "VrResult.h"

class IRestCallback {
public:
    virtual ~IRestCallback() {}
    // A status below 300 with its body parsed as JSON (an empty value when it was not JSON).
    virtual void onSuccess(const comm::http::HttpResponseInfo& response, const VrJsonValue& answer) = 0;
    // A status below 300, body as received, for callbacks that want no JSON.
    virtual void onRawSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) = 0;
    // A status of 300 or more: its 13000-family code and the body parsed as JSON.
    virtual void onError(const VrResult& status, const VrJsonValue& answer) = 0;
    // The request did not complete (transfer failure, time-out, cancellation).
    virtual void onFailure(const VrResult& failure) = 0;
    virtual bool isJsonResponse() = 0;
};
