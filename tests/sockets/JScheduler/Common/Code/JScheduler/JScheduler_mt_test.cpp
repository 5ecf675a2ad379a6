/*
 * Drives a scheduler by hand from the test's own thread, with runOnce as the step. Blocking work
 * goes to an inter-thread pool and its completion comes back as a task run inside runOnce;
 * detached tasks go to a separate notify pool and are waited for directly. Work that has to be
 * held in place blocks on a gate event, or until its pool is stopped.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "JInterThreadTask.h"
#include "JScheduler.h"
#include "VrThread.h"
#include "VrTime.h"

using namespace sockets::jscheduler;

namespace {

// Blocking work that waits for a gate (without one: until its pool thread is asked to stop) and
// counts how many run at once; its completion notes the thread it ran on.
class GatedWork : public JInterThreadTask {
public:
    GatedWork(VrEvent* gate, std::atomic<int>* running, std::atomic<int>* peak) : _gate(gate), _running(running), _peak(peak) {}
    VrResult executeBlocking() override {
        int now = ++*_running;
        int seen = _peak->load();
        // A failed exchange reloads seen, so the loop ends once another thread has stored a value
        // at least as high. With now 4 and seen 3, a rival storing 5 makes seen 5 and nothing is
        // written.
        while (now > seen && !_peak->compare_exchange_weak(seen, now)) {
        }
        // Set before the wait, so it tells that the work has started, not that it has ended.
        blockingRan = true;
        if (_gate != NULL) {
            _gate->wait(kVrWaitInfinite);
        } else {
            // The pool thread's own stop request ends this wait, so the work lasts until the pool
            // is shut down.
            VrThread::getCurrentThread()->waitForStop(kVrWaitInfinite);
        }
        --*_running;
        return VrResult(VrError::eNoError);
    }
    void executeTask(IScheduler*) override {
        completions++;
        completionThread = pthread_self();
        completionResult = getResult().getCode();
    }
    std::atomic<bool> blockingRan{false};
    // The completion fields are plain because they are written inside runOnce, on the same thread
    // that reads them.
    int completions = 0;
    pthread_t completionThread{};
    VrResultCode completionResult = 0;

private:
    VrEvent* _gate;
    std::atomic<int>* _running;
    std::atomic<int>* _peak;
};

class OrderedDetached : public VrTask {
public:
    OrderedDetached(std::mutex* lock, std::vector<int>* order, int n) : VrTask("OrderedDetached", n), _lock(lock), _order(order), _n(n) {}
    VrResult execute(VrThread*) override {
        // The first task is slowed by 30 ms. Were the two run side by side, the second would
        // finish first and the order would be 2, 1.
        VrThread::sleep(_n == 1 ? 30 : 0);
        std::lock_guard<std::mutex> hold(*_lock);
        _order->push_back(_n);
        thread = pthread_self();
        return VrResult(VrError::eNoError);
    }
    pthread_t thread{};

private:
    std::mutex* _lock;
    std::vector<int>* _order;
    int _n;
};

class Counting : public ISchedulerTask {
public:
    void executeTask(IScheduler*) override { ++runs; }
    int runs = 0;
};

}  // namespace

TEST(JSchedulerMt, EventSetElsewhereEndsTheWait) {
    JScheduler scheduler;
    auto event = std::make_shared<VrEvent>("wake", VrEvent::eAutoReset);
    auto task = std::make_shared<Counting>();
    scheduler.addTriggeredTask(task, event);
    std::thread setter([&] {
        // Gives the scheduler time to enter its wait, so that the event has to end a wait already
        // under way.
        VrThread::sleep(20);
        event->set();
    });
    vruint64 start = VrTime::getMonotonicMilliseconds();
    while (task->runs == 0) scheduler.runOnce(60000);
    // Without the wake-up the step would sleep its whole minute.
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - start, 30000u);
    setter.join();
}

TEST(JSchedulerMt, ElevenInterThreadTasksTenAtOnce) {
    JScheduler scheduler;
    VrEvent gate("gate", VrEvent::eManualReset);
    std::atomic<int> running{0}, peak{0};
    std::vector<std::shared_ptr<GatedWork>> tasks;
    for (int i = 0; i < 11; ++i) {
        tasks.push_back(std::make_shared<GatedWork>(&gate, &running, &peak));
        scheduler.runInterThreadTask(tasks.back());
    }
    // Pools come into being on first use: blocking work has created one, and the notify pool does
    // not exist yet.
    EXPECT_TRUE(scheduler.hasInterThreadPool());
    EXPECT_FALSE(scheduler.hasNotifyPool());
    while (running.load() < 10) VrThread::sleep(1);
    // Leaves time for an eleventh work to start wrongly before the count is taken.
    VrThread::sleep(50);
    EXPECT_EQ(10, running.load());
    int waiting = 0;
    for (auto& t : tasks) waiting += t->blockingRan ? 0 : 1;
    EXPECT_EQ(1, waiting);
    // The gate stays open once set, so it releases the ten waiting works and also lets the
    // eleventh pass when its turn comes.
    gate.set();
    int done = 0;
    while (done < 11) {
        scheduler.runOnce(1000);
        // Counted afresh after each step, since a step may deliver several completions or none.
        done = 0;
        for (auto& t : tasks) done += t->completions;
    }
    EXPECT_EQ(10, peak.load());
    for (auto& t : tasks) {
        EXPECT_EQ(1, t->completions);
        EXPECT_TRUE(pthread_equal(pthread_self(), t->completionThread));
        EXPECT_EQ(VrError::eNoError, t->completionResult);
    }
    // No wait for a finished task may be left registered in the scheduler.
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST(JSchedulerMt, CancelledInterThreadTaskWorksButNeverCompletes) {
    JScheduler scheduler;
    VrEvent gate("gate", VrEvent::eManualReset);
    std::atomic<int> running{0}, peak{0};
    auto task = std::make_shared<GatedWork>(&gate, &running, &peak);
    scheduler.runInterThreadTask(task);
    while (!task->blockingRan) VrThread::sleep(1);
    // The work is already under way, so cancelling cannot stop it; it gives up the completion
    // while the result is still recorded.
    scheduler.cancelInterThreadTask(task);
    gate.set();
    // No completion will come to signal the end, so the test waits on the task's own event before
    // it steps the scheduler.
    task->getEvent()->wait(kVrWaitInfinite);
    for (int i = 0; i < 3; ++i) scheduler.runOnce(10);
    EXPECT_EQ(0, task->completions);
    EXPECT_EQ(VrError::eNoError, task->getResult().getCode());
}

TEST(JSchedulerMt, DetachedTasksRunInOrderOnTheNotifyPool) {
    JScheduler scheduler;
    std::mutex lock;
    std::vector<int> order;
    auto first = std::make_shared<OrderedDetached>(&lock, &order, 1);
    auto second = std::make_shared<OrderedDetached>(&lock, &order, 2);
    scheduler.runDetachedTask(first);
    scheduler.runDetachedTask(second);
    EXPECT_TRUE(scheduler.hasNotifyPool());
    EXPECT_FALSE(scheduler.hasInterThreadPool());
    // Both waits are limited to 30 seconds and must succeed before the order and the thread are
    // read.
    ASSERT_EQ(VrError::eNoError, second->waitDone(30000).getCode());
    ASSERT_EQ(VrError::eNoError, first->waitDone(30000).getCode());
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_FALSE(pthread_equal(pthread_self(), first->thread));
    EXPECT_EQ(VrError::eNoError, first->getResult().getCode());
}

TEST(JSchedulerMt, DestroyingFinishesQueuedInterThreadTasksAsCancelled) {
    std::atomic<int> running{0}, peak{0};
    // Declared outside the block so that the tasks can still be examined after the scheduler is
    // gone.
    std::vector<std::shared_ptr<GatedWork>> tasks;
    {
        JScheduler scheduler;
        // The works end only when the destructor stops their pool, so none can take the
        // eleventh from the queue before the pool refuses to start it.
        for (int i = 0; i < 11; ++i) {
            tasks.push_back(std::make_shared<GatedWork>(nullptr, &running, &peak));
            scheduler.runInterThreadTask(tasks.back());
        }
        while (running.load() < 10) VrThread::sleep(1);
        // The destructor waits for the ten running works; the eleventh never starts.
    }
    EXPECT_EQ(0, running.load());
    int cancelled = 0;
    for (auto& t : tasks) {
        // No step was run, so even the ten works that finished have no completion.
        EXPECT_EQ(0, t->completions);
        // The event is set for all eleven, including the one that never started, so nobody waiting
        // on a task is left hanging.
        EXPECT_EQ(VrStatus::eYes, t->getEvent()->tryWait().getCode());
        if (!t->blockingRan) {
            ++cancelled;
            EXPECT_EQ(VrThreadError::eCanceled, t->getResult().getCode());
        }
    }
    EXPECT_EQ(1, cancelled);
}
