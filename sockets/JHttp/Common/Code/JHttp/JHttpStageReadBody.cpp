/*
 * Offers three ways to take a body from the socket: collect it in a memory store, let a consumer
 * pull it, or read and drop it. The first two end at the declared length, at the decoder's
 * finished flag when chunked, or otherwise at the close of the connection; the third works from a
 * byte count alone. In all three a time-out code from a read means nothing more is there for now,
 * and the stage waits for the next event. The pulled variant hands its end to the scheduler as a
 * task, so that read returns to the consumer before the stage reports.
 */
#include "JHttpStageReadBody.h"

#include <new>
#include "JHttpUtil.h"
#include "JSocket.h"
#include "VrLog.h"

namespace sockets {
namespace jhttp {

namespace {
const vruint32 kReadable = 2;
const char kBodyReadFailed[] = "Failed to read HTTP response body from the socket";
// Bytes taken per pass before the scheduler gets its turn (time-outs, other exchanges).
const vruint64 kBytesPerPass = 1024 * 1024;

// One read of body bytes into dest: through the chunk decoder, or straight from the socket.
VrResult readBodyBytes(bool chunked, const std::shared_ptr<JHttpChunkedResponseReader>& chunkReader,
                       const std::shared_ptr<jscheduler::JSocket>& socket, uint8_t* dest, vruint64 size,
                       vruint64& got, bool& finished) {
    // Only the decoder sets finished. On the plain path it keeps the caller's value, so callers
    // start it at false.
    if (chunked) return chunkReader->read(dest, size, got, finished);
    size_t n = 0;
    VrResult r = socket->read(dest, static_cast<size_t>(size), n);
    got = n;
    return r;
}
}

// ---- into memory ----

void JHttpStageSyncReadBody::onResponse(const JHttpResponse& response) {
    JHttpStageReadBodyBase::onResponse(response);
    // Grown as bytes arrive: a declared length is a peer's claim, not memory to commit at once.
    if (_store) _store->resize(0);
}

// Drops the spare room that _makeRoom added, so the store's size equals the body's length when
// completion is reported.
void JHttpStageSyncReadBody::_cut() {
    if (_store && _store->getSize() > _bytesRead) _store->resize(static_cast<size_t>(_bytesRead));
}

// Makes sure there is free space behind _bytesRead. False means the failure has already been
// reported and the caller just returns. With a declared length of 10000 the store grows from 0 to
// 4096, then 8192, then 10000.
bool JHttpStageSyncReadBody::_makeRoom() {
    const vruint64 size = _store->getSize();
    if (_hasLength) {
        if (size > _bytesRead && size - _bytesRead > 2048) return true;
        // At full size even a single free byte will do. readAvailable has already completed the
        // body once _bytesRead reaches the declared length.
        if (size >= _contentLength) return size > _bytesRead;
        // Doubling: a copy per fixed step would make a long body quadratic.
        vruint64 step = size < 4096 ? 4096 : size;
        vruint64 target = size + step;
        // The cap also limits the next read, so bytes that follow this body stay in the socket.
        if (target > _contentLength) target = _contentLength;
        // The cast comparison catches a target that does not fit size_t, such as more than 4 GiB
        // on a 32-bit build.
        if (target != static_cast<size_t>(target) || _store->resize(static_cast<size_t>(target)) != VrError::eNoError) {
            _cut();
            reportFailed(VR_RESULT_NEW(VrError::eNoMemory));
            return false;
        }
        return true;
    }
    JHttpUtil::growBuffer(*_store, _bytesRead);
    if (_store->getSize() > _bytesRead) return true;
    _cut();
    // No room was gained: at the size limit the body is too big, below it memory ran out.
    if (_store->getSize() >= JHttpUtil::kMaxBodyBuffer) {
        reportFailed(VrResult(VrError::eTooMany, "HTTP response body too big", __FILE__, __LINE__, NULL));
    } else {
        reportFailed(VR_RESULT_NEW(VrError::eNoMemory));
    }
    return false;
}

void JHttpStageSyncReadBody::readAvailable() {
    if (!_store) {
        reportFailed(VrResult(VrError::eNotInitialized, "No body store", __FILE__, __LINE__, NULL));
        return;
    }
    // Refuses an oversized declared length before any of the body is stored. A _maxDeclared of 0
    // sets no limit.
    if (_hasLength && _maxDeclared != 0 && _contentLength > _maxDeclared) {
        reportFailed(VrResult(VrError::eTooMany, "HTTP response body too big", __FILE__, __LINE__, NULL));
        return;
    }
    const vruint64 passStart = _bytesRead;
    while (!_cancelled && !_done) {
        // Tested before each read, so a pass can exceed the limit by what the last read brought.
        if (_bytesRead - passStart >= kBytesPerPass) {
            _continueLater();
            return;
        }
        // Tested before reading, since another read would wait for bytes that do not belong to
        // this body.
        if (_hasLength && _bytesRead >= _contentLength) {
            _cut();
            reportCompleted();
            return;
        }
        if (!_makeRoom()) return;
        uint8_t* dest = _store->getData() + _bytesRead;
        vruint64 room = _store->getSize() - _bytesRead;
        vruint64 got = 0;
        bool finished = false;
        VrResult r = readBodyBytes(_chunked, _chunkReader, _socket, dest, room, got, finished);
        // Counted before the code is judged, because a read that ends in a time-out may still have
        // delivered bytes.
        _bytesRead += got;
        const VrResultCode code = r.getCode();
        const bool capped = !_hasLength && _bytesRead >= JHttpUtil::kMaxBodyBuffer;
        // A close counts as the end only when neither a length nor chunking frames the body. For a
        // framed body that is still incomplete it falls through to the failure below.
        if ((_chunked && finished) || (!_hasLength && !_chunked && code == VrError::eEnd)) {
            _cut();
            if (capped) {
                reportFailed(VrResult(VrError::eTooMany, "HTTP response body too big", __FILE__, __LINE__, NULL));
                return;
            }
            // Trailers go out before the completion, so the listener has them by the time the host
            // moves on.
            if (_chunked && _chunkedListener != NULL) _chunkedListener->onTrailers(_chunkReader->getTrailers());
            reportCompleted();
            return;
        }
        if (code == VrError::eNoError) {
            _restartTimeout();
            continue;
        }
        if (code == VrError::eTimeout) {
            // Only received bytes extend the deadline; a wake-up that brings nothing leaves the
            // timer running. Monitoring is still registered, so the next readable event resumes
            // here.
            if (got > 0) _restartTimeout();
            return;
        }
        _cut();
        _failWith(r, kBodyReadFailed);
        return;
    }
}

// ---- pulled by a consumer ----

JHttpStageAsyncReadBody::JHttpStageAsyncReadBody() : _completed(false), _bodyListener(NULL) {}

JHttpStageAsyncReadBody::~JHttpStageAsyncReadBody() { _cancelTasks(); }

std::shared_ptr<JHttpStageAsyncReadBody> JHttpStageAsyncReadBody::_self() {
    return std::static_pointer_cast<JHttpStageAsyncReadBody>(shared_from_this());
}

void JHttpStageAsyncReadBody::_cancelTasks() {
    if (_scheduler == NULL) return;
    if (_notifyTask) {
        std::shared_ptr<jscheduler::ISchedulerTask> t = _notifyTask;
        // Emptied before the cancel: a task that runs anyway no longer matches the slot and does
        // nothing.
        _notifyTask.reset();
        _scheduler->cancelTask(t);
    }
    if (_reportTask) {
        std::shared_ptr<jscheduler::ISchedulerTask> t = _reportTask;
        _reportTask.reset();
        _scheduler->cancelTask(t);
    }
}

void JHttpStageAsyncReadBody::cancel() {
    _cancelTasks();
    JHttpStageReadBodyBase::cancel();
}

void JHttpStageAsyncReadBody::reportCompleted() {
    _cancelTasks();
    // From here on read answers with the end code instead of touching the socket.
    _completed = true;
    JHttpStageReadBodyBase::reportCompleted();
}

void JHttpStageAsyncReadBody::reportFailed(const VrResult& result) {
    _cancelTasks();
    _completed = true;
    JHttpStageReadBodyBase::reportFailed(result);
}

void JHttpStageAsyncReadBody::reportTimedOut() {
    _cancelTasks();
    _completed = true;
    JHttpStageReadBodyBase::reportTimedOut();
}

void JHttpStageAsyncReadBody::onResponse(const JHttpResponse& response) {
    // Opens the stage for a new body; otherwise read would still answer that the previous one had
    // ended.
    _completed = false;
    JHttpStageReadBodyBase::onResponse(response);
    if (_bodyListener != NULL) _bodyListener->onBodyResponse(response, *this);
}

void JHttpStageAsyncReadBody::readAvailable() {
    // The consumer reads when it is told; until then readable events would only repeat.
    _unmonitor();
    // A notification already waiting covers this event too, so the consumer is not told twice.
    if (_notifyTask || _scheduler == NULL) return;
    std::shared_ptr<JNotifyDataAvailableTask> task(new (std::nothrow) JNotifyDataAvailableTask(_self()));
    if (!task) {
        _reportDone(VR_RESULT_NEW(VrError::eNoMemory));
        return;
    }
    // Stored before posting, because executeTask acts only if the slot holds that very task.
    _notifyTask = task;
    _scheduler->postTask(task);
}

void JHttpStageAsyncReadBody::JNotifyDataAvailableTask::executeTask(jscheduler::IScheduler*) {
    std::shared_ptr<JHttpStageAsyncReadBody> stage = _stage.lock();
    if (!stage || stage->_notifyTask.get() != this) return;
    // Cleared before the callback: the consumer usually calls read from it, and a full read needs
    // the free slot to post the next notification.
    stage->_notifyTask.reset();
    if (stage->_bodyListener != NULL) stage->_bodyListener->onBodyDataAvailable();
}

void JHttpStageAsyncReadBody::JStageReportTask::executeTask(jscheduler::IScheduler*) {
    std::shared_ptr<JHttpStageAsyncReadBody> stage = _stage.lock();
    if (!stage || stage->_reportTask.get() != this) return;
    stage->_reportTask.reset();
    if (_result.getCode() == VrError::eNoError) {
        stage->reportCompleted();
    } else {
        stage->reportFailed(_result);
    }
}

// Records the end at once but reports it from a posted task, so the consumer's read finishes
// before the host reacts. Later calls are only logged.
void JHttpStageAsyncReadBody::_reportDone(const VrResult& result) {
    if (_completed) {
        vrLog(3, __FUNCTION__, "JHttp", "Completion of receiving HTTP response reported multiple times");
        return;
    }
    _completed = true;
    if (_cancelled || _done || _scheduler == NULL) return;
    std::shared_ptr<JStageReportTask> task(new (std::nothrow) JStageReportTask(_self(), result));
    if (!task) {
        // Without a task the host must still hear of the end.
        if (result.getCode() == VrError::eNoError) {
            JHttpStageReadBodyBase::reportCompleted();
        } else {
            JHttpStageReadBodyBase::reportFailed(result);
        }
        return;
    }
    _reportTask = task;
    _scheduler->postTask(task);
}

// Success with got at 0 means nothing is there yet and onBodyDataAvailable will follow, unless the
// body has just ended. The last bytes come with success as well; only the call after them gets the
// end code.
VrResult JHttpStageAsyncReadBody::read(uint8_t* dest, vruint64 size, vruint64& got) {
    got = 0;
    if (size == 0) return VrResult(VrError::eNoError);
    if (_completed) return VrResult(VrError::eEnd, "Reading HTTP body already completed", __FILE__, __LINE__, NULL);
    if (_cancelled || !_socket) return VrResult(VrError::eBadState, "HTTP body stage not running", __FILE__, __LINE__, NULL);
    std::shared_ptr<JHttpStageAsyncReadBody> keep = _self();
    // Never past a declared length: what follows it is not this body.
    if (_hasLength && size > _contentLength - _bytesRead) size = _contentLength - _bytesRead;
    bool finished = false;
    VrResult r = readBodyBytes(_chunked, _chunkReader, _socket, dest, size, got, finished);
    _bytesRead += got;
    const VrResultCode code = r.getCode();
    bool complete = false;
    if (_chunked) {
        // Only the decoder can tell the end here; a connection that closes before the last chunk
        // is handled as a failure below.
        complete = finished;
        if (finished && _chunkedListener != NULL) _chunkedListener->onTrailers(_chunkReader->getTrailers());
    } else if (_hasLength) {
        complete = _bytesRead >= _contentLength;
    } else {
        complete = code == VrError::eEnd;
    }
    // Completeness outranks the code: once the body is whole, an error that came with its last
    // bytes no longer matters.
    if (complete) {
        _reportDone(VrResult(VrError::eNoError));
        return VrResult(VrError::eNoError);
    }
    if (code == VrError::eNoError) {
        _restartTimeout();
    } else if (code != VrError::eTimeout) {
        // An early end of a framed body is a failure: a consumer must not take it for the end.
        VrResult failure = code == VrError::eEnd ? VrResult(r, VrNetworkError::eHTTPError, kBodyReadFailed, __FILE__,
                                                            __LINE__, NULL)
                                                 : r;
        _reportDone(failure);
        return failure;
    } else if (got > 0) {
        _restartTimeout();
    }
    // A filled buffer suggests that more is waiting, perhaps in the socket's read-ahead where no
    // event would announce it, so the consumer is notified directly. With 4096 requested, 4096
    // received posts a notification, while 1000 received waits for a readable event.
    if (got == size) {
        readAvailable();
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<jscheduler::ISocketEvent> listener(keep, static_cast<jscheduler::ISocketEvent*>(this));
    // Registered here rather than through _monitorReadable, which would report a failure right
    // away; this way the consumer gets it as the result and the host hears it from the posted
    // task.
    VrResult m = _socket->monitor(_scheduler, kReadable, listener);
    if (m.isError()) {
        VrResult failure(m, VrNetworkError::eHTTPError, "Failed to register socket for read monitoring", __FILE__,
                         __LINE__, NULL);
        _reportDone(failure);
        return failure;
    }
    return VrResult(VrError::eNoError);
}

// ---- read and dropped ----

void JHttpStageDiscardResponseBody::start(jscheduler::IScheduler* scheduler) {
    // Without an amount of its own the stage drops the whole declared length. If that is 0 too, it
    // completes without asking for a socket.
    if (_bytesToDiscard == 0) _bytesToDiscard = _contentLength;
    if (_bytesToDiscard == 0) {
        _cancelled = false;
        _done = false;
        _scheduler = scheduler;
        reportStarted();
        reportCompleted();
        return;
    }
    // An amount above the declared length is cut to it: 5000 requested of a 300-byte body drops
    // 300.
    if (_contentLength != 0 && _bytesToDiscard > _contentLength) _bytesToDiscard = _contentLength;
    JHttpStageReadBodyBase::start(scheduler);
}

void JHttpStageDiscardResponseBody::readAvailable() {
    uint8_t buffer[4096];
    // A body that keeps coming must not keep the scheduler from its timers (the exchange's
    // deadline among them): at most kDiscardPerPass bytes, then the scheduler's turn.
    vruint64 pass = 0;
    while (!_cancelled && !_done) {
        if (_bytesToDiscard == 0) {
            reportCompleted();
            return;
        }
        if (pass >= kDiscardPerPass) {
            // The pass did receive bytes, so the inactivity time starts afresh before the
            // scheduler takes over.
            _restartTimeout();
            _continueLater();
            return;
        }
        // Never more than is still owed, so the read stops exactly at the chosen amount: with 5000
        // to drop, the reads ask for at most 4096 and then the remaining 904.
        size_t want = _bytesToDiscard < sizeof(buffer) ? static_cast<size_t>(_bytesToDiscard) : sizeof(buffer);
        size_t n = 0;
        VrResult r = _socket->read(buffer, want, n);
        // The connection's end is a failure here as well, because bytes are still owed at this
        // point.
        if (r.getCode() != VrError::eNoError && r.getCode() != VrError::eTimeout) {
            _failWith(r, "Failed to read and discard HTTP response body from the socket");
            return;
        }
        // Nothing is waiting for now; the next readable event continues with the remaining count.
        // The timer is re-armed only if this pass received something.
        if (n == 0) {
            if (pass > 0) _restartTimeout();
            return;
        }
        pass += n;
        _bytesToDiscard -= n;
        _bytesRead += n;
    }
}

}  // namespace jhttp
}  // namespace sockets
