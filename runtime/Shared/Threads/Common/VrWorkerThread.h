#pragma once
// A thread that runs queued tasks one after another, oldest first.
//
// The owner starts it (VrThread::start), hands it tasks with execute(), and ends it with
// requestStop() and join() before deleting it. The task in progress finishes; tasks still queued
// when the worker stops are not run: they finish with 3006 (VrThreadError::eCanceled) and their
// done event set. A task handed over after the stop is refused.
#include <list>
#include <memory>
#include "VrCondition.h"
#include "VrMutex.h"
#include "VrTask.h"
#include "VrThread.h"

class VrWorkerThread : public VrThread, public IVrTaskExecutor {
public:
    // The OS thread waits at its start gate until the owner calls start().
    explicit VrWorkerThread(const char* name);
    ~VrWorkerThread() override;

    // VrThread::requestStop under the queue mutex, then wakes the worker.
    VrResult requestStop() override;
    // Takes the oldest task and runs it with VrTask::runInThread, until a stop request or a
    // task's onError answer ends the loop.
    VrResult run() override;
    // Queues the task: 2000; 2001 once the worker stops (the task is then not queued); 2005 for
    // a NULL task.
    VrResult execute(const std::shared_ptr<VrTask>& task) override;

    // Tasks waiting, the one in progress included.
    size_t getQueueLength();

private:
    // Finishes every queued task with 3006; the queue mutex is not held.
    void _dropQueued();

    std::list<std::shared_ptr<VrTask>> _queue;
    VrThreadMutex _queueMutex;
    VrCondition _condition;
    // Set once run() has ended, so that later tasks are refused rather than forgotten.
    bool _closed;
};
