// Start-up detector over stored specs written by the test, in a network namespace of this test
// process's own. Names come from the resolver seam: "localhost" as the system answers it,
// "slow.test" only after a short real wait, every other name fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "JCdaRunTestUtil.h"
#include "JDnsSeamTestUtil.h"
#include "JStartupDetector.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Drives a start-up detector from a stored spec to its end and checks what reaches the collector
// and how often the listener is told. A test writes a record with lastGood or manualEntry,
// DetectorRun wires a detector to a source over that store, and start reads the record. A direct
// spec or a literal proxy address ends inside start, while a proxy name goes through seamLookup
// and needs scheduler passes first. The deadline runs on the test's clock, so advance can expire
// it without waiting.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// Has the shape of getaddrinfo, so a null node is possible and becomes an empty name, which fails
// like any unknown one. "slow.test" sleeps 200 ms of real time and then falls through to the same
// failure.
int seamLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    std::string name(node ? node : "");
    if (name == "localhost") return vrtest::realLookupAsSeam(node, service, hints, result);
    if (name == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *result = NULL;
    // The result was cleared first, so a caller that looks at it after the failure finds no list
    // to read or release.
    return EAI_NONAME;
}

// Hands out one record as written, for what the store would refuse to read.
class FixedSource : public IStartupDetectSource {
public:
    explicit FixedSource(const StoredConnectionSpec& record) : _record(record) {}
    // Succeeds on every call, so whatever the detector rejects is rejected by its own checks and
    // not by the reading.
    bool readSpec(StoredConnectionSpec& out) override {
        out = _record;
        return true;
    }
    // The same number that the last-good source puts in the first source word, as
    // StoredProxySourceIsTheSecondWord expects.
    vruint32 getSourceFlag() override { return 4; }

private:
    StoredConnectionSpec _record;
};

// Listener, collector and owner of one detector. The detector is given the addresses of this
// object and of its collected member, so a run must stay where it was built and not be copied or
// moved while the detector can still report.
struct DetectorRun : public IStartupDetectListener {
    // With the default list only target port 443 is accepted, which is why a record for 8080
    // counts as a mismatch.
    DetectorRun(vrtest::CdaRunEnv& env, bool manual, std::vector<vruint32> ports = {443}) {
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(VrError::eNoError, JStartupDetector::create(detector).getCode());
        std::shared_ptr<JStartupDetectSourceBase> source;
        if (manual)
            source = std::make_shared<JStartupManualSource>();
        else
            source = std::make_shared<JStartupLastGoodSource>();
        source->setProtocol(JProtocolId::eHttps);
        // A plain pointer: env keeps ownership of the store and has to outlive the run.
        source->setStore(env.store.get());
        detector->setSource(source);
        detector->setListener(this);
        detector->setSpecCollector(&collected);
        detector->setPorts(ports);
    }
    void startupDetectDone() override { ++finished; }
    JStartupDetectorPtr detector;
    vrtest::RecordingVerifyOutcome collected;
    int finished = 0;
};

class JStartupDetectorTest : public vrtest::CdaTest {
protected:
    // Lookup and release go in as a pair, since an addrinfo list must be freed by the counterpart
    // of whatever made it.
    JStartupDetectorTest() : vrtest::CdaTest(false, seamLookup, vrtest::seamRelease) {}

    // Writes the whole record for protocol 3. In these tests method 1 gives a direct connection, 2
    // an HTTP proxy and 4 a SOCKS proxy.
    void lastGood(vrint32 method, vrint32 port, const std::string& proxy = "", vrint32 flags = 0,
                  vrint32 proxySource = 0, vrint32 detector = JOriginalDetector::eCda) {
        auto n = env->node("/ConnectionInfo/LastGood/Proto3");
        n->setInt32("Proto", 3);
        n->setInt32("Method", method);
        n->setInt32("TargetPort", port);
        n->setInt32("Flags", flags);
        // An empty proxy leaves the value unwritten, and one from an earlier call would stay, so a
        // test that writes several records deletes the entry in between.
        if (!proxy.empty()) n->setString("Proxy", proxy.c_str());
        n->setInt32("ProxySource", proxySource);
        n->setInt32("OriginalDetector", detector);
    }
};

}  // namespace

// Each source's flag leads the candidate's sources; the stored proxy source follows.
TEST_F(JStartupDetectorTest, DirectSpecBecomesTheCandidateOfEitherSource) {
    struct Case {
        bool manual;
        // Flags 3 must give byName 1 and ipv6 1, flags 1 only byName 1.
        vrint32 flags;
        const char* sources;
        vruint32 detector;
    } cases[] = {
        {false, 3, "R", JOriginalDetector::eCda},
        {true, 1, "U", JOriginalDetector::eManual},
    };
    // Both records are stored before the loop, so each source must pick its own although the other
    // one is present.
    lastGood(1, 443, "", 3, 0, JOriginalDetector::eCda);
    env->manualEntry("0000", 1, "localhost:443", "", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sources);
        DetectorRun run(*env, c.manual);
        run.detector->start(&scheduler, 10000);
        // No scheduler pass lies between start and this check: without a proxy name to resolve,
        // the detector finishes inside start.
        EXPECT_EQ(1, run.finished);
        ASSERT_EQ(1u, run.collected.specs.size());
        const JConnectionSpecPtr& spec = run.collected.specs[0];
        // Compares pointers: the collector must receive the very object that getSpec returns, not
        // an equal copy.
        EXPECT_EQ(run.detector->getSpec().get(), spec.get());
        EXPECT_EQ(JConnectionType::eDirect, spec->connectionType);
        EXPECT_EQ(JProtocolId::eHttps, spec->protocol);
        EXPECT_EQ(443, spec->targetPort);
        EXPECT_EQ(ProxyPriority(300, 1), spec->priority);
        EXPECT_STREQ(c.sources, spec->sources.toString().c_str());
        EXPECT_EQ(c.detector, spec->originalDetector);
        EXPECT_EQ(1, spec->byName);
        EXPECT_EQ(c.flags == 3 ? 1 : 0, spec->ipv6);
        // The detector only proposes the candidate; it has not been verified yet.
        EXPECT_EQ(0, run.collected.extras[0]->verified);
        EXPECT_FALSE(run.detector->isTimeoutArmed());
    }
}

TEST_F(JStartupDetectorTest, StoredProxySourceIsTheSecondWord) {
    lastGood(2, 443, "localhost:3128", 0, 8192);
    DetectorRun run(*env, false);
    run.detector->start(&scheduler, 10000);
    // The proxy is a name, so the answer comes in a later scheduler pass and the test has to wait
    // for it.
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    ASSERT_EQ(1u, run.collected.specs.size());
    const JConnectionSpecPtr& spec = run.collected.specs[0];
    EXPECT_TRUE(spec->sources == ProxySourceFlags(4, 8192));
    EXPECT_EQ(JProxyType::eHttp, spec->proxy.type);
    EXPECT_STREQ("localhost", spec->proxy.host.c_str());
    EXPECT_EQ("127.0.0.1", vrtest::cdaIpText(spec->proxy.ipv4));
    EXPECT_EQ(3128, spec->proxy.port);
}

TEST_F(JStartupDetectorTest, LiteralProxyIsFilledAtOnceWithoutAHostName) {
    vrtest::LogCapture log;
    lastGood(4, 443, "10.1.2.3:8080");
    DetectorRun run(*env, false);
    run.detector->start(&scheduler, 10000);
    EXPECT_EQ(1, run.finished);
    ASSERT_EQ(1u, run.collected.specs.size());
    const ProxyAddress& proxy = run.collected.specs[0]->proxy;
    EXPECT_EQ(JProxyType::eSocks, proxy.type);
    // For a literal address only the numeric form is filled and the host stays empty.
    EXPECT_TRUE(proxy.host.length() == 0);
    EXPECT_EQ("10.1.2.3", vrtest::cdaIpText(proxy.ipv4));
    EXPECT_EQ(8080, proxy.port);
    EXPECT_TRUE(log.has(0, "Resolving proxy address 10.1.2.3"));
}

// Everything that ends without a candidate still tells the listener once.
TEST_F(JStartupDetectorTest, NoCandidateCases) {
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* message;
        // Set only for the unresolvable name; the other cases must have finished when start
        // returns.
        bool waits;
    } cases[] = {
        {"nothing stored", [] {}, nullptr, false},
        {"port mismatch", [&] { lastGood(1, 8080); }, "Ignoring LastGood settings due to port mismatch", false},
        {"unresolvable proxy", [&] { lastGood(2, 443, "nowhere.test:3128"); }, "Resolving proxy address nowhere.test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case stored, so that each case starts without a record.
        env->node("/ConnectionInfo/LastGood/Proto3")->deleteEntry();
        c.write();
        // Opened after the record is written and before the run is built, so the message found
        // belongs to this case.
        vrtest::LogCapture log;
        DetectorRun run(*env, false);
        run.detector->start(&scheduler, 10000);
        if (c.waits) {
            ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
        }
        EXPECT_EQ(1, run.finished);
        EXPECT_TRUE(run.collected.specs.empty());
        if (c.message) {
            EXPECT_TRUE(log.has(0, c.message));
        }
        EXPECT_FALSE(run.detector->isTimeoutArmed());
    }
}

TEST_F(JStartupDetectorTest, MissingProxyAddressIsIgnored) {
    vrtest::LogCapture log;
    StoredConnectionSpec record;
    record.connectionType = JConnectionType::eHttpProxy;
    record.protocol = JProtocolId::eHttps;
    record.targetPort = 443;
    record.proxy.type = JProxyType::eHttp;
    // A port is given but neither host nor address, so there is nothing to connect to or to
    // resolve.
    record.proxy.port = 3128;
    DetectorRun run(*env, false);
    // Takes the place of the last-good source that DetectorRun had set, and must come before
    // start.
    run.detector->setSource(std::make_shared<FixedSource>(record));
    run.detector->start(&scheduler, 10000);
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
    EXPECT_TRUE(log.has(0, "Ignoring LastGood settings due to missing proxy address"));
}

// The deadline passes while the name is still being looked up: done without a candidate, and
// the late answer reaches nobody.
TEST_F(JStartupDetectorTest, TimeoutWhileResolving) {
    lastGood(2, 443, "slow.test:3128");
    DetectorRun run(*env, false);
    run.detector->start(&scheduler, 10000);
    // Moves the test's clock by the full 10000 at once, while the lookup is still in its 200 ms of
    // real sleep.
    advance(10000);
    settle(1);
    EXPECT_EQ(1, run.finished);
    // Longer than the 200 ms of the lookup, so its late answer has arrived before the count is
    // checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    settle();
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
}

TEST_F(JStartupDetectorTest, CancelWhileResolvingTellsNobody) {
    lastGood(2, 443, "localhost:3128");
    DetectorRun run(*env, false);
    run.detector->start(&scheduler, 10000);
    run.detector->cancel();
    settle();
    // Reaches the deadline the run was started with, which shows that cancel dropped the timer as
    // well as the lookup.
    advance(10000);
    settle();
    EXPECT_EQ(0, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
}
