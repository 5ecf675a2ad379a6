#include "JAsyncBufferedInputStreamSubmitter.h"
#include <new>
#include <utility>
#include "IScheduler.h"
#include "VrLog.h"
#include "VrTaskAdapter.h"

namespace sockets {
namespace jscheduler {

// A worker that can outlive its submitter: when the submitter is destroyed on the worker itself it
// cannot join it, so the worker deletes itself once its body has ended.
class JAsyncBufferedInputStreamSubmitter::Worker : public VrWorkerThread {
public:
    Worker() : VrWorkerThread("JAsyncBufferedInputStreamSubmitter"), _orphaned(false) {}
    void orphan() { _orphaned = true; }
    void onExit() override {
        if (_orphaned) delete this;
    }

private:
    bool _orphaned;  // set and read on the worker thread only
};

class JAsyncBufferedInputStreamSubmitter::NotifyTask : public JTriggeredTaskBase {
public:
    explicit NotifyTask(const std::weak_ptr<JAsyncBufferedInputStreamSubmitter>& submitter)
        : JTriggeredTaskBase("JAsyncNotifyTask", VrEvent::eAutoReset),
          firstFailure(VrError::eNoError),
          failureReported(false),
          _submitter(submitter) {}

    void executeTask(IScheduler* scheduler) override {
        std::shared_ptr<JAsyncBufferedInputStreamSubmitter> submitter = _submitter.lock();
        if (submitter) submitter->_notify(scheduler);
    }

    // Both under the submitter's mutex.
    VrResult firstFailure;
    bool failureReported;

private:
    std::weak_ptr<JAsyncBufferedInputStreamSubmitter> _submitter;
};

struct JAsyncBufferedInputStreamSubmitter::Orphaned {
    Orphaned() : failure(VrError::eNoError) {}
    VrThreadMutex mutex;
    VrResult failure;
};

// Buffers submitted and not yet taken by a write task, in order. One write task at a time is
// queued on the worker and writes every buffer it finds, so buffers submitted while it runs cost
// no task, no queueing and no wake-up of their own. Held by the tasks too: buffers still queued
// when the submitter dies are written by them.
struct JAsyncBufferedInputStreamSubmitter::Pending {
    Pending() : taskQueued(false) {}
    VrThreadMutex mutex;
    std::deque<JAsyncBufferPtr> buffers;
    // A write task is queued or running and will take what is in buffers; cleared by the task
    // only when it finds buffers empty.
    bool taskQueued;
};

class JAsyncBufferedInputStreamSubmitter::WriteTask : public VrTask {
public:
    WriteTask(const std::weak_ptr<JAsyncBufferedInputStreamSubmitter>& submitter,
              const std::shared_ptr<Pending>& pending, const std::shared_ptr<IAsyncBufferWriter>& sink,
              const std::shared_ptr<Orphaned>& orphaned)
        : VrTask("JAsyncWriteTask", 0), _submitter(submitter), _pending(pending), _sink(sink), _orphaned(orphaned) {}

    VrResult execute(VrThread*) override {
        for (;;) {
            JAsyncBufferPtr buffer;
            {
                VrScopedLock lock(_pending->mutex);
                if (_pending->buffers.empty()) {
                    _pending->taskQueued = false;
                    break;
                }
                buffer = std::move(_pending->buffers.front());
                _pending->buffers.pop_front();
            }
            std::shared_ptr<JAsyncBufferedInputStreamSubmitter> submitter = _submitter.lock();
            if (submitter) {
                submitter->_writeBuffer(buffer);
                // Dropping submitter may destroy it here, on the worker; nothing of it is touched
                // after, the buffers behind are written as an orphan's.
                submitter.reset();
                continue;
            }
            // The submitter is being destroyed and finishes its writes: no bookkeeping, no
            // reports, and nothing after a failure (it would leave a hole).
            VrScopedLock lock(_orphaned->mutex);
            if (_orphaned->failure.isError()) continue;
            vruint64 written = 0;
            VrResult r = _sink->write(buffer, written);
            if (r.isError()) _orphaned->failure = r;
        }
        return VrResult(VrError::eNoError);
    }

private:
    std::weak_ptr<JAsyncBufferedInputStreamSubmitter> _submitter;
    std::shared_ptr<Pending> _pending;
    std::shared_ptr<IAsyncBufferWriter> _sink;
    std::shared_ptr<Orphaned> _orphaned;
};

// Queued behind every write: when it runs, they are all done, and it closes the sink. For a
// submitter that died on its own worker it also logs a failure and ends the worker.
class JAsyncBufferedInputStreamSubmitter::FinishTask : public VrTask {
public:
    FinishTask(const std::shared_ptr<IAsyncBufferWriter>& sink, const std::shared_ptr<Orphaned>& orphaned)
        : VrTask("JAsyncFinishTask", 0), closeResult(VrError::eNoError), _sink(sink), _orphaned(orphaned) {}

    VrResult execute(VrThread*) override {
        closeResult = _sink->close();
        if (_orphaned) {
            VrResult failure(VrError::eNoError);
            {
                VrScopedLock lock(_orphaned->mutex);
                failure = _orphaned->failure;
            }
            if (failure.isSuccess()) failure = closeResult;
            if (failure.isError()) failure.log(2, "Download sink not finished cleanly: ");
            VrThread* worker = VrThread::getCurrentThread();
            if (worker != NULL) worker->requestStop();
        }
        return VrResult(VrError::eNoError);
    }

    // Written on the worker before the done event is set, read after waiting for it.
    VrResult closeResult;

private:
    std::shared_ptr<IAsyncBufferWriter> _sink;
    // Set when this task ends the worker of a dead submitter.
    std::shared_ptr<Orphaned> _orphaned;
};

JAsyncBufferedInputStreamSubmitter::JAsyncBufferedInputStreamSubmitter(
    const std::weak_ptr<IAsyncStoreWriterListener>& listener)
    : _listener(listener),
      _scheduler(NULL),
      _bufferSize(0),
      _worker(NULL),
      _running(false),
      _notifyPending(false),
      _finished(false),
      _finishResult(VrError::eNoError) {
    _worker = new (std::nothrow) Worker();
    _orphaned.reset(new (std::nothrow) Orphaned());
    _pending.reset(new (std::nothrow) Pending());
}

JAsyncBufferedInputStreamSubmitter::~JAsyncBufferedInputStreamSubmitter() {
    const bool onWorker = _worker != NULL && VrThread::getCurrentThread() == _worker;
    if (!_finished && _sink && onWorker && _orphaned) {
        // The worker cannot wait for itself: it writes what is queued behind the running task
        // on its own, then closes the sink and ends (see FinishTask).
        {
            VrScopedLock lock(_mutex);
            VrScopedLock orphanLock(_orphaned->mutex);
            if (_notifyTask) _orphaned->failure = _notifyTask->firstFailure;
        }
        std::shared_ptr<FinishTask> task(new (std::nothrow) FinishTask(_sink, _orphaned));
        std::shared_ptr<VrTaskAdapter> adapter;
        if (task) adapter.reset(new (std::nothrow) VrTaskAdapter(task));
        if (task && adapter && _worker->execute(adapter).isSuccess()) {
            _finished = true;
            _worker->orphan();
            _worker = NULL;
            return;
        }
    }
    if (!_finished && _sink) {
        // Unfinished: what was submitted still reaches the sink, and a failure of the writes or
        // of the close is not lost in silence.
        VrResult failure(VrError::eNoError);
        {
            VrScopedLock lock(_mutex);
            if (_notifyTask) failure = _notifyTask->firstFailure;
        }
        if (_orphaned) {
            VrScopedLock lock(_orphaned->mutex);
            _orphaned->failure = failure;
        }
        VrResult closed = _drainAndClose();
        if (_orphaned) {
            VrScopedLock lock(_orphaned->mutex);
            failure = _orphaned->failure;
        }
        if (failure.isSuccess()) failure = closed;
        if (failure.isError()) failure.log(2, "Download sink not finished cleanly: ");
        _finished = true;
    }
    if (_worker == NULL) return;
    if (VrThread::getCurrentThread() == _worker) {
        _worker->requestStop();
        _worker->orphan();
    } else {
        if (_worker->getState() != VrThread::eCreated) {
            _worker->requestStop();
            VrResult joined = _worker->join(kVrWaitInfinite, false);
            if (joined.isError()) joined.log(2, "Submitter worker not joined: ");
        }
        delete _worker;
    }
    _worker = NULL;
}

VrResult JAsyncBufferedInputStreamSubmitter::initialize(const std::shared_ptr<IAsyncBufferWriter>& sink,
                                                        vruint32 bufferCount, size_t bufferSize) {
    if (!sink) return VR_RESULT_NEW(VrError::eNullPointer);
    std::weak_ptr<JAsyncBufferedInputStreamSubmitter> self = weak_from_this();
    if (self.expired()) return VrResult(VrError::eBadState, "Submitter must be owned by a shared pointer");
    if (_worker == NULL || !_orphaned || !_pending) return VR_RESULT_NEW(VrError::eNoMemory);
    _sink = sink;
    _bufferSize = bufferSize;

    _notifyTask.reset(new (std::nothrow) NotifyTask(self));
    if (!_notifyTask || !_notifyTask->getEvent()) {
        _notifyTask.reset();
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    {
        VrScopedLock lock(_mutex);
        _freeBuffers.clear();
        VrResult r = allocateAsyncBuffers(bufferCount, bufferSize,
                                          [&](JAsyncBufferPtr buffer) { _freeBuffers.push_back(std::move(buffer)); });
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    if (_worker->getState() == VrThread::eCreated) {
        VrResult r = _worker->start();
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    return VrResult(VrError::eNoError);
}

void JAsyncBufferedInputStreamSubmitter::start() {
    {
        VrScopedLock lock(_mutex);
        _running = true;
        _notifyPending = false;
    }
    if (_scheduler != NULL && _notifyTask) _scheduler->addTriggeredTask(_notifyTask, _notifyTask->getEvent());
}

void JAsyncBufferedInputStreamSubmitter::stop() {
    {
        VrScopedLock lock(_mutex);
        _running = false;
        _notifyPending = false;
    }
    if (_scheduler != NULL && _notifyTask) _scheduler->cancelTask(_notifyTask);
}

bool JAsyncBufferedInputStreamSubmitter::acquireBuffer(JAsyncBufferPtr& out) {
    VrScopedLock lock(_mutex);
    if (_freeBuffers.empty()) return false;
    out = _freeBuffers.front();
    _freeBuffers.pop_front();
    return true;
}

VrResult JAsyncBufferedInputStreamSubmitter::submitBuffer(JAsyncBufferPtr& buffer) {
    if (!buffer) return VR_RESULT_NEW(VrError::eNullPointer);
    if (_worker == NULL || !_notifyTask) return VrResult(VrError::eNotInitialized);
    if (_finished) {
        recycleBuffer(buffer);
        return VrResult(VrError::eBadState, "Submitter already finished");
    }
    if (!_pending) return VrResult(VrError::eNotInitialized);
    bool post;
    {
        VrScopedLock lock(_pending->mutex);
        _pending->buffers.push_back(buffer);
        post = !_pending->taskQueued;
        _pending->taskQueued = true;
    }
    buffer.reset();
    if (!post) return VrResult(VrError::eNoError);
    VrResult r(VrError::eNoError);
    std::shared_ptr<WriteTask> task(new (std::nothrow) WriteTask(weak_from_this(), _pending, _sink, _orphaned));
    std::shared_ptr<VrTaskAdapter> adapter;
    if (task) adapter.reset(new (std::nothrow) VrTaskAdapter(task));
    if (!task || !adapter) {
        r = VR_RESULT_NEW(VrError::eNoMemory);
    } else {
        VrResult queued = _worker->execute(adapter);
        if (queued.isError()) r = VR_RESULT_WRAP(queued);
    }
    if (r.isError()) {
        // No task took the queue, so it holds only this buffer: it goes back to the pool rather
        // than out of it for good.
        adapter.reset();
        task.reset();
        {
            VrScopedLock lock(_pending->mutex);
            buffer = std::move(_pending->buffers.back());
            _pending->buffers.pop_back();
            _pending->taskQueued = false;
        }
        recycleBuffer(buffer);
        return r;
    }
    return r;
}

void JAsyncBufferedInputStreamSubmitter::recycleBuffer(JAsyncBufferPtr& buffer) {
    VrScopedLock lock(_mutex);
    _recycleLocked(buffer);
}

void JAsyncBufferedInputStreamSubmitter::_recycleLocked(JAsyncBufferPtr& buffer) {
    if (!buffer) return;
    if (buffer->allocate(_bufferSize).isError()) buffer->reset();
    _freeBuffers.push_back(buffer);
    buffer.reset();
}

void JAsyncBufferedInputStreamSubmitter::_writeBuffer(JAsyncBufferPtr& buffer) {
    bool skip;
    {
        VrScopedLock lock(_mutex);
        skip = _notifyTask->firstFailure.isError();
    }
    // After a failure nothing more reaches the sink: a later buffer would leave a hole before it.
    vruint64 written = 0;
    VrResult r(VrError::eNoError);
    if (!skip) r = _sink->write(buffer, written);
    bool wake;
    {
        VrScopedLock lock(_mutex);
        if (r.isError()) {
            if (_notifyTask->firstFailure.isSuccess()) _notifyTask->firstFailure = r;
            // Writes queued behind this one may run after the last reference has gone and before
            // the destructor hands the failure over: they must find it already there.
            if (_orphaned) {
                VrScopedLock orphanLock(_orphaned->mutex);
                if (_orphaned->failure.isSuccess()) _orphaned->failure = r;
            }
        } else if (!skip) {
            _writtenCounts.push_back(written);
        }
        // Back in the pool before its count can be reported (a notification already on its way
        // may take it): a producer told of a written buffer must find one free, or it would wait
        // for a report that never comes.
        _recycleLocked(buffer);
        // A notification set and not yet begun takes this count too: one wake-up of the
        // scheduler thread covers every buffer written before it runs.
        wake = !_notifyPending;
        _notifyPending = true;
    }
    if (wake) _notifyTask->getEvent()->set();
}

VR_FORCED_UNWIND_HANDLER void JAsyncBufferedInputStreamSubmitter::_notify(IScheduler* scheduler) {
    bool running;
    {
        VrScopedLock lock(_mutex);
        running = _running;
        // What the worker adds from here on sets the event again.
        _notifyPending = false;
    }
    if (running && scheduler != NULL) scheduler->addTriggeredTask(_notifyTask, _notifyTask->getEvent());
    std::shared_ptr<IAsyncStoreWriterListener> listener = _listener.lock();
    if (!listener) return;
    try {
        VrScopedLock lock(_mutex);
        if (_notifyTask->firstFailure.isError()) {
            // Reported once: the transfer ends with it, later notifications say nothing more.
            if (_notifyTask->failureReported) return;
            _notifyTask->failureReported = true;
            VrResult failure = _notifyTask->firstFailure;
            lock.unlock();
            listener->onWriteFailed(failure);
            return;
        }
        while (!_writtenCounts.empty()) {
            vruint64 count = _writtenCounts.front();
            _writtenCounts.pop_front();
            if (!_running) continue;
            lock.unlock();
            listener->onBufferWritten(count);
            lock.lock();
            if (_notifyTask->firstFailure.isError()) break;  // reported by the next notification
        }
    } VR_CATCH_ALL_RETHROW_UNWIND {
        vrLog(2, "JAsyncBufferedInputStreamSubmitter::_notify()", "JScheduler", "Listener threw; ignored");
    }
}

VrResult JAsyncBufferedInputStreamSubmitter::_drainAndClose() {
    if (!_sink) return VrResult(VrError::eNoError);
    const bool onWorker = _worker != NULL && VrThread::getCurrentThread() == _worker;
    if (_worker != NULL && !onWorker && _worker->getState() != VrThread::eCreated) {
        std::shared_ptr<FinishTask> task(new (std::nothrow) FinishTask(_sink, nullptr));
        std::shared_ptr<VrTaskAdapter> adapter;
        if (task) adapter.reset(new (std::nothrow) VrTaskAdapter(task));
        if (task && adapter && _worker->execute(adapter).isSuccess()) {
            VrResult waited = task->waitDone(kVrWaitInfinite);
            if (waited.isError()) return VR_RESULT_WRAP(waited);
            return task->closeResult;
        }
    }
    // No worker to queue behind (never started, stopping, or this is it): close here.
    return _sink->close();
}

VrResult JAsyncBufferedInputStreamSubmitter::finish() {
    if (_finished) return _finishResult;
    _finished = true;
    VrResult closed = _drainAndClose();
    VrResult result(VrError::eNoError);
    bool tell = false;
    {
        VrScopedLock lock(_mutex);
        if (_notifyTask) {
            if (_notifyTask->firstFailure.isSuccess() && closed.isError()) _notifyTask->firstFailure = closed;
            result = _notifyTask->firstFailure;
            tell = result.isError() && !_notifyTask->failureReported;
            if (tell) _notifyTask->failureReported = true;
        } else {
            result = closed;
        }
    }
    _finishResult = result;
    if (tell) {
        std::shared_ptr<IAsyncStoreWriterListener> listener = _listener.lock();
        if (listener) listener->onWriteFailed(result);
    }
    return result;
}

size_t JAsyncBufferedInputStreamSubmitter::getFreeBufferCount() {
    VrScopedLock lock(_mutex);
    return _freeBuffers.size();
}

}  // namespace jscheduler
}  // namespace sockets
