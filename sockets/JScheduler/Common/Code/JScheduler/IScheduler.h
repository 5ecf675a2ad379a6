#pragma once
// The scheduler's vocabulary: a unit of work run on a scheduler thread, and the scheduler that
// runs it.
//
// A scheduler is single-threaded: every IScheduler operation is called on the thread that runs
// its loop (from a task, a socket event handler, or by the owner of a hand-run scheduler between
// its runOnce calls). Other threads reach a scheduler only through its id (JSchedulerInterface),
// by setting the event of a triggered task, or from the blocking half of an inter-thread task.
// Blocking work never runs inside executeTask: it goes to runInterThreadTask or runDetachedTask.
//
// Tasks are held by shared pointers and identified by address. No exception may leave
// executeTask: the loop catches nothing.
#include <memory>
#include "VrResult.h"

class VrEvent;
class VrTask;

namespace sockets {
namespace jscheduler {

class IScheduler;
class ISocketEvent;
class JInterThreadTask;
class JSocket;

class ISchedulerTask {
public:
    virtual ~ISchedulerTask() {}
    // Runs on the scheduler thread; scheduler is the one running it, so the task can register
    // further work (itself included) or cancel work.
    virtual void executeTask(IScheduler* scheduler) = 0;
};

typedef std::shared_ptr<ISchedulerTask> ISchedulerTaskPtr;

class IScheduler {
public:
    virtual ~IScheduler() {}

    // One-shot task due delayMs from now.
    virtual void addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs) = 0;
    // Due periodMs from now, then every periodMs counted from its previous due time (not from
    // when it ran), until cancelled.
    virtual void addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 periodMs) = 0;
    // Runs once, in the first loop step that finds the event signalled, and is then forgotten.
    // Setting the event from any thread wakes the loop.
    virtual void addTriggeredTask(const ISchedulerTaskPtr& task, const std::shared_ptr<VrEvent>& event) = 0;
    // Runs once, in the posted phase of the step in progress or the next one.
    virtual void postTask(const ISchedulerTaskPtr& task) = 0;
    // Removes every timed and posted entry of the task and its first triggered entry; a task
    // running now finishes its run (and a periodic one is not put back).
    virtual void cancelTask(const ISchedulerTaskPtr& task) = 0;
    // The task's blocking work runs on the scheduler's inter-thread pool, its completion
    // (executeTask) back on the scheduler thread.
    virtual void runInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) = 0;
    // Forgets the completion; the blocking work runs to its end regardless.
    virtual void cancelInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) = 0;
    // Runs a runtime task on the scheduler's one-thread "Notify" pool; it does not come back.
    virtual void runDetachedTask(const std::shared_ptr<VrTask>& task) = 0;
    // One loop step: socket readiness (waiting at most timeoutMs, less when work arrives), due
    // timed tasks, signalled triggered tasks, posted tasks.
    virtual void runOnce(vruint32 timeoutMs) = 0;
    // Registers the socket for the events of the mask (ISocketEvent::eWritable, eReadable,
    // eException), changes its mask and listener, or removes it with mask 0 or an empty listener.
    // The listener is held weakly and locked for each call, so an owner that goes away without
    // unregistering is simply not called.
    virtual VrResult monitorSocket(const std::shared_ptr<JSocket>& socket, vruint32 eventMask,
                                   const std::weak_ptr<ISocketEvent>& listener) = 0;
};

}  // namespace jscheduler
}  // namespace sockets
