/*
 * Feeds a request's bytes from its reader to the socket and goes on only while both sides can make
 * progress. Starting sets the reader and the connection manager going; once a socket arrives,
 * _pump repeats _step until the reader ends, then _flushStep until the socket holds no output.
 * When either side must wait, the loop returns, and onDataAvailable or a writable event enters it
 * again. Failure, time-out and completion all pass through _active, so the first of them ends the
 * work and later ones are ignored.
 */
#include "JHttpStageSendRequest.h"

#include "IScheduler.h"
#include "JAsyncBuffer.h"
#include "JSocket.h"
#include "VrLog.h"

namespace sockets {
namespace jhttp {

using jscheduler::JSocket;

namespace {
const vruint32 kWritable = 1;
}

JHttpStageSendRequest::JHttpStageSendRequest()
    : _ioTimeout(0), _finished(false), _active(false), _cutShort(false), _answeredEarly(false), _withBody(false) {}

JHttpStageSendRequest::~JHttpStageSendRequest() {
    if (_reader) _reader->stop();
}

VrResult JHttpStageSendRequest::setRequest(JHttpRequest& request) {
    VrResult r = request.createReader(_reader);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _withBody = static_cast<bool>(request.getBody());
    return VrResult(VrError::eNoError);
}

void JHttpStageSendRequest::start(jscheduler::IScheduler* scheduler) {
    reportStarted();
    _scheduler = scheduler;
    _finished = false;
    // Comes before the first check: reportFailed does nothing while _active is false, so a missing
    // reader would go unreported.
    _active = true;
    _cutShort = false;
    _answeredEarly = false;
    if (!_reader) {
        reportFailed(VrResult(VrError::eNotInitialized, "No request to send", __FILE__, __LINE__, NULL));
        return;
    }
    std::shared_ptr<JHttpStageSendRequest> self = shared_from_this();
    // This form of shared_ptr shares ownership with self but points at the listener base, so the
    // stage must itself be owned by a shared_ptr.
    std::shared_ptr<jscheduler::IAsyncSourceReaderListener> readerListener(
        self, static_cast<jscheduler::IAsyncSourceReaderListener*>(this));
    VrResult r = _reader->start(scheduler, readerListener);
    if (r.isError()) {
        reportFailed(r);
        return;
    }
    // Armed before the connection is asked for, so waiting for a socket counts against the
    // time-out too.
    _restartTimeout();
    if (!_socketManager) {
        reportFailed(VrResult(VrError::eNotInitialized, "No socket manager", __FILE__, __LINE__, NULL));
        return;
    }
    std::shared_ptr<jscheduler::ISocketConnectManagerListener> managerListener(
        self, static_cast<jscheduler::ISocketConnectManagerListener*>(this));
    _socketManager->start(scheduler, managerListener);
}

// Leaves write monitoring alone: cancel, failure and time-out withdraw it themselves, and both
// paths to completion have done so already.
void JHttpStageSendRequest::_stopWork() {
    _active = false;
    stopTimeout();
    if (_reader) _reader->stop();
}

void JHttpStageSendRequest::cancel() {
    _stopWork();
    _unmonitor();
}

void JHttpStageSendRequest::reportCompleted() {
    if (!_active) return;
    _stopWork();
    JStageBase::reportCompleted();
}

void JHttpStageSendRequest::reportFailed(const VrResult& result) {
    if (!_active) return;
    _stopWork();
    _unmonitor();
    closeSocket();
    JStageBase::reportFailed(result);
}

void JHttpStageSendRequest::reportTimedOut() {
    if (!_active) return;
    _stopWork();
    _unmonitor();
    closeSocket();
    JStageBase::reportTimedOut();
}

void JHttpStageSendRequest::onDataAvailable() {
    // Data that comes before the socket needs no note of it, since onSocketConnected pumps anyway.
    if (_socket) _pump();
}

void JHttpStageSendRequest::handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) {
    if (mask & kWritable) _pump();
}

void JHttpStageSendRequest::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (!_active) return;
    _restartTimeout();
    _socket = socket;
    if (!_socket) {
        reportFailed(VrResult(VrError::eUnexpected, "No socket to send on", __FILE__, __LINE__, NULL));
        return;
    }
    _pump();
}

void JHttpStageSendRequest::onSocketConnectFailed(const VrResult& result) { reportFailed(result); }

void JHttpStageSendRequest::handleTimeout() { reportTimedOut(); }

void JHttpStageSendRequest::_pump() {
    // A report may drop the host's last reference to this stage.
    std::shared_ptr<JHttpStageSendRequest> keep = shared_from_this();
    // _active is tested again each round because a report made inside a step clears it.
    while (_active && (_finished ? _flushStep() : _step())) {
    }
}

bool JHttpStageSendRequest::_step() {
    jscheduler::JAsyncBufferPtr buffer;
    VrResult r = _reader->read(buffer);
    const VrResultCode code = r.getCode();
    if (code == VrError::eNoError && buffer) {
        // An answer before the last byte is handed over (looked for before each write): on
        // loopback a whole body fits the socket buffers, so a write that fails would come too
        // late or never. The rest still goes out, as to any server that answers early and reads
        // on (a refusal or an authentication challenge keeps its connection).
        if (_withBody && !_answeredEarly && _answerWaiting()) {
            vrLog(2, __FUNCTION__, "JHttp", "%s", "Server answered before the whole request was sent");
            _answeredEarly = true;
        }
        size_t written = 0;
        const size_t length = buffer->getLength();
        VrResult w = length > 0 ? _socket->write(buffer->getData(), length, written) : VrResult(VrError::eNoError);
        // Settled before the write result is examined, so the buffer goes back to the reader on
        // failure too. With 1,000 bytes and 600 written, consume(600) leaves 400 for unread; an
        // empty buffer counts as fully written (0 >= 0).
        if (written >= length) {
            buffer->reset();
            _reader->releaseBuffer(buffer);
        } else {
            buffer->consume(written);
            _reader->unread(buffer);
        }
        if (w.getCode() == VrError::eNoError) {
            _restartTimeout();
            return true;
        }
        if (w.getCode() == VrError::eTimeout) {
            // Re-armed only when bytes moved, so a peer that takes nothing still runs into the
            // time-out.
            if (written > 0) _restartTimeout();
            _monitorWritable();
            return false;
        }
        _unmonitor();
        // Asked before failing, because reportFailed closes the socket and the waiting answer
        // would be lost with it.
        if (_takeEarlyResponse()) return false;
        _failWith(w, "Failed to send HTTP request");
        return false;
    }
    if (code == VrError::eEnd) {
        _unmonitor();
        _finished = true;
        // True sends _pump straight round again, now into _flushStep.
        return true;
    }
    if (code == VrError::eTimeout) {
        // Writability is of no use until the reader has data again.
        _unmonitor();
        // The time-out keeps running here, so a reader that stays dry ends the stage as well.
        return false;
    }
    _unmonitor();
    // Without this, the failure would wrap a result that says success.
    if (code == VrError::eNoError) r = VrResult(VrError::eUnexpected, "Request reader gave no buffer");
    _failWith(r, "Failed to read HTTP request");
    return false;
}

bool JHttpStageSendRequest::_flushStep() {
    _unmonitor();
    VrResult r = _socket->flush();
    const VrResultCode code = r.getCode();
    if (code == VrNetworkStatus::eFlushAll) {
        reportCompleted();
        return false;
    }
    if (code < VrError::eSomeError || code == VrError::eTimeout) {
        // A failed registration has already reported the failure, so there is nothing left to
        // time.
        if (_monitorWritable()) _restartTimeout();
        return false;
    }
    if (_takeEarlyResponse()) return false;
    reportFailed(r);
    return false;
}

void JHttpStageSendRequest::closeSocket() {
    if (_socket) _socket->close();
}

bool JHttpStageSendRequest::_answerWaiting() {
    if (_socket->getReadAheadCount() > 0) return true;
    // A look first: a read through the filters on every write would cost more.
    if (!_socket->hasUnreadInput()) return false;
    // Through the filters: TLS records that carry no data (or an end) are no answer.
    size_t held = 0;
    (void)_socket->takeWaitingInput(held);
    // Only held bytes count; the call's own result is ignored, so an end or error without data is
    // no answer.
    return held > 0;
}

bool JHttpStageSendRequest::_takeEarlyResponse() {
    if (!_answerWaiting()) return false;
    vrLog(3, __FUNCTION__, "JHttp", "Server answered before the whole request was sent");
    // Set before completion is reported, so whoever reacts to that report already sees the request
    // as cut short.
    _cutShort = true;
    _unmonitor();
    reportCompleted();
    return true;
}

bool JHttpStageSendRequest::_monitorWritable() {
    std::shared_ptr<jscheduler::ISocketEvent> listener(shared_from_this(), static_cast<jscheduler::ISocketEvent*>(this));
    VrResult r = _socket->monitor(_scheduler, kWritable, listener);
    if (r.isError()) {
        _failWith(r, "Failed to register socket for write monitoring");
        return false;
    }
    return true;
}

void JHttpStageSendRequest::_unmonitor() {
    // A mask of 0 with an empty listener withdraws the monitoring. The guards matter because a
    // cancel or failure can come before there is a socket.
    if (_socket && _scheduler != NULL) _socket->monitor(_scheduler, 0, std::weak_ptr<jscheduler::ISocketEvent>());
}

void JHttpStageSendRequest::_restartTimeout() {
    // An _ioTimeout of 0 means no time-out. The _active test keeps a finished stage from arming a
    // new one.
    if (_ioTimeout == 0 || !_active) return;
    stopTimeout();
    _deadline.set(static_cast<vrint32>(_ioTimeout));
    startTimeout(_ioTimeout);
}

void JHttpStageSendRequest::_failWith(const VrResult& inner, const char* text) {
    reportFailed(VrResult(inner, VrNetworkError::eHTTPError, text, __FILE__, __LINE__, NULL));
}

}  // namespace jhttp
}  // namespace sockets
