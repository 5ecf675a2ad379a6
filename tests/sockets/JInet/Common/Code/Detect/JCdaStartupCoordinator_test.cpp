// The start-up run over real peers in a network namespace of this test process's own: nginx
// (TLS) on 127.0.0.1:443, nothing on 127.0.0.2 and 127.0.0.3, a listener that never answers for
// a stored proxy that swallows connections. The tick, the allotted time and the attempts' limits
// move on the scheduler tests' manual clock while the connections run for real. The owner drops
// the run inside its report (ASan watches).
#include <gtest/gtest.h>

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "JCdaRunTestUtil.h"
#include "JCdaStartupCoordinator.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Initialised before main, so the process is already in its own namespace when a test opens its
// first socket; a socket stays in the namespace it was created in.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// Owns one run and listens to it. The constructor leaves the run fully wired, so a test only has
// to call start. Once the report has come, run is null, and a test may look only at what was
// recorded here.
struct RunOwner : public ICdaStartupListener {
    RunOwner(vrtest::CdaRunEnv& env, const std::vector<JAddressPtr>& addresses) {
        if (!addresses.empty()) targets.addAddresses(addresses);
        EXPECT_EQ(VrError::eNoError, JCdaStartupCoordinator::create(run).getCode());
        vrtest::wireCdaRun(run, this, targets, env);
        run->setSpecStore(env.store.get());
        // The stored TargetPort is held against this list: a record for 443 is tried, while one
        // for 8080 ends the run with an empty address.
        run->setPorts({443});
        run->setSpecCompiler(env.https->getSpecCompiler());
    }
    // Called from inside the run, also from within start() when there is nothing to try. The order
    // matters: the candidate is read out of the run first, because the reset gives up the owner's
    // hold on it.
    void startupCdaFinished(const JAddressPtr& address) override {
        reported.push_back(address);
        reportedAt.push_back(vrtest::g_now);
        // Keeps the first candidate alive past the run, so that a test can compare it by pointer
        // with the published spec. It stays null when the run had no candidate.
        if (run) candidate = run->getCandidates().getEntries().empty() ? JConnectionSpecPtr()
                                                                         : run->getCandidates().getEntries()[0].spec;
        run.reset();
    }
    // Declared before run, so it is destroyed after it: a run that was cancelled and never
    // reported goes away while the list still exists.
    TargetAddressList targets;
    JCdaStartupCoordinatorPtr run;
    JConnectionSpecPtr candidate;
    std::vector<JAddressPtr> reported;
    // Manual clock values, one for each entry of reported at the same index.
    std::vector<vruint64> reportedAt;
};

class JCdaStartupCoordinatorTest : public vrtest::CdaTest {
protected:
    JCdaStartupCoordinatorTest() : vrtest::CdaTest(false, vrtest::noNames, vrtest::releaseNothing) {}

    // Writes the last good record that the run reads through the spec store. Method 1 goes
    // straight to the target, method 2 through the proxy given as "host:port". An empty proxy
    // writes no "Proxy" value and does not remove one that is already there.
    void lastGood(vrint32 method, vrint32 port, const std::string& proxy = "", vrint32 proxySource = 0) {
        auto n = env->node("/ConnectionInfo/LastGood/Proto3");
        n->setInt32("Proto", 3);
        n->setInt32("Method", method);
        n->setInt32("TargetPort", port);
        n->setInt32("Flags", 0);
        if (!proxy.empty()) n->setString("Proxy", proxy.c_str());
        n->setInt32("ProxySource", proxySource);
        n->setInt32("OriginalDetector", JOriginalDetector::eCda);
    }
    // Real passes until the run reported or the manual clock reached stopAt; 10 s at most.
    bool driveUntilReported(RunOwner& owner) {
        return runUntil([&] { return !owner.reported.empty(); });
    }
    // A run that fails reports an address object with no host name and IPv4 0, not a null pointer;
    // a null report gives false here and fails the test.
    static bool isEmpty(const JAddressPtr& a) { return a && a->getHostName().length() == 0 && a->getIpv4() == 0; }
};

}  // namespace

TEST_F(JCdaStartupCoordinatorTest, OneAddressVerifiedPublishesTheStoredCandidateItself) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    RunOwner owner(*env, {nginx});
    owner.run->start(&scheduler, 180000);
    EXPECT_TRUE(log.has(1, "Started CDA Startup, address count = 1, allotted time = 180000ms"));
    // A single address leaves no second one to move on to, so no tick is armed. With three
    // addresses, in the next test, it is armed as soon as start returns.
    EXPECT_FALSE(owner.run->isTickArmed());
    ASSERT_TRUE(driveUntilReported(owner));
    ASSERT_EQ(1u, owner.reported.size());
    EXPECT_EQ(nginx.get(), owner.reported[0].get());
    ASSERT_EQ(1u, env->results.getEntries().size());
    // Compared by pointer: the spec must be published as the candidate object, since an equal copy
    // would fail here.
    EXPECT_EQ(owner.candidate.get(), env->results.getEntries()[0].spec.get());
    EXPECT_STREQ("R", env->results.getEntries()[0].spec->sources.toString().c_str());
    EXPECT_EQ(ProxyPriority(300, 1), env->results.getEntries()[0].spec->priority);
}

// Three addresses: the first refuses at once, the second is tried at the tick, the third never.
TEST_F(JCdaStartupCoordinatorTest, SecondAddressAtTheTickAndNoThird) {
    struct Case {
        const char* name;
        bool secondIsNginx;
    } cases[] = {{"second refuses too", false}, {"second verifies", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one env, so whatever an earlier case published must go before the
        // counts are checked.
        env->results.clear();
        lastGood(1, 443);
        JAddressPtr first = vrtest::cdaTarget("", "127.0.0.2");
        JAddressPtr second = c.secondIsNginx ? vrtest::cdaTarget("localhost", "127.0.0.1") : vrtest::cdaTarget("", "127.0.0.3");
        // When the second address refuses, the third is the one that would verify. Had the run
        // gone on to it, a spec would be published and the empty results below would fail.
        JAddressPtr third = c.secondIsNginx ? vrtest::cdaTarget("", "127.0.0.3") : vrtest::cdaTarget("localhost", "127.0.0.1");
        RunOwner owner(*env, {first, second, third});
        const vruint64 startedAt = vrtest::g_now;
        owner.run->start(&scheduler, 180000);
        EXPECT_TRUE(owner.run->isTickArmed());
        // Real passes with the manual clock at rest: the first refusal has time to arrive, yet the
        // run must wait for the tick and not report early.
        settle(40);
        EXPECT_TRUE(owner.reported.empty());
        advance(1000);
        ASSERT_TRUE(driveUntilReported(owner));
        ASSERT_EQ(1u, owner.reported.size());
        // The tick falls at 1000 ms and the second address decides the run at that same clock
        // value; waiting for another tick would give 2000.
        EXPECT_EQ(startedAt + 1000, owner.reportedAt[0]);
        if (c.secondIsNginx) {
            EXPECT_EQ(second.get(), owner.reported[0].get());
            EXPECT_EQ(1u, env->results.getEntries().size());
        } else {
            EXPECT_TRUE(isEmpty(owner.reported[0]));
            EXPECT_TRUE(env->results.getEntries().empty());
        }
    }
}

TEST_F(JCdaStartupCoordinatorTest, NothingUsableStoredReportsAtOnce) {
    struct Case {
        const char* name;
        vrint32 port;
    } cases[] = {{"nothing stored", 0}, {"port mismatch", 8080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record the previous case may have left. Port 0 then means that nothing is
        // written in its place.
        env->node("/ConnectionInfo/LastGood/Proto3")->deleteEntry();
        if (c.port != 0) lastGood(1, c.port);
        RunOwner owner(*env, {vrtest::cdaTarget("localhost", "127.0.0.1")});
        owner.run->start(&scheduler, 180000);
        // Checked with no pass in between: the report comes inside start(), so start() itself has
        // to survive the owner dropping the run.
        ASSERT_EQ(1u, owner.reported.size());
        EXPECT_TRUE(isEmpty(owner.reported[0]));
        EXPECT_TRUE(env->results.getEntries().empty());
    }
}

// "Use" 2 with manual enabled: the manual spec, not the last good one, is verified.
TEST_F(JCdaStartupCoordinatorTest, ExclusiveManualReadsTheManualSpec) {
    struct Case {
        vrint32 enabled;
        vrint32 use;
        const char* sources;
    } cases[] = {{1, 2, "U"}, {0, 2, "R"}, {1, 1, "R"}};
    // Both stored specs lead to the same nginx, so success alone does not tell which was read. The
    // sources text does: "U" for the manual spec, "R" for the last good one. The last two cases
    // each change one switch, and either change is enough to bring back "R".
    lastGood(1, 443);
    env->manualEntry("0000", 1, "localhost:443");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        env->results.clear();
        env->manualSwitches(c.enabled, c.use);
        RunOwner owner(*env, {vrtest::cdaTarget("localhost", "127.0.0.1")});
        owner.run->start(&scheduler, 180000);
        ASSERT_TRUE(driveUntilReported(owner));
        ASSERT_EQ(1u, env->results.getEntries().size());
        EXPECT_STREQ(c.sources, env->results.getEntries()[0].spec->sources.toString().c_str());
    }
}

// A stored proxy that accepts and never answers holds the run no longer than one attempt's limit.
TEST_F(JCdaStartupCoordinatorTest, SilentStoredProxyEndsAfterTenSeconds) {
    // Port 0 lets the system choose a free port, which is read back with port() for the proxy
    // text.
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    lastGood(2, 443, "127.0.0.1:" + std::to_string(silent.port()));
    RunOwner owner(*env, {vrtest::cdaTarget("localhost", "127.0.0.1")});
    const vruint64 startedAt = vrtest::g_now;
    owner.run->start(&scheduler, 180000);
    settle(40);
    EXPECT_TRUE(owner.reported.empty());
    // Stops one millisecond short of the limit, at 9999 ms after the start, where nothing may be
    // reported. The single millisecond that follows brings the report at exactly 10000.
    advance(JStartupVerifyTask::kMaxAttemptMs - 1);
    settle(10);
    EXPECT_TRUE(owner.reported.empty());
    advance(1);
    ASSERT_TRUE(driveUntilReported(owner));
    EXPECT_EQ(startedAt + 10000, owner.reportedAt[0]);
    EXPECT_TRUE(isEmpty(owner.reported[0]));
    EXPECT_TRUE(env->results.getEntries().empty());
}

TEST_F(JCdaStartupCoordinatorTest, AllottedTimeEndsTheRun) {
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    lastGood(2, 443, "127.0.0.1:" + std::to_string(silent.port()));
    RunOwner owner(*env, {vrtest::cdaTarget("localhost", "127.0.0.1")});
    // 3000 ms is well below the 10000 ms limit of one attempt, so it is the allotted time that
    // ends this run while its attempt is still waiting.
    owner.run->start(&scheduler, 3000);
    settle(20);
    advance(3000);
    ASSERT_TRUE(driveUntilReported(owner));
    EXPECT_EQ(1u, owner.reported.size());
    EXPECT_TRUE(isEmpty(owner.reported[0]));
}

TEST_F(JCdaStartupCoordinatorTest, CancelTellsNobody) {
    lastGood(1, 443);
    RunOwner owner(*env, {vrtest::cdaTarget("", "127.0.0.2"), vrtest::cdaTarget("", "127.0.0.3")});
    owner.run->start(&scheduler, 180000);
    owner.run->cancel();
    // Passes first the moment the tick would fall due and then the whole allotted time, with real
    // passes after each, so a timer left armed by cancel would show up as a report.
    advance(1000);
    settle();
    advance(180000);
    settle();
    EXPECT_TRUE(owner.reported.empty());
    EXPECT_TRUE(env->results.getEntries().empty());
}
