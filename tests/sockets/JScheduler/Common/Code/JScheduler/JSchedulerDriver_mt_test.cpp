/*
 * Runs single drivers through their life: start, posts from other threads, stop and join. Start
 * creates the driver's thread, runs onInitialize on it and returns that method's result, after
 * which posted tasks are carried over to that thread. Stop ends the loop and refuses further
 * posts, and join waits until the thread is done. Most tests let tasks write into a shared journal
 * and read it without its lock once join has returned.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "JSchedulerDriver.h"
#include "VrTime.h"

using namespace sockets::jscheduler;

namespace {

// The two vectors grow together under the lock, so entry i of one belongs to entry i of the other:
// which task ran, and on which thread.
struct Journal {
    std::mutex lock;
    std::vector<int> order;
    std::vector<pthread_t> threads;
    void note(int n) {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(n);
        threads.push_back(pthread_self());
    }
    // Takes the lock because the test thread polls the size while the driver's thread is still
    // appending.
    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return order.size();
    }
};

class NoteTask : public ISchedulerTask {
public:
    NoteTask(Journal* journal, int n) : _journal(journal), _n(n) {}
    void executeTask(IScheduler*) override { _journal->note(_n); }

private:
    Journal* _journal;
    int _n;
};

// Holds up the whole driver thread: it reports its arrival through one event, then waits on the
// other without limit. A test must open the gate before it joins, and both events must outlive the
// task.
class BlockTask : public ISchedulerTask {
public:
    explicit BlockTask(VrEvent* gate, VrEvent* entered) : _gate(gate), _entered(entered) {}
    void executeTask(IScheduler*) override {
        _entered->set();
        _gate->wait(kVrWaitInfinite);
    }

private:
    VrEvent* _gate;
    VrEvent* _entered;
};

// Blocks in the scheduler's posted phase, after the injection task's turn in the step.
class PostedBlockTask : public ISchedulerTask {
public:
    explicit PostedBlockTask(const std::shared_ptr<BlockTask>& block) : _block(block) {}
    // Posting from inside a running task puts the block into the scheduler itself, not through the
    // driver's hand-over between threads.
    void executeTask(IScheduler* scheduler) override { scheduler->postTask(_block); }

private:
    std::shared_ptr<BlockTask> _block;
};

// Records the calls to its hooks and lets a test choose what onInitialize answers, so that a
// failed start can be played through as well.
class RecordingDriver : public JSchedulerDriver {
public:
    RecordingDriver(VrResultCode initAnswer) : JSchedulerDriver("recording", 20), _answer(initAnswer) {}
    VrResult onInitialize() override {
        initThread = pthread_self();
        initialized = true;
        return VrResult(_answer, "init answer");
    }
    void onShutdown() override { shutDown = true; }
    // A plain field is enough: it is written before start returns and read afterwards.
    pthread_t initThread{};
    std::atomic<bool> initialized{false};
    std::atomic<bool> shutDown{false};

private:
    VrResultCode _answer;
};

// Has no time limit, so a task that was dropped shows up as a hanging test rather than a failed
// check.
void waitFor(Journal& journal, size_t count) {
    while (journal.size() < count) VrThread::sleep(1);
}

}  // namespace

TEST(JSchedulerDriverMt, StartAnswersAfterInitializeOnTheNewThread) {
    RecordingDriver driver(VrError::eNoError);
    VrResult started = driver.start();
    EXPECT_EQ(VrError::eNoError, started.getCode());
    EXPECT_TRUE(driver.initialized);
    EXPECT_FALSE(pthread_equal(pthread_self(), driver.initThread));
    // A second start is refused and leaves the running driver taking posts.
    EXPECT_EQ(VrThreadError::eNotInitialized, driver.start().getCode());
    Journal journal;
    EXPECT_EQ(VrError::eNoError, driver.postTask(std::make_shared<NoteTask>(&journal, 1), false).getCode());
    waitFor(journal, 1);
    // The order matters: stop asks the loop to end, and join then waits until onShutdown has run,
    // which makes the next check certain.
    driver.stop();
    driver.join();
    EXPECT_TRUE(driver.shutDown);
}

TEST(JSchedulerDriverMt, FailedInitializeIsAnsweredAndTakesNoPosts) {
    RecordingDriver driver(VrError::eNotFound);
    EXPECT_EQ(VrError::eNotFound, driver.start().getCode());
    Journal journal;
    // A driver whose initialization failed refuses even must-run posts, so the caller learns that
    // the task will not run.
    EXPECT_EQ(VrError::eBadState, driver.postTask(std::make_shared<NoteTask>(&journal, 1), true).getCode());
    driver.join();
    // The shut-down hook pairs with a successful initialize; after a failed one it is not called.
    EXPECT_FALSE(driver.shutDown);
}

TEST(JSchedulerDriverMt, PostsBeforeStartAreRefused) {
    JSchedulerDriver driver("unstarted", 20);
    Journal journal;
    EXPECT_EQ(VrError::eBadState, driver.postTask(std::make_shared<NoteTask>(&journal, 1), false).getCode());
    // Both calls must return at once on a driver that has no thread.
    driver.stop();
    driver.join();
}

TEST(JSchedulerDriverMt, PostsFromThreeThreadsRunInOrderOnTheDriverThread) {
    JSchedulerDriver driver("posts", 20);
    ASSERT_EQ(VrError::eNoError, driver.start().getCode());
    Journal journal;
    // Task numbers are poster * 1000 + index, so this must stay at or below 1000 for them to be
    // told apart. For example, 2007 is poster 2, task 7.
    const int perThread = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                EXPECT_EQ(VrError::eNoError,
                          driver.postTask(std::make_shared<NoteTask>(&journal, t * 1000 + i), false).getCode());
        });
    }
    for (auto& p : posters) p.join();
    waitFor(journal, 3 * perThread);
    driver.stop();
    driver.join();
    // Starts at -1 so that the first number expected from each poster is 0. The posters may
    // interleave freely; the order is checked within each one.
    int last[3] = {-1, -1, -1};
    pthread_t driverThread = journal.threads[0];
    EXPECT_FALSE(pthread_equal(driverThread, pthread_self()));
    for (size_t i = 0; i < journal.order.size(); ++i) {
        int t = journal.order[i] / 1000, n = journal.order[i] % 1000;
        EXPECT_EQ(last[t] + 1, n);  // each poster's tasks in the order posted
        last[t] = n;
        EXPECT_TRUE(pthread_equal(driverThread, journal.threads[i]));
    }
}

TEST(JSchedulerDriverMt, MustRunPostsRunAtStopOthersAreDropped) {
    JSchedulerDriver driver("mustrun", 20);
    ASSERT_EQ(VrError::eNoError, driver.start().getCode());
    // The events stay set once set, so it does not matter which side reaches its wait first.
    VrEvent gate("gate", VrEvent::eManualReset), entered("entered", VrEvent::eManualReset);
    Journal journal;
    // Hold the driver thread in the last phase of a step so that the next posts stay pending
    // until the loop has ended.
    auto block = std::make_shared<BlockTask>(&gate, &entered);
    ASSERT_EQ(VrError::eNoError, driver.postTask(std::make_shared<PostedBlockTask>(block), false).getCode());
    entered.wait(kVrWaitInfinite);
    EXPECT_EQ(VrError::eNoError, driver.postTask(std::make_shared<NoteTask>(&journal, 1), true).getCode());
    EXPECT_EQ(VrError::eNoError, driver.postTask(std::make_shared<NoteTask>(&journal, 2), false).getCode());
    EXPECT_EQ(VrError::eNoError, driver.postTask(std::make_shared<NoteTask>(&journal, 3), true).getCode());
    // Stop comes before the gate opens. The other way round, the loop could take one more step and
    // run task 2 as an ordinary post.
    driver.stop();
    // After stop a post is refused with 2035 instead of being lost without a word.
    EXPECT_EQ(VrError::eBadState, driver.postTask(std::make_shared<NoteTask>(&journal, 4), true).getCode());
    gate.set();
    driver.join();
    // Tasks 1 and 3 were must-run and keep their order, 2 was accepted but dropped, and 4 was
    // refused.
    EXPECT_EQ((std::vector<int>{1, 3}), journal.order);
}

TEST(JSchedulerDriverMt, CrossThreadTimedAndCancel) {
    JSchedulerDriver driver("timed", 20);
    ASSERT_EQ(VrError::eNoError, driver.start().getCode());
    Journal journal;
    auto kept = std::make_shared<NoteTask>(&journal, 1);
    auto cancelled = std::make_shared<NoteTask>(&journal, 2);
    // The driver thread is held while the addition and its cancellation are handed over, so that
    // they reach it together: however late this thread gets to cancel, the task cannot fall due
    // in between.
    VrEvent gate("gate", VrEvent::eManualReset), entered("entered", VrEvent::eManualReset);
    ASSERT_EQ(VrError::eNoError, driver.postTask(std::make_shared<BlockTask>(&gate, &entered), false).getCode());
    ASSERT_EQ(VrError::eNoError, entered.wait(kVrWaitInfinite).getCode());
    // Due after 50 ms against 100 ms for the kept task, so a cancellation that failed would put a
    // 2 into the journal.
    EXPECT_EQ(VrError::eNoError, driver.addTimedTask(cancelled, 50).getCode());
    EXPECT_EQ(VrError::eNoError, driver.cancelTask(cancelled).getCode());
    EXPECT_EQ(VrError::eNoError, driver.addTimedTask(kept, 100).getCode());
    gate.set();
    waitFor(journal, 1);
    // The cancelled task would have been due before the kept one.
    VrThread::sleep(100);
    driver.stop();
    driver.join();
    EXPECT_EQ((std::vector<int>{1}), journal.order);
}

TEST(JSchedulerDriverMt, StopEndsTheLoopWithoutWaitingItsTimeOut) {
    JSchedulerDriver driver("slowloop", 600000);
    ASSERT_EQ(VrError::eNoError, driver.start().getCode());
    Journal journal;
    // A post is carried over at once, not after the ten-minute loop time-out.
    ASSERT_EQ(VrError::eNoError, driver.postTask(std::make_shared<NoteTask>(&journal, 1), false).getCode());
    waitFor(journal, 1);
    // Taken after the posted task has run, so it measures stop and join alone. The limit of 60
    // seconds leaves room for a slow machine yet is far below the ten-minute time-out.
    vruint64 start = VrTime::getMonotonicMilliseconds();
    driver.stop();
    driver.join();
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - start, 60000u);
}
