/*
 * Checks one-shot timeouts and periodic ticks on a scheduler whose time moves only through
 * advance. An owner arms a timer through its helper base, which registers a task; when the task is
 * due it reaches the owner through a listener reference that does not keep the owner alive. Arming
 * therefore needs an owner held by a shared_ptr. An owner has at most one task per timer: arming
 * again replaces it, and stopping or destroying the owner removes it.
 */
#include <gtest/gtest.h>
#include <memory>
#include "JManualClockTestUtil.h"
#include "JScheduler.h"
#include "JTimeoutTask.h"

using namespace sockets::jscheduler;

namespace {

// An owner with both timers, counting its reactions.
class Owner : public JTimeoutHelperT<Owner>, public JMinTimeoutHelperT<Owner>, public std::enable_shared_from_this<Owner> {
public:
    explicit Owner(IScheduler* scheduler) {
        // The two helper bases keep separate scheduler pointers, so both have to be set before
        // either timer is started.
        _scheduler = scheduler;
        _minScheduler = scheduler;
    }
    void arm(vruint32 ms) {
        _deadline.set(static_cast<vrint32>(ms));
        startTimeout(ms);
    }
    void handleTimeout() override {
        ++timeouts;
        // Read inside the callback, because only here can the test tell that the task was dropped
        // before the call and not after it.
        timeoutStillArmed = isTimeoutArmed();
    }
    void handleMinTimeout() override { ++minTimeouts; }
    vruint32 minLength() const { return _minLength; }

    int timeouts = 0;
    int minTimeouts = 0;
    // Starts as true, so a false can only come from a callback that really ran.
    bool timeoutStillArmed = true;
};

class Ticker : public IPeriodListener {
public:
    void onPeriod() override { ++ticks; }
    int ticks = 0;
};

class TimeoutTest : public vrtest::ManualClockTest {
protected:
    TimeoutTest() : ManualClockTest(500000) {}
};

}  // namespace

TEST_F(TimeoutTest, ZeroFiresInTheNextTimedPhaseAndDropsTheTaskFirst) {
    auto owner = std::make_shared<Owner>(&scheduler);
    owner->arm(0);
    EXPECT_TRUE(owner->isTimeoutArmed());
    // Even a timeout of 0 does not fire from within arm; it takes a run of the scheduler, here
    // without any time passing.
    advance(0);
    EXPECT_EQ(1, owner->timeouts);
    EXPECT_FALSE(owner->timeoutStillArmed);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(TimeoutTest, FiresOnlyOnceItsTimeHasPassed) {
    auto owner = std::make_shared<Owner>(&scheduler);
    owner->arm(100);
    advance(99);
    EXPECT_EQ(0, owner->timeouts);
    advance(1);
    EXPECT_EQ(1, owner->timeouts);
    advance(1000);
    EXPECT_EQ(1, owner->timeouts);
}

TEST_F(TimeoutTest, StopRightAfterStartMeansNoCall) {
    auto owner = std::make_shared<Owner>(&scheduler);
    owner->arm(10);
    owner->stopTimeout();
    EXPECT_FALSE(owner->isTimeoutArmed());
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    advance(100);
    EXPECT_EQ(0, owner->timeouts);
    owner->stopTimeout();  // nothing armed: nothing happens
}

TEST_F(TimeoutTest, StartingTwiceReplacesTheFirstTimeout) {
    auto owner = std::make_shared<Owner>(&scheduler);
    owner->arm(10);
    owner->arm(50);
    EXPECT_EQ(1u, scheduler.getTimedTaskCount());
    // Past the 10 ms of the first timeout but short of the 50 ms of the second, so a leftover
    // first task would show up as a call.
    advance(20);
    EXPECT_EQ(0, owner->timeouts);
    advance(30);
    EXPECT_EQ(1, owner->timeouts);
    advance(100);
    EXPECT_EQ(1, owner->timeouts);
}

TEST_F(TimeoutTest, OwnerDroppedBeforeItFiresIsNotCalled) {
    auto owner = std::make_shared<Owner>(&scheduler);
    std::weak_ptr<Owner> watch = owner;
    owner->arm(10);
    owner.reset();  // its destructor cancels the armed task
    // The armed task holds no strong reference. If it did, the owner would survive the reset and
    // its destructor could not cancel anything.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    advance(20);
}

TEST_F(TimeoutTest, ATaskWhoseListenerDiedCallsNobody) {
    auto task = std::make_shared<JTimeoutTask>();
    {
        auto owner = std::make_shared<Owner>(&scheduler);
        // The owner never armed this task, so its destructor has nothing to cancel and the task is
        // still registered when its time comes.
        task->setListener(std::shared_ptr<ITimeoutListener>(owner));
    }
    scheduler.addTimedTask(task, 5);
    advance(5);  // fires; nobody to call, nothing breaks
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(TimeoutTest, SecondTimerRunsBesideTheOverallOne) {
    auto owner = std::make_shared<Owner>(&scheduler);
    owner->arm(100);
    owner->startMinTimeout(30);
    EXPECT_EQ(30u, owner->minLength());
    EXPECT_EQ(2u, scheduler.getTimedTaskCount());
    advance(30);
    EXPECT_EQ(1, owner->minTimeouts);
    EXPECT_EQ(0, owner->timeouts);
    EXPECT_FALSE(owner->isMinTimeoutArmed());
    owner->startMinTimeout(10);
    // Started at 30 ms, so it is due at 70 ms. The call at that point comes while the overall
    // timeout, due at 100 ms, is still waiting.
    owner->startMinTimeout(40);  // replaces the 10 ms one
    advance(10);
    EXPECT_EQ(1, owner->minTimeouts);
    advance(30);
    EXPECT_EQ(2, owner->minTimeouts);
    EXPECT_EQ(0, owner->timeouts);
    owner->stopTimeout();
    advance(100);
    EXPECT_EQ(0, owner->timeouts);
}

TEST_F(TimeoutTest, StartingOnAnOwnerWithoutSharedOwnershipThrows) {
    Owner owner(&scheduler);
    // The exception is the one shared_from_this throws for an object without a shared_ptr. It
    // leaves arm before any task reaches the scheduler.
    EXPECT_THROW(owner.arm(10), std::bad_weak_ptr);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(TimeoutTest, PeriodicTaskTicksAndCancelsItselfOnceItsListenerIsGone) {
    auto ticker = std::make_shared<Ticker>();
    auto task = std::make_shared<JPeriodicTask>();
    task->setListener(std::shared_ptr<IPeriodListener>(ticker));
    scheduler.addPeriodicTask(task, 1000);
    advance(1000);
    advance(1000);
    EXPECT_EQ(2, ticker->ticks);
    ticker.reset();
    // The task learns that its listener is gone only when it runs, so one more period has to pass
    // before it leaves the scheduler.
    advance(1000);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(TimeoutTest, DisarmedPeriodicTaskStopsToo) {
    auto ticker = std::make_shared<Ticker>();
    auto task = std::make_shared<JPeriodicTask>();
    task->setListener(std::shared_ptr<IPeriodListener>(ticker));
    scheduler.addPeriodicTask(task, 10);
    advance(10);
    // An empty listener is treated like one that died: the next run makes no tick and removes the
    // task.
    task->setListener(std::weak_ptr<IPeriodListener>());
    advance(10);
    EXPECT_EQ(1, ticker->ticks);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}
