#include "JWebSocketShutdown.h"

#include <sys/socket.h>

#include <new>

#include "IScheduler.h"

namespace sockets {
namespace jinet {

using jscheduler::ITimeoutListener;
using jscheduler::JTimeoutTask;

JWebSocketShutdownHandler::JWebSocketShutdownHandler(const std::shared_ptr<JWebSocketOutputFrameStream>& stream,
                                                     const std::shared_ptr<IWebSocketFrameComposer>& composer,
                                                     const std::shared_ptr<JWebSocketMonitor>& monitor)
    : _stream(stream), _target(stream), _composer(composer), _monitor(monitor), _timerScheduler(NULL) {}

JWebSocketShutdownHandler::~JWebSocketShutdownHandler() { cancelTimer(); }

void JWebSocketShutdownHandler::attach() {
    if (!_stream) return;
    std::weak_ptr<JWebSocketShutdownHandler> self = weak_from_this();
    _stream->setCloseWrittenListener([self]() {
        std::shared_ptr<JWebSocketShutdownHandler> handler = self.lock();
        if (handler) handler->onCloseFrameWritten();
    });
}

VrResult JWebSocketShutdownHandler::sendCloseFrame(uint16_t code) {
    if (!_composer || !_target) return VR_RESULT_NEW(VrError::eNotInitialized);
    JWebSocketFramePtr frame;
    try {
        frame = std::make_shared<VrMemStore>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VR_RETURN_IF_FAILED(_composer->composeClose(code, *frame));
    VR_RETURN_IF_FAILED(_target->queueCloseFrame(frame));
    return VrResult(VrError::eNoError);
}

void JWebSocketShutdownHandler::endSending() {
    if (!_stream) return;
    _stream->shutdown();
    // A stream that has already sent everything shuts the socket's sending side now, not at
    // some later send that may never come.
    (void)_stream->flush();
}

void JWebSocketShutdownHandler::closeConnection() {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    // A second close, or the socket's destructor while frames were still going: it ends now.
    if (_closing) {
        finishClose();
        return;
    }
    // The socket's destructor closes through here, perhaps while its scheduler is torn down:
    // the close frame is sent with the scheduler forgotten, and only a socket that still lives
    // takes it back (the registrations below refuse one in its destructor).
    jscheduler::IScheduler* scheduler = _monitor ? _monitor->getScheduler() : NULL;
    if (_monitor) _monitor->forgetUser();
    // A close frame of ours already written (a violation) keeps its 10 s for the server's end.
    const bool answerAwaited = isWaitingForAnswer();
    if (!answerAwaited) cancelTimer();
    // Queued after the data writes took, and written as far as the socket takes it now.
    (void)sendCloseFrame(1000);
    // What the socket could not take yet goes on the writable events, the socket kept by its
    // registration; the timer bounds the wait for a server that stops reading.
    if (scheduler != NULL && _stream && _stream->hasPendingOutput() == VrStatus::eYes &&
        _monitor->lingerForOutput(scheduler)) {
        _closing = true;
        if (startTimer(kCloseAnswerTimeoutMs)) return;
        finishClose();
        return;
    }
    // All has gone. A server still sending would get a reset from a close on unread input,
    // which may cost it the end of what it has not read yet: its end is awaited instead.
    if (scheduler != NULL && _stream && _stream->hasPendingOutput() != VrStatus::eYes &&
        drainInput() == Drained::eSome) {
        _closing = true;
        endSending();
        if (startDraining(scheduler) && (answerAwaited || startTimer(kCloseAnswerTimeoutMs))) return;
    }
    finishClose();
}

JWebSocketShutdownHandler::Drained JWebSocketShutdownHandler::drainInput() {
    // Only a socket whose reads do not wait is read here: a close must not block.
    if (!_lower || _lower->getIoTimeout() != -1) return Drained::eEnded;
    uint8_t buffer[4096];
    size_t total = 0;
    while (total < kMaxDrainPerEvent) {
        size_t got = 0;
        VrResult r = _lower->read(buffer, sizeof(buffer), got);
        total += got;
        if (r.getCode() == VrError::eTimeout) break;
        if (r.isError()) return Drained::eEnded;
        if (got == 0) break;
    }
    return total > 0 ? Drained::eSome : Drained::eNothing;
}

bool JWebSocketShutdownHandler::startDraining(jscheduler::IScheduler* scheduler) {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    if (!self || !_monitor) return false;
    std::shared_ptr<jscheduler::ISocketEvent> face(self, static_cast<jscheduler::ISocketEvent*>(this));
    if (!_monitor->lingerForInput(scheduler, face)) return false;
    _draining = true;
    return true;
}

void JWebSocketShutdownHandler::handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>&, vruint32 mask) {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    if (!self || !_draining || (mask & jscheduler::ISocketEvent::eReadable) == 0) return;
    if (drainInput() == Drained::eEnded) finishClose();
}

void JWebSocketShutdownHandler::finishClose() {
    _closing = false;
    _draining = false;
    // The socket's destructor closes through here, perhaps while its scheduler is torn down:
    // nothing below may call the scheduler.
    if (_monitor) _monitor->forgetScheduler();
    cancelTimer();
    if (_lower) _lower->close();
}

void JWebSocketShutdownHandler::shutdownConnection(int how) {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    if (how == SHUT_WR || how == SHUT_RDWR) {
        (void)sendCloseFrame(1000);
        endSending();
    }
    if (how == SHUT_RD || how == SHUT_RDWR) {
        if (_driver) _driver->shutdownRead();
        if (_lower) _lower->shutdown(SHUT_RD);
    }
}

void JWebSocketShutdownHandler::close(uint16_t code) {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    (void)sendCloseFrame(code);
    endSending();
}

void JWebSocketShutdownHandler::onCloseFrameWritten() {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    if (!self) return;
    if (_closing) {
        // Everything the user wrote before its close has gone, the close frame last. This runs
        // inside the stream's send, which shuts the sending side once it returns; the timer
        // that bounded the sending now bounds the wait for the server's end.
        jscheduler::IScheduler* scheduler = _monitor ? _monitor->getScheduler() : NULL;
        if (_stream) _stream->shutdown();
        if (drainInput() == Drained::eEnded || !startDraining(scheduler)) finishClose();
        return;
    }
    (void)startTimer(kCloseAnswerTimeoutMs);
}

bool JWebSocketShutdownHandler::startTimer(vruint32 delayMs) {
    jscheduler::IScheduler* scheduler = _monitor ? _monitor->getScheduler() : NULL;
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    if (scheduler == NULL || !self) return false;
    cancelTimer();
    std::shared_ptr<JTimeoutTask> task;
    try {
        task = std::make_shared<JTimeoutTask>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    task->setListener(std::shared_ptr<ITimeoutListener>(self, static_cast<ITimeoutListener*>(this)));
    _timeoutTask = task;
    _timerScheduler = scheduler;
    scheduler->addTimedTask(task, delayMs);
    return true;
}

void JWebSocketShutdownHandler::onTimeout() {
    std::shared_ptr<JWebSocketShutdownHandler> self = weak_from_this().lock();
    _timeoutTask.reset();
    _timerScheduler = NULL;
    if (_closing) {
        // The server took too little of what was written, or has not closed: the rest is dropped.
        finishClose();
        return;
    }
    // No answer to our close frame: the reader meets the end instead of waiting for ever.
    if (_lower) _lower->shutdown(SHUT_RDWR);
}

void JWebSocketShutdownHandler::cancelTimer() {
    if (!_timeoutTask) return;
    // Disarmed only: this runs from the socket's destructor too, which a scheduler being torn
    // down may call; the task then fires into nothing.
    std::shared_ptr<JTimeoutTask> task;
    task.swap(_timeoutTask);
    task->setListener(std::weak_ptr<ITimeoutListener>());
    _timerScheduler = NULL;
}

}  // namespace jinet
}  // namespace sockets
