/*
 * Drives the reading of a response over a socket that a connect manager supplies. start asks for
 * the socket, onSocketConnected registers for readable events, and from then on socket events and
 * timed continue tasks lead into readAvailable, which a derived stage implements. The three report
 * methods share one gate: the first sets _done, stops monitoring, timer and pending task, and
 * later ones are dropped, as they are after cancel. The body base adds the framing taken in
 * onResponse, which has to come before start and the connection, since both act on it.
 */
#include "JHttpStageReadBase.h"

#include <new>
#include "IScheduler.h"
#include "JHttpUtil.h"
#include "JSocket.h"

namespace sockets {
namespace jhttp {

using jscheduler::JSocket;

namespace {
const vruint32 kReadable = 2;
}

JHttpStageReadBase::JHttpStageReadBase()
    : _responseListener(NULL), _ioTimeout(0), _cancelled(false), _done(false) {}

JHttpStageReadBase::~JHttpStageReadBase() {}

// Both flags are cleared first, because _restartTimeout does nothing while either is set. The
// timer is armed before the manager is asked, so waiting for a connection counts as inactivity
// too.
void JHttpStageReadBase::start(jscheduler::IScheduler* scheduler) {
    _cancelled = false;
    _done = false;
    _scheduler = scheduler;
    reportStarted();
    _restartTimeout();
    if (!_socketManager) {
        reportFailed(VrResult(VrError::eNotInitialized, "No socket manager", __FILE__, __LINE__, NULL));
        return;
    }
    // The listener shares ownership of the whole stage while pointing at one of its bases, so the
    // stage must itself be owned by a shared_ptr.
    std::shared_ptr<jscheduler::ISocketConnectManagerListener> listener(
        shared_from_this(), static_cast<jscheduler::ISocketConnectManagerListener*>(this));
    _socketManager->start(scheduler, listener);
}

// Reports nothing to the host and leaves the socket open. The flag is set first so that whatever
// still arrives is ignored.
void JHttpStageReadBase::cancel() {
    _cancelled = true;
    _cancelContinue();
    _unmonitor();
    stopTimeout();
}

void JHttpStageReadBase::reportCompleted() {
    if (_cancelled || _done) return;
    // Set before the cleanup and the base report, so a report made from within either is dropped.
    // Unlike the two failing reports, this one leaves the socket open.
    _done = true;
    _cancelContinue();
    _unmonitor();
    stopTimeout();
    JStageBase::reportCompleted();
}

void JHttpStageReadBase::reportFailed(const VrResult& result) {
    if (_cancelled || _done) return;
    _done = true;
    _cancelContinue();
    _unmonitor();
    stopTimeout();
    closeSocket();
    JStageBase::reportFailed(result);
}

void JHttpStageReadBase::reportTimedOut() {
    if (_cancelled || _done) return;
    _done = true;
    _cancelContinue();
    _unmonitor();
    stopTimeout();
    closeSocket();
    JStageBase::reportTimedOut();
}

void JHttpStageReadBase::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (_cancelled || _done) return;
    _restartTimeout();
    _socket = socket;
    if (!_socket) {
        _failWith(VrResult(VrError::eUnexpected, "No socket to monitor", __FILE__, __LINE__, NULL),
                  "Failed to register socket for read monitoring");
        return;
    }
    if (!_monitorReadable()) return;
    // Bytes may already wait in the socket's read-ahead, where select does not see them.
    std::shared_ptr<JHttpStageReadBase> keep = shared_from_this();
    readAvailable();
}

void JHttpStageReadBase::onSocketConnectFailed(const VrResult& result) { reportFailed(result); }

void JHttpStageReadBase::handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) {
    if (_cancelled || _done || !(mask & kReadable)) return;
    // Keeps the stage alive through the call, since a report made inside it can lead the owner to
    // let go of the last reference.
    std::shared_ptr<JHttpStageReadBase> keep = shared_from_this();
    readAvailable();
}

void JHttpStageReadBase::handleTimeout() { reportTimedOut(); }

void JHttpStageReadBase::_restartTimeout() {
    // An _ioTimeout of 0 means no inactivity limit at all.
    if (_ioTimeout == 0 || _cancelled || _done) return;
    stopTimeout();
    _deadline.set(static_cast<vrint32>(_ioTimeout));
    startTimeout(_ioTimeout);
}

void JHttpStageReadBase::_unmonitor() {
    if (_socket && _scheduler != NULL) _socket->monitor(_scheduler, 0, std::weak_ptr<jscheduler::ISocketEvent>());
}

bool JHttpStageReadBase::_monitorReadable() {
    std::shared_ptr<jscheduler::ISocketEvent> listener(shared_from_this(), static_cast<jscheduler::ISocketEvent*>(this));
    VrResult r = _socket->monitor(_scheduler, kReadable, listener);
    if (r.isError()) {
        _failWith(r, "Failed to register socket for read monitoring");
        return false;
    }
    return true;
}

void JHttpStageReadBase::_continueLater() {
    // One pending task is enough: it reads whatever is there when it runs.
    if (_continueTask || _scheduler == NULL || _cancelled || _done) return;
    std::shared_ptr<JContinueTask> task(new (std::nothrow) JContinueTask(shared_from_this()));
    // Without a task the next readable event still continues the read.
    if (!task) return;
    _continueTask = task;
    _scheduler->addTimedTask(task, 1);
}

void JHttpStageReadBase::_cancelContinue() {
    if (!_continueTask) return;
    std::shared_ptr<jscheduler::ISchedulerTask> task = _continueTask;
    // The slot is emptied before the cancel, so the task finds itself disowned in executeTask even
    // if it still runs.
    _continueTask.reset();
    if (_scheduler != NULL) _scheduler->cancelTask(task);
}

void JHttpStageReadBase::JContinueTask::executeTask(jscheduler::IScheduler*) {
    std::shared_ptr<JHttpStageReadBase> stage = _stage.lock();
    // Only the task still held in the slot may act. The slot is then cleared before reading, so
    // that readAvailable can queue the next pass through _continueLater.
    if (!stage || stage->_continueTask.get() != this) return;
    stage->_continueTask.reset();
    if (stage->_cancelled || stage->_done || !stage->_socket) return;
    stage->readAvailable();
}

void JHttpStageReadBase::closeSocket() {
    if (_socket) _socket->close();
}

void JHttpStageReadBase::_failWith(const VrResult& inner, const char* text) {
    reportFailed(VrResult(inner, VrNetworkError::eHTTPError, text, __FILE__, __LINE__, NULL));
}

JHttpStageReadBodyBase::JHttpStageReadBodyBase()
    : _hasLength(false), _chunked(false), _contentLength(0), _bytesRead(0), _closeAfter(false),
      _chunkedListener(NULL) {}

void JHttpStageReadBodyBase::start(jscheduler::IScheduler* scheduler) {
    // A body declared as empty completes without asking the manager for a socket. The flags are
    // reset here because reportCompleted would return at once if _done were left from an earlier
    // run.
    if (_hasLength && _contentLength == 0) {
        _cancelled = false;
        _done = false;
        _scheduler = scheduler;
        reportStarted();
        reportCompleted();
        return;
    }
    JHttpStageReadBase::start(scheduler);
}

void JHttpStageReadBodyBase::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (_cancelled || _done) return;
    // The decoder has to exist before the base call, which reads at once. A null socket is passed
    // on so that the base reports it.
    if (_chunked && socket) {
        _chunkReader.reset(new (std::nothrow) JHttpChunkedResponseReader(socket));
        if (!_chunkReader) {
            reportFailed(VR_RESULT_NEW(VrError::eNoMemory));
            return;
        }
    }
    JHttpStageReadBase::onSocketConnected(socket);
}

void JHttpStageReadBodyBase::onResponse(const JHttpResponse& response) {
    JHttpFraming framing;
    // Differing lengths fail the header stage first; here they leave a body read until the close.
    if (JHttpUtil::chooseFraming(response, framing).isError()) framing = JHttpFraming();
    _hasLength = framing.hasLength;
    _chunked = framing.chunked;
    _contentLength = framing.length;
    _closeAfter = framing.closeAfter || response.isCloseAfter();
    _bytesRead = 0;
    // Told last, so the getters already answer for this response.
    if (_responseListener != NULL) _responseListener->onResponse(response);
}

}  // namespace jhttp
}  // namespace sockets
