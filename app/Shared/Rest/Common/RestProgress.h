#pragma once
// The exchange listener of a REST call that a thread waits on: keeps the first outcome and sets
// its event. The HTTP client library calls handleSuccess or handleFailure on its notify thread.
#include <atomic>

#include "IHttpExchange.h"
#include "IRestCallProgress.h"
#include "RestExchangeSlot.h"
#include "VrEvent.h"

class RestProgress : public comm::http::IHttpExchangeListener, public IRestCallProgress {
public:
    explicit RestProgress(vruint32 timeoutMs);
    ~RestProgress() override {}
    RestProgress(const RestProgress&) = delete;
    RestProgress& operator=(const RestProgress&) = delete;

    // Both always 2000; only the first outcome is kept.
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
    VrResult handleFailure(const VrResult& failure) override;

    // The slot whose handle the answer lets go.
    void setExchangeSlot(const std::shared_ptr<RestExchangeSlot>& slot) { _slot = slot; }

    VrResult wait(comm::http::HttpResponseInfo& response, VrMemBlock& body) override;
    VrResult waitEvent(comm::http::HttpResponseInfo& response, VrMemBlock& body) override;

private:
    VrResult copyOut(const VrResult& waited, comm::http::HttpResponseInfo& response, VrMemBlock& body);

    vruint32 _timeoutMs;
    VrEvent _eventCallComplete;
    VrResult _result;
    comm::http::HttpResponseInfo _response;
    VrMemBlock _body;
    std::atomic<bool> _answered;
    std::shared_ptr<RestExchangeSlot> _slot;
};
