/*
 * Queues composed frames and writes them to the next filter one at a time, and cuts user messages
 * into such frames. The fragmenter composes a whole message, then hands its frames to the stream,
 * which tries to send on every queue call, flush and writable event. The frame being written sits
 * in _current until its last byte is taken, so frames never mix on the wire. When the filter takes
 * no more, the stream asks the monitor for writable events and gives them up once all is sent. A
 * close frame or a shutdown ends the taking of new frames.
 */
#include "JWebSocketOutput.h"

#include <cstring>
#include <new>
#include <vector>

#include "VrAssert.h"

namespace sockets {
namespace jinet {

using jscheduler::ISocketEvent;
using jscheduler::JSocket;

// ---------------------------------------------------------------------------------------------
// Frame stream

VrResult JWebSocketOutputFrameStream::create(const std::shared_ptr<IWebSocketMonitor>& monitor,
                                             std::shared_ptr<JWebSocketOutputFrameStream>& out) {
    try {
        out = std::make_shared<JWebSocketOutputFrameStream>(monitor);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

JWebSocketOutputFrameStream::JWebSocketOutputFrameStream(const std::shared_ptr<IWebSocketMonitor>& monitor)
    : _monitor(monitor),
      _hasCloseFrame(false),
      _isShutdown(false),
      _queuedBytes(0),
      _moved(false),
      _wantsWritable(false),
      _sendingShut(false) {}

JWebSocketOutputFrameStream::~JWebSocketOutputFrameStream() {
    // Frames go with the stream; move them out before releasing them.
    std::deque<JWebSocketFramePtr> queue;
    queue.swap(_dataQueue);
    std::deque<JWebSocketFramePtr> pongs;
    pongs.swap(_pendingPongs);
}

VrResult JWebSocketOutputFrameStream::checkOpen() const {
    VR_CHECK_STATE(!_hasCloseFrame);
    VR_CHECK_STATE(!_isShutdown);
    return VrResult(VrError::eNoError);
}

// An error from sendPending comes after the frame was queued, so the frame still goes out later
// and must not be queued again by the caller.
VrResult JWebSocketOutputFrameStream::queueDataFrame(const JWebSocketFramePtr& frame) {
    VrResult open = checkOpen();
    if (open.isError()) return open;
    if (!frame) return VR_RESULT_NEW(VrError::eNullPointer);
    _dataQueue.push_back(frame);
    _queuedBytes += frame->getSize();
    VR_RETURN_IF_FAILED(sendPending());
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketOutputFrameStream::queuePingFrame(const JWebSocketFramePtr& frame) {
    VrResult open = checkOpen();
    if (open.isError()) return open;
    if (!frame) return VR_RESULT_NEW(VrError::eNullPointer);
    // There is one slot: a ping still waiting is replaced by the newer one.
    _pendingPing = frame;
    VR_RETURN_IF_FAILED(sendPending());
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketOutputFrameStream::queuePongFrame(const JWebSocketFramePtr& frame) {
    VrResult open = checkOpen();
    if (open.isError()) return open;
    if (!frame) return VR_RESULT_NEW(VrError::eNullPointer);
    try {
        if (_pendingPongs.size() < kMaxPendingPongs) {
            _pendingPongs.push_back(frame);
        } else {
            // At the limit the newest pong replaces the last waiting one, and the older ones keep
            // their places.
            _pendingPongs.back() = frame;
        }
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VR_RETURN_IF_FAILED(sendPending());
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketOutputFrameStream::queueCloseFrame(const JWebSocketFramePtr& frame) {
    VrResult open = checkOpen();
    if (open.isError()) return open;
    if (!frame) return VR_RESULT_NEW(VrError::eNullPointer);
    // The close frame joins the data queue, so data queued earlier goes out ahead of it.
    _dataQueue.push_back(frame);
    _queuedBytes += frame->getSize();
    _hasCloseFrame = true;
    // Remembered so that writeCurrent can recognise this frame when its last byte goes. It must be
    // set before sendPending, which may write it straight away.
    _closeFrame = frame;
    VR_RETURN_IF_FAILED(sendPending());
    return VrResult(VrError::eNoError);
}

// _queuedBytes leaves out the current frame, whose size shrinks with each partial write. With 500
// bytes queued and 120 of a 200-byte current frame written, the answer is 580.
size_t JWebSocketOutputFrameStream::getQueuedDataSize() const {
    return _queuedBytes + (_current ? _current->getSize() : 0);
}

size_t JWebSocketOutputFrameStream::getPendingPongBytes() const {
    size_t bytes = 0;
    for (const JWebSocketFramePtr& pong : _pendingPongs) bytes += pong->getSize();
    return bytes;
}

bool JWebSocketOutputFrameStream::holdsNothing() const {
    return !_current && !_pendingPing && _pendingPongs.empty() && _dataQueue.empty();
}

VrResultCode JWebSocketOutputFrameStream::hasPendingOutput() { return holdsNothing() ? VrStatus::eNo : VrStatus::eYes; }

VrResult JWebSocketOutputFrameStream::flush() {
    // Cleared so that eFlushSome speaks of this call alone; writeCurrent sets it when bytes go.
    _moved = false;
    VR_RETURN_IF_FAILED(sendPending());
    // 1502 only when nothing is held: a caller that closes after it cuts no frame.
    if (holdsNothing()) return VrResult(VrNetworkStatus::eFlushAll);
    return VrResult(_moved ? VrNetworkStatus::eFlushSome : VrNetworkStatus::eFlushNone);
}

void JWebSocketOutputFrameStream::handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) {
    if ((mask & ISocketEvent::eWritable) == 0) return;
    // Keeps the stream alive through the send, which calls out to the monitor and the close
    // callback.
    std::shared_ptr<JWebSocketOutputFrameStream> self = weak_from_this().lock();
    (void)sendPending();
}

void JWebSocketOutputFrameStream::wantWritable() {
    // The flag makes repeated stalls cost one registration. The monitor holds the listener weakly,
    // so stream and monitor do not keep each other alive.
    if (_wantsWritable || !_monitor) return;
    std::shared_ptr<JWebSocketOutputFrameStream> self = weak_from_this().lock();
    if (!self) return;
    _wantsWritable = true;
    std::shared_ptr<ISocketEvent> face(self, static_cast<ISocketEvent*>(this));
    VrResult r = _monitor->setWriteListener(face);
    if (r.isError()) vrLogErrorIfFailed(r, __FILE__, __LINE__, NULL);
}

void JWebSocketOutputFrameStream::dropWritable() {
    if (!_wantsWritable || !_monitor) return;
    _wantsWritable = false;
    // A socket that is always writable would otherwise keep the scheduler loop spinning.
    (void)_monitor->setWriteListener(std::weak_ptr<ISocketEvent>());
}

// Needs a non-null _current. Success with complete false means the caller must stop sending and
// wait for a writable event; an error means the write failed.
VrResult JWebSocketOutputFrameStream::writeCurrent(bool& complete) {
    complete = false;
    size_t written = 0;
    const size_t size = _current->getSize();
    VrResult r = _next->write(_current->getData(), size, written);
    // A count above size would make size - written wrap around to a huge number.
    if (written > size) written = size;
    // Handled before the result is examined, because bytes taken alongside a timeout or an error
    // must not be sent again.
    if (written > 0) {
        _moved = true;
        if (written < size) {
            // For a 100-byte frame with 40 bytes taken, the remaining 60 move to the front and the
            // frame becomes 60 bytes long, so the next try starts at its beginning.
            memmove(_current->getData(), _current->getData() + written, size - written);
            (void)_current->resize(size - written);
        } else {
            if (_current == _closeFrame) {
                _closeFrame.reset();
                if (_closeWritten) {
                    // Called through a copy, so the callback may replace or clear _closeWritten
                    // while it runs.
                    std::function<void()> told = _closeWritten;
                    told();
                }
            }
            _current.reset();
        }
        if (_monitor) (void)_monitor->onActivity();
    }
    if (r.isError() && r.getCode() != VrError::eTimeout) {
        // The frame stays current and is tried again at the next send.
        VrResult failed(r, "Error occurred", __FILE__, __LINE__, NULL);
        return VR_RESULT_WRAP(failed);
    }
    // A timeout here means the filter takes nothing more for now; it is reported as success, with
    // the rest left to a writable event.
    if (r.getCode() == VrError::eTimeout || _current) {
        wantWritable();
        return VrResult(VrError::eNoError);
    }
    complete = true;
    return VrResult(VrError::eNoError);
}

// A started frame is finished first, then come pongs, the ping, and finally data with the close
// frame. Control frames thus overtake waiting data, but never cut into a frame.
VrResult JWebSocketOutputFrameStream::sendPending() {
    // Until the stream is pushed onto a socket frames only wait.
    if (!_next) return VrResult(VrError::eNoError);
    bool complete = false;
    if (_current) {
        VR_RETURN_IF_FAILED(writeCurrent(complete));
        if (!complete) return VrResult(VrError::eNoError);
    }
    while (!_pendingPongs.empty()) {
        _current = _pendingPongs.front();
        _pendingPongs.pop_front();
        VR_RETURN_IF_FAILED(writeCurrent(complete));
        if (!complete) return VrResult(VrError::eNoError);
    }
    if (_pendingPing) {
        // _current is empty here, so the swap also clears the ping slot.
        _current.swap(_pendingPing);
        VR_RETURN_IF_FAILED(writeCurrent(complete));
        if (!complete) return VrResult(VrError::eNoError);
    }
    while (!_dataQueue.empty()) {
        _current = _dataQueue.front();
        _dataQueue.pop_front();
        // Subtracted before writing, since a partial write shrinks the frame and the total would
        // no longer match what was added.
        _queuedBytes -= _current->getSize();
        VR_RETURN_IF_FAILED(writeCurrent(complete));
        if (!complete) return VrResult(VrError::eNoError);
    }
    dropWritable();
    // Reached only with nothing left to send, so the sending side closes behind the last frame;
    // _sendingShut keeps this to one call.
    if (_isShutdown && !_sendingShut) {
        _sendingShut = true;
        _next->shutdown(1);
    }
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Fragmenter

VrResult JWebSocketOutputFragmenter::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    if (!_composer || !_target) return VR_RESULT_NEW(VrError::eNotInitialized);
    if (data == NULL && length > 0) return VR_RESULT_NEW(VrError::eNullPointer);
    VrResult open = _target->checkOpen();
    if (open.isError()) return VR_RESULT_WRAP(open);
    // The limit looks at what already waits, not at length: a message is taken whole or not at
    // all, and one large message may pass the limit. The caller sees eTimeout with written 0.
    if (_target->getQueuedDataSize() >= kMaxQueuedDataBytes) return VrResult(VrError::eTimeout);
    // Every frame is composed before the first is queued: a failure half-way would leave a
    // message without its end on the wire, and the next write would break the framing.
    std::vector<JWebSocketFramePtr> frames;
    try {
        // Enough for every frame, so push_back below never has to allocate. A length of 2.5 times
        // kMaxFramePayload reserves 3 and uses 3; exactly 2 times reserves 3 and uses 2.
        frames.reserve(length / kMaxFramePayload + 1);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    size_t at = 0;
    // The body runs at least once, so an empty message still yields one final frame.
    do {
        const size_t chunk = length - at < kMaxFramePayload ? length - at : kMaxFramePayload;
        const bool final = at + chunk == length;
        JWebSocketFramePtr frame;
        try {
            frame = std::make_shared<VrMemStore>();
        } catch (const std::bad_alloc&) {
            return VR_RESULT_NEW(VrError::eNoMemory);
        }
        VrResult composed = at == 0 ? _composer->composeData(data, chunk, final, *frame)
                                    : _composer->composeContinuation(data + at, chunk, final, *frame);
        if (composed.isError()) return VR_RESULT_WRAP(composed);
        frames.push_back(frame);
        at += chunk;
    } while (at < length);
    VrResult first(VrError::eNoError);
    at = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t chunk = length - at < kMaxFramePayload ? length - at : kMaxFramePayload;
        VrResult queued = _target->queueDataFrame(frames[i]);
        // These codes on the first frame mean it was refused, not queued: nothing of the message
        // is on its way, and written stays 0.
        if (queued.isError() && i == 0 && (queued.getCode() == VrError::eBadState || queued.getCode() == VrError::eNullPointer))
            return VR_RESULT_WRAP(queued);
        // A send failure leaves the frame queued: the rest follows so the message stays whole.
        if (queued.isError() && first.isSuccess()) first = queued;
        at += chunk;
        // Counts a queued frame even when its send failed. An error can therefore come back with
        // written equal to length, and those bytes must not be passed in again.
        written = at;
    }
    if (first.isError()) return VR_RESULT_WRAP(first);
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
