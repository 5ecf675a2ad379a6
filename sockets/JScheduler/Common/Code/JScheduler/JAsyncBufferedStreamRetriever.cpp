#include "JAsyncBufferedStreamRetriever.h"
#include <functional>
#include <new>
#include <utility>
#include "IScheduler.h"
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

namespace {
// Longest pause before a source that gave no byte is read again.
const vruint32 kEmptyReadPauseMaxMs = 50;
}  // namespace

class JAsyncBufferedStreamRetriever::RetrieverThread : public VrThread {
public:
    RetrieverThread(const std::weak_ptr<JAsyncBufferedStreamRetriever>& retriever,
                    const std::shared_ptr<VrEvent>& receiveEvent)
        : VrThread("StreamRetriever"), _retriever(retriever), _receiveEvent(receiveEvent) {}

    // The loop waits on the receive event only, so a stop request wakes it through that event.
    VrResult requestStop() override {
        VrResult stopped = VrThread::requestStop();
        _receiveEvent->set();
        return stopped;
    }

    VrResult run() override {
        _threadLoop(*this);
        return VrResult(VrError::eNoError);
    }

    bool passWith(const std::function<bool(JAsyncBufferedStreamRetriever&)>& pass) {
        std::shared_ptr<JAsyncBufferedStreamRetriever> retriever = _retriever.lock();
        // Dropping the last reference here destroys the retriever on this thread; its destructor
        // then hands this object to itself (see orphan).
        return retriever && pass(*retriever);
    }
    VrEvent& receiveEvent() { return *_receiveEvent; }

    // Reads in a row that answered success with no byte; only this thread touches it.
    unsigned emptyReads = 0;

    // The retriever was destroyed on this very thread: it cannot join us, so we keep ourselves
    // until the body has ended and delete ourselves then.
    void orphan(const std::shared_ptr<RetrieverThread>& self) { _self = self; }

    void onExit() override {
        std::shared_ptr<RetrieverThread> self;
        self.swap(_self);
    }

private:
    std::weak_ptr<JAsyncBufferedStreamRetriever> _retriever;
    std::shared_ptr<VrEvent> _receiveEvent;
    std::shared_ptr<RetrieverThread> _self;
};

class JAsyncBufferedStreamRetriever::NotifyTask : public JTriggeredTaskBase {
public:
    explicit NotifyTask(const std::weak_ptr<JAsyncBufferedStreamRetriever>& retriever)
        : JTriggeredTaskBase("JAsyncNotifyTask", VrEvent::eAutoReset), _retriever(retriever) {}

    void executeTask(IScheduler* scheduler) override {
        std::shared_ptr<JAsyncBufferedStreamRetriever> retriever = _retriever.lock();
        if (retriever) retriever->_notify(scheduler);
    }

private:
    std::weak_ptr<JAsyncBufferedStreamRetriever> _retriever;
};

void JAsyncBufferedStreamRetriever::BufferRing::reset(size_t capacity) {
    std::vector<JAsyncBufferPtr> slots(capacity == 0 ? 1 : capacity);
    _slots.swap(slots);
    _head = _count = 0;
}

bool JAsyncBufferedStreamRetriever::BufferRing::_makeRoom() {
    if (_count < _slots.size()) return true;
    try {
        std::vector<JAsyncBufferPtr> slots(_slots.size() * 2 + 1);
        for (size_t i = 0; i < _count; ++i) slots[i] = std::move(_slots[(_head + i) % _slots.size()]);
        _slots.swap(slots);
        _head = 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void JAsyncBufferedStreamRetriever::BufferRing::pushBack(JAsyncBufferPtr buffer) {
    if (!_makeRoom()) return;
    _slots[(_head + _count) % _slots.size()] = std::move(buffer);
    ++_count;
}

void JAsyncBufferedStreamRetriever::BufferRing::pushFront(JAsyncBufferPtr buffer) {
    if (!_makeRoom()) return;
    _head = (_head + _slots.size() - 1) % _slots.size();
    _slots[_head] = std::move(buffer);
    ++_count;
}

JAsyncBufferPtr JAsyncBufferedStreamRetriever::BufferRing::popFront() {
    if (_count == 0) return JAsyncBufferPtr();
    JAsyncBufferPtr buffer = std::move(_slots[_head]);
    _head = (_head + 1) % _slots.size();
    --_count;
    return buffer;
}

// Static: the loop holds the retriever only during a pass, never while it waits.
void JAsyncBufferedStreamRetriever::_threadLoop(RetrieverThread& thread) {
    vruint32 waitMs = kVrWaitInfinite;
    for (;;) {
        if (thread.isStopRequested()) return;
        VrResult waited = thread.receiveEvent().wait(waitMs);
        // A time-out is the retry after a read that gave nothing.
        if ((waited.isError() && waited.getCode() != VrError::eTimeout) || thread.isStopRequested()) return;
        waitMs = kVrWaitInfinite;
        bool goOn = thread.passWith(
            [&thread, &waitMs](JAsyncBufferedStreamRetriever& r) { return r._retrieveBuffers(thread, waitMs); });
        if (!goOn) return;
    }
}

JAsyncBufferedStreamRetriever::JAsyncBufferedStreamRetriever()
    : _claimedSize(0),
      _receivedBytes(0),
      _sizeResult(VrError::eNotInitialized),
      _bufferSize(0),
      _bufferCount(0),
      _prefixSize(0),
      _scheduler(NULL),
      _storedError(VrError::eNoError),
      _active(false),
      _consumerWaiting(false),
      _consumerWoken(false),
      _finished(false),
      _threadStarved(false) {
    _receiveEvent.reset(new (std::nothrow) VrEvent("AsyncBufferedStreamReceiveEvent", VrEvent::eAutoReset));
}

JAsyncBufferedStreamRetriever::~JAsyncBufferedStreamRetriever() {
    _stopThread(true);
    if (_source) _source->close();
}

VrResult JAsyncBufferedStreamRetriever::initialize(const std::shared_ptr<IAsyncBufferReader>& source,
                                                   vruint32 bufferCount, size_t bufferSize) {
    if (!source) return VR_RESULT_NEW(VrError::eNullPointer);
    std::weak_ptr<JAsyncBufferedStreamRetriever> self = weak_from_this();
    if (self.expired()) return VrResult(VrError::eBadState, "Retriever must be owned by a shared pointer");
    if (!_receiveEvent) return VR_RESULT_NEW(VrError::eNoMemory);

    _source = source;
    _claimedSize = 0;
    _sizeResult = _source->getSize(_claimedSize);
    _receivedBytes = 0;
    _bufferSize = bufferSize;
    _bufferCount = bufferCount;

    _notifyTask.reset(new (std::nothrow) NotifyTask(self));
    if (!_notifyTask || !_notifyTask->getEvent()) {
        _notifyTask.reset();
        return VR_RESULT_NEW(VrError::eNoMemory);
    }

    VrScopedLock lock(_mutex);
    try {
        _freeBuffers.reset(bufferCount);
        _filledBuffers.reset(bufferCount);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VrResult r = allocateAsyncBuffers(bufferCount, bufferSize,
                                      [&](JAsyncBufferPtr buffer) { _freeBuffers.pushBack(std::move(buffer)); });
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferedStreamRetriever::getSize(vruint64& size) {
    size = _claimedSize;
    return _sizeResult;
}

VrResult JAsyncBufferedStreamRetriever::reservePrefix(size_t bytes) {
    if (_active) return VrResult(VrError::eBadState, "Reader already active");
    if (bytes >= _bufferSize || _prefixSize + bytes >= _bufferSize)
        return VrResult(VrError::eTooLong, "Attempted to reserve prefix larger than the buffer size");
    _prefixSize += bytes;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferedStreamRetriever::start(IScheduler* scheduler,
                                              const std::weak_ptr<IAsyncSourceReaderListener>& listener) {
    if (!_source || !_notifyTask) return VrResult(VrError::eNotInitialized);
    if (_active && _scheduler != NULL) _scheduler->cancelTask(_notifyTask);
    _scheduler = scheduler;
    _listener = listener;
    {
        VrScopedLock lock(_mutex);
        _storedError = VrResult(VrError::eNoError);
        _active = true;
        _consumerWaiting = false;
        _finished = false;
    }
    if (_scheduler != NULL) _scheduler->addTriggeredTask(_notifyTask, _notifyTask->getEvent());
    VrResult r = _startThread();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

void JAsyncBufferedStreamRetriever::stop() {
    {
        VrScopedLock lock(_mutex);
        _active = false;
    }
    if (_scheduler != NULL && _notifyTask) _scheduler->cancelTask(_notifyTask);
    _stopThread(false);
}

VrResult JAsyncBufferedStreamRetriever::_startThread() {
    _stopThread(true);
    std::shared_ptr<RetrieverThread> thread(new (std::nothrow) RetrieverThread(weak_from_this(), _receiveEvent));
    if (!thread) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = thread->start();
    if (r.isError()) return VR_RESULT_WRAP(r);
    _thread = thread;
    {
        VrScopedLock lock(_mutex);
        _threadStarved = false;
    }
    _receiveEvent->set();
    return VrResult(VrError::eNoError);
}

void JAsyncBufferedStreamRetriever::_stopThread(bool wait) {
    if (!_thread) return;
    _thread->requestStop();
    if (!wait) return;
    if (VrThread::getCurrentThread() == _thread.get()) {
        _thread->orphan(_thread);
    } else {
        VrResult joined = _thread->join(kVrWaitInfinite, false);
        if (joined.isError()) joined.log(2, "StreamRetriever thread not joined: ");
    }
    _thread.reset();
}

bool JAsyncBufferedStreamRetriever::_retrieveBuffers(RetrieverThread& thread, vruint32& retryMs) {
    VrScopedLock lock(_mutex);
    const std::shared_ptr<IAsyncBufferReader> source = _source;
    for (;;) {
        if (_finished || _storedError.isError() || thread.isStopRequested()) return false;
        if (_freeBuffers.empty()) {
            _threadStarved = true;  // the next released buffer wakes us
            return true;
        }
        JAsyncBufferPtr buffer = _freeBuffers.popFront();
        const size_t prefixSize = _prefixSize;
        lock.unlock();

        // The blocking read runs without the lock, so the consumer never waits for the source.
        VrResult r = buffer->reservePrefix(prefixSize);
        if (r.isSuccess()) r = source->read(buffer);
        const bool ended = r.getCode() == VrError::eEnd;
        if (!r.isSuccess() && !ended) buffer->setLength(0);

        lock.lock();
        vruint64 length = buffer->getLength();
        if (_sizeResult.getCode() == VrError::eNoError) {
            if (length > _claimedSize - _receivedBytes) {
                // Never more than the declared length: what fits is queued, then the failure.
                length = _claimedSize - _receivedBytes;
                buffer->setLength(static_cast<size_t>(length));
                if (_storedError.isSuccess())
                    _storedError = VrResult(VrError::eTooLong, "Received request body longer than claimed");
            } else if (ended) {
                if (_receivedBytes + length < _claimedSize) {
                    if (_storedError.isSuccess())
                        _storedError = VrResult(VrError::eIncomplete, "Received request body shorter than claimed");
                } else {
                    _finished = true;
                }
            }
        } else if (ended) {
            _finished = true;
        }
        _receivedBytes += length;
        if (!r.isSuccess() && !ended && _storedError.isSuccess()) _storedError = r;

        const bool gotNothing = r.isSuccess() && buffer->getLength() == 0;
        if (buffer->getLength() != 0) {
            _filledBuffers.pushBack(std::move(buffer));
        } else {
            buffer->reset();
            _freeBuffers.pushBack(std::move(buffer));
        }
        // Only a consumer that was told to wait needs its scheduler woken, and once per wait: it
        // set the flag under this lock, so no wake-up is lost, and a busy consumer costs no
        // system call per buffer. The wake-up is spent only on something the consumer can read:
        // one spent on an empty read would leave it waiting for good. The event is set outside
        // the lock, which the woken consumer wants at once.
        if (_consumerWaiting && !_consumerWoken && _readable()) {
            _consumerWoken = true;
            const bool finished = _finished;
            lock.unlock();
            _notifyTask->getEvent()->set();
            if (finished) return false;
            lock.lock();
        }
        if (_finished) return false;
        if (gotNothing) {
            // A source with nothing now is asked again after a pause that grows to 50 ms, not
            // in a busy loop; a release or a stop ends the pause early.
            const unsigned doublings = thread.emptyReads < 6 ? thread.emptyReads : 6;
            ++thread.emptyReads;
            retryMs = 1u << doublings;
            if (retryMs > kEmptyReadPauseMaxMs) retryMs = kEmptyReadPauseMaxMs;
            return true;
        }
        thread.emptyReads = 0;
    }
}

bool JAsyncBufferedStreamRetriever::_readable() const {
    return !_filledBuffers.empty() || _finished || _storedError.isError();
}

VrResult JAsyncBufferedStreamRetriever::read(JAsyncBufferPtr& out) {
    if (!_source) return VrResult(VrError::eNotInitialized);
    VrScopedLock lock(_mutex);
    if (!_filledBuffers.empty()) {
        out = _filledBuffers.popFront();
        _consumerWaiting = false;
        return VrResult(VrError::eNoError);
    }
    if (_storedError.isError()) return _storedError;
    if (!_finished) {
        _consumerWaiting = true;
        _consumerWoken = false;
        return VrResult(VrError::eTimeout);
    }
    return VrResult(VrError::eEnd);
}

void JAsyncBufferedStreamRetriever::unread(JAsyncBufferPtr& buffer) {
    if (!buffer) return;
    // A consumer's framing must not be sent twice: the buffer goes back with the source's bytes only.
    buffer->dropPrefix();
    VrScopedLock lock(_mutex);
    _filledBuffers.pushFront(std::move(buffer));
    buffer.reset();
    _consumerWaiting = false;
}

void JAsyncBufferedStreamRetriever::releaseBuffer(JAsyncBufferPtr& buffer) {
    if (!buffer) return;
    buffer->reset();
    bool wake;
    {
        VrScopedLock lock(_mutex);
        _freeBuffers.pushBack(std::move(buffer));
        buffer.reset();
        // A thread busy with a pass takes this buffer anyway; a starved one is woken once half
        // the pool is free, or at once when the consumer is about to run dry, so each wake-up
        // fills several buffers while the consumer never waits for it needlessly.
        wake = _threadStarved && (_filledBuffers.size() < 2 || 2 * _freeBuffers.size() >= _bufferCount);
        if (wake) _threadStarved = false;
    }
    if (wake && _receiveEvent) _receiveEvent->set();
}

VrResult JAsyncBufferedStreamRetriever::rewind() {
    _stopThread(true);
    {
        VrScopedLock lock(_mutex);
        while (!_filledBuffers.empty()) {
            JAsyncBufferPtr buffer = _filledBuffers.popFront();
            buffer->reset();
            _freeBuffers.pushBack(std::move(buffer));
        }
        _receivedBytes = 0;
        _finished = false;
        _storedError = VrResult(VrError::eNoError);
        _consumerWaiting = false;
    }
    if (!_source) return VrResult(VrError::eNotInitialized);
    VrResult r = _source->rewind();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VR_FORCED_UNWIND_HANDLER void JAsyncBufferedStreamRetriever::_notify(IScheduler* scheduler) {
    bool active = false;
    bool call = false;
    {
        VrScopedLock lock(_mutex);
        active = _active;
        // Told only once something can be read, however often the thread woke us before.
        if (_consumerWaiting && _readable()) {
            _consumerWaiting = false;
            call = true;
        }
    }
    // Re-armed before the listener runs, so that a stop from inside the call cancels it.
    if (active && scheduler != NULL) scheduler->addTriggeredTask(_notifyTask, _notifyTask->getEvent());
    if (!call) return;
    std::shared_ptr<IAsyncSourceReaderListener> listener = _listener.lock();
    if (!listener) return;
    try {
        listener->onDataAvailable();
    } VR_CATCH_ALL_RETHROW_UNWIND {
        vrLog(2, "JAsyncBufferedStreamRetriever::_notify()", "JScheduler", "Listener threw; ignored");
    }
}

size_t JAsyncBufferedStreamRetriever::getFreeBufferCount() {
    VrScopedLock lock(_mutex);
    return _freeBuffers.size();
}

size_t JAsyncBufferedStreamRetriever::getFilledBufferCount() {
    VrScopedLock lock(_mutex);
    return _filledBuffers.size();
}

}  // namespace jscheduler
}  // namespace sockets
