// Verify coordinator over real candidates: an empty collector; a refused candidate, then one
// that verifies, the third never tried; the overall time-out during the second candidate (manual
// clock); a second walk on a refilled collector; and listeners releasing the coordinator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "JVerifyTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Checks how a coordinator walks the candidates of a collector in order, verifies them one at a
// time and passes on the first that succeeds. The fixture wires it to two shared objects:
// candidates, which a test fills through add before start, and outcome, which is both result
// collector and listener. A refused port fails fast, a silent listener keeps an attempt open, and
// nginx lets one succeed. Deadlines follow the manual clock and move only with advance, while
// network work needs real scheduler passes, bounded by the steady clock.
class JVerifyCoordinatorTest : public vrtest::ManualClockTest {
protected:
    JVerifyCoordinatorTest() : vrtest::ManualClockTest(7000000) {}
    void SetUp() override {
        // The skip returns from SetUp and gtest then leaves out the test body, so no test meets
        // the null rig and coordinator.
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        rig = &vrtest::sharedVerifyRig();
        ASSERT_TRUE(silent.ok());
        ASSERT_EQ(VrError::eNoError, JVerifyCoordinator::create(coordinator).getCode());
        rig->configure(*coordinator);
        // Puts the coordinator's deadlines on the clock that advance moves, so real time spent in
        // scheduler passes cannot expire them.
        coordinator->setTimeProvider(std::make_shared<vrtest::ManualDeadlineClock>());
        coordinator->setSpecCollector(&candidates);
        coordinator->setResultCollector(&outcome);
        coordinator->setListener(&outcome);
    }
    // Returns the same extra that the collector entry holds, so a test can watch what the
    // coordinator does to it.
    JSpecExtraPtr add(vruint16 port, bool verified = false) {
        auto extra = std::make_shared<JSpecExtra>();
        extra->verified = verified ? 1 : 0;
        // Marker values: an empty list later means the candidate was attempted, two entries mean
        // it was not.
        extra->pingTimes = {7, 8};
        candidates.addSpec(vrtest::VerifyRig::directSpec(port), extra);
        return extra;
    }
    // Real passes (the manual clock stands) until the coordinator finished.
    void untilFinished() {
        // The limit only keeps a stuck test from hanging. Running into it reports nothing here, so
        // callers check outcome.finished themselves.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (outcome.finished == 0 && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
    }
    vrtest::VerifyRig* rig = nullptr;
    // Port 0 lets the system choose a free port.
    vrtest::SilentListener silent{"127.0.0.1", 0};
    vrtest::ReservedPort refused;
    JSpecCollector candidates;
    vrtest::RecordingVerifyOutcome outcome;
    // Declared after the objects it points to, so the fixture lets go of it before candidates and
    // outcome are destroyed.
    JVerifyCoordinatorPtr coordinator;
};

}  // namespace

TEST_F(JVerifyCoordinatorTest, EmptyCollectorFinishesAtOnce) {
    coordinator->start(&scheduler, 60000);
    // No scheduler pass has run, so the listener was called from inside start.
    EXPECT_EQ(1, outcome.finished);
    EXPECT_TRUE(outcome.specs.empty());
    EXPECT_FALSE(coordinator->isTimeoutArmed());
}

TEST_F(JVerifyCoordinatorTest, FirstThatVerifiesIsTakenAndTheRestNeverTried) {
    vrtest::LogCapture log;
    add(refused.port());
    JSpecExtraPtr second = add(rig->nginx.port());
    add(silent.port());
    coordinator->start(&scheduler, 60000);
    untilFinished();
    // An ASSERT, as the lines below index into the results.
    ASSERT_EQ(1, outcome.finished);
    ASSERT_EQ(1u, outcome.specs.size());
    EXPECT_EQ(candidates.getEntries()[1].spec, outcome.specs[0]);
    EXPECT_EQ(second, outcome.extras[0]);
    EXPECT_EQ(1, second->verified);
    EXPECT_TRUE(second->pingTimes.empty());  // emptied before the attempt
    EXPECT_EQ(2u, candidates.getEntries()[2].extra->pingTimes.size());  // never tried
    // Further passes after the end, so that a wrongly started third attempt would get as far as
    // the silent listener and be counted.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    silent.poll();
    EXPECT_EQ(0u, silent.count());
    EXPECT_FALSE(coordinator->isTimeoutArmed());
    int failed = 0;
    // Each comparison adds 0 or 1; the prefix is 8 characters long. Only the refused candidate may
    // leave such a line.
    for (const std::string& m : log.messages(1)) failed += m.compare(0, 8, "Failed: ") == 0;
    EXPECT_EQ(1, failed);
}

TEST_F(JVerifyCoordinatorTest, AlreadyVerifiedCandidatesAnswerAtOnce) {
    add(silent.port(), true);
    // A second verified candidate shows that the walk stops at the first and does not report both.
    add(silent.port(), true);
    coordinator->start(&scheduler, 60000);
    EXPECT_EQ(1, outcome.finished);
    ASSERT_EQ(1u, outcome.specs.size());
    EXPECT_EQ(candidates.getEntries()[0].spec, outcome.specs[0]);
    silent.poll();
    EXPECT_EQ(0u, silent.count());
}

TEST_F(JVerifyCoordinatorTest, OverallTimeOutDuringTheSecondCandidate) {
    add(refused.port());
    add(silent.port());
    add(rig->nginx.port());
    coordinator->start(&scheduler, 20000);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A connection at the silent listener proves that the refused candidate is done with and the
    // second attempt is under way. The manual clock stands still meanwhile.
    while (silent.count() == 0 && std::chrono::steady_clock::now() < until) {
        scheduler.runOnce(10);
        silent.poll();
    }
    ASSERT_EQ(1u, silent.count());
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    // One unit short of the 20000 given to start, so nothing may end yet; the next advance of 1
    // reaches the limit exactly.
    advance(19999);
    EXPECT_EQ(0, outcome.finished);
    advance(1);
    EXPECT_EQ(1, outcome.finished);
    EXPECT_TRUE(outcome.specs.empty());
    EXPECT_FALSE(coordinator->getVerifier()->getConnector());  // the attempt was cancelled
    // Nothing more comes: not the verifier's own time-out, nor the third candidate.
    advance(60000);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    EXPECT_EQ(1, outcome.finished);
    // An empty log shows that no request was made to the third candidate.
    EXPECT_EQ("", rig->nginx.accessLog());
}

TEST_F(JVerifyCoordinatorTest, StartedAgainOnARefilledCollector) {
    add(refused.port());
    coordinator->start(&scheduler, 60000);
    untilFinished();
    ASSERT_EQ(1, outcome.finished);
    // The first walk leaves no result, so the single one counted below must come from the second.
    EXPECT_TRUE(outcome.specs.empty());

    candidates.clear();
    add(refused.port());
    add(silent.port(), true);
    // untilFinished returns at once while this is not 0, so without the reset the second walk
    // would get no passes.
    outcome.finished = 0;
    coordinator->start(&scheduler, 60000);
    untilFinished();
    EXPECT_EQ(1, outcome.finished);
    ASSERT_EQ(1u, outcome.specs.size());
    EXPECT_EQ(candidates.getEntries()[1].spec, outcome.specs[0]);
}

TEST_F(JVerifyCoordinatorTest, CancelTellsNobody) {
    add(silent.port());
    coordinator->start(&scheduler, 20000);
    // Lets the attempt get going, so cancel meets a connection in progress and not just a queued
    // start.
    for (int i = 0; i < 10; ++i) scheduler.runOnce(5);
    coordinator->cancel();
    // Well past the 20000 of the overall time-out, which must not fire after a cancel.
    advance(60000);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, outcome.finished);
}

// verifyFinished may drop the coordinator's last reference, on every path (ASan watches).
TEST_F(JVerifyCoordinatorTest, ListenerMayReleaseTheCoordinator) {
    struct Case {
        const char* name;
        std::function<void()> fill;
        vruint32 timeout;
        // Not 0 only where the clock has to end the walk; the other cases end by themselves.
        vruint64 advanceBy;
    } cases[] = {
        {"empty", [] {}, 1000, 0},
        {"verified at once", [&] { add(silent.port(), true); }, 1000, 0},
        {"refused", [&] { add(refused.port()); }, 10000, 0},
        {"overall time-out", [&] { add(silent.port()); }, 3000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        candidates.clear();
        c.fill();
        // A coordinator of its own rather than the fixture's, so that resetting this pointer can
        // drop the last reference.
        JVerifyCoordinatorPtr held;
        ASSERT_EQ(VrError::eNoError, JVerifyCoordinator::create(held).getCode());
        rig->configure(*held);
        held->setTimeProvider(std::make_shared<vrtest::ManualDeadlineClock>());
        held->setSpecCollector(&candidates);
        held->setResultCollector(&outcome);
        held->setListener(&outcome);
        outcome.finished = 0;
        // Runs inside the coordinator's call to its listener, so the coordinator has to get back
        // out of that call without touching its own members.
        outcome.onFinished = [&] { held.reset(); };
        // In the first two cases held is already null when start returns, so raw serves for this
        // one call and is not used afterwards.
        JVerifyCoordinator* raw = held.get();
        raw->start(&scheduler, c.timeout);
        if (c.advanceBy != 0) {
            // Gives the attempt up to 20 passes to begin before the clock jumps by 3000, exactly
            // the time-out of this case.
            for (int i = 0; i < 20 && outcome.finished == 0; ++i) scheduler.runOnce(10);
            advance(c.advanceBy);
        }
        untilFinished();
        EXPECT_EQ(1, outcome.finished);
        EXPECT_FALSE(held);
        // The callback refers to held, which ends with this round, while outcome lives on in the
        // fixture.
        outcome.onFinished = nullptr;
    }
}
