// Proxy discovery feeding a real detect processor, wired as the CDA phase wires them: the
// discovery coordinator registers into a JProxyCollector whose listener is the processor; the
// processor starts first, discovery second; when discovery ends the collector stores what it holds
// and the processor hears of it; when detection ends discovery is cancelled and the proxies
// stored again. The whole process runs in a network namespace of its own: nginx (TLS) on
// 127.0.0.1:443, squid on a free port and on 127.0.0.1:3129, squid alone resolving "localhost"
// (its own hosts file). In this process only the proxies' names resolve (the resolver seam), so
// the target is reached through the proxies or not at all. The scheduler's clock stands still:
// every ending here comes from the candidates and discovery themselves, never from a timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JCdaRunTestUtil.h"
#include "JCredentialsTestUtil.h"
#include "JDetectProcessor.h"
#include "JDnsSeamTestUtil.h"
#include "JPacProcessor.h"
#include "JProxyDiscovery.h"
#include "JProxySniffers.h"
#include "JVerifyTestUtil.h"
#include "VrClearEntry.h"
#include "VrOwnNetnsTestUtil.h"
#include "VrSquidTestUtil.h"
#include "VrSystemProxySettings.h"
#include "VrTime.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV4;
using sockets::jscheduler::IPV6;
using sockets::jscheduler::JDnsUtil;

namespace {

// Before any thread exists: the whole process, and every peer it starts, in its own namespace.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

const char kEvaluator[] = VR_BINARY_DIR "/pac-eval";
const unsigned short kSecondSquidPort = 3129;

// "slow.test" answers only once the test lets it (5 s at most), on the pool thread that asked.
std::mutex g_slowMutex;
std::condition_variable g_slowWake;
bool g_slowReleased = false;
std::atomic<bool> g_slowAsked(false);
std::atomic<bool> g_slowAnswered(false);

void releaseSlowLookup() {
    std::lock_guard<std::mutex> hold(g_slowMutex);
    g_slowReleased = true;
    g_slowWake.notify_all();
}

// The proxies' names resolve; nothing else does, "localhost" included.
int proxyNamesOnly(const char* node, const char*, const addrinfo*, addrinfo** result) {
    std::string name(node ? node : "");
    *result = NULL;
    if (name == "slow.test") {
        g_slowAsked = true;
        std::unique_lock<std::mutex> hold(g_slowMutex);
        g_slowWake.wait_for(hold, std::chrono::seconds(5), [] { return g_slowReleased; });
        *result = vrtest::seamEntry(AF_INET, "127.0.0.9");
        g_slowAnswered = true;
        return 0;
    }
    if (name == "squid.test" || name == "ff.test") {
        *result = vrtest::seamEntry(AF_INET, "127.0.0.1");
        return 0;
    }
    return EAI_NONAME;
}

std::string g_peerFailure;

// squid on a second port too.
vrtest::CdaPeers* peers() {
    vrtest::SquidOptions squid;
    squid.extraPorts.push_back(kSecondSquidPort);
    return vrtest::madeOnce<vrtest::CdaPeers>(g_peerFailure, false, std::string(), squid);
}

// The system's record: squid by name, and the PAC file; or none at all.
unsigned short g_squidPort = 0;
std::string g_pacUrl;
bool g_systemSettings = true;
bool readTestSettings(vrplatform::SystemProxySettings& out, std::vector<vrplatform::ProxyCredentials>*) {
    if (!g_systemSettings) return false;
    out.texts[vrplatform::kProxyHttpHost] = "squid.test";
    out.numbers[vrplatform::kProxyHttpPort] = g_squidPort;
    out.numbers[vrplatform::kProxyHttpEnable] = 1;
    out.texts[vrplatform::kProxyAutoConfigUrl] = g_pacUrl;
    out.numbers[vrplatform::kProxyAutoConfigEnable] = 1;
    return true;
}

// The HTTPS generator, noting on which thread and for which proxy each proxy detector is asked.
struct WatchedHttps : public JInetProtocolHttps {
    JConnectDetectorBasePtr createProxyDetector(bool byName, bool ipv6, const ProxyAddress& proxy,
                                                const ProxyPriority& priority, const ProxySourceFlags& sources,
                                                const PortList& ports) override {
        threads.push_back(std::this_thread::get_id());
        asked.push_back(proxy.toString().c_str());
        return JInetProtocolHttps::createProxyDetector(byName, ipv6, proxy, priority, sources, ports);
    }
    std::vector<std::thread::id> threads;
    std::vector<std::string> asked;
};

// The CDA phase's part in between: the two listeners and the order of the calls.
struct Phase : public IProxyDiscoveryListener, public IDetectProcessorListener {
    explicit Phase(JInetConfig* config) {
        EXPECT_EQ(2000, JDetectProcessor::create(processor).getCode());
        EXPECT_EQ(2000, JProxyDiscoveryCoordinator::create(discovery).getCode());
        collector.setConfig(config);
        collector.setListener(processor.get());
        discovery->setProxyCollector(&collector);
        discovery->setListener(this);
        discovery->setScriptProcessorCreators(&config->getScriptProcessorCreators());
        discovery->setTargetUrl("https://localhost/");
        processor->setConfig(config);
        processor->setListener(this);
        processor->setCandidateGenerator(&https);
        processor->setSpecCollector(&collected);
        processor->setPorts({443});
    }
    void start(sockets::jscheduler::IScheduler* scheduler) {
        processor->start(scheduler, 60000);
        discovery->start(scheduler, 60000);
    }
    void discoveryFinished() override {
        threads.push_back(std::this_thread::get_id());
        ++discoveryEnded;
        collector.storeProxies();
        processor->onProxyDiscoveryFinished();
    }
    void detectionFinished() override {
        threads.push_back(std::this_thread::get_id());
        ++detectionEnded;
        discovery->cancel();
        collector.storeProxies();
    }
    WatchedHttps https;
    JDetectProcessorPtr processor;
    std::shared_ptr<JProxyDiscoveryCoordinator> discovery;
    JProxyCollector collector;
    vrtest::RecordingVerifyOutcome collected;
    std::vector<std::thread::id> threads;
    int discoveryEnded = 0;
    int detectionEnded = 0;
};

class DiscoveryDetect : public vrtest::ManualClockTest {
protected:
    DiscoveryDetect() : vrtest::ManualClockTest(9000000) {}
    void SetUp() override {
        VR_REQUIRE_OWN_NETNS();
        if (!vrtest::haveNginx() || !vrtest::haveSquid()) GTEST_SKIP() << "nginx or squid not installed";
        if (peers() == nullptr) GTEST_SKIP() << "peers did not come up: " << g_peerFailure;
        g_squidPort = peers()->squid->port();
        g_systemSettings = true;
        env.config.setSslConnectorFactory(
            std::make_shared<JSslConnectorFactory>(vrtest::bareConnManager(peers()->rig.root)));
        VrTime::setMillisecondsSinceBootSource(vrtest::cdaManualBootMs);
        JDnsUtil::setResolver(proxyNamesOnly, vrtest::seamRelease);
        JPacProcessor::setEvaluatorPath(kEvaluator);
        setSystemProxySettingsReader(readTestSettings);
        const char* home = getenv("HOME");
        _oldHome = home ? home : "";
        setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (!_oldHome.empty()) setenv("HOME", _oldHome.c_str(), 1);
        setSystemProxySettingsReader(NULL);
        JPacProcessor::setEvaluatorPath("");
        JDnsUtil::setResolver(NULL, NULL);
        VrTime::setMillisecondsSinceBootSource(NULL);
    }
    // Real passes (the manual clock stands) until done, 10 s at most.
    bool runUntil(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
        return done();
    }

    vrtest::CredentialsStoreEnv env;
    vrtest::TempDir home_;
    std::string _oldHome;
};

}  // namespace

TEST_F(DiscoveryDetect, AllFiveSniffersFeedTheDetectProcessor) {
    const std::string squid = "squid.test:" + std::to_string(g_squidPort);
    // The system names squid, and so do the PAC file (system and Firefox name the same URL) and
    // what an earlier run stored; Firefox names the second squid port.
    std::string pac = home_.file("proxy.pac");
    ASSERT_TRUE(vrtest::writeFile(pac, "function FindProxyForURL(url, host) { return \"PROXY " + squid + "\"; }\n"));
    g_pacUrl = "file://" + pac;
    std::string profile = home_.path() + "/.mozilla/firefox";
    ASSERT_EQ(0, system(("mkdir -p " + profile + "/p").c_str()));
    vrtest::writeFile(profile + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p\n");
    vrtest::writeFile(profile + "/p/prefs.js",
                      "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"ff.test\");\n"
                      "user_pref(\"network.proxy.http_port\", " + std::to_string(kSecondSquidPort) +
                          ");\nuser_pref(\"network.proxy.autoconfig_url\", \"" + g_pacUrl + "\");\n");
    auto node = env.config.getStorageNodes().openConnectionInfoNode();
    node->setString("Proxy", squid.c_str());
    node->setString("ProxyNotes", (squid + ",4").c_str());

    Phase phase(&env.config);
    phase.discovery->setSnifferCreators(env.config.getSniffers().get());
    EXPECT_STREQ("Safari;Safari script;Firefox;Firefox script;Registry", phase.discovery->getSnifferSummary().c_str());
    phase.processor->setTarget(vrtest::cdaTarget("localhost", nullptr), std::make_shared<VrMemBlock>());
    phase.start(&scheduler);
    ASSERT_TRUE(runUntil([&] { return phase.detectionEnded > 0; }));
    EXPECT_EQ(1, phase.discoveryEnded);
    EXPECT_EQ(1, phase.detectionEnded);

    // Each proxy got its by-name IPv4 detector once, however often it was registered; every call
    // from the collector to the processor came on the run's scheduler thread, as did the ends.
    EXPECT_EQ((std::vector<std::string>{"ff.test:" + std::to_string(kSecondSquidPort), squid}),
              [&] {
                  std::vector<std::string> asked(phase.https.asked);
                  std::sort(asked.begin(), asked.end());
                  return asked;
              }());
    for (const std::thread::id& id : phase.https.threads) EXPECT_EQ(std::this_thread::get_id(), id);
    ASSERT_EQ(2u, phase.threads.size());
    for (const std::thread::id& id : phase.threads) EXPECT_EQ(std::this_thread::get_id(), id);

    // Both proxies' detectors ran and got through; squid, found three ways, ranks first. The
    // direct ones (by name, IPv6 and IPv4) failed: no name resolves here.
    std::map<std::string, int> states;
    for (const auto& d : phase.processor->getTracker()->getActive())
        ++states[std::string(d->getSpec()->proxy.type == JProxyType::eNone ? "direct " : "proxy ") +
                 (d->getState() == JConnectDetectorBase::eSucceeded ? "succeeded"
                  : d->getState() == JConnectDetectorBase::eFailed  ? "failed"
                                                                    : "unfinished")];
    EXPECT_EQ((std::map<std::string, int>{{"direct failed", 2}, {"proxy succeeded", 2}}), states);
    EXPECT_TRUE(phase.processor->getTracker()->getPending().empty());
    ASSERT_EQ(2u, phase.collected.specs.size());
    const JConnectionSpecPtr& best = phase.collected.specs[0];
    EXPECT_EQ(JConnectionType::eHttpProxy, best->connectionType);
    EXPECT_EQ(1, best->byName);
    EXPECT_EQ(g_squidPort, best->proxy.port);
    EXPECT_STREQ("squid.test", best->proxy.host.c_str());
    EXPECT_EQ(vrtest::cdaIpv4("127.0.0.1"), best->proxy.ipv4);
    // System 4096, the script once for both script sniffers 8192 | 2048, stored 4.
    EXPECT_EQ(4096u | 8192u | 2048u | 4u, best->sources.toUInt32());
    // The system's {100, 1}, the script's {100, 2} (its URL came from two sniffers) and the
    // stored {80, 1}: {100, 4}, raised by 2 for the name.
    EXPECT_EQ(ProxyPriority(102, 4), best->priority);
    EXPECT_EQ(1, phase.collected.extras[0]->verified);
    const JConnectionSpecPtr& second = phase.collected.specs[1];
    EXPECT_EQ(JConnectionType::eHttpProxy, second->connectionType);
    EXPECT_EQ(kSecondSquidPort, second->proxy.port);
    EXPECT_EQ(1024u, second->sources.toUInt32());
    EXPECT_EQ(ProxyPriority(102, 1), second->priority);

    // What the collector held went to the store.
    VrString notes;
    node->getString("ProxyNotes", notes, "");
    EXPECT_EQ("ff.test:" + std::to_string(kSecondSquidPort) + ",1024;" + squid + ",14340", std::string(notes.c_str()));
}

TEST_F(DiscoveryDetect, NoSniffersEndDiscoveryBeforeAnyCandidateReports) {
    // Discovery over inside the phase's start: the processor must still end by itself once its
    // candidates are done (nothing listens on 127.0.0.4), with no timer to help it.
    auto node = env.config.getStorageNodes().openConnectionInfoNode();
    node->setString("Proxy", "old.test:8080");
    TProxySnifferCreatorList empty;
    Phase phase(&env.config);
    phase.discovery->setSnifferCreators(&empty);
    EXPECT_STREQ("(none)", phase.discovery->getSnifferSummary().c_str());
    phase.processor->setTarget(vrtest::cdaTarget("localhost", "127.0.0.4"), std::make_shared<VrMemBlock>());
    phase.start(&scheduler);
    EXPECT_EQ(1, phase.discoveryEnded);
    ASSERT_TRUE(runUntil([&] { return phase.detectionEnded > 0; }));
    EXPECT_EQ(1, phase.detectionEnded);
    EXPECT_TRUE(phase.collected.specs.empty());
    EXPECT_TRUE(phase.https.asked.empty());
    for (const std::thread::id& id : phase.threads) EXPECT_EQ(std::this_thread::get_id(), id);
    // Nothing found: the stored value stays.
    VrString proxy;
    node->getString("Proxy", proxy, "");
    EXPECT_STREQ("old.test:8080", proxy.c_str());
}

TEST_F(DiscoveryDetect, DetectionEndingFirstCancelsDiscovery) {
    // The direct route wins while the stored proxy's name is still being looked up: the end of
    // detection cancels discovery, which then neither reports its end nor registers the late
    // answer; nothing found, so the stored values stay as they were.
    g_systemSettings = false;
    auto node = env.config.getStorageNodes().openConnectionInfoNode();
    node->setString("Proxy", "slow.test:3128");
    node->setString("ProxyNotes", "slow.test:3128,4");
    Phase phase(&env.config);
    phase.discovery->setSnifferCreators(env.config.getSniffers().get());
    phase.processor->setTarget(vrtest::cdaTarget("localhost", "127.0.0.1"), std::make_shared<VrMemBlock>());
    phase.start(&scheduler);
    ASSERT_TRUE(runUntil([&] { return phase.processor->isWaiting() && g_slowAsked; }));
    advance(1);  // the direct success's 1 ms wait
    EXPECT_EQ(1, phase.detectionEnded);
    ASSERT_EQ(1u, phase.collected.specs.size());
    EXPECT_EQ(JProxyType::eNone, phase.collected.specs[0]->proxy.type);

    releaseSlowLookup();
    ASSERT_TRUE(runUntil([&] { return g_slowAnswered.load(); }));
    for (int i = 0; i < 10; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, phase.discoveryEnded);
    EXPECT_TRUE(phase.collector.getProxies().empty());
    EXPECT_TRUE(phase.https.asked.empty());
    VrString notes;
    node->getString("ProxyNotes", notes, "");
    EXPECT_STREQ("slow.test:3128,4", notes.c_str());
}
