/*
 * Drives a JStageDirector by hand on a manual clock and checks the order of what happens. A test
 * starts the director, lets fake stages report their results, moves time with advance, and then
 * compares the log. The fake stages and the listener write to the same log, so one comparison
 * covers both which stages ran and when the outcome arrived among them. The outcome counter
 * catches a second outcome that comes later, which is why several tests move the clock past the
 * limit after the run has ended.
 */
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "JManualClockTestUtil.h"
#include "JScheduler.h"
#include "JStageDirector.h"

using namespace sockets::jscheduler;

namespace {

typedef std::vector<std::string> Log;

typedef vrtest::LoggedStep<JStageBase> FakeStage;

class Listener : public IStageDirectorListener {
public:
    explicit Listener(Log* log) : _log(log) {}
    void onDirectorCompleted() override { note("completed"); }
    void onDirectorFailed(const VrResult& result) override {
        failure = result;
        note("failed");
    }
    void onDirectorCancelled() override { note("cancelled"); }
    void onDirectorTimedOut() override { note("timed out"); }
    // Runs last in note, once the outcome is counted and logged, so a test can change or release
    // objects from inside the director's callback. Left empty, it does nothing.
    std::function<void()> after;
    // Set before note runs, so the after hook can already read it.
    VrResult failure;
    int outcomes = 0;

private:
    void note(const char* what) {
        ++outcomes;
        _log->push_back(what);
        if (after) after();
    }
    // Not owned: the log must outlive the listener.
    Log* _log;
};

class StageDirectorTest : public vrtest::ManualClockTest {
protected:
    StageDirectorTest() : ManualClockTest(700000) {}
    // The director is made with make_shared because addStage throws on one that no shared_ptr
    // owns. Stage names count from 1 but indexes from 0, so stages[1] logs as S2.
    void SetUp() override {
        listener = std::make_shared<Listener>(&log);
        director = std::make_shared<JStageDirector>();
        director->setListener(listener);
        for (const char* name : {"S1", "S2", "S3"}) {
            stages.push_back(std::make_shared<FakeStage>(&log, name));
            director->addStage(stages.back());
        }
    }
    std::pair<vruint32, vruint32> progress() {
        // 99 matches no expected value, so a call that leaves its outputs unwritten fails the
        // comparison.
        vruint32 index = 99, count = 99;
        director->getStageProgress(index, count);
        return std::make_pair(index, count);
    }

    // Declared before the listener and the stages, which hold its address. Members are destroyed
    // in reverse order, so the log is still there when the fixture releases them.
    Log log;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<JStageDirector> director;
    std::vector<std::shared_ptr<FakeStage>> stages;
};

}  // namespace

TEST_F(StageDirectorTest, ThreeStagesComplete) {
    director->start(&scheduler, 1000);
    // The index is that of the running stage, counted from 0. It reaches the count, 3 of 3, only
    // after the last stage has completed.
    EXPECT_EQ(std::make_pair(0u, 3u), progress());
    EXPECT_EQ(&scheduler, stages[0]->startedWith);
    stages[0]->reportCompleted();
    EXPECT_EQ(std::make_pair(1u, 3u), progress());
    EXPECT_EQ(&scheduler, stages[1]->startedWith);
    vruint32 left = stages[1]->getRemainingTime();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 1000u);
    vruint32 index = 0, count = 0;
    stages[1]->getStageProgress(index, count);
    EXPECT_EQ(1u, index);
    EXPECT_EQ(3u, count);
    stages[1]->reportCompleted();
    stages[2]->reportCompleted();
    EXPECT_EQ((Log{"start S1", "start S2", "start S3", "completed"}), log);
    EXPECT_EQ(std::make_pair(3u, 3u), progress());
    EXPECT_FALSE(director->isTimeoutArmed());
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    // Passes the limit of 1000, so a time-out left behind by the finished run would show up as a
    // second outcome.
    advance(2000);
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(StageDirectorTest, AFailureEndsTheRunWithTheStagesResult) {
    director->start(&scheduler, 1000);
    stages[0]->reportCompleted();
    stages[1]->reportFailed(VrResult(VrNetworkError::eConnectError, "refused"));
    EXPECT_EQ((Log{"start S1", "start S2", "failed"}), log);
    EXPECT_EQ(VrNetworkError::eConnectError, listener->failure.getCode());
    EXPECT_STREQ("refused", listener->failure.getMessage());
    EXPECT_FALSE(director->isRunning());
    // The time-out was stopped; nothing more happens when its time passes.
    advance(2000);
    stages[1]->reportCompleted();  // a second report of the failed stage is ignored
    EXPECT_EQ(1, listener->outcomes);
    // Still three entries: S3 was not started by the late report.
    EXPECT_EQ(3u, log.size());
}

TEST_F(StageDirectorTest, TheOverallTimeoutCancelsTheRunningStage) {
    director->start(&scheduler, 1000);
    stages[0]->reportCompleted();
    // Tests the exact edge: nothing at 999, the time-out at 1000. S1 had already completed, so S2
    // alone is cancelled.
    advance(999);
    EXPECT_EQ(0, listener->outcomes);
    advance(1);
    EXPECT_EQ((Log{"start S1", "start S2", "cancel S2", "timed out"}), log);
    EXPECT_FALSE(director->isRunning());
}

TEST_F(StageDirectorTest, CancelReportsOnceAndAnIdleDirectorCallsNobody) {
    director->cancel();
    EXPECT_TRUE(log.empty());
    director->start(&scheduler, 1000);
    stages[0]->reportCompleted();
    director->cancel();
    // The run has already ended, so this call adds no log entry, just like the cancel before
    // start.
    director->cancel();
    EXPECT_EQ((Log{"start S1", "start S2", "cancel S2", "cancelled"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    advance(2000);
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(StageDirectorTest, AStageCompletingInsideItsStartStartsTheNextAtOnce) {
    stages[0]->onStart = [](FakeStage& s) { s.reportCompleted(); };
    stages[1]->onStart = [](FakeStage& s) { s.reportCompleted(); };
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start S1", "start S2", "start S3"}), log);
    stages[2]->reportCompleted();
    EXPECT_EQ("completed", log.back());
}

// The whole run nests inside start: the listener hears the outcome before start returns, and no
// timed task may be left afterwards.
TEST_F(StageDirectorTest, EveryStageCompletingInsideStartCompletesInsideStart) {
    for (auto& s : stages) s->onStart = [](FakeStage& st) { st.reportCompleted(); };
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"start S1", "start S2", "start S3", "completed"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
}

TEST_F(StageDirectorTest, NoStagesCompletesFromInsideStart) {
    director->clearStages();
    director->start(&scheduler, 1000);
    EXPECT_EQ((Log{"completed"}), log);
    EXPECT_EQ(0u, scheduler.getTimedTaskCount());
    EXPECT_EQ(std::make_pair(0u, 0u), progress());
}

// A stage that reports while it is being cancelled must not make a second outcome, start the
// next stage, or (as the last stage) move past the end of the list.
TEST_F(StageDirectorTest, AReportDuringCancelIsIgnored) {
    struct Case {
        const char* name;
        // Index of the stage that is running when the cancel arrives; the stages before it are
        // completed first.
        size_t runningStage;
        std::function<void(FakeStage&)> report;
        bool byTimeout;
        const char* outcome;
    };
    std::function<void(FakeStage&)> complete = [](FakeStage& s) { s.reportCompleted(); };
    std::function<void(FakeStage&)> fail = [](FakeStage& s) { s.reportFailed(VrResult(VrError::eIOError)); };
    std::function<void(FakeStage&)> timedOut = [](FakeStage& s) { s.reportTimedOut(); };
    const Case cases[] = {
        {"completes during cancel", 1, complete, false, "cancelled"},
        {"last stage completes during cancel", 2, complete, false, "cancelled"},
        {"fails during cancel", 1, fail, false, "cancelled"},
        {"times out during cancel", 1, timedOut, false, "cancelled"},
        {"completes during the time-out's cancel", 1, complete, true, "timed out"},
        {"last stage completes during the time-out's cancel", 2, complete, true, "timed out"},
        {"fails during the time-out's cancel", 2, fail, true, "timed out"},
    };
    // The rows share one director, log and set of stages, so each row first clears what the last
    // one left, including its onCancel hook.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        listener->outcomes = 0;
        for (auto& s : stages) s->onCancel = nullptr;
        stages[c.runningStage]->onCancel = c.report;
        director->start(&scheduler, 100);
        // With runningStage 2, S1 and S2 report here, which leaves S3 running.
        for (size_t i = 0; i < c.runningStage; ++i) stages[i]->reportCompleted();
        // The clock has not moved since start, so advancing by 100 lands exactly on the limit.
        if (c.byTimeout)
            advance(100);
        else
            director->cancel();
        EXPECT_EQ(1, listener->outcomes);
        EXPECT_EQ(c.outcome, log.back());
        EXPECT_FALSE(director->isRunning());
        // An ended run reads 3 of 3 even when it was cancelled at S2, so this position alone does
        // not prove completion.
        EXPECT_EQ(std::make_pair(3u, 3u), progress());
        advance(200);
        EXPECT_EQ(1, listener->outcomes);
    }
}

// A stage's own time-out report ends the whole run, and the director still cancels that stage
// before telling the listener.
TEST_F(StageDirectorTest, AStageThatGivesUpTimesTheDirectorOut) {
    director->start(&scheduler, 1000);
    stages[0]->reportTimedOut();
    EXPECT_EQ((Log{"start S1", "cancel S1", "timed out"}), log);
    // The overall time-out may still fire: it finds nothing running.
    advance(1000);
    EXPECT_EQ(1, listener->outcomes);
}

// Zero is a real limit that is already used up, not a way to ask for no limit. The clock need not
// move for it to take effect.
TEST_F(StageDirectorTest, ZeroTimeLeftTimesOutInTheNextTimedPhase) {
    director->start(&scheduler, 0);
    EXPECT_EQ(0u, stages[0]->getRemainingTime());
    advance(0);
    EXPECT_EQ((Log{"start S1", "cancel S1", "timed out"}), log);
}

// From a limit of 0x80000000, the stage is told 0xFFFFFFFF, the largest 32-bit value, instead of
// the number passed in.
TEST_F(StageDirectorTest, ALongTimeoutIsInfiniteForTheStages) {
    director->start(&scheduler, 0x80000000u);
    EXPECT_EQ(0xFFFFFFFFu, stages[0]->getRemainingTime());
}

TEST_F(StageDirectorTest, ASecondRunStartsAfresh) {
    director->start(&scheduler, 100);
    stages[0]->reportFailed(VrResult(VrError::eIOError));
    log.clear();
    director->start(&scheduler, 100);
    EXPECT_EQ((Log{"start S1"}), log);
    // Works in list order because each report starts the next stage before the loop reaches it.
    for (auto& s : stages) s->reportCompleted();
    EXPECT_EQ("completed", log.back());
    // The counter was not reset between the runs: one failure plus one completion.
    EXPECT_EQ(2, listener->outcomes);
}

TEST_F(StageDirectorTest, TheOwnerMayDropTheDirectorFromTheListener) {
    std::weak_ptr<JStageDirector> watch = director;
    listener->after = [this]() { director.reset(); };
    stages[0]->onStart = [](FakeStage& s) { s.reportCompleted(); };
    std::shared_ptr<JStageDirector> d = director;
    d->start(&scheduler, 100);
    // From here the fixture's member is the test's last owning reference, so the reset in the
    // after hook releases the director in the middle of its own callback. The expired check then
    // shows that neither the stages nor the scheduler keep it alive.
    d.reset();
    stages[1]->reportFailed(VrResult(VrError::eIOError));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(1, listener->outcomes);
    stages[2]->reportCompleted();  // its host is gone: nothing happens
    advance(200);
    EXPECT_EQ(1, listener->outcomes);
}

TEST_F(StageDirectorTest, AddingAStageNeedsSharedOwnership) {
    JStageDirector onStack;
    EXPECT_THROW(onStack.addStage(stages[0]), std::bad_weak_ptr);
}

namespace {

// Turns the inner stage's failure into a completion, and passes everything else on.
class IgnoreFailure : public JStageInterceptorBase {
public:
    void onStageStarted() override { reportStarted(); }
    void onStageCompleted() override { reportCompleted(); }
    void onStageFailed(const VrResult&) override { reportCompleted(); }
    void onStageTimedOut() override { reportTimedOut(); }
};

}  // namespace

// The list becomes S1, the wrapper around inner, then S3. The scheduler, the progress and the
// remaining time must reach inner through the wrapper, while inner's failure must reach the
// director as a completion and so start S3.
TEST_F(StageDirectorTest, AnInterceptorDecidesWhatItsInnerStageMeans) {
    auto inner = std::make_shared<FakeStage>(&log, "inner");
    auto wrapper = std::make_shared<IgnoreFailure>();
    wrapper->setStage(inner);
    director->clearStages();
    director->addStage(stages[0]);
    director->addStage(wrapper);
    director->addStage(stages[2]);
    director->start(&scheduler, 500);
    stages[0]->reportCompleted();
    EXPECT_EQ(&scheduler, inner->startedWith);
    vruint32 index = 0, count = 0;
    inner->getStageProgress(index, count);  // the job's position, through the interceptor
    EXPECT_EQ(1u, index);
    EXPECT_EQ(3u, count);
    EXPECT_GT(inner->getRemainingTime(), 0u);
    inner->reportFailed(VrResult(VrError::eIOError));
    EXPECT_EQ((Log{"start S1", "start inner", "start S3"}), log);
    director->cancel();
    EXPECT_EQ("cancelled", log.back());

    // cancel goes through to the inner stage
    log.clear();
    director->start(&scheduler, 500);
    stages[0]->reportCompleted();
    director->cancel();
    EXPECT_EQ((Log{"start S1", "start inner", "cancel inner", "cancelled"}), log);
}

TEST(StageBaseTest, WithoutAHostReportsDoNothing) {
    Log log;
    FakeStage stage(&log, "alone");
    stage.reportStarted();
    stage.reportCompleted();
    stage.reportFailed(VrResult(VrError::eIOError));
    stage.reportTimedOut();
    EXPECT_EQ(0u, stage.getRemainingTime());
    // Without a host the outputs stay as the caller set them, so callers must initialise them; the
    // remaining time, by contrast, reads 0.
    vruint32 index = 7, count = 8;
    stage.getStageProgress(index, count);
    EXPECT_EQ(7u, index);
    EXPECT_EQ(8u, count);
}
