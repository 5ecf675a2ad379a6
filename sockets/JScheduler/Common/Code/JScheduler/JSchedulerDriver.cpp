/*
 * Runs a scheduler on a thread of its own and lets other threads hand it work. The scheduler has
 * no locks, so callers leave their requests in four lists under _mutex and set the injection
 * task's event. That wakes the loop, and the injection task applies the lists on the driver's
 * thread. _stopping decides under the same mutex whether a request is still taken. A driver is
 * started once; stop asks the loop to end, and join waits for it.
 */
#include "JSchedulerDriver.h"
#include <new>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

JSchedulerDriver::JSchedulerDriver(const char* name, vruint32 loopTimeoutMs)
    : VrThread(name),
      _initEvent("JSchedulerDriverInit", VrEvent::eManualReset),
      _initResult(VrError::eNoError),
      _loopTimeoutMs(loopTimeoutMs),
      // Nothing is taken before start: it would never run.
      _stopping(true) {}

JSchedulerDriver::~JSchedulerDriver() {
    // The thread uses this object's members, so it must have ended before they go.
    if (getState() == VrThread::eStarted) {
        stop();
        join();
    }
    VrScopedLock lock(_mutex);
    _triggeredAdditions.clear();
    _timedAdditions.clear();
    _cancellations.clear();
    _postedTasks.clear();
}

VrResult JSchedulerDriver::start() {
    // A second start must not replace the injection task the running loop waits on.
    if (getState() != VrThread::eCreated)
        return VrResult(VrThreadError::eNotInitialized, "Scheduler driver was started before", __FILE__, __LINE__, NULL);
    std::shared_ptr<DriverInjectionTask> injection;
    try {
        injection = std::make_shared<DriverInjectionTask>();
    } catch (const std::bad_alloc&) {
    }
    if (!injection || !injection->getEvent()) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    // A plain pointer is enough: the injection task is run by this driver's own scheduler, so the
    // driver exists whenever it is used.
    injection->driver = this;
    {
        VrScopedLock lock(_mutex);
        _injectionTask = injection;
        // Opened before the thread runs, so requests made from onInitialize are already taken.
        // They stay in the lists until the loop applies them.
        _stopping = false;
    }
    VrResult started = VrThread::start();
    if (started.isError()) {
        VrScopedLock lock(_mutex);
        _stopping = true;
        return VR_RESULT_WRAP(started);
    }
    // run sets this event on success and on failure, after writing _initResult, so the result can
    // be read without the lock.
    VrResult waited = _initEvent.wait(kVrWaitInfinite);
    if (waited.isError())
        return VrResult(waited, "Failed waiting for initialization to complete", __FILE__, __LINE__, NULL);
    return _initResult;
}

// Returns without waiting for the thread. From here on requests are refused; of those already in
// the lists, the must-run posts are still carried out and the others may be dropped.
void JSchedulerDriver::stop() {
    VrScopedLock lock(_mutex);
    _stopping = true;
    if (isRunning().getCode() == VrStatus::eYes) {
        requestStop();
        // The loop looks at the stop request after its wait: end the wait now.
        _scheduler.wakeUp();
    }
}

void JSchedulerDriver::join() {
    // A thread that never started has nothing to wait for.
    VrThread::join(kVrWaitInfinite, true);
}

// The caller holds _mutex and keeps it until its request is in the list; otherwise a stop could
// come in between. A positive answer also means that _injectionTask is set, which _wakeInjection
// relies on.
VrResult JSchedulerDriver::_checkAccepting() const {
    if (_stopping) return VrResult(VrError::eBadState, "Scheduler driver is not running", __FILE__, __LINE__, NULL);
    return VrResult(VrError::eNoError);
}

void JSchedulerDriver::_wakeInjection() {
    // The event's wake waiter also ends the loop's wait.
    _injectionTask->getEvent()->set();
}

// An error means the task was not taken and will not run. mustRun matters at shutdown alone; while
// the loop runs, all posted tasks are treated alike.
VrResult JSchedulerDriver::postTask(const ISchedulerTaskPtr& task, bool mustRun) {
    if (!task) return VrResult(VrError::eNullPointer, "No task to post", __FILE__, __LINE__, NULL);
    VrScopedLock lock(_mutex);
    VrResult accepting = _checkAccepting();
    if (accepting.isError()) return accepting;
    _postedTasks.push_back(PostedTask{mustRun ? 1u : 0u, task});
    _wakeInjection();
    return accepting;
}

VrResult JSchedulerDriver::addTriggeredTask(const JTriggeredTaskBasePtr& task) {
    if (!task) return VrResult(VrError::eNullPointer, "No task to add", __FILE__, __LINE__, NULL);
    VrScopedLock lock(_mutex);
    VrResult accepting = _checkAccepting();
    if (accepting.isError()) return accepting;
    _triggeredAdditions.push_back(task);
    _wakeInjection();
    return accepting;
}

VrResult JSchedulerDriver::addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs) {
    if (!task) return VrResult(VrError::eNullPointer, "No task to add", __FILE__, __LINE__, NULL);
    VrScopedLock lock(_mutex);
    VrResult accepting = _checkAccepting();
    if (accepting.isError()) return accepting;
    _timedAdditions.push_back(TimedAddition{delayMs, task});
    _wakeInjection();
    return accepting;
}

// The cancellation is itself a request: the task may still run before the loop gets to it.
VrResult JSchedulerDriver::cancelTask(const ISchedulerTaskPtr& task) {
    if (!task) return VrResult(VrError::eNullPointer, "No task to cancel", __FILE__, __LINE__, NULL);
    VrScopedLock lock(_mutex);
    VrResult accepting = _checkAccepting();
    if (accepting.isError()) return accepting;
    _cancellations.push_back(task);
    _wakeInjection();
    return accepting;
}

// Runs on the driver's thread before the loop, while start waits. Any result other than eNoError
// ends the thread.
VrResult JSchedulerDriver::onInitialize() { return VrResult(VrError::eNoError); }

// Runs on the driver's thread after the lists are cleared, and not at all when onInitialize
// failed.
void JSchedulerDriver::onShutdown() {}

VrResult JSchedulerDriver::run() {
    VrResult initialized = onInitialize();
    _initResult = initialized;
    if (initialized.getCode() != VrError::eNoError) {
        {
            VrScopedLock lock(_mutex);
            // Closed before start is let go, so a caller that sees the failure can no longer post.
            _stopping = true;
        }
        _initEvent.set();
        return initialized;
    }
    _initEvent.set();

    std::shared_ptr<DriverInjectionTask> injection;
    {
        VrScopedLock lock(_mutex);
        injection = _injectionTask;
    }
    // From here on requests reach the scheduler; the local reference is kept to take the task off
    // again after the loop.
    _scheduler.addTriggeredTask(injection, injection->getEvent());
    while (!isStopRequested()) _scheduler.runOnce(_loopTimeoutMs);
    _scheduler.cancelTask(injection);

    _runMustRunTasks();
    {
        VrScopedLock lock(_mutex);
        _triggeredAdditions.clear();
        _timedAdditions.clear();
        _cancellations.clear();
        _postedTasks.clear();
    }
    onShutdown();
    return VrResult(VrError::eNoError);
}

// With posts A (must run), B and C (must run) left in the list, A and C run in that order and B is
// dropped.
void JSchedulerDriver::_runMustRunTasks() {
    std::list<PostedTask> posted;
    {
        VrScopedLock lock(_mutex);
        // Closed in the same locked step that takes the list: a post is either in it or refused,
        // and none is lost in between.
        _stopping = true;
        posted.swap(_postedTasks);
    }
    // Run without the lock, so a task that posts to this driver gets a refusal instead of
    // blocking.
    for (const PostedTask& entry : posted)
        if (entry.mustRun) entry.task->executeTask(&_scheduler);
}

// Empties all four lists in one locked step and works on the copies, so tasks run here may make
// new requests; those wait for the next injection run.
void JSchedulerDriver::_applyPending(IScheduler* scheduler) {
    std::list<JTriggeredTaskBasePtr> triggered;
    std::list<TimedAddition> timed;
    std::list<ISchedulerTaskPtr> cancellations;
    std::list<PostedTask> posted;
    {
        VrScopedLock lock(_mutex);
        triggered.swap(_triggeredAdditions);
        timed.swap(_timedAdditions);
        cancellations.swap(_cancellations);
        posted.swap(_postedTasks);
    }
    for (const JTriggeredTaskBasePtr& task : triggered) scheduler->addTriggeredTask(task, task->getEvent());
    for (const TimedAddition& entry : timed) scheduler->addTimedTask(entry.task, entry.delayMs);
    // After the additions, so a timed task added and then cancelled within one batch ends up
    // removed.
    for (const ISchedulerTaskPtr& task : cancellations) scheduler->cancelTask(task);
    for (const PostedTask& entry : posted) entry.task->executeTask(scheduler);
    // A triggered task is forgotten once it has run.
    scheduler->addTriggeredTask(_injectionTask, _injectionTask->getEvent());
}

void JSchedulerDriver::DriverInjectionTask::executeTask(IScheduler* scheduler) { driver->_applyPending(scheduler); }

}  // namespace jscheduler
}  // namespace sockets
