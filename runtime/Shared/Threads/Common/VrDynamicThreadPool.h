#pragma once
// A thread pool with a FIFO queue of tasks: a fixed number of permanent workers started at
// construction, and further workers, up to a maximum, started when the queue outgrows the idle
// workers; those retire on their own after an idle time-out, and their slot is reused.
//
// Worker threads are named "<pool>(<n>)" while idle and "<pool>(<n>)(<task>)(<id>)" while they
// run a task, n being the slot number plus 1. Owners call stop() before deleting a pool; tasks
// still queued at the stop are not run: they finish with 3006 (VrThreadError::eCanceled) and
// their done event set.
#include <list>
#include <memory>
#include "VrCondition.h"
#include "VrMutex.h"
#include "VrString.h"
#include "VrTask.h"
#include "VrThread.h"

class VrDynamicThreadPool;

class VrDynamicPoolWorkerThread : public VrThread {
public:
    // index is the slot number plus 1; permanent workers never retire.
    VrDynamicPoolWorkerThread(VrDynamicThreadPool* pool, size_t index, bool mayRetire);

    // Takes tasks from the pool until the pool stops or the worker retires.
    VrResult run() override;

    size_t getIndex() const { return _index; }
    bool mayRetire() const { return _mayRetire; }

private:
    size_t _index;
    VrDynamicThreadPool* _pool;
    bool _mayRetire;
};

class VrDynamicThreadPool : public IVrTaskExecutor {
public:
    // Starts min(minimum, maximum) permanent workers at once. On-demand workers retire after
    // idleSeconds without a task (0: as soon as they find the queue empty).
    // owner is an opaque tag that the pool's workers answer from getCurrentOwner.
    VrDynamicThreadPool(const char* name, size_t minimum, size_t maximum, vruint32 idleSeconds,
                        const void* owner = NULL);
    // Stops the workers that are still running (see stop), then deletes them.
    ~VrDynamicThreadPool() override;

    // Queues the task and adds an on-demand worker when the queue outgrows the idle workers:
    // 2000; 2001 once the pool is stopping (the task is then not queued); 2005 for NULL.
    VrResult execute(const std::shared_ptr<VrTask>& task) override;
    // Refuses further tasks, stops and joins every worker (each finishes the task it runs), then
    // finishes the tasks still queued with 3006. Always 2000.
    VrResult stop();

    const VrString& getName() const { return _name; }
    const void* getOwner() const { return _owner; }
    // The owner tag of the pool whose worker is the calling thread; NULL on any other thread.
    // An owner learns from it whether it runs on one of its own pools' threads (and so must
    // not delete that pool there).
    static const void* getCurrentOwner();
    // For an owner released on one of the pool's own workers, which cannot join itself: a new
    // detached thread stops and deletes the pool. Without a thread the pool is left running,
    // and a line says so.
    static void stopAndDeleteElsewhere(VrDynamicThreadPool* pool);
    size_t getMinimum() const { return _minimum; }
    size_t getMaximum() const { return _maximum; }
    // Workers present that have not retired.
    size_t getWorkerCount();
    size_t getIdleWorkerCount();
    size_t getQueueLength();

private:
    friend class VrDynamicPoolWorkerThread;
    VrDynamicThreadPool(const VrDynamicThreadPool&) = delete;
    VrDynamicThreadPool& operator=(const VrDynamicThreadPool&) = delete;

    // Run by a worker: waits for a task; false when the wait ends without one (stop or retirement).
    bool _waitForTask(VrDynamicPoolWorkerThread* worker, std::shared_ptr<VrTask>& task);
    // Mutex held: puts a new on-demand worker into the first empty or retired on-demand slot.
    void _addWorkerIfNeeded();
    // Mutex held: creates and starts a worker in slot.
    void _startWorker(size_t slot, bool mayRetire);
    // Finishes every queued task with 3006; the mutex is not held.
    void _dropQueued();

    VrString _name;
    size_t _minimum;
    size_t _maximum;
    size_t _idleWorkers;
    vruint32 _idleSeconds;
    std::list<std::shared_ptr<VrTask>> _queue;
    VrThreadMutex _mutex;
    VrCondition _condition;
    VrDynamicPoolWorkerThread** _slots;
    bool _stopping;
    const void* _owner;
};
