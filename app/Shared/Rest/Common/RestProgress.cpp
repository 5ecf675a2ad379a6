/*
 * Hands one HTTP outcome from the thread that delivers it to a thread that waits for it. A handler
 * claims the outcome through an atomic flag, stores it and then sets the event. A waiter reads the
 * stored fields only after its wait has succeeded, and that order stands in for a lock.
 */
#include "RestProgress.h"

// Manual reset keeps the event set, so a later wait returns the same outcome too.
RestProgress::RestProgress(vruint32 timeoutMs)
    : _timeoutMs(timeoutMs), _eventCallComplete("RestProgress::_eventCallComplete", VrEvent::eManualReset, false),
      _answered(false) {}

VrResult RestProgress::handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) {
    if (_slot) _slot->answered();
    // exchange returns the old value, so a second outcome sees true and leaves alone the fields a
    // waiter may be copying.
    if (_answered.exchange(true)) return VrResult(VrError::eNoError);
    _result = VrResult(vrResultCodeFromHttpStatus(static_cast<vrint32>(response.status)));
    _response = response;
    _body = body;
    _eventCallComplete.set();
    return VrResult(VrError::eNoError);
}

VrResult RestProgress::handleFailure(const VrResult& failure) {
    if (_slot) _slot->answered();
    if (_answered.exchange(true)) return VrResult(VrError::eNoError);
    _result = failure;
    failure.logFormat("%s - REST call failure", "virtual VrResult RestProgress::handleFailure(const VrResult &)");
    _eventCallComplete.set();
    return VrResult(VrError::eNoError);
}

VrResult RestProgress::copyOut(const VrResult& waited, comm::http::HttpResponseInfo& response, VrMemBlock& body) {
    if (waited.isError()) return VR_RESULT_WRAP(waited);
    // Written before the event was set.
    response = _response;
    body = _body;
    // The stored outcome, not the wait's: an HTTP error status is returned as an error with
    // response and body still filled.
    return _result;
}

VrResult RestProgress::wait(comm::http::HttpResponseInfo& response, VrMemBlock& body) {
    return copyOut(VrSync::waitForSingleObject(_eventCallComplete, _timeoutMs), response, body);
}

VrResult RestProgress::waitEvent(comm::http::HttpResponseInfo& response, VrMemBlock& body) {
    return copyOut(_eventCallComplete.wait(_timeoutMs), response, body);
}
