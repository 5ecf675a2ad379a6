/*
 * Hands each kind of task to its own container and runs them in turn from runOnce on the loop
 * thread. Work that would block goes to one of two thread pools, created on first use. An
 * inter-thread task lives in both worlds: a pool thread runs its body, and its event then lets the
 * loop run its completion as a triggered task. Detached tasks have no completion here. When a pool
 * refuses work, the task is finished with the failure instead of being left waiting.
 */
#include "JScheduler.h"
#include <new>
#include "JInterThreadTask.h"
#include "VrLog.h"
#include "VrTaskAdapter.h"

namespace sockets {
namespace jscheduler {

namespace {
const char* const kInterThreadPoolName = "JInterThreadSchedulerPool";
const vruint32 kInterThreadPoolMaximum = 10;
const vruint32 kInterThreadPoolIdleSeconds = 30;
const char* const kNotifyPoolName = "Notify";
const vruint32 kNotifyPoolMaximum = 1;
const vruint32 kNotifyPoolIdleSeconds = 15;
}  // namespace

// The list gets the monitor's waker so that a triggered event can end the socket wait; _monitor is
// declared first and therefore already exists.
JScheduler::JScheduler() : _triggered(&_monitor.getWaker()) {}

// The pools stop before the containers are emptied, so no worker is still busy with a task whose
// completion is being dropped.
JScheduler::~JScheduler() {
    if (_notifyPool) {
        _notifyPool->stop();
        _notifyPool.reset();
    }
    if (_interThreadPool) {
        _interThreadPool->stop();
        _interThreadPool.reset();
    }
    // Each container is emptied before its tasks are released: a task's last reference may go
    // to an owner whose destructor cancels its own entries on this scheduler.
    _posted.clear();
    _triggered.clear();
    _timed.clear();
}

void JScheduler::addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs) { _timed.addTimedTask(task, delayMs); }

void JScheduler::addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 periodMs) {
    _timed.addPeriodicTask(task, periodMs);
}

void JScheduler::addTriggeredTask(const ISchedulerTaskPtr& task, const std::shared_ptr<VrEvent>& event) {
    _triggered.add(task, event);
}

void JScheduler::postTask(const ISchedulerTaskPtr& task) {
    if (task) _posted.add(task);
}

// The same task may be registered in more than one way, so all three containers are asked.
void JScheduler::cancelTask(const ISchedulerTaskPtr& task) {
    if (!task) return;
    _timed.cancelTask(task);
    _triggered.cancelFirst(task);
    _posted.cancelAll(task);
}

// Both pools are created with this scheduler as their owner, and that is the value compared here.
bool JScheduler::isOwnPoolThread() const { return VrDynamicThreadPool::getCurrentOwner() == this; }

bool JScheduler::_ensureInterThreadPool() {
    if (_interThreadPool) return true;
    try {
        _interThreadPool.reset(
            new VrDynamicThreadPool(kInterThreadPoolName, 0, kInterThreadPoolMaximum, kInterThreadPoolIdleSeconds, this));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool JScheduler::_ensureNotifyPool() {
    if (_notifyPool) return true;
    try {
        _notifyPool.reset(new VrDynamicThreadPool(kNotifyPoolName, 0, kNotifyPoolMaximum, kNotifyPoolIdleSeconds, this));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void JScheduler::runInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) {
    if (!task) return;
    // Shares ownership with the task but points to its ISchedulerTask part, reached through
    // JTriggeredTaskBase.
    ISchedulerTaskPtr completion(task, static_cast<ISchedulerTask*>(static_cast<JTriggeredTaskBase*>(task.get())));
    if (!task->getEvent()) {
        // No trigger to wait for: the completion still runs, with the failure.
        task->setResult(VrResult(VrError::eNoMemory, "No event for the inter-thread task", __FILE__, __LINE__, NULL));
        postTask(completion);
        return;
    }
    // Registered before the pool gets the task, so the completion is in place however soon a
    // worker finishes, and also when the pool refuses.
    addTriggeredTask(completion, task->getEvent());

    std::shared_ptr<VrTask> adapter;
    // Starts as an error, so running out of memory for the pool or the adapter takes the same path
    // as a refusal by the pool.
    VrResult queued(VrError::eNoMemory, "No memory for the inter-thread pool", __FILE__, __LINE__, NULL);
    try {
        if (_ensureInterThreadPool()) {
            adapter = std::make_shared<VrTaskAdapter>(std::static_pointer_cast<VrTask>(task));
            queued = _interThreadPool->execute(adapter);
        }
    } catch (const std::bad_alloc&) {
    }
    if (queued.isError()) {
        // The completion runs in the next step and reports the refusal to its owner (the
        // adapter goes first: an unrun adapter finishes its task as cancelled).
        adapter.reset();
        task->finishWithFailure(VR_RESULT_WRAP(queued));
    }
}

void JScheduler::cancelInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) {
    if (!task) return;
    // Must be built exactly as in runInterThreadTask, so that it points to the same object that
    // was registered there. Just the completion is cancelled; the pool is not told.
    ISchedulerTaskPtr completion(task, static_cast<ISchedulerTask*>(static_cast<JTriggeredTaskBase*>(task.get())));
    cancelTask(completion);
}

void JScheduler::runDetachedTask(const std::shared_ptr<VrTask>& task) {
    if (!task) return;
    VrResult queued(VrError::eNoMemory);
    try {
        if (_ensureNotifyPool()) queued = _notifyPool->execute(std::make_shared<VrTaskAdapter>(task));
    } catch (const std::bad_alloc&) {
    }
    // Nobody waits for a detached task, so the refusal is logged and the task is told on the
    // calling thread that it was dropped.
    if (queued.isError()) {
        vrLogResultText(2, NULL, queued, "Detached task not queued");
        task->finishDropped("pool", kNotifyPoolName);
    }
}

// With a timeout of 1000 ms, a timed task due in 250 makes the wait 250, one due in 4000 leaves it
// at 1000, and a waiting posted task makes it 0.
void JScheduler::runOnce(vruint32 timeoutMs) {
    vruint32 waitMs = timeoutMs;
    if (!_posted.empty()) {
        waitMs = 0;
    } else {
        vruint32 toNextDue = _timed.getMillisecondsToNextDue();
        if (toNextDue < waitMs) waitMs = toNextDue;
    }
    _monitor.step(waitMs);
    _timed.runDueTasks(this);
    _triggered.runSignalled(this);
    // Last in the step, so tasks posted by the timed and triggered tasks above need not wait for
    // another step.
    _posted.runAll(this);
}

VrResult JScheduler::monitorSocket(const std::shared_ptr<JSocket>& socket, vruint32 eventMask,
                                   const std::weak_ptr<ISocketEvent>& listener) {
    return _monitor.registerSocket(socket, eventMask, listener);
}

}  // namespace jscheduler
}  // namespace sockets
