#pragma once
// A thread that owns one scheduler and runs its loop. Other threads hand it work with postTask
// (and the matching additions below); the work is carried onto the driver's thread by the
// injection task, a triggered task whose event every hand-over sets, which also wakes the loop.
//
// Life: created -> start (onInitialize runs on the new thread) -> running -> stop -> the loop
// ends after the step in progress, must-run posts run, onShutdown -> join -> destroyed.
// Hand-overs are refused with 2035 before start, once stop was called and after the thread
// ended, so nobody waits for a task that will never run.
#include <list>
#include <memory>
#include "JScheduler.h"
#include "JTriggeredTaskBase.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrThread.h"

namespace sockets {
namespace jscheduler {

class JSchedulerDriver : private VrNoncopyable, private VrThread {
public:
    JSchedulerDriver(const char* name, vruint32 loopTimeoutMs);
    // A driver still running is stopped and joined first: its scheduler goes before the thread.
    ~JSchedulerDriver() override;

    // Starts the thread and waits until onInitialize has run there; answers its result.
    // 2004 "Error returned" without memory for the injection task; a failed thread start
    // wrapped with "Error returned"; 3000 when the driver was started before (it runs on).
    VrResult start();
    // Refuses further hand-overs and asks the loop to end; does not wait.
    void stop();
    // Waits for the thread to end (at once when it never started).
    void join();

    // Any thread. The task runs on the driver's thread; with mustRun it also runs when the loop
    // ends before getting to it. 2000, or 2035 when the driver does not take work (see above).
    VrResult postTask(const ISchedulerTaskPtr& task, bool mustRun);
    // Any thread: register a triggered task with its own event, a timed task, or cancel a task,
    // on the driver's thread. 2000, or 2035 as for postTask.
    VrResult addTriggeredTask(const JTriggeredTaskBasePtr& task);
    VrResult addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs);
    VrResult cancelTask(const ISchedulerTaskPtr& task);

    // On the driver's thread, before the loop and after it; a subclass sets up and tears down
    // its own state there. The loop runs only when onInitialize answers 2000.
    virtual VrResult onInitialize();
    virtual void onShutdown();

    // The scheduler: touched only on the driver's thread, or before start and after join.
    JScheduler& getScheduler() { return _scheduler; }
    vruint32 getLoopTimeout() const { return _loopTimeoutMs; }
    VrString getName() const { return getThreadName(); }

private:
    class DriverInjectionTask : public JTriggeredTaskBase {
    public:
        DriverInjectionTask() : JTriggeredTaskBase("InjectTask", VrEvent::eAutoReset), driver(NULL) {}
        void executeTask(IScheduler* scheduler) override;
        JSchedulerDriver* driver;
    };

    struct TimedAddition {
        vruint32 delayMs;
        ISchedulerTaskPtr task;
    };
    struct PostedTask {
        vruint32 mustRun;
        ISchedulerTaskPtr task;
    };

    VrResult run() override;
    // The injection task's work, in the scheduler's triggered phase.
    void _applyPending(IScheduler* scheduler);
    void _runMustRunTasks();
    // Mutex held: a hand-over is taken (answers 2000) or refused (2035).
    VrResult _checkAccepting() const;
    void _wakeInjection();

    JScheduler _scheduler;
    std::list<JTriggeredTaskBasePtr> _triggeredAdditions;
    std::list<TimedAddition> _timedAdditions;
    std::list<ISchedulerTaskPtr> _cancellations;
    std::list<PostedTask> _postedTasks;
    VrThreadMutex _mutex;
    std::shared_ptr<DriverInjectionTask> _injectionTask;
    VrEvent _initEvent;
    VrResult _initResult;
    vruint32 _loopTimeoutMs;
    bool _stopping;
};

typedef std::shared_ptr<JSchedulerDriver> JSchedulerDriverPtr;

}  // namespace jscheduler
}  // namespace sockets
