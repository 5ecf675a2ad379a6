// VrWorkerThread: queued tasks run one after another on one thread; stopping drops the rest.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "VrTaskTestUtil.h"
#include "VrWorkerThread.h"

using namespace vrthreadtest;

namespace {

// A task made without a work function still counts its run and ends with eNoError; the tests use
// such tasks to see whether the worker got that far.
std::shared_ptr<FnTask> makeTask(const char* name, vruint32 id, FnTask::Work work = FnTask::Work()) {
    return std::make_shared<FnTask>(name, id, std::move(work));
}

}  // namespace

TEST(VrWorkerThreadTest, TaskReadsIncompleteUntilItHasRun) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    Gate gate;
    auto blocker = makeTask("Blocker", 1, gate.waiter());
    // The unusual result eIOError makes sure that the value read later comes from this function
    // and not from a default.
    auto task = makeTask("Later", 2, [](VrThread*) { return VrResult(VrError::eIOError); });
    EXPECT_EQ(VrError::eIncomplete, task->getResult().getCode());

    // Blocker goes in first and holds the only thread at the gate. Later therefore cannot start
    // before the gate opens, and the checks in between do not race with it.
    ASSERT_EQ(VrError::eNoError, worker.execute(blocker).getCode());
    ASSERT_EQ(VrError::eNoError, worker.execute(task).getCode());
    ASSERT_TRUE(gate.waitArrived());
    EXPECT_EQ(VrError::eIncomplete, task->getResult().getCode());
    EXPECT_FALSE(task->isDone());
    // The running task stays at the head of the queue.
    EXPECT_EQ(2u, worker.getQueueLength());

    gate.open();
    EXPECT_EQ(VrError::eNoError, task->waitDone(kBoundMs).getCode());
    EXPECT_EQ(VrError::eIOError, task->getResult().getCode());
    // Tasks run in queue order, so waiting for Later was enough to know that Blocker has its
    // result too.
    EXPECT_EQ(VrError::eNoError, blocker->getResult().getCode());
    EXPECT_EQ(&worker, task->thread());

    EXPECT_EQ(VrError::eNoError, worker.requestStop().getCode());
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
    // Later ended with eIOError, but a failed task that lets the worker go on does not change the
    // result of the worker's own run.
    EXPECT_EQ(VrError::eNoError, worker.getRunResult().getCode());
}

TEST(VrWorkerThreadTest, FailedTaskIsLoggedAndTheWorkerGoesOn) {
    LogLines log;
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    auto failing = makeTask("Failing", 1, [](VrThread*) { return VrResult(VrError::eIOError, "disk trouble"); });
    auto next = makeTask("Next", 2);
    ASSERT_EQ(VrError::eNoError, worker.execute(failing).getCode());
    ASSERT_EQ(VrError::eNoError, worker.execute(next).getCode());

    // Waiting for Next instead of Failing ensures that the worker is past the error handling of
    // Failing, so its error count and log line are complete when they are read.
    EXPECT_EQ(VrError::eNoError, next->waitDone(kBoundMs).getCode());
    EXPECT_EQ(1, failing->errors.load());
    EXPECT_EQ(VrError::eIOError, failing->getResult().getCode());
    EXPECT_TRUE(log.containsAll({"W: ", "disk trouble"}));
    EXPECT_EQ(1, next->runs.load());
    EXPECT_EQ(VrError::eNoError, next->getResult().getCode());

    worker.requestStop();
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
}

TEST(VrWorkerThreadTest, StopWhileTasksAreQueuedDropsThemAsCanceled) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    Gate gate;
    auto running = makeTask("Running", 1, gate.waiter());
    std::vector<std::shared_ptr<FnTask>> queued = {makeTask("Queued", 2), makeTask("Queued", 3)};
    ASSERT_EQ(VrError::eNoError, worker.execute(running).getCode());
    for (auto& t : queued) ASSERT_EQ(VrError::eNoError, worker.execute(t).getCode());
    // Running must be inside its work before the stop is requested; otherwise it could be dropped
    // like the queued ones.
    ASSERT_TRUE(gate.waitArrived());

    EXPECT_EQ(VrError::eNoError, worker.requestStop().getCode());
    // Refused once the stop was requested: the caller learns that it will not run.
    auto late = makeTask("Late", 4);
    EXPECT_TRUE(worker.execute(late).isError());

    gate.open();
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
    EXPECT_EQ(VrError::eNoError, worker.getRunResult().getCode());
    // A stop request does not interrupt the running task: it finishes normally and keeps its own
    // result.
    EXPECT_EQ(VrError::eNoError, running->getResult().getCode());
    for (auto& t : queued) {
        EXPECT_EQ(0, t->runs.load());
        EXPECT_TRUE(t->isDone());
        EXPECT_EQ(VrThreadError::eCanceled, t->getResult().getCode());
        // The message names the worker, so someone holding only the task can tell why it was not
        // run.
        EXPECT_NE(std::string::npos, std::string(t->getResult().getMessage()).find("worker thread \"W\" stopped"));
    }
    EXPECT_EQ(0, late->runs.load());
    // A refused task is left untouched, neither canceled nor done. A caller that ignored the
    // refusal and waited for it without a limit would not be woken by this worker.
    EXPECT_FALSE(late->isDone());
    EXPECT_EQ(VrError::eIncomplete, late->getResult().getCode());
}

TEST(VrWorkerThreadTest, OnErrorAnswerDecidesWhetherTheWorkerGoesOn) {
    struct Case {
        vrint32 action;
        VrResultCode runResult;
        bool nextRuns;
    };
    // Both stop actions cancel the task behind the failing one. They differ in what the worker
    // reports: eActionStopWithResult passes on the task's eIOError, while eActionStop ends the run
    // with eNoError.
    const Case cases[] = {
        {VrTask::eActionContinue, VrError::eNoError, true},
        {VrTask::eActionStopWithResult, VrError::eIOError, false},
        {VrTask::eActionStop, VrError::eNoError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        VrWorkerThread worker("W");
        Gate gate;
        auto first = makeTask("Gate", 1, gate.waiter());
        auto failing = makeTask("Failing", 2, [](VrThread*) { return VrResult(VrError::eIOError); });
        failing->errorAction = c.action;
        auto next = makeTask("Next", 3);
        // All three tasks are queued before the worker starts, which the queue allows. If Next
        // were added later, a worker stopped by Failing could already refuse it.
        ASSERT_EQ(VrError::eNoError, worker.execute(first).getCode());
        ASSERT_EQ(VrError::eNoError, worker.execute(failing).getCode());
        ASSERT_EQ(VrError::eNoError, worker.execute(next).getCode());
        ASSERT_EQ(VrError::eNoError, worker.start().getCode());
        gate.open();

        EXPECT_EQ(VrError::eNoError, failing->waitDone(kBoundMs).getCode());
        // This wait ends in all three cases, because a canceled task also sets its done event.
        EXPECT_EQ(VrError::eNoError, next->waitDone(kBoundMs).getCode());
        if (c.nextRuns) {
            EXPECT_EQ(1, next->runs.load());
            // Only the worker that goes on needs a stop request. In the other cases the error
            // action has ended the run already, so the join succeeds without one.
            worker.requestStop();
        } else {
            EXPECT_EQ(0, next->runs.load());
            EXPECT_EQ(VrThreadError::eCanceled, next->getResult().getCode());
        }
        EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
        EXPECT_EQ(c.runResult, worker.getRunResult().getCode());
        EXPECT_EQ(1, failing->errors.load());
    }
}

TEST(VrWorkerThreadTest, RunningTaskNamesTheThread) {
    LogLines log;
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    pid_t tid = 0;
    // The task notes the id of the thread it runs on, so that the test can look up that thread's
    // system name from outside. The id is read only after waitDone.
    auto task = makeTask("X", 7, [&](VrThread*) {
        tid = currentTid();
        vrLog(1, NULL, NULL, "inside the task");
        return VrResult(VrError::eNoError);
    });
    ASSERT_EQ(VrError::eNoError, worker.execute(task).getCode());
    ASSERT_EQ(VrError::eNoError, task->waitDone(kBoundMs).getCode());

    // Built from worker name, task name and task id: W, X and 7.
    EXPECT_EQ("W(X)(7)", task->systemName());
    // The logged text mentions neither worker nor task, so the prefix must come from the thread
    // that logged it.
    EXPECT_TRUE(log.containsAll({"<W(X)(7)> ", "inside the task"}));
    // Afterwards the idle worker carries its own name again.
    EXPECT_TRUE(waitUntil([&] { return systemThreadName(tid) == "W"; }));

    worker.requestStop();
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
}

TEST(VrWorkerThreadTest, ExceptionThrownByATaskBecomesItsResult) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    // The lambda has no return statement, so its type would be deduced as void; the explicit
    // VrResult makes it fit the work function.
    auto thrower = makeTask("Thrower", 1, [](VrThread*) -> VrResult { throw std::runtime_error("bad work"); });
    auto next = makeTask("Next", 2);
    ASSERT_EQ(VrError::eNoError, worker.execute(thrower).getCode());
    ASSERT_EQ(VrError::eNoError, worker.execute(next).getCode());
    EXPECT_EQ(VrError::eNoError, next->waitDone(kBoundMs).getCode());
    // The exception does not leave the worker thread. It is turned into eUnexpected with the
    // exception's text in the message, and the next task runs as usual.
    EXPECT_EQ(VrError::eUnexpected, thrower->getResult().getCode());
    EXPECT_NE(std::string::npos, std::string(thrower->getResult().getMessage()).find("bad work"));
    EXPECT_TRUE(thrower->isDone());
    EXPECT_EQ(1, next->runs.load());
    worker.requestStop();
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
}

TEST(VrWorkerThreadTest, TaskOfACancelledWorkerIsFinishedAsCanceled) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    std::atomic<bool> started{false};
    auto stuck = makeTask("Stuck", 1, [&](VrThread*) -> VrResult {
        started = true;
        blockUntilCancelled();
    });
    auto queued = makeTask("Queued", 2);
    ASSERT_EQ(VrError::eNoError, worker.execute(stuck).getCode());
    ASSERT_EQ(VrError::eNoError, worker.execute(queued).getCode());
    // The task has to be inside its work before the worker is cancelled, since the test is about
    // interrupting a running task.
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));

    worker.requestStop();
    // Stuck does not look at the stop request, so requestStop alone cannot end it. This call
    // interrupts the thread, and both tasks must be finished by the time it returns.
    EXPECT_EQ(VrError::eNoError, worker.joinElseTerminate2(50, true, 5000).getCode());
    EXPECT_TRUE(stuck->isDone());
    EXPECT_EQ(VrThreadError::eCanceled, stuck->getResult().getCode());
    EXPECT_NE(std::string::npos, std::string(stuck->getResult().getMessage()).find("was interrupted"));
    // The queued task is finished at once, not only when the worker object goes.
    EXPECT_EQ(0, queued->runs.load());
    EXPECT_TRUE(queued->isDone());
    EXPECT_EQ(VrThreadError::eCanceled, queued->getResult().getCode());
    EXPECT_EQ(0u, worker.getQueueLength());
}

TEST(VrWorkerThreadTest, DestroyingAWorkerFinishesItsTasks) {
    struct Case {
        const char* name;
        bool started;
    };
    for (const Case& c : {Case{"Unstarted", false}, Case{"Running", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> arrived{false};
        // Runs until its worker is asked to stop, which only the destructor does here.
        auto first = makeTask("First", 1, [&](VrThread* thread) {
            arrived = true;
            return thread->waitForStop(kBoundMs);
        });
        auto second = makeTask("Second", 2);
        // Created with new so that the test chooses the moment of destruction and can look at the
        // tasks afterwards.
        VrWorkerThread* worker = new VrWorkerThread(c.name);
        ASSERT_EQ(VrError::eNoError, worker->execute(first).getCode());
        ASSERT_EQ(VrError::eNoError, worker->execute(second).getCode());
        if (c.started) {
            ASSERT_EQ(VrError::eNoError, worker->start().getCode());
            // Without this wait the destructor could stop the worker before First had begun, and
            // First would be canceled instead of ending with eNoError.
            ASSERT_TRUE(waitUntil([&] { return arrived.load(); }));
        }
        // The destructor has to ask for the stop and wait for the thread, because First uses local
        // variables of this loop. Tasks that did not run are canceled, also when the worker was
        // never started.
        delete worker;
        EXPECT_TRUE(first->isDone());
        EXPECT_TRUE(second->isDone());
        // The two codes come from different enums, so the casts give both branches one type. A
        // started First sees the stop and ends normally; an unstarted one is canceled.
        EXPECT_EQ(c.started ? VrResultCode(VrError::eNoError) : VrResultCode(VrThreadError::eCanceled),
                  first->getResult().getCode());
        EXPECT_EQ(VrThreadError::eCanceled, second->getResult().getCode());
        EXPECT_EQ(0, second->runs.load());
    }
}

TEST(VrWorkerThreadTest, NullTaskIsRefused) {
    VrWorkerThread worker("W");
    // The null check needs no running thread, so this worker is never started and needs no stop or
    // join.
    EXPECT_EQ(VrError::eBadParameter, worker.execute(std::shared_ptr<VrTask>()).getCode());
}
