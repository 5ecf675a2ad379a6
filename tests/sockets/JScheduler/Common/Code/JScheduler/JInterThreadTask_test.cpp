/*
 * Checks how a blocking task hands its outcome over: execute() runs executeBlocking(), keeps the
 * result and sets the task's event, which a waiter can then test. The same must hold when the work
 * fails, throws, or is finished from outside without running.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include "JInterThreadTask.h"
#include "JTriggeredTaskBase.h"

using namespace sockets::jscheduler;

namespace {

class NoopTriggered : public JTriggeredTaskBase {
public:
    NoopTriggered(const char* name, vrint32 mode) : JTriggeredTaskBase(name, mode) {}
    void executeTask(IScheduler*) override {}
};

class BlockingWork : public JInterThreadTask {
public:
    // Mode 1 throws, mode 2 returns a failure, and other values succeed.
    explicit BlockingWork(int mode) : _mode(mode) {}
    VrResult executeBlocking() override {
        if (_mode == 1) throw std::runtime_error("boom");
        if (_mode == 2) return VrResult(VrError::eNotFound, "missing");
        return VrResult(VrError::eNoError);
    }
    void executeTask(IScheduler*) override {}

private:
    int _mode;
};

}  // namespace

TEST(JTriggeredTaskBase, EventCarriesNameAndResetMode) {
    NoopTriggered manual("Manual", VrEvent::eManualReset);
    NoopTriggered automatic("Auto", VrEvent::eAutoReset);
    ASSERT_TRUE(manual.getEvent());
    ASSERT_TRUE(automatic.getEvent());
    EXPECT_STREQ("Manual", manual.getEvent()->getName());
    EXPECT_TRUE(manual.getEvent()->isManualReset());
    EXPECT_FALSE(automatic.getEvent()->isManualReset());
    EXPECT_EQ(VrStatus::eNo, manual.getEvent()->tryWait().getCode());
    // The event carries the name without entering it in the registry of event names.
    EXPECT_FALSE(VrEvent::isNameRegistered("Manual"));
}

TEST(JInterThreadTask, NamesAndInitialState) {
    BlockingWork task(0);
    EXPECT_STREQ("JInterThreadTask", task.getName());
    EXPECT_EQ(0u, task.getId());
    ASSERT_TRUE(task.getEvent());
    EXPECT_STREQ("JInterThreadTaskTrigger", task.getEvent()->getName());
    EXPECT_TRUE(task.getEvent()->isManualReset());
    // Until the work has run the result is eIncomplete, so an early read cannot be mistaken for
    // success.
    EXPECT_EQ(VrError::eIncomplete, task.getResult().getCode());
}

// A thrown exception must not leave execute(); it comes back as eUnexpected. The event is set in
// all three cases, since a waiter would otherwise never learn that the work had ended.
TEST(JInterThreadTask, ExecuteKeepsResultAndSetsTrigger) {
    struct Case {
        int mode;
        VrResultCode expected;
    } cases[] = {{0, VrError::eNoError}, {2, VrError::eNotFound}, {1, VrError::eUnexpected}};
    for (const Case& c : cases) {
        BlockingWork task(c.mode);
        VrResult returned = task.execute(NULL);
        EXPECT_EQ(c.expected, returned.getCode()) << c.mode;
        EXPECT_EQ(c.expected, task.getResult().getCode()) << c.mode;
        EXPECT_EQ(VrStatus::eYes, task.getEvent()->tryWait().getCode()) << c.mode;
        // Manual reset: the completion's test does not consume the signal.
        EXPECT_EQ(VrStatus::eYes, task.getEvent()->tryWait().getCode()) << c.mode;
    }
}

// The work itself would give eNoError in mode 0, so eSomeError shows that the passed result is
// what is stored.
TEST(JInterThreadTask, FinishWithFailureSetsTrigger) {
    BlockingWork task(0);
    task.finishWithFailure(VrResult(VrError::eSomeError, "refused"));
    EXPECT_EQ(VrError::eSomeError, task.getResult().getCode());
    EXPECT_EQ(VrStatus::eYes, task.getEvent()->tryWait().getCode());
}
