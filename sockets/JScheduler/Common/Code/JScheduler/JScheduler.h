#pragma once
// The scheduler: everything registered with one scheduler, run in loop steps by the one thread
// that calls runOnce (a driver thread, or an owner that runs a private scheduler by hand).
// Nothing here is locked; only triggered tasks' events and the pools are shared with other
// threads.
//
// One step: socket readiness (the only wait), due timed tasks, signalled triggered tasks,
// posted tasks. The wait ends early when a triggered task's event is set from any thread or
// when the next timed task falls due, and is skipped when posted tasks are waiting.
#include <memory>
#include "IScheduler.h"
#include "JSchedulerTaskLists.h"
#include "JSelectMonitor.h"
#include "JTimedTaskScheduler.h"
#include "VrDynamicThreadPool.h"

namespace sockets {
namespace jscheduler {

class JScheduler : public IScheduler {
public:
    JScheduler();
    // Stops and deletes the notify pool, then the inter-thread pool (each waits for the work in
    // progress), then drops every registered task without running it.
    ~JScheduler() override;

    void addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs) override;
    void addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 periodMs) override;
    void addTriggeredTask(const ISchedulerTaskPtr& task, const std::shared_ptr<VrEvent>& event) override;
    void postTask(const ISchedulerTaskPtr& task) override;
    void cancelTask(const ISchedulerTaskPtr& task) override;
    void runInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) override;
    void cancelInterThreadTask(const std::shared_ptr<JInterThreadTask>& task) override;
    void runDetachedTask(const std::shared_ptr<VrTask>& task) override;
    void runOnce(vruint32 timeoutMs) override;
    VrResult monitorSocket(const std::shared_ptr<JSocket>& socket, vruint32 eventMask,
                           const std::weak_ptr<ISocketEvent>& listener) override;

    // Any thread: ends the current or next wait of the loop.
    void wakeUp() { _monitor.getWaker().wake(); }

    // Any thread: whether the calling thread works for one of this scheduler's pools, where the
    // scheduler must not be destroyed (its destructor deletes those pools).
    bool isOwnPoolThread() const;

    // Diagnostics and tests.
    size_t getTimedTaskCount() const { return _timed.size(); }
    size_t getTriggeredTaskCount() const { return _triggered.size(); }
    size_t getPostedTaskCount() const { return _posted.size(); }
    bool hasInterThreadPool() const { return _interThreadPool != nullptr; }
    bool hasNotifyPool() const { return _notifyPool != nullptr; }
    const JSelectMonitor& getMonitor() const { return _monitor; }
    // The clock of due times (monotonic milliseconds unless a test replaces it).
    void setClockSource(JTimedTaskScheduler::ClockSource source) { _timed.setClockSource(source); }

private:
    JScheduler(const JScheduler&) = delete;
    JScheduler& operator=(const JScheduler&) = delete;

    // Create the pools on first use; false when there is no memory for one.
    bool _ensureInterThreadPool();
    bool _ensureNotifyPool();

    JSelectMonitor _monitor;
    JTimedTaskScheduler _timed;
    JTriggeredTaskList _triggered;
    JPostedTaskList _posted;
    std::unique_ptr<VrDynamicThreadPool> _interThreadPool;
    std::unique_ptr<VrDynamicThreadPool> _notifyPool;
};

}  // namespace jscheduler
}  // namespace sockets
