// Detect processor racing real HTTPS detectors in a network namespace of this test process's own:
// nginx (TLS) on 127.0.0.1:443 and 127.0.0.6:443, squid that alone resolves "localhost" (its own
// hosts file; this process's lookups of names fail through the resolver seam), silent listeners
// for candidates that never finish, and the fixture server answering 400 on 127.0.0.2:80. Time
// moves on the scheduler tests' manual clock (the 32-bit millisecond count follows it), so the
// waits are read exactly from the log while the connections run for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JCdaRunTestUtil.h"
#include "JDetectProcessor.h"
#include "JDnsUtil.h"
#include "JHttpPieceServer.h"
#include "JVerifyTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrOwnNetnsTestUtil.h"
#include "VrSquidTestUtil.h"
#include "VrTime.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Before any thread exists: the whole process, and every peer it starts, in its own namespace.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// Proxies by address: no name resolves in this process, so candidates by name fail at once.
ProxyAddress httpProxy(const char* ip, vruint16 port) {
    return ProxyAddress(JProxyType::eHttp, "", vrtest::cdaIpv4(ip), IPV6(), port);
}

std::string g_peerFailure;

// nginx on 127.0.0.6:443 too.
vrtest::CdaPeers* peers() {
    return vrtest::madeOnce<vrtest::CdaPeers>(g_peerFailure, false, std::string(" listen 127.0.0.6:443 ssl;"));
}

// One processor as the phase sets it up, with what it hands over and whether it said so.
struct ProcessorRun : public IDetectProcessorListener {
    ProcessorRun(const JAddressPtr& address, const PortList& ports) {
        EXPECT_EQ(VrError::eNoError, JDetectProcessor::create(processor).getCode());
        processor->setConfig(&peers()->rig.config);
        processor->setTarget(address, std::make_shared<VrMemBlock>());
        processor->setPorts(ports);
        processor->setListener(this);
        processor->setCandidateGenerator(&https);
        processor->setSpecCollector(&collected);
    }
    void detectionFinished() override {
        ++finished;
        if (onFinished) onFinished();
    }
    size_t candidates() const {
        return processor->getTracker()->getActive().size() + processor->getTracker()->getPending().size();
    }
    bool allFailed() const {
        for (const auto& d : processor->getTracker()->getActive())
            if (d->getState() != JConnectDetectorBase::eFailed) return false;
        return true;
    }
    JInetProtocolHttps https;
    JDetectProcessorPtr processor;
    vrtest::RecordingVerifyOutcome collected;
    int finished = 0;
    std::function<void()> onFinished;  // may release the processor
};

class JDetectProcessorTest : public vrtest::ManualClockTest {
protected:
    JDetectProcessorTest() : vrtest::ManualClockTest(9000000) {}
    void SetUp() override {
        VR_REQUIRE_OWN_NETNS();
        if (!vrtest::haveNginx() || !vrtest::haveSquid()) GTEST_SKIP() << "nginx or squid not installed";
        if (peers() == nullptr) GTEST_SKIP() << "peers did not come up: " << g_peerFailure;
        VrTime::setMillisecondsSinceBootSource(vrtest::cdaManualBootMs);
        JDnsUtil::setResolver(vrtest::noNames, vrtest::releaseNothing);
    }
    void TearDown() override {
        JDnsUtil::setResolver(NULL, NULL);
        VrTime::setMillisecondsSinceBootSource(NULL);
    }
    // Real passes (the manual clock stands) until done, 10 s at most.
    bool runUntil(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            scheduler.runOnce(5);
            for (auto& l : silent)
                if (l) l->poll();
        }
        return done();
    }
    vrtest::SilentListener& addSilent(const char* ip, uint16_t port = 0) {
        silent.emplace_back(new vrtest::SilentListener(ip, port));
        EXPECT_TRUE(silent.back()->ok());
        return *silent.back();
    }
    static std::vector<std::string> tryingForms(vrtest::LogCapture& log) {
        std::vector<std::string> out;
        for (const std::string& m : log.messages(1)) {
            if (m.compare(0, 7, "Trying ") != 0) continue;
            size_t open = m.rfind('<'), close = m.rfind('>');
            out.push_back(m.substr(open + 1, close - open - 1));
        }
        return out;
    }
    std::vector<std::unique_ptr<vrtest::SilentListener>> silent;
};

}  // namespace

TEST_F(JDetectProcessorTest, DirectCandidatesPerTargetForm) {
    struct Row {
        const char* name;
        const char* host;
        const char* ip;
        std::vector<std::string> forms;
    } rows[] = {
        {"name and address", "localhost", "127.0.0.1", {"dns/6", "dns/4", "ip/4"}},
        {"name alone", "localhost", nullptr, {"dns/6", "dns/4"}},
        {"address alone", "", "127.0.0.1", {"ip/4"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vrtest::LogCapture log;
        ProcessorRun run(vrtest::cdaTarget(row.host, row.ip), {443});
        run.processor->start(&scheduler, 60000);
        EXPECT_EQ(row.forms, tryingForms(log));
        run.processor->stop();
        EXPECT_EQ(0, run.finished);
        EXPECT_TRUE(run.processor->isFinished());
    }
}

TEST_F(JDetectProcessorTest, ProxyCandidatesPerRegistration) {
    ProcessorRun run(vrtest::cdaTarget("localhost", "127.0.0.1"), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_EQ(3u, run.candidates());
    const ProxySourceFlags sources(4096, 0);
    // Rank 81: held back 190 ms.
    run.processor->proxyRegistered(httpProxy("127.0.0.9", 3128), ProxyPriority(80, 1), sources);
    EXPECT_EQ(5u, run.candidates());
    EXPECT_EQ(2u, run.processor->getTracker()->getPending().size());
    // Again, now rank 101: the same two, released at once.
    run.processor->proxyRegistered(httpProxy("127.0.0.9", 3128), ProxyPriority(100, 1), sources);
    EXPECT_EQ(5u, run.candidates());
    EXPECT_TRUE(run.processor->getTracker()->getPending().empty());
    // On the target's own address, and of type 0: none.
    run.processor->proxyRegistered(httpProxy("127.0.0.1", 3128), ProxyPriority(100, 1), sources);
    run.processor->proxyRegistered(ProxyAddress(JProxyType::eNone, "", vrtest::cdaIpv4("127.0.0.10"), IPV6(), 3128),
                                   ProxyPriority(100, 1), sources);
    EXPECT_EQ(5u, run.candidates());
    // IPv6 alone: the by-name IPv6 candidate.
    IPV6 loopback6;
    inet_pton(AF_INET6, "::1", &loopback6);
    run.processor->proxyRegistered(ProxyAddress(JProxyType::eHttp, "", 0, loopback6, 3128), ProxyPriority(100, 1),
                                   sources);
    EXPECT_EQ(6u, run.candidates());
    run.processor->stop();
}

TEST_F(JDetectProcessorTest, TwelveSilentProxiesNeverMoreThanNineAtOnce) {
    addSilent("127.0.0.5", 443);
    ProcessorRun real(vrtest::cdaTarget("", "127.0.0.5"), {443});
    real.processor->start(&scheduler, 60000);
    for (int i = 0; i < 12; ++i) {
        vrtest::SilentListener& proxy = addSilent("127.0.0.7");
        real.processor->proxyRegistered(httpProxy("127.0.0.7", proxy.port()), ProxyPriority(100, 1),
                                        ProxySourceFlags(4096, 0));
    }
    EXPECT_EQ(13u, real.candidates());
    size_t most = 0;
    auto accepted = [&] {
        size_t n = 0;
        for (auto& l : silent) n += l->count();
        return n;
    };
    runUntil([&] {
        most = std::max(most, real.processor->getDirector()->getRunningCount());
        return accepted() >= 9;
    });
    for (int i = 0; i < 20; ++i) {
        scheduler.runOnce(5);
        for (auto& l : silent) l->poll();
        most = std::max(most, real.processor->getDirector()->getRunningCount());
    }
    EXPECT_EQ(9u, accepted());
    EXPECT_EQ(9u, most);
    real.processor->stop();
}

TEST_F(JDetectProcessorTest, DirectSuccessWaitsOneMillisecond) {
    vrtest::LogCapture log;
    // The certificate names "localhost"; by name it fails here, by address it gets through.
    ProcessorRun run(vrtest::cdaTarget("localhost", "127.0.0.1"), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.processor->isWaiting(); }));
    if (!log.has(0, "Begin wait for better candidate for 1ms")) {
        // On a loaded machine the names' failures can come after the address's success: the wait
        // then begins longer and drops to 1 ms once nothing better is left unfinished.
        ASSERT_TRUE(runUntil([&] {
            return run.finished > 0 || log.has(0, "Adjust wait for better candidate for another 1ms");
        }));
    }
    if (run.finished == 0) advance(1);  // the wait timer ends it
    EXPECT_EQ(1, run.finished);
    ASSERT_EQ(1u, run.collected.specs.size());
    EXPECT_EQ(JConnectionType::eSsl, run.collected.specs[0]->connectionType);
    EXPECT_EQ(JProxyType::eNone, run.collected.specs[0]->proxy.type);
    EXPECT_EQ(1, run.collected.extras[0]->verified);
}

TEST_F(JDetectProcessorTest, ProxySuccessBehindTwoSilentCandidatesThenAdjusted) {
    vrtest::LogCapture log;
    ProcessorRun run(vrtest::cdaTarget("localhost", nullptr), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_EQ(2u, run.candidates());
    ASSERT_TRUE(runUntil([&] { return run.allFailed(); }));  // names do not resolve here
    addSilent("127.0.0.7");
    addSilent("127.0.0.7");
    const ProxySourceFlags sources(4096, 0);
    run.processor->proxyRegistered(httpProxy("127.0.0.7", silent[0]->port()), ProxyPriority(100, 1), sources);
    run.processor->proxyRegistered(httpProxy("127.0.0.7", silent[1]->port()), ProxyPriority(100, 1), sources);
    run.processor->proxyRegistered(httpProxy("127.0.0.1", peers()->squid->port()), ProxyPriority(99, 1), sources);
    ASSERT_TRUE(runUntil([&] { return run.processor->isWaiting(); }));
    EXPECT_TRUE(log.has(0, "Begin wait for better candidate for 1500ms"));
    advance(200);
    run.processor->onProxyDiscoveryFinished();  // still two ahead: the same wait
    silent[0].reset();                           // its candidate fails
    ASSERT_TRUE(runUntil([&] {
        for (const std::string& m : log.messages(0))
            if (m.compare(0, 45, "Adjust wait for better candidate for another ") == 0) return true;
        return false;
    }));
    auto adjusts = [&log] {
        std::vector<std::string> out;
        for (const std::string& m : log.messages(0))
            if (m.compare(0, 6, "Adjust") == 0) out.push_back(m);
        return out;
    };
    EXPECT_EQ(std::vector<std::string>{"Adjust wait for better candidate for another 800ms"}, adjusts());
    // 100 ms left of 800 when the other fails too: 100 + 1 - 800 is below 0, so 1 ms; and
    // with discovery over and nothing unfinished the posted task ends it first.
    advance(700);
    EXPECT_EQ(0, run.finished);
    silent[1].reset();
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    EXPECT_EQ((std::vector<std::string>{"Adjust wait for better candidate for another 800ms",
                                        "Adjust wait for better candidate for another 1ms"}),
              adjusts());
    EXPECT_EQ(1, run.finished);
    EXPECT_FALSE(run.processor->isWaiting());
    ASSERT_EQ(1u, run.collected.specs.size());
    EXPECT_EQ(JConnectionType::eHttpProxy, run.collected.specs[0]->connectionType);
    EXPECT_EQ(peers()->squid->port(), run.collected.specs[0]->proxy.port);
}

TEST_F(JDetectProcessorTest, DowngradedSuccessWaitsFiveSecondsMore) {
    typedef vrtest::ConnectionScriptServer Script;
    Script fixture("[" +
                       Script::connection({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                                          true) +
                       "]",
                   "", "", "127.0.0.2", 80);
    ASSERT_TRUE(fixture.started());
    vrtest::LogCapture log;
    ProcessorRun run(vrtest::cdaTarget("", "127.0.0.2"), {80, 443});
    run.processor->start(&scheduler, 60000);
    ASSERT_EQ(1u, run.processor->getTracker()->getPending().size());  // the transparent one, 390 ms
    ASSERT_TRUE(runUntil([&] { return run.allFailed(); }));          // nothing on 127.0.0.2:443
    advance(389);
    EXPECT_EQ(1u, run.processor->getTracker()->getPending().size());
    advance(1);
    ASSERT_TRUE(runUntil([&] { return run.processor->isWaiting(); }));
    EXPECT_TRUE(log.has(0, "Begin wait for better candidate for 5500ms"));
    advance(5499);
    EXPECT_EQ(0, run.finished);
    advance(1);
    EXPECT_EQ(1, run.finished);
    ASSERT_EQ(1u, run.collected.specs.size());
    EXPECT_EQ(80, run.collected.specs[0]->targetPort);
}

TEST_F(JDetectProcessorTest, OverallBudgetEndsIt) {
    addSilent("127.0.0.5", 443);
    ProcessorRun run(vrtest::cdaTarget("", "127.0.0.5"), {443});
    run.processor->start(&scheduler, 1000);
    ASSERT_TRUE(runUntil([&] { return silent[0]->count() == 1; }));
    advance(999);
    EXPECT_EQ(0, run.finished);
    advance(1);
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
    EXPECT_EQ(0u, run.processor->getDirector()->getRunningCount());
}

TEST_F(JDetectProcessorTest, EverythingFailingEndsThroughThePostedTaskWithNothing) {
    ProcessorRun run(vrtest::cdaTarget("localhost", "127.0.0.4"), {443});  // nothing listens there
    run.processor->start(&scheduler, 60000);
    run.processor->onProxyDiscoveryFinished();
    ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
    EXPECT_TRUE(run.allFailed());
}

TEST_F(JDetectProcessorTest, StopReportsWhatSucceededWithoutTellingTheListener) {
    ProcessorRun run(vrtest::cdaTarget("localhost", "127.0.0.1"), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.processor->isWaiting(); }));
    run.processor->stop();
    EXPECT_EQ(0, run.finished);
    EXPECT_EQ(1u, run.collected.specs.size());
    EXPECT_FALSE(run.processor->isWaiting());
    advance(10);
    run.processor->onProxyDiscoveryFinished();
    scheduler.runOnce(0);
    EXPECT_EQ(0, run.finished);
    EXPECT_EQ(1u, run.collected.specs.size());
}

TEST_F(JDetectProcessorTest, SuccessesReachTheCollectorBestFirst) {
    struct Row {
        const char* name;
        const char* ip;
        // connection type and by-name flag of each reported spec, best first
        std::vector<std::pair<vruint32, int>> reported;
    } rows[] = {
        {"direct and squid both work", "127.0.0.6", {{32, 0}, {2, 1}, {2, 0}}},
        {"only squid resolves the name", nullptr, {{2, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessorRun run(vrtest::cdaTarget("localhost", row.ip), {443});
        run.processor->start(&scheduler, 60000);
        run.processor->proxyRegistered(httpProxy("127.0.0.1", peers()->squid->port()), ProxyPriority(100, 1),
                                       ProxySourceFlags(4096, 0));
        run.processor->onProxyDiscoveryFinished();
        ASSERT_TRUE(runUntil([&] { return run.finished > 0; }));  // all done, through the posted task
        std::vector<std::pair<vruint32, int>> reported;
        for (const auto& spec : run.collected.specs) reported.emplace_back(spec->connectionType, spec->byName);
        EXPECT_EQ(row.reported, reported);
    }
}

// A proxy registered between the posted end and its run: its detector starts, and stops with the end.
TEST_F(JDetectProcessorTest, RegistrationAfterTheEndWasPostedStopsWithIt) {
    addSilent("127.0.0.7");
    ProcessorRun run(vrtest::cdaTarget("", "127.0.0.4"), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.allFailed(); }));
    run.processor->onProxyDiscoveryFinished();  // posts the end
    run.processor->proxyRegistered(httpProxy("127.0.0.7", silent[0]->port()), ProxyPriority(100, 1),
                                   ProxySourceFlags(4096, 0));
    EXPECT_EQ(1u, run.processor->getDirector()->getRunningCount());
    scheduler.runOnce(0);
    EXPECT_EQ(1, run.finished);
    EXPECT_TRUE(run.collected.specs.empty());
    EXPECT_EQ(0u, run.processor->getDirector()->getRunningCount());
}

// ASan watches the next two.
TEST_F(JDetectProcessorTest, ReleasedInsideDetectionFinished) {
    auto run = std::make_shared<ProcessorRun>(vrtest::cdaTarget("", "127.0.0.4"), PortList{443});
    JDetectProcessor* raw = run->processor.get();
    run->onFinished = [&run] { run->processor.reset(); };
    raw->start(&scheduler, 60000);
    raw->onProxyDiscoveryFinished();
    ASSERT_TRUE(runUntil([&] { return run->finished > 0; }));
    EXPECT_FALSE(run->processor);
    for (int i = 0; i < 3; ++i) advance(100);
}

TEST_F(JDetectProcessorTest, ReleasedBeforeItsFinalizeTaskRuns) {
    ProcessorRun run(vrtest::cdaTarget("", "127.0.0.4"), {443});
    run.processor->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return run.allFailed(); }));
    run.processor->onProxyDiscoveryFinished();  // posts the end
    EXPECT_EQ(0, run.finished);
    run.processor.reset();
    scheduler.runOnce(0);
    advance(100);
    EXPECT_EQ(0, run.finished);
}
