#pragma once
// Turns one REST call's outcome into the calls of its IRestCallback: a status below 300 is a
// success (JSON or raw as the callback asks), any other an error with its 13000-family code, a
// transfer failure a failure. Holds the callback weakly: an answer that arrives after the
// callback's owner let it go is dropped.
//
// The HTTP client library calls it as the exchange listener of the call (handleSuccess and
// handleFailure, on its notify thread).
#include <memory>

#include "HttpInfo.h"
#include "IHttpExchange.h"
#include "IRestCallback.h"
#include "RestExchangeSlot.h"
#include "VrMemBlock.h"
#include "VrResult.h"

class RestCallbackAdapter : public comm::http::IHttpExchangeListener {
public:
    explicit RestCallbackAdapter(const std::weak_ptr<IRestCallback>& callback,
                                 const std::shared_ptr<RestExchangeSlot>& slot = std::shared_ptr<RestExchangeSlot>())
        : _callback(callback), _slot(slot) {}
    ~RestCallbackAdapter() override {}
    RestCallbackAdapter(const RestCallbackAdapter&) = delete;
    RestCallbackAdapter& operator=(const RestCallbackAdapter&) = delete;

    // Always 2000.
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
    // Logs the failure and hands it on; always 2000.
    VrResult handleFailure(const VrResult& failure) override;

    // The body as JSON; a body that is not JSON is logged as a warning and gives an empty value.
    static VrJsonValue parseAnswer(const VrMemBlock& body);

private:
    std::weak_ptr<IRestCallback> _callback;
    std::shared_ptr<RestExchangeSlot> _slot;
};
