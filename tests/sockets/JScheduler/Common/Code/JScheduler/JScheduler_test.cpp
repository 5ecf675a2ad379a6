/*
 * Exercises the scheduler's timed, triggered and posted queues by registering small tasks, taking
 * single steps and checking which ran and in what order. Most tests share a fixture whose clock
 * moves only when g_now is changed, so a step with a zero time-out makes due times exact. Each run
 * appends the task's name to a shared log and may then call back into the scheduler, which is how
 * cancelling, re-arming and posting from inside a run are reached. The destruction test covers
 * releases made while the queues are being emptied, and the idle tests build their own scheduler
 * and measure how long a step really waits.
 */
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "JManualClockTestUtil.h"
#include "JScheduler.h"
#include "JTimeoutTask.h"
#include "VrTime.h"

using namespace sockets::jscheduler;

namespace {

using vrtest::g_now;

// Records its runs into a shared log and may run an action inside its run.
class RecordingTask : public ISchedulerTask {
public:
    RecordingTask(std::vector<std::string>* log, const std::string& name) : _log(log), _name(name) {}
    void executeTask(IScheduler* scheduler) override {
        _log->push_back(_name);
        ++runs;
        // The run is counted before the action starts, so an action that reads runs sees the
        // current run included.
        if (action) action(scheduler);
    }
    std::function<void(IScheduler*)> action;
    int runs = 0;

private:
    // Not owned: the log must outlive every task that writes to it.
    std::vector<std::string>* _log;
    std::string _name;
};

class JSchedulerTest : public vrtest::ManualClockTest {
protected:
    JSchedulerTest() : ManualClockTest(100000) {}
    std::shared_ptr<RecordingTask> task(const std::string& name) { return std::make_shared<RecordingTask>(&log, name); }
    // The zero time-out keeps the step from waiting for work; a test moves g_now first when
    // something should fall due.
    void step() { scheduler.runOnce(0); }

    std::vector<std::string> log;
};

typedef std::vector<std::string> Names;

}  // namespace

TEST_F(JSchedulerTest, EqualDueTimesRunInOrderAdded) {
    auto a = task("a"), b = task("b"), c = task("c");
    scheduler.addTimedTask(a, 5);
    scheduler.addTimedTask(b, 5);
    scheduler.addTimedTask(c, 5);
    auto early = task("early");
    // Added last but due first, so the expected order shows sorting by due time, with the order of
    // adding deciding only between the three equal ones.
    scheduler.addTimedTask(early, 1);
    step();
    // The clock has not moved since the tasks were added, so even the 1 ms task is not due yet.
    EXPECT_TRUE(log.empty());
    g_now += 5;
    step();
    EXPECT_EQ((Names{"early", "a", "b", "c"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(JSchedulerTest, ZeroDelayRunsInNextStep) {
    auto a = task("a");
    scheduler.addTimedTask(a, 0);
    step();
    EXPECT_EQ(1, a->runs);
}

TEST_F(JSchedulerTest, PeriodicTaskKeepsItsCadenceAndCatchesUp) {
    auto p = task("p");
    scheduler.addPeriodicTask(p, 1000);
    g_now += 999;
    step();
    EXPECT_EQ(0, p->runs);
    g_now += 1;  // due time 1000 reached
    step();
    EXPECT_EQ(1, p->runs);
    g_now += 1300;  // late run: the next due time stays 2000 after the start, not 1000 after this run
    step();
    EXPECT_EQ(2, p->runs);
    // The clock goes from 2300 to 3000 after the start, exactly the third due time. Had the period
    // been counted from the late run at 2300, the task would not be due before 3300.
    g_now += 700;  // 3000
    step();
    EXPECT_EQ(3, p->runs);
    g_now += 3500;  // a stall: due times 4000, 5000 and 6000 have passed
    step();
    EXPECT_EQ(6, p->runs);
    // The clock stands at 6500, so three missed runs were made up in one step, taking the count
    // from 3 to 6. The entry left in the queue is the periodic task itself, waiting for 7000.
    EXPECT_EQ(1u, scheduler.getTimedTaskCount());
}

TEST_F(JSchedulerTest, PeriodOfZeroTicksEveryMillisecondInsteadOfSpinning) {
    auto p = task("p");
    scheduler.addPeriodicTask(p, 0);
    step();
    // Unlike a timed task with delay 0, a periodic task with period 0 does not run before the
    // clock has moved.
    EXPECT_EQ(0, p->runs);
    g_now += 3;
    step();
    // Three milliseconds passed, so the catch-up gives one run for each of them and then stops.
    EXPECT_EQ(3, p->runs);
}

TEST_F(JSchedulerTest, TaskCancellingItselfIsNotPutBack) {
    auto once = task("once");
    auto periodic = task("periodic");
    // The actions capture the task pointers by reference, which works because the locals outlive
    // every step taken in this test.
    once->action = [&](IScheduler* s) { s->cancelTask(once); };
    periodic->action = [&](IScheduler* s) { s->cancelTask(periodic); };
    scheduler.addTimedTask(once, 10);
    scheduler.addPeriodicTask(periodic, 10);
    // Five periods of 10 pass at once. If the cancel did not reach the entry being run, the
    // catch-up would run the periodic task five times in this step.
    g_now += 50;
    step();
    EXPECT_EQ(1, once->runs);
    EXPECT_EQ(1, periodic->runs);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    g_now += 50;
    step();
    EXPECT_EQ(1, periodic->runs);
}

TEST_F(JSchedulerTest, TaskCancelledWhileWaitingNeverRuns) {
    auto victim = task("victim");
    auto killer = task("killer");
    killer->action = [&](IScheduler* s) { s->cancelTask(victim); };
    scheduler.addTimedTask(killer, 1);
    scheduler.addTimedTask(victim, 2);
    // Both tasks are due by the same step. The killer comes first (1 before 2), so its cancel has
    // to reach an entry whose due time has already passed.
    g_now += 5;
    step();
    EXPECT_EQ((Names{"killer"}), log);
}

TEST_F(JSchedulerTest, OneShotMayRearmItself) {
    auto a = task("a");
    a->action = [&](IScheduler* s) {
        // The first and second run see 1 and 2 and add the task again; the third sees 3 and does
        // not.
        if (a->runs < 3) s->addTimedTask(a, 10);
    };
    scheduler.addTimedTask(a, 10);
    // Five steps for three expected runs: the last two would show a task that was put back without
    // asking.
    for (int i = 0; i < 5; ++i) {
        g_now += 10;
        step();
    }
    EXPECT_EQ(3, a->runs);
}

TEST_F(JSchedulerTest, TriggeredTasksFollowTheirEvents) {
    auto automatic = std::make_shared<VrEvent>("auto", VrEvent::eAutoReset);
    auto manual = std::make_shared<VrEvent>("manual", VrEvent::eManualReset);
    auto a = task("a"), m = task("m"), idle = task("idle");
    automatic->set();  // set before the task is added
    scheduler.addTriggeredTask(a, automatic);
    scheduler.addTriggeredTask(m, manual);
    // Nobody sets this event, so its entry stays behind and is the one counted at the end.
    scheduler.addTriggeredTask(idle, std::make_shared<VrEvent>("idle", VrEvent::eAutoReset));
    step();
    EXPECT_EQ((Names{"a"}), log);
    EXPECT_EQ(VrStatus::eNo, automatic->tryWait().getCode());  // the run consumed the signal
    manual->set();
    step();
    // The manual-reset event is still set here, so m would run again if its entry had survived the
    // first run.
    step();
    EXPECT_EQ((Names{"a", "m"}), log);  // forgotten once run
    EXPECT_EQ(VrStatus::eYes, manual->tryWait().getCode());
    EXPECT_EQ(1u, scheduler.getTriggeredTaskCount());
}

TEST_F(JSchedulerTest, TriggeredTaskAppendedDuringPhaseRunsInSamePhase) {
    auto event = std::make_shared<VrEvent>("e", VrEvent::eManualReset);
    // Manual reset matters here: the signal survives the first task's run and is still there for
    // the second task, which waits on the same event.
    event->set();
    auto second = task("second");
    auto first = task("first");
    // The last entry appends another at the list's end while it runs.
    first->action = [&](IScheduler* s) { s->addTriggeredTask(second, event); };
    scheduler.addTriggeredTask(first, event);
    step();
    EXPECT_EQ((Names{"first", "second"}), log);
}

TEST_F(JSchedulerTest, CancelRemovesAllTimedAndPostedButOnlyFirstTriggered) {
    auto t = task("t");
    auto event = std::make_shared<VrEvent>("e", VrEvent::eManualReset);
    scheduler.addTimedTask(t, 1);
    scheduler.addTimedTask(t, 1);
    scheduler.postTask(t);
    scheduler.postTask(t);
    scheduler.addTriggeredTask(t, event);
    scheduler.addTriggeredTask(t, event);
    scheduler.cancelTask(t);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    EXPECT_EQ(0u, scheduler.getPostedTaskCount());
    EXPECT_EQ(1u, scheduler.getTriggeredTaskCount());
    event->set();
    g_now += 5;
    step();
    // The triggered entry that the cancel left in place accounts for this single run; the timed
    // and posted ones are gone although their time has come.
    EXPECT_EQ(1, t->runs);
    // Unregistered tasks are ignored.
    scheduler.cancelTask(task("stranger"));
}

TEST_F(JSchedulerTest, TaskAddedTwiceRunsTwice) {
    auto t = task("t");
    scheduler.postTask(t);
    scheduler.postTask(t);
    scheduler.addTimedTask(t, 0);
    scheduler.addTimedTask(t, 0);
    step();
    // Two posted and two timed entries make four runs: the same task is not merged with itself in
    // either queue.
    EXPECT_EQ(4, t->runs);
}

TEST_F(JSchedulerTest, PostsFromPostedTasksRunInSamePhaseAfterTheWaitingOnes) {
    auto a = task("a"), b = task("b"), c = task("c");
    // When this posts c, b is already waiting, so c goes behind it but still runs before the step
    // ends.
    a->action = [&](IScheduler* s) { s->postTask(c); };
    scheduler.postTask(a);
    scheduler.postTask(b);
    step();
    EXPECT_EQ((Names{"a", "b", "c"}), log);
}

TEST_F(JSchedulerTest, PhasesRunInOrderTimedTriggeredPosted) {
    auto event = std::make_shared<VrEvent>("e", VrEvent::eAutoReset);
    event->set();
    auto timed = task("timed"), triggered = task("triggered"), posted = task("posted");
    // The tasks are added in the reverse of the expected order, so the result can come only from
    // the order of the phases.
    scheduler.postTask(posted);
    scheduler.addTriggeredTask(triggered, event);
    scheduler.addTimedTask(timed, 0);
    step();
    EXPECT_EQ((Names{"timed", "triggered", "posted"}), log);
}

TEST_F(JSchedulerTest, DestroyingReleasesTasksWithoutRunningThem) {
    std::weak_ptr<RecordingTask> weakTimed, weakTriggered, weakPosted;
    {
        JScheduler local;
        auto timed = task("timed"), triggered = task("triggered"), posted = task("posted");
        weakTimed = timed;
        weakTriggered = triggered;
        weakPosted = posted;
        auto event = std::make_shared<VrEvent>("e", VrEvent::eManualReset);
        local.addTimedTask(timed, 0);
        local.addTriggeredTask(triggered, event);
        local.postTask(posted);
        // By now each task could run: the delay is 0, the event is set and the post is waiting. An
        // empty log therefore shows that the destructor itself runs nothing.
        event->set();
    }
    EXPECT_TRUE(weakTimed.expired());
    EXPECT_TRUE(weakTriggered.expired());
    EXPECT_TRUE(weakPosted.expired());
    EXPECT_TRUE(log.empty());
}

namespace {

// An owner with an armed time-out that, when it dies, cancels it on the scheduler (as every
// JTimeoutHelperT owner does).
class TimedOwner : public std::enable_shared_from_this<TimedOwner>, public JTimeoutHelperT<TimedOwner> {
public:
    TimedOwner(IScheduler* scheduler, int* deaths) : _deaths(deaths) { _scheduler = scheduler; }
    // The counter is reached through a raw pointer, so it must outlive the owner.
    ~TimedOwner() override { ++*_deaths; }
    void handleTimeout() override {}
    void arm(vruint32 ms) { startTimeout(ms); }

private:
    int* _deaths;
};

// A task holding the last reference to an owner.
class HoldingTask : public ISchedulerTask {
public:
    explicit HoldingTask(const std::shared_ptr<TimedOwner>& owner) : _owner(owner) {}
    void executeTask(IScheduler*) override {}

private:
    std::shared_ptr<TimedOwner> _owner;
};

}  // namespace

TEST(JSchedulerDestruction, OwnersReleasedByTheDestructorMayCancelTheirTimeOuts) {
    // Each kind of entry holds the last reference to several owners whose time-outs sit in the
    // timed queue around it; releasing them cancels on containers being emptied.
    int deaths = 0;
    // Both counters are declared outside the block because the owners die inside the scheduler's
    // destructor and still write to deaths.
    int expected = 0;
    {
        JScheduler local;
        auto event = std::make_shared<VrEvent>("e", VrEvent::eManualReset);
        for (int i = 0; i < 8; ++i) {
            for (int kind = 0; kind < 3; ++kind) {
                auto owner = std::make_shared<TimedOwner>(&local, &deaths);
                // The time-outs at 60000 + i lie behind the timed holders at 30000 + i, so the
                // timed queue holds both kinds of entry when it is torn down.
                owner->arm(60000 + i);
                auto holder = std::make_shared<HoldingTask>(owner);
                if (kind == 0) local.postTask(holder);
                if (kind == 1) local.addTriggeredTask(holder, event);
                if (kind == 2) local.addTimedTask(holder, 30000 + i);
                // Eight rounds of three kinds give 24 owners, each of which has to be destroyed
                // exactly once.
                ++expected;
            }
        }
    }
    EXPECT_EQ(expected, deaths);
}

TEST_F(JSchedulerTest, TriggeredEntriesUnregisterTheirWakeWaiters) {
    auto event = std::make_shared<VrEvent>("e", VrEvent::eManualReset);
    auto a = task("a"), b = task("b");
    scheduler.addTriggeredTask(a, event);
    scheduler.addTriggeredTask(b, event);
    // Each triggered entry registers a waiter of its own, even when two entries share an event.
    EXPECT_EQ(2u, event->getWaiterCount());
    scheduler.cancelTask(a);
    EXPECT_EQ(1u, event->getWaiterCount());
    event->set();
    step();
    EXPECT_EQ(0u, event->getWaiterCount());
    EXPECT_EQ((Names{"b"}), log);
}

TEST(JSchedulerIdle, EmptyStepWaitsItsTimeOut) {
    JScheduler scheduler;
    vruint64 start = VrTime::getMonotonicMilliseconds();
    scheduler.runOnce(30);
    // The limit is one millisecond under the time-out, which leaves room for the clock's rounding.
    EXPECT_GE(VrTime::getMonotonicMilliseconds() - start, 29u);
    EXPECT_FALSE(scheduler.hasInterThreadPool());
    EXPECT_FALSE(scheduler.hasNotifyPool());
}

TEST(JSchedulerIdle, WaitEndsWhenATimedTaskFallsDue) {
    JScheduler scheduler;
    std::vector<std::string> log;
    auto t = std::make_shared<RecordingTask>(&log, "t");
    scheduler.addTimedTask(t, 20);
    // A step may return before the task is due, hence the loop. The time-out of 60000 against the
    // limit of 30000 below shows that the due time, not the time-out, ended the wait.
    vruint64 start = VrTime::getMonotonicMilliseconds();
    while (t->runs == 0) scheduler.runOnce(60000);
    EXPECT_GE(VrTime::getMonotonicMilliseconds() - start, 20u);
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - start, 30000u);
}

TEST(JSchedulerIdle, AnUnsetEventOfANewTaskLeavesTheWaitAlone) {
    // A task re-armed on every step (a driver's injection task) must not end the next wait.
    JScheduler scheduler;
    std::vector<std::string> log;
    auto t = std::make_shared<RecordingTask>(&log, "t");
    auto event = std::make_shared<VrEvent>("later", VrEvent::eAutoReset);
    scheduler.addTriggeredTask(t, event);
    vruint64 start = VrTime::getMonotonicMilliseconds();
    scheduler.runOnce(30);
    EXPECT_GE(VrTime::getMonotonicMilliseconds() - start, 29u);
    EXPECT_EQ(0, t->runs);
    event->set();
    // With the event set the step must return at once; otherwise the test would hang here for ten
    // minutes.
    scheduler.runOnce(600000);
    EXPECT_EQ(1, t->runs);
}

TEST(JSchedulerIdle, EventSetBeforeItsTaskWasAddedEndsTheWait) {
    // A driver registers its injection task after its thread started; a post in between sets
    // the event before any waiter is there. The step must not sleep through its time-out.
    JScheduler scheduler;
    std::vector<std::string> log;
    auto t = std::make_shared<RecordingTask>(&log, "t");
    auto event = std::make_shared<VrEvent>("early", VrEvent::eAutoReset);
    event->set();
    scheduler.addTriggeredTask(t, event);
    vruint64 start = VrTime::getMonotonicMilliseconds();
    scheduler.runOnce(600000);
    EXPECT_EQ(1, t->runs);
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - start, 60000u);
}
