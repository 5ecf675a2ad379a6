#pragma once
// Tasks: named units of work with an id, a result that reads 2013 until the task has run, and a
// manual-reset done event set when it has run (or was dropped by its executor). Tasks are handed
// to an executor (a worker thread or a thread pool) as shared pointers; while a task runs, the
// executing thread's name shows it, so that the task's log lines name it.
#include <list>
#include <memory>
#include <mutex>
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrResult.h"

class VrTask;
class VrThread;

// Runs tasks: VrWorkerThread (one thread) and VrDynamicThreadPool (a pool).
class IVrTaskExecutor {
public:
    virtual ~IVrTaskExecutor() {}
    // Queues the task. A failure means the task was not queued and will not be run.
    virtual VrResult execute(const std::shared_ptr<VrTask>& task) = 0;
};

class VrTask {
public:
    // What the runner does after a failed task (the answer of onError).
    enum Action : vrint32 {
        eActionContinue = 0,        // go on with the next task
        eActionStopWithResult = 1,  // end the worker's loop with the task's result
        eActionStop = 2             // end the worker's loop with 2000
    };

    // The done event carries the task's name.
    VrTask(const char* name, vruint32 id);
    virtual ~VrTask();

    // The work; receives the thread that runs it.
    virtual VrResult execute(VrThread* thread) = 0;
    // Called by the task runner when the work failed: logs the result at level 2 and answers
    // eActionContinue.
    virtual vrint32 onError(const VrResult& result);

    // Runs task on the calling thread, which is thread: renames the thread "<thread>(<task>)(<id>)"
    // meanwhile, keeps the work's result, asks onError after a failure (its answer goes to
    // *action), restores the name and sets the done event. Answers a copy of the task's result.
    static VrResult runInThread(VrTask* task, VrThread* thread, vrint32* action);

    // Runs execute() and keeps its answer as the task's result. An exception thrown by the work
    // becomes 2020; when the thread is cancelled meanwhile, the task is left with 3006 and its
    // done event set before the unwinding goes on. Does not set the done event otherwise.
    VrResult executeGuarded(VrThread* thread);

    vruint32 getId() const { return _id; }
    const char* getName() const { return _doneEvent.getName(); }
    // 2013 until the task has run, then the result of the last run.
    VrResult getResult() const;
    void setResult(const VrResult& result);
    // Sets the done event; a failure is logged at level 3.
    void setDone();
    // Waits for the done event: 2000, or 2024 after the time-out.
    VrResult waitDone(vruint32 timeoutMs);
    VrEvent& getDoneEvent() { return _doneEvent; }

    // For executors that drop a task they will never run: the result becomes 3006
    // (VrThreadError::eCanceled) naming the executor, and the done event is set, so that nobody
    // waits for the task for ever.
    void finishDropped(const char* executorKind, const char* executorName);

private:
    VrTask(const VrTask&) = delete;
    VrTask& operator=(const VrTask&) = delete;

    vruint32 _id;
    VrEvent _doneEvent;
    mutable std::mutex _resultLock;
    VrResult _result;
};

// Runs a list of tasks one after another as one task, on the thread that runs it. Once it has
// found its list empty it is closed and refuses further sub-tasks, so a composite runs once.
class VrCompositeTask : public VrTask {
public:
    VrCompositeTask();
    ~VrCompositeTask() override;

    // Appends the task; false when the composite is closed (or the task is NULL).
    bool addTask(const std::shared_ptr<VrTask>& task);
    // Runs the sub-tasks in order with runInThread; stops early when the thread has a stop
    // request (the sub-task just taken is dropped). Answers the last sub-task's result, or 2000
    // when none ran.
    VrResult execute(VrThread* thread) override;
    bool isClosed();

private:
    VrMutex _mutex;
    bool _closed;
    std::list<std::shared_ptr<VrTask>> _tasks;
};
