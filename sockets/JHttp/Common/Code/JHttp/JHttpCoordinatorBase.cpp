/*
 * Runs one HTTP exchange as two stages of a director, sending the request and reading the response
 * headers, and reports the outcome to the listener. start sets the deadline, adds the stages and
 * starts the director; onResponse stores the response, which onDirectorCompleted then hands on.
 * fail and the two timeout handlers drop the sockets before they call the listener.
 */
#include "JSimpleHttpCoordinator.h"

#include <new>
#include "JHttpStageReadResponseHeaders.h"
#include "JHttpStageSendRequest.h"
#include "VrLog.h"

namespace sockets {
namespace jhttp {

JHttpCoordinatorBase::JHttpCoordinatorBase(const jscheduler::JStageDirectorPtr& director)
    : _director(director), _listener(NULL), _ioTimeout(0) {}

JHttpCoordinatorBase::~JHttpCoordinatorBase() {}

// The pointer shares ownership with the coordinator itself, so holding the listener keeps the
// coordinator alive.
std::shared_ptr<IHttpResponseListener> JHttpCoordinatorBase::_responseListenerPtr() {
    return std::shared_ptr<IHttpResponseListener>(shared_from_this(), static_cast<IHttpResponseListener*>(this));
}

void JHttpCoordinatorBase::_startExchange(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    _director->clearStages();
}

VrResult JHttpCoordinatorBase::_addSendReceiveStages() {
    if (_request.getMethod().length() == 0) {
        vrLog(3, __FUNCTION__, "JHttp", "%s missing method in HTTP request, default to GET", __PRETTY_FUNCTION__);
        _request.setMethod("GET");
    }
    // The method and the policy's headers are settled before either stage is given the request.
    if (_policy) _policy->apply(_request);

    std::shared_ptr<JHttpStageSendRequest> send(new (std::nothrow) JHttpStageSendRequest());
    if (!send) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = send->setRequest(_request);
    if (r.isError()) return VR_RESULT_WRAP(r);
    send->setSocketManager(_socketManager);
    send->setIoTimeout(_ioTimeout);
    _director->addStage(send);
    // Kept as a weak pointer, which is why closeSocket locks it and copes with a stage that is
    // gone.
    _sendStage = send;

    std::shared_ptr<JHttpStageReadResponseHeaders> headers(new (std::nothrow) JHttpStageReadResponseHeaders());
    if (!headers) return VR_RESULT_NEW(VrError::eNoMemory);
    headers->setRequest(_request);
    headers->setSendStage(send);
    headers->setResponseListener(static_cast<IHttpResponseListener*>(this));
    headers->setSocketManager(_socketManager);
    headers->setIoTimeout(_ioTimeout);
    _director->addStage(headers);
    _headerStage = headers;
    return VrResult(VrError::eNoError);
}

// Reports an HTTP status as an error: 404 with the phrase Not Found gives "HTTP request failed:
// 404 Not Found".
void JHttpCoordinatorBase::_failWithStatus() {
    stopTimeout();
    fail(VrResult(VrNetworkError::eHTTPError, "HTTP request failed: %u %s", _response.getStatusCode(),
                  _response.getReasonPhrase().c_str()));
}

// Tells the listener nothing itself, and onDirectorCancelled is empty here.
void JHttpCoordinatorBase::cancel() {
    stopTimeout();
    _director->cancel();
}

void JHttpCoordinatorBase::fail(const VrResult& result) {
    // The listener may drop the last other reference to this object; keep holds it until the
    // method returns.
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    if (_socketManager) _socketManager->cancel();
    _dropSocket();
    stopTimeout();
    _director->cancel();
    if (_listener != NULL) _listener->onHttpFailed(result, _response);
}

void JHttpCoordinatorBase::handleTimeout() {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    _director->cancel();
    _dropSocket();
    if (_listener != NULL) _listener->onHttpTimedOut();
}

void JHttpCoordinatorBase::onDirectorFailed(const VrResult& result) { fail(result); }

void JHttpCoordinatorBase::onDirectorCancelled() {}

void JHttpCoordinatorBase::_dropSocket() { closeSocket(); }

void JHttpCoordinatorBase::closeSocket() {
    // A failed or timed-out exchange leaves the stream's framing in doubt: never reused.
    std::shared_ptr<jscheduler::JSocket> socket = _response.getSocket();
    // Cleared as well as closed, so the _response that fail passes to the listener no longer
    // carries the socket.
    _response.setSocket(std::shared_ptr<jscheduler::JSocket>());
    if (socket) socket->close();
    std::shared_ptr<JHttpStageSendRequest> send = _sendStage.lock();
    if (send) send->closeSocket();
    std::shared_ptr<JHttpStageReadResponseHeaders> headers = _headerStage.lock();
    if (headers) headers->closeSocket();
}

void JHttpCoordinatorBase::onDirectorTimedOut() {
    stopTimeout();
    _dropSocket();
    if (_listener != NULL) _listener->onHttpTimedOut();
}

void JHttpCoordinatorBase::onResponse(const JHttpResponse& response) { _response = response; }

VrResult JSimpleHttpCoordinator::create(std::shared_ptr<JSimpleHttpCoordinator>& out) {
    return _createOverDirector(out);
}

void JSimpleHttpCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _startExchange(scheduler, timeoutMs);
    VrResult r = _addSendReceiveStages();
    // A setup error reaches the listener from inside this call, before start returns.
    if (r.isError()) {
        fail(r);
        return;
    }
    // The director gets what is left of the deadline, since adding the stages has already used
    // some of it.
    _director->start(scheduler, _deadline.getRemaining());
}

void JSimpleHttpCoordinator::onDirectorCompleted() {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    stopTimeout();
    if (_listener != NULL) _listener->onHttpResponse(_response);
}

}  // namespace jhttp
}  // namespace sockets
