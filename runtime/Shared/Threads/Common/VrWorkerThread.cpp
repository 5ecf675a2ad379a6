// Worker thread: one thread running queued tasks.
#include "VrWorkerThread.h"

#include <cstdarg>
#include "VrLog.h"

namespace {

// How long the destructor lets a worker that is still running end before it is cancelled.
const vruint32 kDestructorJoinMs = 3000;

}  // namespace

VrWorkerThread::VrWorkerThread(const char* name) : VrThread(name), _closed(false) {}

VrWorkerThread::~VrWorkerThread() {
    // The queue, the condition and the mutex go before the VrThread part: a worker still running
    // would use them, so it is stopped here when its owner did not.
    VrNoCancelScope noCancel;
    if (isRunning().getCode() == VrStatus::eYes && getCurrentThread() != this) {
        VrString name = getThreadName();
        vrLog(2, NULL, NULL, "Worker thread \"%s\" is destroyed while still running; stopping it.", name.c_str());
        requestStop();
        VrResult joined = joinElseTerminate2(kDestructorJoinMs, false, kDestructorJoinMs);
        if (joined.isError()) {
            joined.log(3, NULL);
            // A body that outlived its cancellation would go on using the queue freed below.
            // terminate with no wait reaps a body that has ended since, else times out.
            VrResult ended = terminate(NULL, 0);
            if (ended.getCode() == VrError::eTimeout)
                _terminateProcess(joined, "virtual VrWorkerThread::~VrWorkerThread()");
        }
    }
    {
        VrScopedLock lock(_queueMutex);
        _closed = true;
    }
    _dropQueued();
}

VrResult VrWorkerThread::requestStop() {
    VrScopedLock lock(_queueMutex);
    VrResult stopped = VrThread::requestStop();
    if (stopped.isError()) return VR_RESULT_WRAP(stopped);
    VrResult signalled = _condition.signal();
    if (signalled.isError()) return VR_RESULT_WRAP(signalled);
    return stopped;
}

VrResult VrWorkerThread::execute(const std::shared_ptr<VrTask>& task) {
    if (!task) return VR_RESULT_NEW(VrError::eBadParameter);
    VrScopedLock lock(_queueMutex);
    if (_closed || isStopRequested()) return VrResult(VrError::eSomeError);
    _queue.push_back(task);
    _condition.signal();
    return VrResult(VrError::eNoError);
}

size_t VrWorkerThread::getQueueLength() {
    VrScopedLock lock(_queueMutex);
    return _queue.size();
}

void VrWorkerThread::_dropQueued() {
    std::list<std::shared_ptr<VrTask>> dropped;
    {
        VrScopedLock lock(_queueMutex);
        dropped.swap(_queue);
    }
    VrString name = getThreadName();
    for (auto& task : dropped) task->finishDropped("worker thread", name.c_str());
}

VR_FORCED_UNWIND_HANDLER VrResult VrWorkerThread::run() {
    VrResult result(VrError::eNoError);
    for (;;) {
        std::shared_ptr<VrTask> task;
        {
            VrScopedLock lock(_queueMutex);
            VrResult waited(VrError::eNoError);
            while (!isStopRequested() && _queue.empty()) {
                waited = _condition.wait(_queueMutex, kVrWaitInfinite);
                if (waited.isError()) break;
            }
            if (isStopRequested()) {
                _closed = true;
                break;
            }
            if (waited.isError()) {
                // A condition that cannot be waited on would make this loop spin.
                _closed = true;
                result = VR_RESULT_WRAP(waited);
                break;
            }
            // The running task stays at the head of the queue until it has finished.
            task = _queue.front();
        }

        // Queue mutex held: the finished task leaves the head of the queue.
        auto removeFinished = [this, &task] {
            if (!_queue.empty() && _queue.front() == task) _queue.pop_front();
        };
        vrint32 action = VrTask::eActionContinue;
        try {
            VrTask::runInThread(task.get(), this, &action);
        } catch (abi::__forced_unwind&) {
            // Cancelled inside the task, which was finished as interrupted: it leaves the queue so
            // that it is not reported as dropped as well, and the worker takes no more tasks.
            {
                VrScopedLock lock(_queueMutex);
                removeFinished();
                _closed = true;
            }
            _dropQueued();
            throw;
        }

        {
            VrScopedLock lock(_queueMutex);
            removeFinished();
            if (action == VrTask::eActionStop || action == VrTask::eActionStopWithResult) _closed = true;
        }
        if (action == VrTask::eActionStop) break;
        if (action == VrTask::eActionStopWithResult) {
            result = task->getResult();
            break;
        }
        task.reset();
    }
    _dropQueued();
    return result;
}
