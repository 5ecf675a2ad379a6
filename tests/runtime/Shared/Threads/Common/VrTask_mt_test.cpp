// VrTask and VrCompositeTask: the task runner, results, done events and composite runs.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VrTaskTestUtil.h"
#include "VrWorkerThread.h"

using namespace vrthreadtest;

namespace {

std::shared_ptr<FnTask> makeTask(const char* name, vruint32 id, FnTask::Work work = FnTask::Work()) {
    return std::make_shared<FnTask>(name, id, std::move(work));
}

// A thread that runs one function as its body.
class BodyThread : public VrThread {
public:
    // The body receives the thread object itself, so a test can call VrTask::runInThread on a real
    // thread and check its answer right there, without a worker's queue in between.
    BodyThread(const char* name, std::function<VrResult(BodyThread&)> body) : VrThread(name), _body(std::move(body)) {}
    VrResult run() override { return _body(*this); }

private:
    std::function<VrResult(BodyThread&)> _body;
};

}  // namespace

TEST(VrTaskTest, NewTaskIsIncompleteAndNotDone) {
    FnTask task("Fresh", 3);
    EXPECT_EQ(VrError::eIncomplete, task.getResult().getCode());
    EXPECT_FALSE(task.isDone());
    EXPECT_STREQ("Fresh", task.getName());
    EXPECT_EQ(3u, task.getId());
    // A timeout of 0 only asks for the current state, so a task that nobody runs gives a timeout
    // at once.
    EXPECT_EQ(VrError::eTimeout, task.waitDone(0).getCode());
}

TEST(VrTaskTest, RunInThreadKeepsTheResultAndSetsTheDoneEvent) {
    struct Case {
        VrResultCode workResult;
        vrint32 errorAction;
        vrint32 expectedAction;
        int expectedErrors;
    };
    // The error action counts only when the work fails. The first row is set to eActionStop but
    // succeeds, so onError is not asked: 0 errors and eActionContinue. In the other rows the work
    // fails once, and the action comes back exactly as the task chose it.
    const Case cases[] = {
        {VrError::eNoError, VrTask::eActionStop, VrTask::eActionContinue, 0},
        {VrError::eIOError, VrTask::eActionContinue, VrTask::eActionContinue, 1},
        {VrError::eIOError, VrTask::eActionStopWithResult, VrTask::eActionStopWithResult, 1},
        {VrError::eBusy, VrTask::eActionStop, VrTask::eActionStop, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workResult);
        // Filled on the runner thread and read here only after the join, so it needs no lock.
        std::vector<vrint32> actions;
        BodyThread thread("Runner", [&](BodyThread& self) {
            FnTask task("Job", 1, [&](VrThread*) { return VrResult(c.workResult); });
            task.errorAction = c.errorAction;
            vrint32 action = -7;
            VrResult result = VrTask::runInThread(&task, &self, &action);
            // The body returns a VrResult, and gtest's ASSERT macros return without a value, so
            // only EXPECT macros can be used inside it.
            EXPECT_EQ(c.workResult, result.getCode());
            EXPECT_EQ(c.workResult, task.getResult().getCode());
            EXPECT_TRUE(task.isDone());
            EXPECT_EQ(c.expectedErrors, task.errors.load());
            EXPECT_EQ(&self, task.thread());
            actions.push_back(action);
            return VrResult(VrError::eNoError);
        });
        ASSERT_EQ(VrError::eNoError, thread.start().getCode());
        ASSERT_EQ(VrError::eNoError, thread.join(kBoundMs, true).getCode());
        ASSERT_EQ(1u, actions.size());
        EXPECT_EQ(c.expectedAction, actions[0]);
    }
}

TEST(VrTaskTest, DefaultOnErrorLogsAtLevel2AndGoesOn) {
    LogLines log;
    class Plain : public VrTask {
    public:
        Plain() : VrTask("Plain", 0) {}
        VrResult execute(VrThread*) override { return VrResult(VrError::eIOError, "the plain failure"); }
    } task;
    // Plain does not override onError, so this reaches the default in VrTask. The call is direct;
    // execute is not run in this test.
    EXPECT_EQ(VrTask::eActionContinue, task.onError(VrResult(VrError::eIOError, "the plain failure")));
    EXPECT_TRUE(log.containsAll({"W: ", "the plain failure"}));
}

TEST(VrTaskTest, RunInThreadWithoutTaskFails) {
    vrint32 action = 5;
    EXPECT_EQ(VrError::eNullPointer, VrTask::runInThread(NULL, NULL, &action).getCode());
    // The action is written even though the call failed: the 5 from above is replaced.
    EXPECT_EQ(VrTask::eActionContinue, action);
}

TEST(VrCompositeTaskTest, EmptyCompositeSucceedsAndCloses) {
    VrCompositeTask composite;
    EXPECT_STREQ("CompositeTask", composite.getName());
    EXPECT_EQ(0u, composite.getId());
    EXPECT_FALSE(composite.isClosed());
    // With no sub-task to run, a null thread is accepted. Finding nothing left to do is also what
    // closes the composite.
    EXPECT_EQ(VrError::eNoError, composite.execute(NULL).getCode());
    EXPECT_TRUE(composite.isClosed());
    auto late = makeTask("Late", 1);
    // A closed composite takes no more work, so callers must look at the answer: a refused task
    // will not be run by it.
    EXPECT_FALSE(composite.addTask(late));
    EXPECT_FALSE(composite.addTask(std::shared_ptr<VrTask>()));
}

TEST(VrCompositeTaskTest, SubTasksRunInOrderOnTheRunningThread) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());

    std::mutex orderLock;
    std::vector<int> order;
    // n and code are parameters that are gone when note returns, so the inner lambda copies them.
    // The lock and the vector live as long as the test and are captured by reference.
    auto note = [&](int n, VrResultCode code) {
        return [&, n, code](VrThread*) {
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back(n);
            return VrResult(code);
        };
    };
    auto composite = std::make_shared<VrCompositeTask>();
    auto first = makeTask("First", 1, note(1, VrError::eIOError));
    auto last = makeTask("Last", 3, note(3, VrError::eNoError));
    // A sub-task added while the composite runs is run too.
    auto adder = makeTask("Adder", 2, [&, composite, last](VrThread* thread) {
        note(2, VrError::eNoError)(thread);
        // The composite is still open while one of its sub-tasks runs, so Last is accepted and
        // becomes the third to run.
        EXPECT_TRUE(composite->addTask(last));
        return VrResult(VrError::eNoError);
    });
    ASSERT_TRUE(composite->addTask(first));
    ASSERT_TRUE(composite->addTask(adder));

    ASSERT_EQ(VrError::eNoError, worker.execute(composite).getCode());
    ASSERT_EQ(VrError::eNoError, composite->waitDone(kBoundMs).getCode());
    // First failed with eIOError, but the composite went on and ended with the result of Last, the
    // final sub-task.
    EXPECT_EQ(VrError::eNoError, composite->getResult().getCode());
    EXPECT_TRUE(composite->isClosed());
    {
        std::lock_guard<std::mutex> guard(orderLock);
        EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    }
    for (auto& t : {first, adder, last}) {
        EXPECT_TRUE(t->isDone());
        // Sub-tasks see the worker as their thread, although only the composite was queued there.
        EXPECT_EQ(&worker, t->thread());
    }
    // The sub-task's thread name shows the worker and the sub-task.
    EXPECT_EQ("W(First)(1)", first->systemName());

    // Without the stop request the worker would keep waiting for more tasks and the join would run
    // into its limit.
    worker.requestStop();
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());
}

TEST(VrCompositeTaskTest, StopRequestDropsTheSubTaskItTook) {
    VrWorkerThread worker("W");
    ASSERT_EQ(VrError::eNoError, worker.start().getCode());
    Gate gate;
    auto composite = std::make_shared<VrCompositeTask>();
    auto running = makeTask("Running", 1, gate.waiter(VrResult(VrError::eIOError)));
    auto dropped = makeTask("Dropped", 2);
    auto left = makeTask("Left", 3);
    ASSERT_TRUE(composite->addTask(running));
    ASSERT_TRUE(composite->addTask(dropped));
    ASSERT_TRUE(composite->addTask(left));
    ASSERT_EQ(VrError::eNoError, worker.execute(composite).getCode());
    // Running must have begun before the stop is requested, otherwise the composite could be
    // stopped before its first sub-task.
    ASSERT_TRUE(gate.waitArrived());

    // The stop comes before the gate opens, so it is already in place when Running returns. The
    // composite then takes Dropped, notices the stop and cancels it; Left is not taken at all.
    worker.requestStop();
    gate.open();
    ASSERT_EQ(VrError::eNoError, composite->waitDone(kBoundMs).getCode());
    // The result so far: the last sub-task that ran.
    EXPECT_EQ(VrError::eIOError, composite->getResult().getCode());
    // It stopped with Left still waiting, so it never reached the point where it runs out of
    // sub-tasks and closes.
    EXPECT_FALSE(composite->isClosed());
    EXPECT_EQ(0, dropped->runs.load());
    EXPECT_TRUE(dropped->isDone());
    EXPECT_EQ(VrThreadError::eCanceled, dropped->getResult().getCode());
    EXPECT_EQ(VrError::eNoError, worker.join(kBoundMs, true).getCode());

    // Sub-tasks that never got their turn are finished with the composite.
    EXPECT_FALSE(left->isDone());
    // The worker has been joined and the composite is done, so this is meant to release the last
    // reference; the destructor then cancels Left.
    composite.reset();
    EXPECT_TRUE(left->isDone());
    EXPECT_EQ(VrThreadError::eCanceled, left->getResult().getCode());
    EXPECT_EQ(0, left->runs.load());
}
