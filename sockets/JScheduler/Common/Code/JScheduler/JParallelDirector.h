#pragma once
// Runs alternative tasks side by side on one scheduler, at most a given number at a time, under
// one overall time-out. The first success wins: the time-out stops, the other running tasks are
// cancelled and the listener hears success. Failures make room for queued tasks; when nothing
// runs and nothing is left to start, the listener hears that no task succeeded. One outcome per
// run: onParallelDone(true), onParallelDone(false) or onParallelTimedOut; cancel reports nothing.
// Scheduler thread only.
#include <list>
#include <memory>
#include "JTimeoutTask.h"

namespace sockets {
namespace jscheduler {

class JParallelDirector;

class IParallelTask {
public:
    virtual ~IParallelTask() {}
    virtual void start(IScheduler* scheduler) = 0;
    virtual void cancel() = 0;
};

class JParallelTaskBase : public IParallelTask {
public:
    // Report once, on the scheduler thread; a report after the task was cancelled, or a second
    // one, changes nothing.
    void reportSuccess();
    void reportFailure();
    // What is left on the director's deadline; 0 without a director or once it has passed.
    vruint32 getRemainingTime();
    std::shared_ptr<JParallelDirector> getDirector() const { return _director.lock(); }

    // Set by the director when the task is added.
    void setDirector(const std::weak_ptr<JParallelDirector>& director) { _director = director; }

private:
    std::weak_ptr<JParallelDirector> _director;
};

class IParallelDirectorListener {
public:
    virtual ~IParallelDirectorListener() {}
    virtual void onParallelDone(bool success) = 0;
    virtual void onParallelTimedOut() = 0;
    // A task failed, the queue ran dry and fewer tasks run than the limit: room for more.
    virtual void onParallelSlotFree() = 0;
};

class JParallelDirector : public JTimeoutHelperT<JParallelDirector>,
                          public std::enable_shared_from_this<JParallelDirector> {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JParallelDirector>& out);
    ~JParallelDirector() override;

    void setListener(const std::weak_ptr<IParallelDirectorListener>& listener) { _listener = listener; }
    // 0: no limit.
    void setMaxParallel(vruint32 limit) { _limit = limit; }
    // Queues the task; on a running director it waits for the next start pass.
    void addTask(const std::shared_ptr<JParallelTaskBase>& task);
    // Queues the task first; an active director starts it at once when there is room.
    void addTaskFront(const std::shared_ptr<JParallelTaskBase>& task);
    void clearTasks() { _queued.clear(); }

    void start(IScheduler* scheduler, vruint32 timeoutMs);
    // Goes on after a run ended without success, with what is left of the first time-out; an
    // active director is left alone.
    void resume();
    // Stops the time-out and cancels the running tasks; the listener is not told.
    void cancel();
    bool hasCapacity() const;

    void handleTimeout() override;

    size_t getRunningCount() const { return _running.size(); }
    size_t getQueuedCount() const { return _queued.size(); }
    bool isActive() const { return _active; }

    // From the tasks' reports.
    void _taskFinished(JParallelTaskBase* task, bool success);
    vruint32 _getRemainingTime() const;

private:
    typedef std::list<std::shared_ptr<JParallelTaskBase>> TaskList;

    JParallelDirector();
    JParallelDirector(const JParallelDirector&) = delete;
    JParallelDirector& operator=(const JParallelDirector&) = delete;

    void _startPass(bool withSlotNotice);
    void _cancelRunning();
    bool _setDirectorOf(const std::shared_ptr<JParallelTaskBase>& task);

    TaskList _queued;
    TaskList _running;
    std::weak_ptr<IParallelDirectorListener> _listener;
    vruint32 _limit;
    bool _active;
    bool _stopped;
};

typedef std::shared_ptr<JParallelDirector> JParallelDirectorPtr;

}  // namespace jscheduler
}  // namespace sockets
