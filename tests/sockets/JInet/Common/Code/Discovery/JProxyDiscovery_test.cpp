// One proxy discovery with the configuration's five sniffers and its two script processors
// (the text parser and our PAC evaluator) over settings made by the test: the system record, a
// Firefox profile, stored values and a PAC file. Names other than "localhost" come from the
// test's resolver seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "JCredentialsTestUtil.h"
#include "JDnsSeamTestUtil.h"
#include "JPacProcessor.h"
#include "JProxyDiscovery.h"
#include "JProxySniffers.h"
#include "JScheduler.h"
#include "VrClearEntry.h"
#include "VrSystemProxySettings.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;
using sockets::jscheduler::JDnsUtil;
using sockets::jscheduler::JScheduler;

namespace {

const char kEvaluator[] = VR_BINARY_DIR "/pac-eval";

// The fake addresses stand in for hosts that exist nowhere, so results don't depend on the
// machine's DNS; "localhost" alone goes through the real lookup. Any other name fails with
// EAI_NONAME and leaves the result untouched.
int seamLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    std::string name(node ? node : "");
    if (name == "localhost") return vrtest::realLookupAsSeam(node, service, hints, result);
    if (name == "ff.test") {
        *result = vrtest::seamEntry(AF_INET, "192.0.2.20");
        return 0;
    }
    if (name == "script.test") {
        *result = vrtest::seamEntry(AF_INET, "192.0.2.30");
        return 0;
    }
    return EAI_NONAME;
}

// Read by readTestSettings at the moment it is called, so a test has to set it before starting the
// coordinator.
std::string g_pacUrl;
// One record switches on both a fixed proxy and a PAC URL, so a single read can yield
// localhost:3128 as well as whatever proxy the script names. Returning true marks the record as
// filled.
bool readTestSettings(vrplatform::SystemProxySettings& out, std::vector<vrplatform::ProxyCredentials>*) {
    out.texts[vrplatform::kProxyHttpHost] = "localhost";
    out.numbers[vrplatform::kProxyHttpPort] = 3128;
    out.numbers[vrplatform::kProxyHttpEnable] = 1;
    out.texts[vrplatform::kProxyAutoConfigUrl] = g_pacUrl;
    out.numbers[vrplatform::kProxyAutoConfigEnable] = 1;
    return true;
}

// Keeps the latest report per address, as "priority flags", while count rises on every call. A
// repeated registration overwrites the earlier text, so the map shows the state after merging.
// Both flag words are folded into one number: 1024 and 4 read as 1028. The priority's own count is
// left out.
struct Registrations : public IProxyListener {
    void proxyRegistered(const ProxyAddress& a, const ProxyPriority& p, const ProxySourceFlags& f) override {
        last[a.toString().c_str()] = std::to_string(p.value) + " " + std::to_string(f.toUInt32());
        ++count;
    }
    std::map<std::string, std::string> last;
    int count = 0;
};

struct Finished : public IProxyDiscoveryListener {
    void discoveryFinished() override { ++count; }
    int count = 0;
};

class Discovery : public ::testing::Test {
protected:
    // The seams and HOME are replaced before the coordinator exists, so no sniffer can see the
    // real user's settings or Firefox profile.
    void SetUp() override {
        JDnsUtil::setResolver(seamLookup, vrtest::seamRelease);
        JPacProcessor::setEvaluatorPath(kEvaluator);
        setSystemProxySettingsReader(readTestSettings);
        const char* home = getenv("HOME");
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        _oldHome = home ? home : "";
        setenv("HOME", home_.path().c_str(), 1);
        ASSERT_EQ(2000, JProxyDiscoveryCoordinator::create(coordinator).getCode());
        collector.setConfig(&env.config);
        collector.setListener(&registrations);
        coordinator->setProxyCollector(&collector);
        coordinator->setListener(&finished);
        coordinator->setScriptProcessorCreators(&env.config.getScriptProcessorCreators());
        coordinator->setTargetUrl("https://upload.test/");
    }
    void TearDown() override {
        // Goes first because the coordinator holds plain pointers to the collector and the
        // finished listener. Both are declared after it and would otherwise be destroyed before
        // it; this also releases it while the resolver seam is still in place.
        coordinator.reset();
        setenv("HOME", _oldHome.c_str(), 1);
        setSystemProxySettingsReader(NULL);
        JPacProcessor::setEvaluatorPath("");
        JDnsUtil::setResolver(NULL, NULL);
    }

    vrtest::CredentialsStoreEnv env;
    vrtest::TempDir home_;
    std::string _oldHome;
    JScheduler scheduler;
    std::shared_ptr<JProxyDiscoveryCoordinator> coordinator;
    JProxyCollector collector;
    Registrations registrations;
    Finished finished;
};

}  // namespace

TEST_F(Discovery, AllFiveSniffersFeedTheCollector) {
    // A PAC file both processors read; Firefox names the same URL and a proxy of its own.
    std::string pac = home_.file("proxy.pac");
    ASSERT_TRUE(vrtest::writeFile(pac, "function FindProxyForURL(url, host) { return \"PROXY script.test:8000\"; }\n"));
    g_pacUrl = "file://" + pac;
    std::string profile = home_.path() + "/.mozilla/firefox";
    ASSERT_EQ(0, system(("mkdir -p " + profile + "/p").c_str()));
    // IsRelative=1 makes Path=p count from the directory of profiles.ini, which is why prefs.js is
    // written under /p.
    vrtest::writeFile(profile + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p\n");
    // Type 1 selects the manual proxy, yet the autoconfig URL is set too: the expectations below
    // need both, ff.test:8080 with 1024 and the script's share 2048.
    vrtest::writeFile(profile + "/p/prefs.js",
                      "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"ff.test\");\n"
                      "user_pref(\"network.proxy.http_port\", 8080);\nuser_pref(\"network.proxy.autoconfig_url\", \"" +
                          g_pacUrl + "\");\n");
    auto node = env.config.getStorageNodes().openConnectionInfoNode();
    node->setString("Proxy", "10.0.0.5:3128");
    // 1028 is 1024 | 4; the stored entry has to come back with both bits, at the lower priority
    // 80.
    node->setString("ProxyNotes", "10.0.0.5:3128,1028");

    coordinator->setSnifferCreators(env.config.getSniffers().get());
    EXPECT_STREQ("Safari;Safari script;Firefox;Firefox script;Registry", coordinator->getSnifferSummary().c_str());
    coordinator->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return finished.count > 0; }));
    EXPECT_EQ(1, finished.count);

    // The script was processed once: its proxy carries both script sources (8192 | 2048), at
    // the URL's priority with the evaluator's correction 0.
    EXPECT_EQ(1u, coordinator->getScriptCollector().findUrl(g_pacUrl.c_str()) ? 1u : 0u);
    EXPECT_EQ("100 10240", registrations.last["script.test:8000"]);
    EXPECT_EQ("100 4096", registrations.last["localhost:3128"]);
    EXPECT_EQ("100 1024", registrations.last["ff.test:8080"]);
    EXPECT_EQ("80 1028", registrations.last["10.0.0.5:3128"]);
    // Five sniffers but four proxies, since the two script sniffers lead to the same one.
    EXPECT_EQ(4u, collector.getProxies().size());

    collector.storeProxies();
    VrString notes;
    node->getString("ProxyNotes", notes, "");
    // The literal address comes first because it has an empty host text; the named proxies follow
    // in alphabetical order. The flags are written as one decimal number each.
    EXPECT_STREQ("10.0.0.5:3128,1028;ff.test:8080,1024;localhost:3128,4096;script.test:8000,10240", notes.c_str());
}

// The end is reported from inside start: no scheduler pass runs before the count is checked, so a
// listener has to be ready for the call before start returns.
TEST_F(Discovery, NoSniffersFinishAtOnce) {
    EXPECT_STREQ("(none)", coordinator->getSnifferSummary().c_str());
    TProxySnifferCreatorList empty;
    coordinator->setSnifferCreators(&empty);
    EXPECT_STREQ("(none)", coordinator->getSnifferSummary().c_str());
    coordinator->start(&scheduler, 1000);
    EXPECT_EQ(1, finished.count);
    EXPECT_EQ(0, registrations.count);
}

TEST_F(Discovery, CancelAndReleaseWhileResolving) {
    // A slow script host keeps the discovery running; cancel ends it without a report, and the
    // coordinator can go while its lookups are still out.
    std::string pac = home_.file("proxy.pac");
    vrtest::writeFile(pac, "function FindProxyForURL(url, host) { return \"PROXY script.test:8000\"; }\n");
    g_pacUrl = "file://" + pac;
    coordinator->setSnifferCreators(env.config.getSniffers().get());
    coordinator->start(&scheduler, 20000);
    // No scheduler pass lies between start and cancel, so the run is stopped before its results
    // can be handled.
    coordinator->cancel();
    // These passes give late answers a chance to arrive; one that still reached the listener would
    // raise the count.
    for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, finished.count);

    // Overwriting the pointer drops the test's hold on the cancelled coordinator. The new one
    // starts unconfigured, so the collector, listener and creators are set again.
    ASSERT_EQ(2000, JProxyDiscoveryCoordinator::create(coordinator).getCode());
    coordinator->setProxyCollector(&collector);
    coordinator->setListener(&finished);
    coordinator->setScriptProcessorCreators(&env.config.getScriptProcessorCreators());
    coordinator->setSnifferCreators(env.config.getSniffers().get());
    coordinator->start(&scheduler, 20000);
    // Released without a cancel this time: the passes below deliver what is still outstanding
    // after the test has let go, and none of it may report an end.
    coordinator.reset();
    for (int i = 0; i < 40; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, finished.count);
}
