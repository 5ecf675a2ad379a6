// VrDynamicThreadPool: permanent and on-demand workers, retirement, slot reuse, names and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "VrDynamicThreadPool.h"
#include "VrTaskTestUtil.h"

using namespace vrthreadtest;

namespace {

// Without a work argument the task gets an empty function, which is enough where a test looks only
// at whether the task ran. The shared pointer lets the test inspect the result after the pool has
// finished with the task.
std::shared_ptr<FnTask> makeTask(const char* name, vruint32 id, FnTask::Work work = FnTask::Work()) {
    return std::make_shared<FnTask>(name, id, std::move(work));
}

// The OS thread id of the thread running the task.
FnTask::Work noteTid(std::atomic<pid_t>& tid) {
    // Holds a reference, so the atomic must outlive the task.
    return [&tid](VrThread*) {
        tid = currentTid();
        return VrResult(VrError::eNoError);
    };
}

// Returns 0 for a thread that is not a worker of this kind. The slots seen in these tests start at
// 1, so 0 cannot be mistaken for one.
size_t workerIndex(VrThread* thread) {
    VrDynamicPoolWorkerThread* worker = dynamic_cast<VrDynamicPoolWorkerThread*>(thread);
    return worker != NULL ? worker->getIndex() : 0;
}

}  // namespace

TEST(VrDynamicThreadPoolTest, OnDemandWorkerRetiresAndItsSlotIsReused) {
    // No permanent worker, at most one on demand, and an idle time-out of one second.
    VrDynamicThreadPool pool("Pool", 0, 1, 1);
    EXPECT_EQ(0u, pool.getWorkerCount());

    // The first task starts the one worker; a second one queued meanwhile waits for it.
    Gate gate;
    std::atomic<pid_t> firstTid{0}, secondTid{0};
    // Notes its thread and then blocks at the gate, which keeps the one worker busy while the
    // second task is queued.
    auto first = makeTask("First", 1, [&](VrThread* t) {
        firstTid = currentTid();
        return gate.waiter()(t);
    });
    auto second = makeTask("Second", 2, noteTid(secondTid));
    ASSERT_EQ(VrError::eNoError, pool.execute(first).getCode());
    // The first task must have left the queue before the second goes in; otherwise the queue
    // length below could be 2.
    ASSERT_TRUE(gate.waitArrived());
    ASSERT_EQ(VrError::eNoError, pool.execute(second).getCode());
    EXPECT_EQ(1u, pool.getWorkerCount());
    EXPECT_EQ(1u, pool.getQueueLength());
    gate.open();
    ASSERT_EQ(VrError::eNoError, second->waitDone(kBoundMs).getCode());
    // Equal thread ids and equal thread objects show that the same worker went on to the second
    // task instead of being replaced.
    EXPECT_EQ(firstTid.load(), secondTid.load());
    EXPECT_EQ(first->thread(), second->thread());
    EXPECT_EQ(1u, workerIndex(second->thread()));

    // Idle for its time-out (tested after each one-second wait): it retires and its thread ends.
    EXPECT_TRUE(waitUntil([&] { return pool.getWorkerCount() == 0; }));
    // The pool's count and the end of the system thread are separate events, so each is waited
    // for. An empty name means that the thread is gone.
    EXPECT_TRUE(waitUntil([&] { return systemThreadName(firstTid) == ""; }));

    // The next task gets a new worker in the same slot.
    std::atomic<pid_t> thirdTid{0};
    auto third = makeTask("Third", 3, noteTid(thirdTid));
    ASSERT_EQ(VrError::eNoError, pool.execute(third).getCode());
    ASSERT_EQ(VrError::eNoError, third->waitDone(kBoundMs).getCode());
    EXPECT_EQ(VrError::eNoError, third->getResult().getCode());
    EXPECT_NE(firstTid.load(), thirdTid.load());
    // Slot 1 again although the thread is a new one: numbers are handed out afresh after a worker
    // retires.
    EXPECT_EQ(1u, workerIndex(third->thread()));
    EXPECT_EQ(1u, pool.getWorkerCount());

    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, QueuedTasksStartOnDemandWorkersUpToTheMaximum) {
    const size_t kTasks = 10;
    VrDynamicThreadPool pool("Wide", 0, 10, 30);
    Gate gate;
    // Raised by the workers and read by the test thread, hence atomic.
    std::atomic<int> arrived{0};
    std::vector<std::shared_ptr<FnTask>> tasks;
    for (size_t i = 0; i < kTasks; ++i) {
        // Each task stays at the gate, so no worker can take a second one. Ten arrivals therefore
        // need ten workers.
        tasks.push_back(makeTask("Parallel", static_cast<vruint32>(i), [&](VrThread* t) {
            ++arrived;
            return gate.waiter()(t);
        }));
        ASSERT_EQ(VrError::eNoError, pool.execute(tasks.back()).getCode());
    }
    // All ten run at once, one per worker.
    EXPECT_TRUE(waitUntil([&] { return arrived.load() == static_cast<int>(kTasks); }));
    // Read while the gate is still closed and the ten tasks hold their workers.
    EXPECT_EQ(kTasks, pool.getWorkerCount());
    gate.open();

    std::set<size_t> indexes;
    for (auto& t : tasks) {
        ASSERT_EQ(VrError::eNoError, t->waitDone(kBoundMs).getCode());
        indexes.insert(workerIndex(t->thread()));
    }
    // Ten different indexes with 1 as the smallest and 10 as the largest can only be the numbers 1
    // to 10, each used once.
    EXPECT_EQ(kTasks, indexes.size());
    EXPECT_EQ(1u, *indexes.begin());
    EXPECT_EQ(kTasks, *indexes.rbegin());

    // An eleventh task waits for a free worker instead of starting another.
    auto extra = makeTask("Extra", 11);
    ASSERT_EQ(VrError::eNoError, pool.execute(extra).getCode());
    EXPECT_EQ(VrError::eNoError, extra->waitDone(kBoundMs).getCode());
    // Still ten: the extra task went to an existing worker, and the 30 second time-out keeps idle
    // ones from retiring meanwhile.
    EXPECT_EQ(kTasks, pool.getWorkerCount());
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, PermanentWorkersStartAtOnceAndNeverRetire) {
    struct Case {
        size_t minimum;
        size_t maximum;
        // The smaller of the two numbers. A minimum of 5 with a maximum of 2 starts 2 workers, so
        // the maximum wins.
        size_t permanent;
    };
    for (const Case& c : {Case{3, 10, 3}, Case{5, 2, 2}}) {
        SCOPED_TRACE(c.minimum);
        // With a time-out of 0 a worker that was able to retire would do so quickly, which makes
        // the unchanged count below meaningful.
        VrDynamicThreadPool pool("Fixed", c.minimum, c.maximum, 0);
        EXPECT_EQ(c.permanent, pool.getWorkerCount());
        EXPECT_TRUE(waitUntil([&] { return pool.getIdleWorkerCount() == c.permanent; }));
        // Well past their (zero) idle time-out, they are all still there.
        VrThread::sleep(1500);
        EXPECT_EQ(c.permanent, pool.getWorkerCount());

        auto task = makeTask("OnPermanent", 1);
        ASSERT_EQ(VrError::eNoError, pool.execute(task).getCode());
        ASSERT_EQ(VrError::eNoError, task->waitDone(kBoundMs).getCode());
        EXPECT_LE(workerIndex(task->thread()), c.permanent);
        EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
    }
}

TEST(VrDynamicThreadPoolTest, ZeroIdleTimeoutRetiresAsSoonAsTheQueueIsEmpty) {
    // The opposite of the permanent case: the same time-out of 0, but with a minimum of 0 the
    // worker may go.
    VrDynamicThreadPool pool("Eager", 0, 2, 0);
    auto task = makeTask("Once", 1);
    ASSERT_EQ(VrError::eNoError, pool.execute(task).getCode());
    ASSERT_EQ(VrError::eNoError, task->waitDone(kBoundMs).getCode());
    EXPECT_TRUE(waitUntil([&] { return pool.getWorkerCount() == 0; }));
    EXPECT_EQ(0u, pool.getIdleWorkerCount());
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, StopDropsQueuedTasksAsCanceledAndRefusesNewOnes) {
    // A maximum of one worker, held at the gate, guarantees that the other tasks are still queued
    // when the stop comes.
    VrDynamicThreadPool pool("Stopping", 0, 1, 30);
    Gate gate;
    auto running = makeTask("Running", 1, gate.waiter());
    std::vector<std::shared_ptr<FnTask>> queued = {makeTask("Queued", 2), makeTask("Queued", 3),
                                                   makeTask("Queued", 4)};
    ASSERT_EQ(VrError::eNoError, pool.execute(running).getCode());
    ASSERT_TRUE(gate.waitArrived());
    for (auto& t : queued) ASSERT_EQ(VrError::eNoError, pool.execute(t).getCode());

    // stop() waits for the task in progress; it is let go once the pool refuses tasks.
    std::thread stopper([&] { EXPECT_EQ(VrError::eNoError, pool.stop().getCode()); });
    // Probes queued before the stop took effect are dropped with the others.
    std::vector<std::shared_ptr<FnTask>> probes;
    // The stop runs on a thread of its own because it blocks until the running task returns, and
    // that task waits for a gate opened further down. Calling it here would deadlock. Since the
    // moment the stop takes effect is unknown, new probes are offered until one is refused.
    ASSERT_TRUE(waitUntil([&] {
        probes.push_back(makeTask("Probe", 6));
        return pool.execute(probes.back()).getCode() == VrError::eSomeError;
    }));
    auto late = makeTask("Late", 5);
    EXPECT_EQ(VrError::eSomeError, pool.execute(late).getCode());
    gate.open();
    stopper.join();

    // A task already in progress is not canceled; it finishes with its own result.
    EXPECT_EQ(VrError::eNoError, running->getResult().getCode());
    for (auto& t : queued) {
        // Dropped tasks never ran, yet they count as done, so anyone waiting for them is released
        // with eCanceled and the pool's name in the message.
        EXPECT_EQ(0, t->runs.load());
        EXPECT_TRUE(t->isDone());
        EXPECT_EQ(VrThreadError::eCanceled, t->getResult().getCode());
        EXPECT_NE(std::string::npos, std::string(t->getResult().getMessage()).find("thread pool \"Stopping\" stopped"));
    }
    // A refused task is not canceled by the pool and has no such result, so it must be taken out
    // before the loop.
    probes.pop_back();  // the refused one
    for (auto& t : probes) EXPECT_EQ(VrThreadError::eCanceled, t->getResult().getCode());
    EXPECT_EQ(0, late->runs.load());
    // Refusal leaves the task untouched. It does not become done, so a caller has to look at the
    // result of execute before waiting for it.
    EXPECT_FALSE(late->isDone());
    EXPECT_EQ(0u, pool.getQueueLength());
    EXPECT_EQ(VrError::eSomeError, pool.execute(late).getCode());
    // A second stop finds nothing left to do.
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, WorkerNamesShowThePoolTheSlotAndTheTask) {
    LogLines log;
    VrDynamicThreadPool pool("P", 1, 1, 30);
    std::atomic<pid_t> tid{0};
    // Notes the system thread so that its name can be read again from outside once the task has
    // ended.
    auto task = makeTask("X", 7, [&](VrThread*) {
        tid = currentTid();
        vrLog(1, NULL, NULL, "inside the pool task");
        return VrResult(VrError::eNoError);
    });
    ASSERT_EQ(VrError::eNoError, pool.execute(task).getCode());
    ASSERT_EQ(VrError::eNoError, task->waitDone(kBoundMs).getCode());

    // Pool name, slot, task name and task id, in that order. While the task runs, the log lines
    // carry the same text in angle brackets, whereas getName keeps returning the class-like name.
    EXPECT_EQ("P(1)(X)(7)", task->systemName());
    EXPECT_TRUE(log.containsAll({"<P(1)(X)(7)> ", "inside the pool task"}));
    EXPECT_STREQ("VrDynamicPoolWorkerThread", task->thread()->getName());
    // Idle again, the worker carries the idle name.
    EXPECT_TRUE(waitUntil([&] { return systemThreadName(tid) == "P(1)"; }));
    // The list of system threads must show the idle name too, not just the lookup by id.
    bool listed = false;
    for (const std::string& name : allSystemThreadNames()) listed = listed || name == "P(1)";
    EXPECT_TRUE(listed);
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, PoolDoesNotCallOnErrorAndKeepsFailures) {
    VrDynamicThreadPool pool("Quiet", 0, 1, 30);
    auto failing = makeTask("Failing", 1, [](VrThread*) { return VrResult(VrError::eIOError); });
    auto next = makeTask("Next", 2);
    ASSERT_EQ(VrError::eNoError, pool.execute(failing).getCode());
    ASSERT_EQ(VrError::eNoError, pool.execute(next).getCode());
    // One worker takes the tasks in order, so once the second is done the first has finished as
    // well and its result can be read without a wait of its own.
    ASSERT_EQ(VrError::eNoError, next->waitDone(kBoundMs).getCode());
    EXPECT_EQ(VrError::eIOError, failing->getResult().getCode());
    // The error stays in the task's result: the pool does not report it through the task's error
    // callback, and the worker carries on with the next task.
    EXPECT_EQ(0, failing->errors.load());
    EXPECT_EQ(1, next->runs.load());
    // An empty pointer is refused at once and never reaches the queue.
    EXPECT_EQ(VrError::eBadParameter, pool.execute(std::shared_ptr<VrTask>()).getCode());
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}

TEST(VrDynamicThreadPoolTest, DeletingARunningPoolStopsItsWorkers) {
    std::atomic<bool> arrived{false};
    // Runs until its worker is asked to stop, which only the destructor does here.
    auto running = makeTask("Running", 1, [&](VrThread* thread) {
        arrived = true;
        return thread->waitForStop(kBoundMs);
    });
    auto queued = makeTask("Queued", 2);
    // Created with new so that the test can choose the moment of destruction. With one worker at
    // most, the second task stays in the queue.
    VrDynamicThreadPool* pool = new VrDynamicThreadPool("Abandoned", 1, 1, 30);
    ASSERT_EQ(VrError::eNoError, pool->execute(running).getCode());
    ASSERT_TRUE(waitUntil([&] { return arrived.load(); }));
    ASSERT_EQ(VrError::eNoError, pool->execute(queued).getCode());
    // No stop beforehand: the destructor has to ask the worker to stop, wait for its task and
    // cancel the queued one. The checks that follow use no waiting, so all this must be complete
    // when delete returns.
    delete pool;
    EXPECT_TRUE(running->isDone());
    EXPECT_EQ(VrError::eNoError, running->getResult().getCode());
    EXPECT_TRUE(queued->isDone());
    EXPECT_EQ(0, queued->runs.load());
    EXPECT_EQ(VrThreadError::eCanceled, queued->getResult().getCode());
}
