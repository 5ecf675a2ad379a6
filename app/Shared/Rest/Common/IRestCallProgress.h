#pragma once
// A REST call's outcome kept for a thread that waits for it.
#include "HttpInfo.h"
#include "VrMemBlock.h"
#include "VrResult.h"

class IRestCallProgress {
public:
    virtual ~IRestCallProgress() {}
    // The call's result (1200-1206 for a 2xx status, a 13000-family code for an error status,
    // or the failure) with the response and body; a failed wait (2024) wrapped.
    virtual VrResult wait(comm::http::HttpResponseInfo& response, VrMemBlock& body) = 0;
    // The same through the event's own wait.
    virtual VrResult waitEvent(comm::http::HttpResponseInfo& response, VrMemBlock& body) = 0;
};
