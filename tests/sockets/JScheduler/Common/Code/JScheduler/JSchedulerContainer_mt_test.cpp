#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "JSchedulerContainer.h"
#include "JSchedulerInterface.h"

using namespace sockets::jscheduler;

namespace {

class Flag : public ISchedulerTask {
public:
    void executeTask(IScheduler*) override { ran = true; }
    std::atomic<bool> ran{false};
};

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
    JSchedulerInterface::initialize();
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http1", 20, id).getCode());
    EXPECT_EQ(-1, id);
    auto flag = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, flag, false).getCode());
    while (!flag->ran) VrThread::sleep(1);
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::destroyScheduler(id).getCode());
    VrResult posted = JSchedulerInterface::postTask(id, flag, false);
    EXPECT_EQ(VrError::eNotFound, posted.getCode());
    EXPECT_NE(nullptr, strstr(posted.getMessage(), "Invalid scheduler ID"));
    EXPECT_EQ(VrError::eNotFound, JSchedulerInterface::postTask(5, flag, false).getCode());
    // A scheduler left active is stopped and joined at process exit.
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http2", 20, id).getCode());
    EXPECT_EQ(-2, id);
}

// After CreatePostDestroy: the ordered shut-down stops and joins what is active, and a later
// initialize starts afresh.
TEST(JSchedulerInterfaceMt, ShutdownStopsActiveSchedulersAndStartsAgain) {
    JSchedulerInterface::initialize();
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http3", 20, id).getCode());
    auto flag = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, flag, false).getCode());
    while (!flag->ran) VrThread::sleep(1);
    JSchedulerInterface::shutdown();
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::postTask(id, flag, false).getCode());
    EXPECT_EQ(VrError::eBadState, JSchedulerInterface::createScheduler("x", 20, id).getCode());
    JSchedulerInterface::shutdown();
    JSchedulerInterface::initialize();
    ASSERT_EQ(VrError::eNoError, JSchedulerInterface::createScheduler("http4", 20, id).getCode());
    auto again = std::make_shared<Flag>();
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::postTask(id, again, false).getCode());
    while (!again->ran) VrThread::sleep(1);
    EXPECT_EQ(VrError::eNoError, JSchedulerInterface::destroyScheduler(id).getCode());
}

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
    EXPECT_FALSE(container.findScheduler(a, found));
    EXPECT_FALSE(found);
}

TEST(JSchedulerContainerMt, ReaperJoinsAndFreesDestroyedDrivers) {
    JSchedulerContainer container;
    vrint32 id = 0;
    ASSERT_EQ(VrError::eNoError, container.createScheduler("reaped", 20, id).getCode());
    std::weak_ptr<JSchedulerDriver> weak;
    {
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        weak = driver;
    }
    EXPECT_EQ(VrError::eNoError, container.destroyScheduler(id).getCode());
    // Freed by the reaper's thread once joined; the caller did not wait for it.
    while (!weak.expired()) VrThread::sleep(1);
    EXPECT_EQ(0u, container.getDeadCount());
}

TEST(JSchedulerContainerMt, PostsAfterStopAllAreRefused) {
    auto flag = std::make_shared<Flag>();
    {
        JSchedulerContainer container;
        vrint32 id = 0;
        ASSERT_EQ(VrError::eNoError, container.createScheduler("exit", 600000, id).getCode());
        JSchedulerDriverPtr driver;
        ASSERT_TRUE(container.findScheduler(id, driver));
        container.stopAllSchedulers();
        EXPECT_EQ(VrError::eBadState, driver->postTask(flag, true).getCode());
    }
    EXPECT_FALSE(flag->ran);
}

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
    std::vector<std::shared_ptr<CountRuns>> tasks[3];
    std::vector<VrResultCode> answers[3];
    std::atomic<bool> go{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&, t] {
            while (!go) {
            }
            for (int i = 0; i < perThread; ++i) {
                auto task = std::make_shared<CountRuns>();
                VrResultCode answer = VrError::eNotFound;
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
    EXPECT_GT(accepted, 0);
}

namespace {

class DestroyOwnScheduler : public ISchedulerTask {
public:
    DestroyOwnScheduler(JSchedulerContainer* container, vrint32 id) : _container(container), _id(id) {}
    void executeTask(IScheduler*) override {
        answer = _container->destroyScheduler(_id).getCode();
        done = true;
    }
    std::atomic<VrResultCode> answer{0};
    std::atomic<bool> done{false};

private:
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
    EXPECT_TRUE(task->done);
    EXPECT_EQ(VrError::eNoError, task->answer.load());
}
