/*
 * Drives a pre-data stage and then a body stage from the same host callback: the first completion
 * starts the body, the second reports success. Responses are chained from the pre-data stage to
 * the body stage and on to this coordinator, whose copy the synchronous form hands to its
 * listener. _running gates the completion, failure and stage time-out callbacks, and _bodyPhase
 * tells which stage a completion or a cancel concerns. attachStages must run before start, since
 * it wires the listeners and the host.
 */
#include "JHttpDataCoordinatorBase.h"

#include "JSimpleHttpDataCoordinator.h"

namespace sockets {
namespace jhttp {

JHttpDataCoordinatorBase::JHttpDataCoordinatorBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                                                   const std::shared_ptr<JHttpStageReadBodyBase>& bodyStage)
    : _preDataStage(preDataStage), _bodyStage(bodyStage), _timeoutCoversBody(true), _running(false),
      _bodyPhase(false) {}

JHttpDataCoordinatorBase::~JHttpDataCoordinatorBase() {}

void JHttpDataCoordinatorBase::setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager) {
    _preDataStage->setSocketManager(manager);
    _bodyStage->setSocketManager(manager);
}

void JHttpDataCoordinatorBase::setIoTimeout(vruint32 ms) {
    _preDataStage->setIoTimeout(ms);
    _bodyStage->setIoTimeout(ms);
}

// Gives up the reference held here and asks both stages to do the same. Nothing is closed by this
// method itself, in contrast to _dropSocket.
void JHttpDataCoordinatorBase::releaseSocket() {
    _response.setSocket(std::shared_ptr<jscheduler::JSocket>());
    _preDataStage->releaseSocket();
    _bodyStage->releaseSocket();
}

void JHttpDataCoordinatorBase::attachStages() {
    _preDataStage->setResponseListener(static_cast<IHttpResponseListener*>(_bodyStage.get()));
    _bodyStage->setResponseListener(static_cast<IHttpResponseListener*>(this));
    // The aliasing constructor shares the coordinator's reference count while pointing at its
    // IStageHost base. shared_from_this needs an existing shared owner, so this cannot move into
    // the constructor.
    std::shared_ptr<jscheduler::IStageHost> host(shared_from_this(), static_cast<jscheduler::IStageHost*>(this));
    _preDataStage->setHost(host);
    _bodyStage->setHost(host);
}

void JHttpDataCoordinatorBase::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    // Both flags are set before the stage starts, so that a callback made from within its start is
    // neither ignored nor taken for the end of the body.
    _running = true;
    _bodyPhase = false;
    _preDataStage->start(scheduler);
}

// Ends the exchange without any report to the listener. Before start or after the end only the
// timer and the socket reference are dealt with.
void JHttpDataCoordinatorBase::cancel() {
    stopTimeout();
    if (_running) {
        // Cleared before the stage is cancelled: a callback it makes while cancelling then returns
        // at once and reports nothing.
        _running = false;
        if (_bodyPhase) {
            _bodyStage->cancel();
        } else {
            _preDataStage->cancel();
        }
    }
    _response.setSocket(std::shared_ptr<jscheduler::JSocket>());
}

void JHttpDataCoordinatorBase::_dropSocket() {
    // The socket moves to a local first, so _response no longer offers it by the time close runs.
    std::shared_ptr<jscheduler::JSocket> socket = _response.getSocket();
    _response.setSocket(std::shared_ptr<jscheduler::JSocket>());
    if (socket) socket->close();
    // Before the head is in, the connection is known only to the stages.
    _preDataStage->closeSocket();
    _bodyStage->closeSocket();
}

void JHttpDataCoordinatorBase::handleTimeout() {
    // The listener may let go of the last outside reference during the report; this one keeps the
    // object alive until the method returns.
    std::shared_ptr<JHttpDataCoordinatorBase> keep = shared_from_this();
    if (_running) {
        _running = false;
        if (_bodyPhase) {
            _bodyStage->cancel();
        } else {
            _preDataStage->cancel();
        }
    }
    // The body was cut off somewhere: the stream cannot carry another exchange.
    _dropSocket();
    notifyTimedOut();
}

void JHttpDataCoordinatorBase::onStageStarted() {}

// Called once per stage. With _bodyPhase false the head is in and the body stage starts; with it
// true the exchange is over and the listener is told.
void JHttpDataCoordinatorBase::onStageCompleted() {
    if (!_running) return;
    std::shared_ptr<JHttpDataCoordinatorBase> keep = shared_from_this();
    if (_bodyPhase) {
        stopTimeout();
        // Reset before the report, so that a listener calling cancel from its callback does not
        // cancel a stage that has already finished.
        _running = false;
        // A transfer coding or a request cut short: the connection ends with this response.
        if (_bodyStage->isCloseAfter() || _response.isCloseAfter()) _dropSocket();
        notifyCompleted();
        return;
    }
    // In the asynchronous form the consumer sets the pace: with a 30000 ms time-out and headers
    // after 2000 ms, a body pulled over several minutes is not cut off by this timer.
    if (!_timeoutCoversBody) stopTimeout();
    _bodyPhase = true;
    _bodyStage->start(_scheduler);
}

// Timer, flag and connection are settled before the report, so the listener finds nothing of the
// exchange still running. A failure arriving after cancel is dropped.
void JHttpDataCoordinatorBase::onStageFailed(const VrResult& result) {
    if (!_running) return;
    std::shared_ptr<JHttpDataCoordinatorBase> keep = shared_from_this();
    stopTimeout();
    _running = false;
    _dropSocket();
    notifyFailed(result);
}

void JHttpDataCoordinatorBase::onStageTimedOut() {
    if (!_running) return;
    std::shared_ptr<JHttpDataCoordinatorBase> keep = shared_from_this();
    stopTimeout();
    _running = false;
    _dropSocket();
    notifyTimedOut();
}

vruint32 JHttpDataCoordinatorBase::getRemainingTime() { return _deadline.getRemaining(); }

// The index counts from zero: 0 while the head is fetched, 1 during the body, out of 2.
void JHttpDataCoordinatorBase::getStageProgress(vruint32& index, vruint32& count) {
    index = _bodyPhase ? 1 : 0;
    count = 2;
}

void JHttpDataCoordinatorBase::onResponse(const JHttpResponse& response) { _response = response; }

// Trailers go behind the headers already stored. getValue returns the first match, so a trailer
// does not hide a header of the same name, while getValues lists both.
void JHttpDataCoordinatorBase::onTrailers(const THttpHeaderList& trailers) {
    for (THttpHeaderList::const_iterator it = trailers.begin(); it != trailers.end(); ++it) {
        _response.getHeaders().push_back(*it);
    }
}

JHttpDataCoordinatorAsyncBase::JHttpDataCoordinatorAsyncBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                                                             const std::shared_ptr<JHttpStageAsyncReadBody>& bodyStage)
    : JHttpDataCoordinatorBase(preDataStage, bodyStage), _listener(NULL) {
    _timeoutCoversBody = false;
}

void JHttpDataCoordinatorAsyncBase::setBodyListener(IHttpBodyListener* listener) {
    // The downcast holds because the constructor accepts only a JHttpStageAsyncReadBody as body
    // stage.
    static_cast<JHttpStageAsyncReadBody*>(_bodyStage.get())->setBodyListener(listener);
}

void JHttpDataCoordinatorAsyncBase::notifyCompleted() {
    if (_listener != NULL) _listener->onCoordCompleted();
}

void JHttpDataCoordinatorAsyncBase::notifyFailed(const VrResult& result) {
    if (_listener != NULL) _listener->onCoordFailed(result);
}

void JHttpDataCoordinatorAsyncBase::notifyTimedOut() {
    if (_listener != NULL) _listener->onCoordTimedOut();
}

JHttpDataCoordinatorSyncBase::JHttpDataCoordinatorSyncBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                                                           const std::shared_ptr<JHttpStageSyncReadBody>& bodyStage,
                                                           const std::shared_ptr<VrMemBlock>& body)
    : JHttpDataCoordinatorBase(preDataStage, bodyStage), _body(body), _listener(NULL) {
    _timeoutCoversBody = true;
}

void JHttpDataCoordinatorSyncBase::notifyCompleted() {
    if (_listener == NULL) return;
    if (_body) {
        _listener->onDataResponse(_response, *_body);
    } else {
        // The callback takes a modifiable reference, so a null _body needs a real object in its
        // place. It lives only for the duration of the call.
        VrMemBlock empty;
        _listener->onDataResponse(_response, empty);
    }
}

// Passes the response as far as it got: without a head it is still the default one, and its socket
// has been removed by _dropSocket.
void JHttpDataCoordinatorSyncBase::notifyFailed(const VrResult& result) {
    if (_listener != NULL) _listener->onDataFailed(result, _response);
}

void JHttpDataCoordinatorSyncBase::notifyTimedOut() {
    if (_listener != NULL) _listener->onDataTimedOut();
}

// Builds both stages, lets the factory join them into a coordinator and wires the result. A null
// from the factory is reported as out of memory, and out is assigned only on success.
VrResult JSimpleHttpDataCoordinator::create(const Factory& factory, std::shared_ptr<JSimpleHttpDataCoordinator>& out) {
    std::shared_ptr<JSimpleHttpPreDataStage> preData;
    VrResult r = JSimpleHttpPreDataStage::create(preData);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JHttpStageAsyncReadBody> body(new (std::nothrow) JHttpStageAsyncReadBody());
    if (!body) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<JSimpleHttpDataCoordinator> coordinator = factory(preData, body);
    if (!coordinator) return VR_RESULT_NEW(VrError::eNoMemory);
    body->setChunkedResponseListener(static_cast<IHttpChunkedResponseListener*>(coordinator.get()));
    // Possible only here, once the factory has returned a shared pointer that owns the
    // coordinator.
    coordinator->attachStages();
    out = coordinator;
    return VrResult(VrError::eNoError);
}

}  // namespace jhttp
}  // namespace sockets
