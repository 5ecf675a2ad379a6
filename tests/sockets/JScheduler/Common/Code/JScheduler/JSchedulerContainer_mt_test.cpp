#include <gtest/gtest.h>
#include <atomic>
#include "JSchedulerContainer.h"
#include "JSchedulerInterface.h"

using namespace sockets::jscheduler;

namespace {

class Flag : public ISchedulerTask {
public:
    void executeTask(IScheduler*) override { ran = true; }
    std::atomic<bool> ran{false};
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

TEST(JSchedulerContainerMt, MustRunPostsRunWhenTheContainerGoes) {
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
