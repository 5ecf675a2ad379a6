/*
 * Exercises JParallelDirector, which starts queued tasks up to a limit, ends with the first
 * success, and reports failure once nothing is left to run. Tasks and listener write to one shared
 * log, so a test can compare the exact order of starts, cancels and notices. Time moves only
 * through advance(), which lets the timeout cases hit an exact tick. Tests add tasks, call
 * start(), and then play the tasks' part by reporting success or failure, sometimes from inside
 * the start or cancel hook.
 */
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "JManualClockTestUtil.h"
#include "JParallelDirector.h"
#include "JScheduler.h"

using namespace sockets::jscheduler;

namespace {

typedef std::vector<std::string> Log;

typedef vrtest::LoggedStep<JParallelTaskBase> FakeTask;

// Counts the notices that end a run, done and timed out. A free slot is logged but not counted,
// because the run goes on after it.
class Listener : public IParallelDirectorListener {
public:
    explicit Listener(Log* log) : _log(log) {}
    void onParallelDone(bool success) override {
        ++outcomes;
        _log->push_back(success ? "done true" : "done false");
    }
    void onParallelTimedOut() override {
        ++outcomes;
        _log->push_back("timed out");
    }
    void onParallelSlotFree() override { _log->push_back("slot free"); }
    int outcomes = 0;

private:
    Log* _log;
};

class ParallelDirectorTest : public vrtest::ManualClockTest {
protected:
    ParallelDirectorTest() : ManualClockTest(900000) {}
    void SetUp() override {
        listener = std::make_shared<Listener>(&log);
        ASSERT_EQ(VrError::eNoError, JParallelDirector::create(director).getCode());
        director->setListener(listener);
    }
    std::shared_ptr<FakeTask> add(const std::string& name) {
        auto task = std::make_shared<FakeTask>(&log, name);
        // The fixture holds its own reference, so a test can still report through a task after the
        // director has let go of it.
        tasks.push_back(task);
        director->addTask(task);
        return task;
    }

    // Declared first and therefore destroyed last, because the listener and the tasks keep plain
    // pointers to it.
    Log log;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<JParallelDirector> director;
    std::vector<std::shared_ptr<FakeTask>> tasks;
};

}  // namespace

// With nothing to run, the outcome arrives before start() returns. It is false because no task
// succeeded, and no timeout may stay behind.
TEST_F(ParallelDirectorTest, NoTasksIsDoneWithoutSuccessInsideStart) {
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"done false"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(ParallelDirectorTest, TheFirstSuccessWinsAndTheOthersAreCancelledInOrder) {
    auto a = add("A"), b = add("B"), c = add("C");
    director->start(&scheduler, 1000);
    EXPECT_EQ(&scheduler, a->startedWith);
    EXPECT_TRUE(director->isActive());
    b->reportSuccess();
    EXPECT_EQ((Log{"start A", "start B", "start C", "cancel A", "cancel C", "done true"}), log);
    // Late reports from the cancelled tasks, and a second one from the winner, must not produce
    // another outcome.
    a->reportFailure();
    c->reportSuccess();
    b->reportSuccess();
    EXPECT_EQ(1, listener->outcomes);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    EXPECT_FALSE(director->isActive());
}

TEST_F(ParallelDirectorTest, AWinnerInsideStartStopsThePass) {
    auto a = add("A"), b = add("B"), c = add("C");
    // Success arrives while start() is still working through the queue. C is then never started,
    // so it stays queued and gets no cancel.
    b->onStart = [](FakeTask& t) { t.reportSuccess(); };
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start A", "start B", "cancel A", "done true"}), log);
    EXPECT_EQ(1u, director->getQueuedCount());
    EXPECT_EQ(0u, director->getRunningCount());
    // Well past the limit of 1000: a timeout left over from the finished run would show up as a
    // second outcome.
    advance(2000);
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(ParallelDirectorTest, LimitOfTwoWithFiveFailures) {
    for (const char* name : {"A", "B", "C", "D", "E"}) add(name);
    director->setMaxParallel(2);
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start A", "start B"}), log);
    EXPECT_FALSE(director->hasCapacity());
    // Each failure hands its slot to the next in the queue: A makes room for C, B for D, C for E.
    // When D fails nothing is waiting, so the listener hears of a free slot, and the failure of E
    // leaves nothing running and ends the run.
    tasks[0]->reportFailure();
    EXPECT_EQ("start C", log.back());
    tasks[1]->reportFailure();
    tasks[2]->reportFailure();
    EXPECT_EQ("start E", log.back());
    tasks[3]->reportFailure();
    // The queue ran dry: one task runs under a limit of two.
    EXPECT_EQ("slot free", log.back());
    tasks[4]->reportFailure();
    EXPECT_EQ((Log{"start A", "start B", "start C", "start D", "start E", "slot free", "done false"}), log);
    EXPECT_EQ(1, listener->outcomes);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(ParallelDirectorTest, AFailureInsideStartLetsThePassGoOn) {
    auto a = add("A"), b = add("B");
    // At this moment A has failed and nothing else runs, but B is still queued, so the run must
    // not be reported as done.
    a->onStart = [](FakeTask& t) { t.reportFailure(); };
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start A", "start B"}), log);
    EXPECT_EQ(1u, director->getRunningCount());
    b->reportFailure();
    EXPECT_EQ("done false", log.back());
}

TEST_F(ParallelDirectorTest, EveryFailureInsideStartIsDoneFalseOnce) {
    for (const char* name : {"A", "B", "C"}) add(name)->onStart = [](FakeTask& t) { t.reportFailure(); };
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start A", "start B", "start C", "done false"}), log);
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(ParallelDirectorTest, AThrowingStartDropsOnlyThatTask) {
    auto a = add("A"), b = add("B");
    // Handled as a failure of that one task: the exception stays inside start(), and B is started
    // and counted as usual.
    a->onStart = [](FakeTask&) { throw std::runtime_error("broken"); };
    director->start(&scheduler, 1000);
    EXPECT_EQ(1u, director->getRunningCount());
    b->reportFailure();
    EXPECT_EQ("done false", log.back());
}

TEST_F(ParallelDirectorTest, SlotFreeNoticeWhenTheQueueRunsDry) {
    director->setMaxParallel(3);
    auto a = add("A"), b = add("B");
    director->start(&scheduler, 1000);
    EXPECT_TRUE(director->hasCapacity());
    auto d = add("D");  // waits for the next pass
    EXPECT_EQ(1u, director->getQueuedCount());
    // Two tasks run under a limit of three, yet there is no capacity, because the queued D already
    // claims the third slot.
    EXPECT_FALSE(director->hasCapacity());
    // A's failure triggers the pass that starts D. B and D then fill two of three slots with an
    // empty queue, which brings the notice.
    a->reportFailure();
    EXPECT_EQ((Log{"start A", "start B", "start D", "slot free"}), log);
    EXPECT_EQ(2u, director->getRunningCount());
}

TEST_F(ParallelDirectorTest, NoSlotNoticeWhileTheLimitIsFull) {
    director->setMaxParallel(2);
    auto a = add("A"), b = add("B"), c = add("C");
    director->start(&scheduler, 1000);
    // C takes over the slot at once, so two tasks run again under a limit of two. An empty queue
    // alone is no reason for the notice.
    a->reportFailure();
    EXPECT_EQ((Log{"start A", "start B", "start C"}), log);
}

TEST_F(ParallelDirectorTest, TimeoutCancelsTheRunningAndKeepsTheQueued) {
    director->setMaxParallel(1);
    auto a = add("A"), b = add("B");
    a->onCancel = [](FakeTask& t) { t.reportFailure(); };  // a report during cancel changes nothing
    director->start(&scheduler, 500);
    // Stops one tick short and then adds the last one, so the timeout is pinned to exactly 500.
    advance(499);
    EXPECT_EQ(0, listener->outcomes);
    advance(1);
    EXPECT_EQ((Log{"start A", "cancel A", "timed out"}), log);
    // B was never started, so it is neither cancelled nor dropped when the time runs out.
    EXPECT_EQ(1u, director->getQueuedCount());
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(ParallelDirectorTest, CancelReportsNothing) {
    auto a = add("A"), b = add("B");
    director->start(&scheduler, 500);
    director->cancel();
    EXPECT_EQ((Log{"start A", "start B", "cancel A", "cancel B"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    // A success reported after cancel() is ignored, and so is the time passing beyond the old
    // limit.
    a->reportSuccess();
    advance(1000);
    EXPECT_EQ(0, listener->outcomes);
}

TEST_F(ParallelDirectorTest, ResumeGoesOnWithWhatIsLeft) {
    auto a = add("A");
    director->start(&scheduler, 600);
    EXPECT_GT(a->getRemainingTime(), 0u);
    director->resume();  // active: nothing
    EXPECT_EQ((Log{"start A"}), log);
    a->reportFailure();
    EXPECT_EQ("done false", log.back());
    auto b = add("B");
    // Takes no arguments, so the scheduler and the time limit come from the earlier start(). The
    // finished run can go on with tasks added since, again under a single timeout.
    director->resume();
    EXPECT_EQ("start B", log.back());
    EXPECT_EQ(1u, scheduler.getTimedTaskCount());
    EXPECT_LE(b->getRemainingTime(), 600u);
    advance(600);
    EXPECT_EQ("timed out", log.back());
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(ParallelDirectorTest, AddTaskFrontStartsAtOnceOnAnActiveDirector) {
    director->setMaxParallel(2);
    auto a = add("A");
    director->start(&scheduler, 500);
    auto f = std::make_shared<FakeTask>(&log, "F");
    // Unlike addTask(), which leaves a task waiting for the next pass, this starts it at once if a
    // slot is free. With both slots taken, G waits until F fails.
    director->addTaskFront(f);
    EXPECT_EQ((Log{"start A", "start F"}), log);
    auto g = std::make_shared<FakeTask>(&log, "G");
    director->addTaskFront(g);  // the limit is reached: it waits
    EXPECT_EQ(1u, director->getQueuedCount());
    f->reportFailure();
    EXPECT_EQ("start G", log.back());
}

TEST_F(ParallelDirectorTest, TheDirectorMayBeDroppedFromTheListener) {
    auto a = add("A");
    std::weak_ptr<JParallelDirector> watch = director;
    struct Dropper : public IParallelDirectorListener {
        // Points at the fixture's own pointer, so the callback below drops the director while the
        // director is still delivering that very callback.
        std::shared_ptr<JParallelDirector>* owner;
        void onParallelDone(bool) override { owner->reset(); }
        void onParallelTimedOut() override {}
        void onParallelSlotFree() override {}
    };
    auto dropper = std::make_shared<Dropper>();
    dropper->owner = &director;
    director->setListener(dropper);
    director->start(&scheduler, 500);
    // Removes the fixture's reference to the task; the local one keeps it alive for the checks
    // below.
    tasks.clear();
    a->reportSuccess();
    EXPECT_TRUE(watch.expired());
    // A task may outlive its director. It then answers null and a remaining time of 0.
    EXPECT_EQ(nullptr, a->getDirector());
    EXPECT_EQ(0u, a->getRemainingTime());
    // Runs past the limit of 500, so a timeout still scheduled for the destroyed director would
    // fire here.
    advance(1000);
}
