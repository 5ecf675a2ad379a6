// Manual detector and the Manual phase over manual entries written by the test, in a network
// namespace of this test process's own: nginx (TLS) on 127.0.0.1:443, squid reached by the name
// "localhost", danted by its address. Names come from the resolver seam: "localhost" as the
// system answers it, "v6only.test" as ::1 alone, every other name fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "JCdaRunTestUtil.h"
#include "JDnsSeamTestUtil.h"
#include "JManualDetector.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// Takes the arguments of getaddrinfo and returns its codes, 0 or an EAI_ value. A null node
// becomes an empty name and so falls through to the failure at the end. The fixture hands it over
// together with vrtest::seamRelease, which gives back what a lookup returned.
int seamLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    std::string name(node ? node : "");
    if (name == "localhost") return vrtest::realLookupAsSeam(node, service, hints, result);
    if (name == "v6only.test") {
        *result = vrtest::seamEntry(AF_INET6, "::1");
        return 0;
    }
    *result = NULL;
    return EAI_NONAME;
}

// Holds one detector together with everything it reports to: specs land in collected, and the end
// is counted in finished. The detector gets the addresses of this object and of its member, so a
// run must not be copied or moved after construction.
struct DetectorRun : public IManualDetectListener {
    explicit DetectorRun(vrtest::CdaRunEnv& env) {
        EXPECT_EQ(VrError::eNoError, JManualDetector::create(detector).getCode());
        detector->setStore(env.store.get());
        detector->setListener(this);
        detector->setProtocol(JProtocolId::eHttps);
        detector->setSpecCollector(&collected);
    }
    void manualDetectFinished() override { ++finished; }
    JManualDetectorPtr detector;
    vrtest::RecordingVerifyOutcome collected;
    // A counter and not a flag, so that a second notification for the same run shows up as 2.
    int finished = 0;
};

class JManualDetectorTest : public vrtest::CdaTest {
protected:
    JManualDetectorTest() : vrtest::CdaTest(true, seamLookup, vrtest::seamRelease) {}
    // The host is a parameter because the spelling decides the path: "localhost" has to go through
    // the resolver seam, while an address such as danteAt's names its peer directly.
    std::string squidAt(const char* host) const { return std::string(host) + ":" + std::to_string(peers->squid->port()); }
    std::string danteAt() const { return "127.0.0.1:" + std::to_string(peers->dante->port()); }

    // The phase keeps a pointer to outcome, so callers declare the outcome first; locals are
    // destroyed in reverse order and the phase then goes before its listener.
    JCdaPhaseCoordinatorManualPtr manualPhase(vrtest::PhaseOutcome& outcome) {
        JCdaPhaseCoordinatorManualPtr phase;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(VrError::eNoError, JCdaPhaseCoordinatorManual::create(phase).getCode());
        env->configure(*phase, vrtest::cdaTarget("localhost", "127.0.0.1"));
        phase->setListener(&outcome);
        return phase;
    }
};

}  // namespace

TEST_F(JManualDetectorTest, EntriesBecomeCandidatesInEntryOrder) {
    // The last argument can be followed through to the spec: 1 here is expected as byName 1 and
    // ipv6 0, and 2 on entry 0003 as byName 0 and ipv6 1.
    env->manualEntry("0000", 1, "localhost:443", "", 1);
    env->manualEntry("0001", 2, "localhost:443", squidAt("localhost"));
    // 0002 is missing: the walk goes on.
    env->manualEntry("0003", 4, "localhost:443", danteAt(), 2);
    // Type 16 yields no candidate: four entries are written, but just the types 1, 2 and 4 are
    // expected below.
    env->manualEntry("0004", 16, "localhost:443");
    DetectorRun run(*env);
    run.detector->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    EXPECT_EQ(1, run.finished);
    // Fatal on purpose, since the lines below index specs 0 to 2 and would read past the end of a
    // shorter list.
    ASSERT_EQ(3u, run.collected.specs.size());
    const vruint32 types[] = {1, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const JConnectionSpecPtr& spec = run.collected.specs[i];
        EXPECT_EQ(types[i], spec->connectionType);
        EXPECT_EQ(JProtocolId::eHttps, spec->protocol);
        EXPECT_EQ(443, spec->targetPort);
        EXPECT_EQ(ProxyPriority(300, 1), spec->priority);
        EXPECT_STREQ("U", spec->sources.toString().c_str());
        EXPECT_EQ(JOriginalDetector::eManual, spec->originalDetector);
        EXPECT_EQ(0, run.collected.extras[i]->verified);
    }
    EXPECT_EQ(1, run.collected.specs[0]->byName);
    EXPECT_EQ(0, run.collected.specs[0]->ipv6);
    EXPECT_EQ(JProxyType::eNone, run.collected.specs[0]->proxy.type);
    const ProxyAddress& squid = run.collected.specs[1]->proxy;
    EXPECT_EQ(JProxyType::eHttp, squid.type);
    // The proxy keeps the name it was entered with and also carries the address found for it, so
    // resolving must not overwrite host.
    EXPECT_STREQ("localhost", squid.host.c_str());
    EXPECT_EQ("127.0.0.1", vrtest::cdaIpText(squid.ipv4));
    EXPECT_EQ(peers->squid->port(), squid.port);
    const ProxyAddress& dante = run.collected.specs[2]->proxy;
    EXPECT_EQ(JProxyType::eSocks, dante.type);
    EXPECT_EQ("127.0.0.1", vrtest::cdaIpText(dante.ipv4));
    EXPECT_EQ(peers->dante->port(), dante.port);
    EXPECT_EQ(0, run.collected.specs[2]->byName);
    EXPECT_EQ(1, run.collected.specs[2]->ipv6);
}

TEST_F(JManualDetectorTest, ProxyNameWithIpv6AloneStillGivesACandidate) {
    env->manualEntry("0000", 2, "localhost:443", "v6only.test:3128");
    DetectorRun run(*env);
    run.detector->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    ASSERT_EQ(1u, run.collected.specs.size());
    const ProxyAddress& proxy = run.collected.specs[0]->proxy;
    // An ipv4 of 0 stands for no IPv4 address here; a missing IPv4 answer must not discard the
    // candidate as long as the lookup gave an IPv6 one.
    EXPECT_EQ(0u, proxy.ipv4);
    IPV6 loopback6;
    // inet_pton writes 16 bytes in network order, so the comparison also pins the byte order in
    // which the detector stores the address.
    inet_pton(AF_INET6, "::1", &loopback6);
    EXPECT_TRUE(proxy.ipv6 == loopback6);
    EXPECT_EQ(3128, proxy.port);
}

// The failed lookup ends its task: the detector ends long before its time-out (the manual clock
// never moves), without that candidate.
TEST_F(JManualDetectorTest, UnresolvableProxyEndsAtOnceWithoutItsCandidate) {
    vrtest::LogCapture log;
    env->manualEntry("0000", 2, "localhost:443", "nowhere.test:3128");
    // Needs no proxy lookup, and type 32 comes out as eSsl. It shows that the failed entry before
    // it takes no other entry down with it.
    env->manualEntry("0001", 32, "localhost:443");
    DetectorRun run(*env);
    run.detector->start(&scheduler, 180000);
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    ASSERT_EQ(1u, run.collected.specs.size());
    EXPECT_EQ(JConnectionType::eSsl, run.collected.specs[0]->connectionType);
    EXPECT_TRUE(log.has(1, "Manual proxy nowhere.test:3128 not resolved"));
}

TEST_F(JManualDetectorTest, NoEntriesFinishInsideStart) {
    env->manualEntry("0000", 1, "localhost:443");
    // Set after manualEntry has written the node, so the entry stays in the store and is otherwise
    // the same kind that gives a candidate in the first test; Proto alone makes the detector pass
    // over it.
    env->node("/ConnectionInfo/Manual/0000")->setInt32("Proto", 1);  // JEDI's, not ours
    DetectorRun run(*env);
    run.detector->start(&scheduler, 60000);
    // Checked without a single scheduler pass: with nothing to resolve, the listener is called
    // before start returns. A caller must therefore be ready for manualDetectFinished while it is
    // still inside start.
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
}

TEST_F(JManualDetectorTest, CancelWhileResolvingTellsNobody) {
    // The proxy is given by name so that a lookup is under way when cancel comes.
    env->manualEntry("0000", 2, "localhost:443", squidAt("localhost"));
    DetectorRun run(*env);
    run.detector->start(&scheduler, 60000);
    run.detector->cancel();
    // Two late sources could still report after the cancel: the lookup's answer, which settle
    // gives a chance to arrive, and the time-out, which the full 60000 ms would fire.
    settle();
    advance(60000);
    EXPECT_EQ(0, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
}

TEST_F(JManualDetectorTest, PhaseWithoutEntriesVerifiesNothingAndFinishes) {
    vrtest::LogCapture log;
    vrtest::PhaseOutcome outcome;
    JCdaPhaseCoordinatorManualPtr phase = manualPhase(outcome);
    EXPECT_STREQ("Manual", phase->getName().c_str());
    phase->start(&scheduler, 60000);
    EXPECT_EQ(1, outcome.finished);
    EXPECT_TRUE(env->results.getEntries().empty());
    // Finishing inside start must leave no timer behind, or the phase could be finished a second
    // time by its time-out.
    EXPECT_FALSE(phase->isTimeoutArmed());
    // The loop keeps the last line that matches; 9 is the length of "Detected " with its space.
    std::string detected;
    for (const std::string& m : log.messages(1))
        if (m.compare(0, 9, "Detected ") == 0) detected = m;
    EXPECT_EQ("Detected 0 connections to " + std::string(vrtest::cdaTarget("localhost", "127.0.0.1")->toString().c_str()) +
                  ", source: Manual",
              detected);
}

// An unresolvable proxy, a refused direct entry and danted: the phase ends without waiting for
// its time-out, and danted's spec is the one verified.
TEST_F(JManualDetectorTest, PhaseDropsTheUnresolvedAndVerifiesTheOthers) {
    vrtest::LogCapture log;
    env->manualEntry("0000", 2, "localhost:443", "nowhere.test:3128");
    // Nothing listens on 444, but detection does not connect, so this entry still counts as a
    // candidate and is dropped by verification later.
    env->manualEntry("0001", 1, "localhost:444");
    env->manualEntry("0002", 4, "localhost:443", danteAt());
    vrtest::PhaseOutcome outcome;
    JCdaPhaseCoordinatorManualPtr phase = manualPhase(outcome);
    phase->start(&scheduler, 180000);
    ASSERT_TRUE(runUntil([&] { return outcome.finished > 0; }));
    EXPECT_EQ(1, outcome.finished);
    // Two of three entries: the direct one to port 444 and danted's. The unresolved proxy never
    // became a candidate.
    EXPECT_TRUE(log.startsWith(1, "Detected 2 connections to "));
    ASSERT_EQ(1u, env->results.getEntries().size());
    EXPECT_EQ(JConnectionType::eSocks, env->results.getEntries()[0].spec->connectionType);
    EXPECT_EQ(JOriginalDetector::eManual, env->results.getEntries()[0].spec->originalDetector);
    // Candidates and results are separate lists: the refused entry stays among the candidates
    // after the phase, while the results hold the verified spec alone.
    EXPECT_EQ(2u, phase->getCandidates().getEntries().size());
}

// The time-out cuts a verification that never ends; what the provider's collector held stays.
TEST_F(JManualDetectorTest, PhaseTimeoutDuringVerificationKeepsWhatWasVerified) {
    // Port 0 lets the system pick a free port, which the entry below then names.
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    env->manualEntry("0000", 1, "localhost:" + std::to_string(silent.port()));
    // Placed in the results before the phase starts, to stand for something verified earlier; the
    // time-out must leave it there.
    env->results.addSpec(vrtest::VerifyRig::directSpec(443), std::make_shared<JSpecExtra>());
    vrtest::PhaseOutcome outcome;
    JCdaPhaseCoordinatorManualPtr phase = manualPhase(outcome);
    phase->start(&scheduler, 5000);
    // Waiting for the connection puts the phase in the middle of verification before the manual
    // clock moves; otherwise the time-out could hit an earlier step.
    ASSERT_TRUE(runUntil([&] {
        silent.poll();
        return silent.count() == 1;
    }));
    // 4999 ms is one short of the 5000 given to start, so the next single millisecond pins the
    // exact moment of the time-out.
    advance(4999);
    EXPECT_EQ(0, outcome.finished);
    advance(1);
    EXPECT_EQ(1, outcome.finished);
    EXPECT_EQ(1u, env->results.getEntries().size());
    advance(60000);
    settle();
    EXPECT_EQ(1, outcome.finished);
}

TEST_F(JManualDetectorTest, PhaseReleasedInsidePhaseFinished) {
    env->manualEntry("0000", 1, "localhost:443");
    vrtest::PhaseOutcome outcome;
    JCdaPhaseCoordinatorManualPtr phase = manualPhase(outcome);
    // Drops the test's reference while the phase is still inside its own call to the listener, so
    // the phase may not rely on that reference once it has made the call.
    outcome.onFinished = [&phase] { phase.reset(); };
    phase->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return outcome.finished > 0; }));
    EXPECT_FALSE(phase);
    ASSERT_EQ(1u, env->results.getEntries().size());
    EXPECT_EQ(JConnectionType::eDirect, env->results.getEntries()[0].spec->connectionType);
    // Runs past the whole time-out to show that a timer of the released phase neither fires nor
    // reports again.
    advance(60000);
    settle();
    EXPECT_EQ(1, outcome.finished);
}
