/*
 * Exercises a byte throttle that compares a running count of consumed bytes with an absolute
 * grant: transfer is possible while the count is below the grant. Where the one-second check
 * matters, a recording scheduler keeps the registered task and the test runs it by hand with tick,
 * while the last case uses the real scheduler on a fake clock. Listeners are told from two places,
 * a change of the grant and the periodic check, and both stay silent while the throttle refuses.
 * Starting sets the count back to zero but keeps the grant, so a test has to consume after start
 * if it wants a used-up throttle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "JSocketTestPeer.h"
#include "JScheduler.h"
#include "JStreamThrottle.h"

using namespace sockets::jscheduler;

namespace {

// Records what the throttle registers; the test runs the periodic task by hand.
class RecordingScheduler : public IScheduler {
public:
    void addTimedTask(const ISchedulerTaskPtr&, vruint32) override {}
    void addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 period) override {
        periodic.push_back(task);
        periods.push_back(period);
    }
    void addTriggeredTask(const ISchedulerTaskPtr&, const std::shared_ptr<VrEvent>&) override {}
    void postTask(const ISchedulerTaskPtr&) override {}
    void cancelTask(const ISchedulerTaskPtr& task) override {
        cancelled.push_back(task);
        // periods is not trimmed along with periodic, so the two vectors share indexes only until
        // the first cancel.
        periodic.erase(std::remove(periodic.begin(), periodic.end(), task), periodic.end());
    }
    void runInterThreadTask(const std::shared_ptr<JInterThreadTask>&) override {}
    void cancelInterThreadTask(const std::shared_ptr<JInterThreadTask>&) override {}
    void runDetachedTask(const std::shared_ptr<VrTask>&) override {}
    void runOnce(vruint32) override {}
    VrResult monitorSocket(const std::shared_ptr<JSocket>&, vruint32, const std::weak_ptr<ISocketEvent>&) override {
        return VrResult(VrError::eNoError);
    }
    // One period passes.
    void tick() {
        // A task may call cancelTask on this scheduler while it runs, and that erases from
        // periodic. Looping over a copy keeps the iterators valid.
        std::vector<ISchedulerTaskPtr> due = periodic;
        for (const ISchedulerTaskPtr& task : due) task->executeTask(this);
    }
    std::vector<ISchedulerTaskPtr> periodic;
    std::vector<vruint32> periods;
    std::vector<ISchedulerTaskPtr> cancelled;
};

class CountingListener : public IStreamThrottleListener {
public:
    void onTransferPossible() override { ++calls; }
    int calls = 0;
};

}  // namespace

TEST(JStreamThrottle, AllowanceTable) {
    // Each step: grant to set (or keep with -1), bytes to consume, then the allowance for a
    // wish and whether transfer is possible.
    struct Step {
        // Signed, so that -1 can mean "leave the grant alone"; the throttle itself takes an
        // unsigned 64-bit value.
        long long grant;
        size_t consume;
        size_t wanted;
        size_t allowance;
        bool can;
    } steps[] = {
        {-1, 0, 100, 0, false},     // fresh: refuses
        {1000, 0, 100, 100, true},  //
        {-1, 600, 500, 400, true},  // 1000 granted, 600 used
        {-1, 400, 500, 0, false},   // used up
        {500, 0, 10, 0, false},     // a grant below the used count keeps refusing
        {1500, 0, 10, 10, true},    // the grant is replaced, not added to
        {-1, 0, 5000, 500, true},
        {-1, 600, 1, 0, false},     // consumed past the grant: still 0, never negative
    };
    // One throttle serves all steps, so every row builds on the count left by the rows before it.
    // After 600 and 400 the count is 1000; the grant of 1500 then leaves 500, which is what a wish
    // of 5000 gets.
    auto throttle = std::make_shared<JStreamThrottle>();
    for (const Step& s : steps) {
        if (s.grant >= 0) throttle->setGrant(static_cast<uint64_t>(s.grant));
        throttle->consume(s.consume);
        // A start value that no row expects shows that getAllowance writes its output even when
        // the answer is 0.
        size_t granted = 12345;
        EXPECT_EQ(throttle->getAllowance(s.wanted, granted), s.allowance);
        EXPECT_EQ(granted, s.allowance);
        EXPECT_EQ(throttle->canTransfer(), s.can);
    }
}

TEST(JStreamThrottle, CountsPastFourGibibytes) {
    auto throttle = std::make_shared<JStreamThrottle>();
    const uint64_t gib = 1ull << 30;
    throttle->setGrant(5 * gib);
    // Nine halves make 4.5 GiB, which leaves 0.5 GiB of the 5 GiB grant. A 32-bit count would have
    // wrapped to 0.5 GiB and let the whole wish of 1 GiB through.
    for (int i = 0; i < 9; ++i) throttle->consume(static_cast<size_t>(gib / 2));
    EXPECT_EQ(throttle->getUsed(), 9 * gib / 2);
    size_t granted = 0;
    EXPECT_EQ(throttle->getAllowance(static_cast<size_t>(gib), granted), static_cast<size_t>(gib / 2));
    EXPECT_TRUE(throttle->canTransfer());
    // The tenth half makes the count equal to the grant, and equal already means refusing.
    throttle->consume(static_cast<size_t>(gib / 2));
    EXPECT_FALSE(throttle->canTransfer());
    // This is 8589934588, four bytes short of 8 GiB. Cut to 32 bits it would be 4294967292, below
    // the 5 GiB already used, and the throttle would go on refusing.
    throttle->setGrant(2147483647ull * 4);
    EXPECT_TRUE(throttle->canTransfer());
}

TEST(JStreamThrottle, StartResetsTheCountAndSchedulesChecks) {
    RecordingScheduler scheduler;
    auto throttle = std::make_shared<JStreamThrottle>();
    throttle->setGrant(100);
    throttle->consume(100);
    EXPECT_FALSE(throttle->canTransfer());
    EXPECT_EQ(throttle->start(&scheduler).getCode(), VrError::eNoError);
    EXPECT_EQ(throttle->getUsed(), 0u);
    EXPECT_EQ(throttle->getGrant(), 100u);
    EXPECT_TRUE(throttle->canTransfer());
    ASSERT_EQ(scheduler.periodic.size(), 1u);
    EXPECT_EQ(scheduler.periods[0], 1000u);

    // A second start replaces the first one's task.
    ISchedulerTaskPtr first = scheduler.periodic[0];
    EXPECT_EQ(throttle->start(&scheduler).getCode(), VrError::eNoError);
    ASSERT_EQ(scheduler.periodic.size(), 1u);
    // The old task is still held by first, so the new one cannot have been given the same address
    // and the comparison is meaningful.
    EXPECT_NE(scheduler.periodic[0], first);
    ASSERT_EQ(scheduler.cancelled.size(), 1u);
    EXPECT_EQ(scheduler.cancelled[0], first);

    throttle->stop();
    EXPECT_TRUE(scheduler.periodic.empty());
    throttle->stop();
    // One cancel came from the second start and one from the first stop. The repeated stop adds
    // none.
    EXPECT_EQ(scheduler.cancelled.size(), 2u);
    // Counting goes on after stop.
    throttle->consume(30);
    EXPECT_EQ(throttle->getUsed(), 30u);
}

TEST(JStreamThrottle, StartNeedsASharedOwner) {
    RecordingScheduler scheduler;
    // Lives on the stack with no shared_ptr owning it. start reports this as a result instead of
    // throwing, and registers no task.
    JStreamThrottle unowned;
    EXPECT_EQ(unowned.start(&scheduler).getCode(), VrError::eNotInitialized);
    EXPECT_TRUE(scheduler.periodic.empty());
}

TEST(JStreamThrottle, ListenerIsToldWhenTransferIsPossible) {
    RecordingScheduler scheduler;
    auto throttle = std::make_shared<JStreamThrottle>();
    auto listener = std::make_shared<CountingListener>();
    throttle->setGrant(10);  // no listener yet: nothing happens
    throttle->setListener(listener);
    ASSERT_EQ(throttle->start(&scheduler).getCode(), VrError::eNoError);
    // Has to come after start, which would set the count back to 0. That the listener still has 0
    // calls below also shows that neither setListener nor start calls it, although 10 bytes were
    // free at that point.
    throttle->consume(10);
    scheduler.tick();
    EXPECT_EQ(listener->calls, 0);
    // Raising the grant above the 10 used bytes calls the listener from within setGrant, without
    // waiting for a tick.
    throttle->setGrant(20);
    EXPECT_EQ(listener->calls, 1);
    scheduler.tick();
    EXPECT_EQ(listener->calls, 2);
    // 5 is below the 10 used bytes, so this change of the grant is not announced.
    throttle->setGrant(5);
    EXPECT_EQ(listener->calls, 2);

    // Another listener is not removed in its place; the stored one is.
    auto other = std::make_shared<CountingListener>();
    throttle->removeListener(other);
    throttle->setGrant(50);
    EXPECT_EQ(listener->calls, 3);
    throttle->removeListener(listener);
    throttle->setGrant(60);
    EXPECT_EQ(listener->calls, 3);

    // A listener that has gone is simply not called, and an empty one removes it.
    {
        auto gone = std::make_shared<CountingListener>();
        throttle->setListener(gone);
    }
    throttle->setGrant(70);
    throttle->removeListener(std::weak_ptr<IStreamThrottleListener>());
    throttle->setListener(listener);
    // An empty argument does not match a listener that is still alive, so this one stays
    // registered and the grant of 80 takes its calls from 3 to 4.
    throttle->removeListener(std::weak_ptr<IStreamThrottleListener>());
    throttle->setGrant(80);
    EXPECT_EQ(listener->calls, 4);
    throttle->stop();
}

TEST(JStreamThrottle, ReleaseTaskOutlivingItsThrottleRemovesItself) {
    RecordingScheduler scheduler;
    auto throttle = std::make_shared<JStreamThrottle>();
    ASSERT_EQ(throttle->start(&scheduler).getCode(), VrError::eNoError);
    throttle.reset();
    // Dropping the throttle without stop leaves its task registered. The task finds out on its
    // next run that the throttle is gone and cancels itself through the scheduler that runs it.
    ASSERT_EQ(scheduler.periodic.size(), 1u);
    scheduler.tick();
    EXPECT_TRUE(scheduler.periodic.empty());
    EXPECT_EQ(scheduler.cancelled.size(), 1u);
}

TEST(JStreamThrottle, GovernsASocket) {
    vrtest::SocketPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto socket = pair.socket;
    const int far = pair.far;
    auto throttle = std::make_shared<JStreamThrottle>();
    socket->setWriteThrottle(throttle);
    size_t n = 0;
    std::vector<uint8_t> data(100, 'q');
    // A fresh throttle has a grant of 0, so the write is refused as a timeout.
    EXPECT_EQ(socket->write(data.data(), data.size(), n).getCode(), VrError::eTimeout);
    throttle->setGrant(60);
    EXPECT_EQ(socket->write(data.data(), data.size(), n).getCode(), VrError::eNoError);
    EXPECT_EQ(n, 60u);
    // The test never calls consume: the socket's own write counted the 60 bytes and so used up the
    // grant.
    EXPECT_EQ(socket->write(data.data(), data.size(), n).getCode(), VrError::eTimeout);
    EXPECT_FALSE(throttle->canTransfer());
    ::shutdown(socket->getDescriptor(), SHUT_WR);
    // Exactly 60 bytes at the far end show that the two refused writes put nothing on the wire.
    EXPECT_EQ(vrtest::receiveUntilClosed(far).size(), 60u);
}

namespace {
vruint64 g_now = 1000000;
vruint64 fakeClock() { return g_now; }
}  // namespace

TEST(JStreamThrottle, ChecksEverySecondOnAScheduler) {
    JScheduler scheduler;
    // Set before start, so that the task's first due time is counted from the fake clock. Time
    // then moves only where the test adds to g_now.
    scheduler.setClockSource(fakeClock);
    auto throttle = std::make_shared<JStreamThrottle>();
    auto listener = std::make_shared<CountingListener>();
    throttle->setListener(listener);
    ASSERT_EQ(throttle->start(&scheduler).getCode(), VrError::eNoError);
    EXPECT_EQ(scheduler.getTimedTaskCount(), 1u);

    scheduler.runOnce(0);
    EXPECT_EQ(listener->calls, 0);
    g_now += 1000;
    scheduler.runOnce(0);
    EXPECT_EQ(listener->calls, 0);  // grant 0: still refusing

    // A throttle that allows transfer tells its listener at every check.
    auto raised = std::make_shared<JStreamThrottle>();
    raised->setListener(listener);
    raised->setGrant(10);
    // The call comes from setGrant itself; this throttle is not on a scheduler yet.
    EXPECT_EQ(listener->calls, 1);
    ASSERT_EQ(raised->start(&scheduler).getCode(), VrError::eNoError);
    g_now += 1000;
    scheduler.runOnce(0);
    // Both throttles share the listener and both checks are due, but the first one still has a
    // grant of 0, so a single call is added.
    EXPECT_EQ(listener->calls, 2);
    g_now += 1000;
    scheduler.runOnce(0);
    EXPECT_EQ(listener->calls, 3);

    // Dropped without stop: its task leaves the scheduler on its next run.
    raised.reset();
    throttle->stop();
    g_now += 1000;
    scheduler.runOnce(0);
    EXPECT_EQ(listener->calls, 3);
    // The stopped throttle took its task out through stop, the dropped one's task left during this
    // run.
    EXPECT_EQ(scheduler.getTimedTaskCount(), 0u);
}
