/*
 * Checks, on real threads, how schedulers are created, posted to and destroyed by id, through the
 * process-wide interface and through a container of its own. Creating yields a negative id, posts
 * find the driver behind that id, and destroying takes the id out of lookup while a reaper thread
 * joins and frees the driver later. To see that moment, several tests hold a weak pointer to the
 * driver and poll until it expires. The interface tests share process-wide state and rely on
 * running in the order written; the container tests start from a fresh container.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include "JInterThreadTask.h"
#include "JSchedulerContainer.h"
#include "JSchedulerInterface.h"

using namespace sockets::jscheduler;

namespace {

// The flag is atomic because a scheduler thread sets it while the test thread polls it.
class Flag : public ISchedulerTask {
public:
    void executeTask(IScheduler*) override { ran = true; }
    std::atomic<bool> ran{false};
};

// Counts instead of flagging, so that a task run twice shows as 2 and not as a plain success.
class CountRuns : public ISchedulerTask {
public:
    void executeTask(IScheduler*) override { ++runs; }
    std::atomic<int> runs{0};
};

}  // namespace

// First in this executable: no container exists yet.
TEST(JSchedulerInterfaceMt, EntryPointsWithoutContainerAnswerBadState) {
    vrint32 id = 0;
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::createScheduler("x", 20, id).getCode());
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::destroyScheduler(-1).getCode());
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::postTask(-1, std::make_shared<Flag>(), false).getCode());
}

TEST(JSchedulerInterfaceMt, CreatePostDestroy) {
    JSchedulerInterface::initialize();
    // A repeated initialize must do no harm: the first id handed out below is still -1 and the
    // post still runs.
    JSchedulerInterface::initialize();
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http1", 20, id).getCode());
    EXPECT_EQ(-1, id);
    auto flag = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, flag, false).getCode());
    while (!flag->ran) VrThread::sleep(1);
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::destroyScheduler(id).getCode());
    // The flag has already run, so only the answer matters here. With the container alive but the
    // id gone the code is eNotFound, unlike the eBadState given when there is no container.
    VrResult posted = JSchedulerInterface::postTask(id, flag, false);
    EXPECT_EQ(VrError::eNotFound, posted.getCode());
    EXPECT_NE(nullptr, strstr(posted.getMessage(), "Invalid scheduler ID"));
    // Ids count down from -1, so a positive one such as 5 is not found either.
    EXPECT_EQ(VrError::eNotFound, JSchedulerInterface::postTask(5, flag, false).getCode());
    // A scheduler left active is stopped and joined at process exit.
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http2", 20, id).getCode());
    // The second scheduler gets -2 although -1 has been destroyed by now.
    EXPECT_EQ(-2, id);
}

// After CreatePostDestroy: the ordered shut-down stops and joins what is active, and a later
// initialize starts afresh.
TEST(JSchedulerInterfaceMt, ShutdownStopsActiveSchedulersAndStartsAgain) {
    // In the written order "http2" is still active from the test before, so the shut-down below
    // has two schedulers to stop. The id is not compared with a fixed number here.
    JSchedulerInterface::initialize();
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http3", 20, id).getCode());
    auto flag = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, flag, false).getCode());
    while (!flag->ran) VrThread::sleep(1);
    JSchedulerInterface::shutdown();
    // After shut-down the entry points answer as they did before the first initialize: eBadState,
    // not eNotFound, even for an id that was valid a moment ago.
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::postTask(id, flag, false).getCode());
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::createScheduler("x", 20, id).getCode());
    // Shutting down twice in a row must be harmless, and initialize must still work afterwards.
    JSchedulerInterface::shutdown();
    JSchedulerInterface::initialize();
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http4", 20, id).getCode());
    // A fresh flag is needed: the first one is already true, so waiting on it would end at once
    // and prove nothing.
    auto again = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, again, false).getCode());
    while (!again->ran) VrThread::sleep(1);
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::destroyScheduler(id).getCode());
}

// Traces the numbering: a gets -1, b gets -2, a is destroyed, and c gets -3 rather than the freed
// -1. A stale id therefore cannot reach a newer scheduler.
TEST(JSchedulerContainerMt, IdsCountDownAndAreNeverReused) {
    JSchedulerContainer container;
    vrint32 a = 0, b = 0, c = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("a", 20, a).getCode());
    ASSERT_EQ(VrError::eNoError, container.createScheduler("b", 20, b).getCode());
    EXPECT_EQ(-1, a);
    EXPECT_EQ(-2, b);
    EXPECT_EQ(VrError::eNoError, container.destroyScheduler(a).getCode());
    ASSERT_EQ(VrError::eNoError, container.createScheduler("c", 20, c).getCode());
    EXPECT_EQ(-3, c);
    VrResult again = container.destroyScheduler(a);
    EXPECT_EQ(VrError::eNotFound, again.getCode());
    EXPECT_NE(nullptr, strstr(again.getMessage(), "Scheduler not active"));
    JSchedulerDriverPtr found;
    EXPECT_TRUE(container.findScheduler(b, found));
    EXPECT_TRUE(found);
    // The pointer still holds b's driver from the lookup above; a failed lookup must clear it, so
    // a caller cannot go on with the wrong driver.
    EXPECT_FALSE(container.findScheduler(a, found));
    EXPECT_FALSE(found);
}

TEST(JSchedulerContainerMt, ReaperJoinsAndFreesDestroyedDrivers) {
    JSchedulerContainer container;
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("reaped", 20, id).getCode());
    // A weak pointer watches the driver without keeping it alive. The strong one lives in the
    // inner block alone; if it lasted longer, the polling loop below would never end.
    std::weak_ptr<JSchedulerDriver> weak;
    {
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        weak = driver;
    }
    EXPECT_EQ(VrError::eNoError, container.destroyScheduler(id).getCode());
    // Freed by the reaper's thread once joined; the caller did not wait for it.
    while (!weak.expired()) VrThread::sleep(1);
    // The driver must be off the dead list by the time its memory is gone, so the count is already
    // 0 here.
    EXPECT_EQ(0u, container.getDeadCount());
}

TEST(JSchedulerContainerMt, PostsAfterStopAllAreRefused) {
    auto flag = std::make_shared<Flag>();
    {
        // The container lives in an inner block so that its destructor has finished before the
        // flag is checked. The driver pointer is declared after it and is therefore released
        // first.
        JSchedulerContainer container;
        vrint32 id = 0;
        // A loop time-out of 600000 ms is ten minutes; a stop that had to wait for it would hold
        // the test up for that long.
        ASSERT_EQ(VrError::eNoError, container.createScheduler("exit", 600000, id).getCode());
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        container.stopAllSchedulers();
        // The driver is still reachable through the held pointer, yet it refuses even a must-run
        // post once stopped.
        EXPECT_EQ(VrError::eBadState, driver->postTask(flag, true).getCode());
    }
    EXPECT_FALSE(flag->ran);
}

// Three posters make 300 posts each, 900 in all, while the test thread destroys the scheduler. A
// post may be accepted, refused with eBadState by a driver that was found but is stopping, or
// answered eNotFound once the id is gone. The answer must agree with the task's run count in every
// case.
TEST(JSchedulerContainerMt, AcceptedMustRunPostsRunExactlyOnceAcrossADestroy) {
    JSchedulerContainer container;
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("busy", 20, id).getCode());
    std::weak_ptr<JSchedulerDriver> weak;
    {
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        weak = driver;
    }
    const int perThread = 300;
    // Poster t writes to slot t alone, so the vectors need no lock; the test thread reads them
    // after joining the posters.
    std::vector<std::shared_ptr<CountRuns>> tasks[3];
    std::vector<VrResultCode> answers[3];
    std::atomic<bool> go{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        posters.emplace_back([&, t] {
            while (!go) {
            }
            for (int i = 0; i < perThread; ++i) {
                auto task = std::make_shared<CountRuns>();
                VrResultCode answer = VrError::eNotFound;
                // Scoped to one iteration, so a poster that has finished holds no reference that
                // would keep the weak pointer from expiring.
                JSchedulerDriverPtr driver;
                if (container.findScheduler(id, driver)) answer = driver->postTask(task, true).getCode();
                tasks[t].push_back(task);
                answers[t].push_back(answer);
                ++posted;
            }
        });
    }
    go = true;
    // Destroy while the posters are in full swing.
    while (posted.load() < perThread) VrThread::sleep(0);
    // At least 300 posts have been answered by now, which leaves up to 600 to race with the
    // destroy.
    EXPECT_EQ(VrError::eNoError, container.destroyScheduler(id).getCode());
    for (auto& p : posters) p.join();
    // Freed by the reaper after its join: every run has happened by then.
    while (!weak.expired()) VrThread::sleep(1);
    int accepted = 0;
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < perThread; ++i) {
            VrResultCode answer = answers[t][i];
            ASSERT_TRUE(answer == VrError::eNoError || answer == VrError::eBadState || answer == VrError::eNotFound)
                << answer;
            // Never lost, never run twice; a refused post never runs.
            EXPECT_EQ(answer == VrError::eNoError ? 1 : 0, tasks[t][i]->runs.load());
            accepted += answer == VrError::eNoError ? 1 : 0;
        }
    }
    // Without this the loop above would also pass if every post had been refused.
    EXPECT_GT(accepted, 0);
}

namespace {

// Calls destroy on the scheduler that is running it. A thread cannot join itself, so this works
// because the destroy returns without waiting for the driver's thread.
class DestroyOwnScheduler : public ISchedulerTask {
public:
    DestroyOwnScheduler(JSchedulerContainer* container, vrint32 id) : _container(container), _id(id) {}
    void executeTask(IScheduler*) override {
        answer = _container->destroyScheduler(_id).getCode();
        // Set after the answer, so whoever sees done as true also finds the answer in place.
        done = true;
    }
    std::atomic<VrResultCode> answer{0};
    std::atomic<bool> done{false};

private:
    // Not owned: the container must outlive the task's run, which the test ensures by declaring it
    // first.
    JSchedulerContainer* _container;
    vrint32 _id;
};

}  // namespace

TEST(JSchedulerContainerMt, SchedulerMayDestroyItselfFromItsOwnTask) {
    JSchedulerContainer container;
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("self", 20, id).getCode());
    std::weak_ptr<JSchedulerDriver> weak;
    auto task = std::make_shared<DestroyOwnScheduler>(&container, id);
    {
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        weak = driver;
        ASSERT_EQ(VrError::eNoError, driver->postTask(task, false).getCode());
    }
    while (!weak.expired()) VrThread::sleep(1);
    // The driver is freed after its thread has been joined, so the task has finished and both
    // fields are final.
    EXPECT_TRUE(task->done);
    EXPECT_EQ(VrError::eNoError, task->answer.load());
}

namespace {

// A runtime task whose work is a function.
class FnVrTask : public VrTask {
public:
    explicit FnVrTask(std::function<void()> work) : VrTask("FnVrTask", 0), _work(std::move(work)) {}
    VrResult execute(VrThread*) override {
        _work();
        return VrResult(VrError::eNoError);
    }

private:
    std::function<void()> _work;
};

// The function runs in the blocking part, on a pool thread; the completion on the scheduler's
// thread has nothing left to do.
class FnInterThreadTask : public JInterThreadTask {
public:
    explicit FnInterThreadTask(std::function<void()> work) : _work(std::move(work)) {}
    VrResult executeBlocking() override {
        _work();
        return VrResult(VrError::eNoError);
    }
    void executeTask(IScheduler*) override {}

private:
    std::function<void()> _work;
};

// Runs start(scheduler) on the scheduler's own thread.
class FnSchedulerTask : public ISchedulerTask {
public:
    explicit FnSchedulerTask(std::function<void(IScheduler*)> start) : _start(std::move(start)) {}
    void executeTask(IScheduler* scheduler) override { _start(scheduler); }

private:
    std::function<void(IScheduler*)> _start;
};

// Polls up to 20000 times with a 1 ms sleep, so it gives up after some twenty seconds at the
// earliest. The condition is tested again on return, which catches a change during the last sleep;
// it must therefore bear being called repeatedly.
bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) VrThread::sleep(1);
    return done();
}

}  // namespace

// The last reference to a driver, dropped on a thread of the driver's own notify pool, goes to
// the reaper: the driver's scheduler deletes that pool, which cannot happen on its own thread.
TEST(JSchedulerContainerMt, LastReferenceOnOwnPoolThreadGoesToTheReaper) {
    JSchedulerContainer container;
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("own", 20, id).getCode());
    std::weak_ptr<JSchedulerDriver> weak;
    std::atomic<bool> wasLast{false}, finished{false};
    {
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        weak = driver;
        auto detached = std::make_shared<FnVrTask>([&container, &weak, &wasLast, &finished, id] {
            // This reference keeps the driver alive through its own destruction. Once the test's
            // pointer and the reaper's are gone the use count is 1, which is this one.
            JSchedulerDriverPtr held;
            if (container.findScheduler(id, held)) {
                container.destroyScheduler(id);
                // The reaper has joined the driver's thread and dropped its own reference.
                wasLast = waitUntil([&weak] { return weak.use_count() == 1; });
                // Letting the pointer simply go out of scope would free the driver here, on a
                // thread of the pool being deleted. Handing it over moves that last release
                // elsewhere.
                container.releaseScheduler(held);
            }
            finished = true;
        });
        // Two hops are needed: the posted task runs on the driver's thread, and from there it
        // hands the detached task to the notify pool.
        ASSERT_EQ(VrError::eNoError,
                  driver->postTask(std::make_shared<FnSchedulerTask>([detached](IScheduler* s) { s->runDetachedTask(detached); }),
                                   false)
                      .getCode());
    }
    ASSERT_TRUE(waitUntil([&weak] { return weak.expired(); }));
    // The task notes its end just after the release that expired the driver.
    EXPECT_TRUE(waitUntil([&finished] { return finished.load(); }));
    // Shows that the intended case was reached; had the wait timed out, the release would not have
    // concerned the last reference.
    EXPECT_TRUE(wasLast);
}

// Sessions close themselves from their listeners, which run on "Notify", and name lookups end
// on the inter-thread pool: a scheduler destroyed from either, or posted to from there while
// another thread destroys it, is freed by the reaper, never on the pool thread.
TEST(JSchedulerInterfaceMt, DestroyedOrPostedToFromItsOwnPools) {
    JSchedulerInterface::initialize();
    for (int round = 0; round < 60; ++round) {
        // The sixty rounds cover three cases twenty times each: 0 destroys from the notify pool, 1
        // destroys from the inter-thread pool, and 2 posts from the notify pool while the test
        // thread destroys.
        const int kind = round % 3;
        vrint32 id = 0;
        ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("pools", 5, id).getCode());
        // Holds -1 until the work has its answer. The work refers to these locals, so a round must
        // not end before that value changes.
        std::atomic<int> answer{-1};
        std::atomic<bool> posting{false};
        std::function<void()> work;
        if (kind < 2) {
            work = [id, &answer] { answer = JSchedulerInterface::destroyScheduler(id).getCode(); };
        } else {
            work = [id, &answer, &posting] {
                auto flag = std::make_shared<Flag>();
                posting = true;
                VrResultCode code;
                // Keeps posting through eNoError and eBadState alike and stops at eNotFound, so
                // the posts span the whole destroy, up to the point where the id is gone.
                while ((code = JSchedulerInterface::postTask(id, flag, false).getCode()) != VrError::eNotFound) {
                }
                answer = code;
            };
        }
        std::shared_ptr<ISchedulerTask> start;
        if (kind == 1) {
            auto blocking = std::make_shared<FnInterThreadTask>(work);
            start = std::make_shared<FnSchedulerTask>([blocking](IScheduler* s) { s->runInterThreadTask(blocking); });
        } else {
            auto detached = std::make_shared<FnVrTask>(work);
            start = std::make_shared<FnSchedulerTask>([detached](IScheduler* s) { s->runDetachedTask(detached); });
        }
        ASSERT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, start, false).getCode());
        if (kind == 2) {
            // The start task was posted without must-run, so a destroy that came too early could
            // drop it and leave the answer at -1. Waiting for the first post also makes the two
            // really overlap.
            ASSERT_TRUE(waitUntil([&posting] { return posting.load(); }));
            EXPECT_EQ(VrError::eNoError, JSchedulerInterface::destroyScheduler(id).getCode());
        }
        ASSERT_TRUE(waitUntil([&answer] { return answer.load() != -1; }));
        EXPECT_EQ(kind < 2 ? VrError::eNoError : VrError::eNotFound, answer.load()) << "round " << round;
    }
}
