// The CDA phase and the full detection run over real peers in a network namespace of this test
// process's own: nginx (TLS) on 127.0.0.1:443, nothing on 127.0.0.2 and 127.0.0.3, squid that
// alone resolves "localhost" (no name resolves in this process). The system proxy settings are
// the test's own; the pause, the allotted time and the phases' budgets move on the scheduler
// tests' manual clock while the connections run for real. Every owner drops its run or phase
// inside the report (ASan watches).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "JCdaCoordinator.h"
#include "JCdaRunTestUtil.h"
#include "VrFailingAllocTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// The initializer does its work before main, hence before any test opens a socket or starts a
// peer; on Linux, threads and child processes begun later inherit the namespace.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// The name a phase reports when it has the full sniffer list. The same text appears as the source
// in its "Detected" line, so order and separators matter.
const char kAllSniffers[] = "Safari;Safari script;Firefox;Firefox script;Registry";

// The system settings the "Safari" sniffers read.
std::string g_httpHost;
int g_httpPort = 0;
std::string g_pacUrl;
// An entry is enabled only together with its text. With both strings empty the answer is still
// true: the settings were read and name no proxy.
bool testSettings(vrplatform::SystemProxySettings& out, std::vector<vrplatform::ProxyCredentials>*) {
    if (!g_httpHost.empty()) {
        out.texts[vrplatform::kProxyHttpHost] = g_httpHost;
        out.numbers[vrplatform::kProxyHttpPort] = g_httpPort;
        out.numbers[vrplatform::kProxyHttpEnable] = 1;
    }
    if (!g_pacUrl.empty()) {
        out.texts[vrplatform::kProxyAutoConfigUrl] = g_pacUrl;
        out.numbers[vrplatform::kProxyAutoConfigEnable] = 1;
    }
    return true;
}

// The provider's part: owns the run, hears its report and drops the run inside it.
struct RunOwner : public ICdaListener {
    RunOwner(vrtest::CdaRunEnv& env, const std::vector<JAddressPtr>& addresses) {
        if (!addresses.empty()) targets.addAddresses(addresses);
        EXPECT_EQ(VrError::eNoError, JCdaCoordinator::create(run).getCode());
        vrtest::wireCdaRun(run, this, targets, env);
        run->setSpecStore(env.store.get());
        run->setPorts({443});
        run->setProtocol(env.https);
    }
    // The notes are taken before the reset, which may destroy the coordinator while its own call
    // is still on the stack. The coordinator must therefore touch none of its members after
    // reporting.
    void cdaFinished(const JAddressPtr& target) override {
        reported.push_back(target);
        reportedAt.push_back(vrtest::g_now);
        run.reset();
    }
    // Declared before run and thus destroyed after it, since the run works on this list.
    TargetAddressList targets;
    JCdaCoordinatorPtr run;
    // A list and not a single value, so that a second report would show up in the count.
    std::vector<JAddressPtr> reported;
    std::vector<vruint64> reportedAt;
};

class JCdaCoordinatorTest : public vrtest::CdaTest {
protected:
    JCdaCoordinatorTest() : vrtest::CdaTest(false, vrtest::noNames, vrtest::releaseNothing) {}
    void SetUp() override {
        vrtest::CdaTest::SetUp();
        // A skip in the base class only returns from the base SetUp, so it has to be asked for
        // here before going on.
        if (IsSkipped()) return;
        g_httpHost.clear();
        g_httpPort = 0;
        g_pacUrl.clear();
        setSystemProxySettingsReader(testSettings);
    }
    // Real passes, moving the manual clock 1 ms every few (the waits for a better candidate),
    // until done; 10 s at most.
    bool drive(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; !done() && std::chrono::steady_clock::now() < until; ++i) {
            scheduler.runOnce(5);
            if (i % 4 == 3) advance(1);
        }
        return done();
    }
    static size_t count(vrtest::LogCapture& log, int level, const std::string& start) {
        size_t n = 0;
        for (const std::string& m : log.messages(level))
            if (m.compare(0, start.size(), start) == 0) ++n;
        return n;
    }
    // The source named by each "Detected" line, in order.
    static std::vector<std::string> detectedSources(vrtest::LogCapture& log) {
        std::vector<std::string> out;
        for (const std::string& m : log.messages(1))
            if (m.compare(0, 9, "Detected ") == 0) out.push_back(m.substr(m.rfind("source: ") + 8));
        return out;
    }
    static std::string text(const JAddressPtr& address) { return address->toString().c_str(); }

    // Builds the phase alone, without a coordinator around it. It keeps plain pointers to the
    // outcome and into the environment, so callers declare the outcome first and drop the phase
    // before they replace env.
    JCdaPhaseCoordinatorCDAPtr cdaPhase(vrtest::PhaseOutcome& outcome, const JAddressPtr& target,
                                        const std::shared_ptr<TProxySnifferCreatorList>& sniffers) {
        JCdaPhaseCoordinatorCDAPtr phase;
        EXPECT_EQ(VrError::eNoError, JCdaPhaseCoordinatorCDA::create(phase).getCode());
        env->configure(*phase, target);
        phase->setListener(&outcome);
        phase->setSnifferCreators(sniffers);
        phase->setScriptProcessorCreators(&env->config.getScriptProcessorCreators());
        phase->setTargetUrl("https://upload.test/");
        phase->setPorts({443});
        return phase;
    }
};

}  // namespace

// ---- CDA phase ----

TEST_F(JCdaCoordinatorTest, PhaseWithoutSniffersNamesNone) {
    vrtest::LogCapture log;
    vrtest::PhaseOutcome outcome;
    JAddressPtr target = vrtest::cdaTarget("", "127.0.0.2");
    auto phase = cdaPhase(outcome, target, std::make_shared<TProxySnifferCreatorList>());
    EXPECT_STREQ("(none)", phase->getName().c_str());
    // Drops the phase from within its own report, as a real owner does.
    outcome.onFinished = [&phase] { phase.reset(); };
    phase->start(&scheduler, 60000);
    ASSERT_TRUE(runUntil([&] { return outcome.finished > 0; }));
    EXPECT_TRUE(log.has(1, "Detected 0 connections to " + text(target) + ", source: (none)"));
    EXPECT_TRUE(env->results.getEntries().empty());
    EXPECT_EQ("<none>", env->text("/ConnectionInfo", "Proxy"));
    // Lets the phase's whole budget run out after the report; a timer left behind would show as a
    // second one.
    advance(60000);
    EXPECT_EQ(1, outcome.finished);
}

// "Proxy" and "ProxyNotes" hold what discovery found, whether a spec was found or not.
TEST_F(JCdaCoordinatorTest, PhaseStoresTheProxiesFoundEitherWay) {
    struct Row {
        const char* name;
        const char* targetName;
        const char* targetIp;
        bool squid;  // else a proxy where nothing listens
        // In the first row neither the target nor the proxy can be reached, so no spec comes out.
        // In the second the target has a name but no address, and only squid can resolve it, so
        // the one spec must go through the proxy.
        size_t specs;
    } rows[] = {
        {"nothing reachable", "", "127.0.0.2", false, 0},
        {"only squid resolves the name", "localhost", "", true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset in two steps: in a single reset(new ...) the new environment would be built first,
        // and the old one's destructor would then clear the store roots the new one relies on.
        env.reset();  // the old one clears the store roots as it goes
        env.reset(new vrtest::CdaRunEnv(peers->rig));
        g_httpHost = row.squid ? "127.0.0.1" : "127.0.0.9";
        g_httpPort = row.squid ? peers->squid->port() : 3128;
        const std::string proxy = g_httpHost + ":" + std::to_string(g_httpPort);
        vrtest::LogCapture log;
        vrtest::PhaseOutcome outcome;
        auto phase = cdaPhase(outcome, vrtest::cdaTarget(row.targetName, row.targetIp), env->config.getSniffers());
        EXPECT_STREQ(kAllSniffers, phase->getName().c_str());
        phase->start(&scheduler, 60000);
        ASSERT_TRUE(drive([&] { return outcome.finished > 0; }));
        EXPECT_EQ(1u, detectedSources(log).size());
        EXPECT_EQ(kAllSniffers, detectedSources(log)[0]);
        // Must stop the test on a mismatch, because the first entry is indexed right after it.
        ASSERT_EQ(row.specs, env->results.getEntries().size());
        if (row.specs) {
            EXPECT_EQ(JConnectionType::eHttpProxy, env->results.getEntries()[0].spec->connectionType);
            EXPECT_EQ(peers->squid->port(), env->results.getEntries()[0].spec->proxy.port);
        }
        EXPECT_EQ(proxy, env->text("/ConnectionInfo", "Proxy"));
        EXPECT_EQ(proxy + ",4096", env->text("/ConnectionInfo", "ProxyNotes"));
    }
}

// A proxy script that never arrives keeps discovery running; the direct success ends detection,
// which stops discovery and stores what it had.
TEST_F(JCdaCoordinatorTest, DetectionEndingFirstCancelsDiscovery) {
    // Port 0 lets the kernel pick a free port, which is then written into the script's address.
    // The listener takes the connection and never answers.
    vrtest::SilentListener scriptHost("127.0.0.1", 0);
    ASSERT_TRUE(scriptHost.ok());
    g_pacUrl = "http://127.0.0.1:" + std::to_string(scriptHost.port()) + "/proxy.pac";
    g_httpHost = "127.0.0.9";
    g_httpPort = 3128;
    vrtest::PhaseOutcome outcome;
    auto phase = cdaPhase(outcome, vrtest::cdaTarget("localhost", "127.0.0.1"), env->config.getSniffers());
    phase->start(&scheduler, 60000);
    ASSERT_TRUE(drive([&] {
        scriptHost.poll();
        return outcome.finished > 0;
    }));
    // One more poll takes in a connection that arrived in the last scheduler pass, so that the
    // count below is complete.
    scriptHost.poll();
    EXPECT_EQ(1u, scriptHost.count());  // discovery was still waiting for the script
    ASSERT_EQ(1u, env->results.getEntries().size());
    EXPECT_EQ(JConnectionType::eSsl, env->results.getEntries()[0].spec->connectionType);
    // The manual proxy setting was found before the script was given up, and stopping discovery
    // must not lose it.
    EXPECT_EQ("127.0.0.9:3128", env->text("/ConnectionInfo", "Proxy"));
    // The script's download went with the cancelled discovery.
    EXPECT_TRUE(runUntil([&] { return scriptHost.peerClosed(0); }));
    advance(60000);
    settle();
    EXPECT_EQ(1, outcome.finished);
}

// ---- full run ----

TEST_F(JCdaCoordinatorTest, OneFailingAddressPausesAndTriesAgainUntilTheTimeout) {
    vrtest::LogCapture log;
    JAddressPtr address = vrtest::cdaTarget("", "127.0.0.2");
    RunOwner owner(*env, {address});
    // Times are taken from the manual clock, so the final comparison is exact and does not depend
    // on how long the real connections take.
    const vruint64 start = vrtest::g_now;
    owner.run->start(&scheduler, 180000);
    EXPECT_TRUE(log.has(1, "Started FULL CDA, address count = 1, allotted time = 180000ms"));
    const std::string failed = "CDA to " + text(address) + ", failed";
    // Six passes with a pause of 30000 ms after each fill the 180000 ms exactly. The clock stands
    // still while a pass runs, so the time left is 180000, then 150000, down to 30000 on the
    // sixth.
    for (vruint32 pass = 0; pass < 6; ++pass) {
        SCOPED_TRACE(pass);
        if (pass > 0) {
            // One millisecond short of the pause nothing may happen; the next one ends it. This
            // pins the length at exactly 30000 ms.
            advance(29999);
            EXPECT_EQ(pass - 1, count(log, 0, "FULL CDA, pause finished"));
            advance(1);
            EXPECT_EQ(pass, count(log, 0, "FULL CDA, pause finished"));
        }
        // Each pass gets what remains of the allotted time.
        EXPECT_TRUE(log.has(1, "Running CDA to " + text(address) + ", time left = " +
                                   std::to_string(180000 - 30000 * pass) + "ms"));
        ASSERT_TRUE(runUntil([&] { return count(log, 1, failed) == pass + 1; }));
        // A report would have dropped the run, so this also shows that a failed pass alone does
        // not end the detection.
        ASSERT_TRUE(owner.run);
        EXPECT_TRUE(owner.run->isPausing());
    }
    // The sixth pause and the allotted time end together. The timeout wins: there is no seventh
    // pass, and the address tried last is the one reported.
    advance(30000);
    ASSERT_EQ(1u, owner.reported.size());
    EXPECT_EQ(start + 180000, owner.reportedAt[0]);
    EXPECT_EQ(address, owner.reported[0]);
    EXPECT_EQ("FULL CDA, timeout", log.messages(1).back());
    EXPECT_FALSE(owner.run);
    advance(60000);
    EXPECT_EQ(1u, owner.reported.size());
}

TEST_F(JCdaCoordinatorTest, ThreeAddressesTheSecondSucceeds) {
    vrtest::LogCapture log;
    JAddressPtr refused = vrtest::cdaTarget("", "127.0.0.2");
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    JAddressPtr third = vrtest::cdaTarget("", "127.0.0.3");
    RunOwner owner(*env, {refused, nginx, third});
    const vruint64 start = vrtest::g_now;
    owner.run->start(&scheduler, 180000);
    EXPECT_TRUE(log.has(1, "Started FULL CDA, address count = 3, allotted time = 180000ms"));
    ASSERT_TRUE(drive([&] { return !owner.reported.empty(); }));
    ASSERT_EQ(1u, owner.reported.size());
    EXPECT_EQ(nginx, owner.reported[0]);
    std::vector<std::string> running;
    for (const std::string& m : log.messages(1))
        if (m.compare(0, 15, "Running CDA to ") == 0) running.push_back(m.substr(15, m.find(", time left") - 15));
    // The third address must be missing: a success ends the run without trying the rest.
    EXPECT_EQ((std::vector<std::string>{text(refused), text(nginx)}), running);
    EXPECT_TRUE(log.has(1, "CDA to " + text(refused) + ", failed"));
    EXPECT_TRUE(log.has(1, "CDA to " + text(nginx) + ", success"));
    EXPECT_EQ(1u, count(log, 1, "Connection Detection success, ellapsed time = "));
    // The text is matched exactly as the code logs it, spelling included. The value is the manual
    // time from start to report.
    EXPECT_TRUE(log.has(1, "Connection Detection success, ellapsed time = " +
                               std::to_string(owner.reportedAt[0] - start) + " ms"));
    ASSERT_EQ(1u, env->results.getEntries().size());
    EXPECT_EQ(JConnectionType::eSsl, env->results.getEntries()[0].spec->connectionType);
}

// "Enabled" and "Use" under the Manual node choose the phases of every address.
TEST_F(JCdaCoordinatorTest, ManualSettingsChooseThePhases) {
    struct Row {
        vrint32 enabled;
        vrint32 use;
        std::vector<std::string> sources;
    } rows[] = {
        {1, 2, {"Manual"}},
        {1, 1, {"Manual", kAllSniffers}},
        {0, 2, {kAllSniffers}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.enabled) + "/" + std::to_string(row.use));
        env.reset();  // the old one clears the store roots as it goes
        env.reset(new vrtest::CdaRunEnv(peers->rig));
        env->manualSwitches(row.enabled, row.use);
        // The manual entry has to fail, otherwise a success would end the address before the CDA
        // phase could be seen in the second row.
        env->manualEntry("0000", 1, "localhost:444");  // nothing listens there
        vrtest::LogCapture log;
        JAddressPtr address = vrtest::cdaTarget("", "127.0.0.2");
        RunOwner owner(*env, {address});
        owner.run->start(&scheduler, 180000);
        ASSERT_TRUE(runUntil([&] { return log.has(1, "CDA to " + text(address) + ", failed"); }));
        EXPECT_EQ(row.sources, detectedSources(log));
        // After the failure the run is pausing and would start over. Cancelling ends it without a
        // report, while the environment of this row still exists.
        owner.run->cancel();
        EXPECT_TRUE(owner.reported.empty());
    }
}

TEST_F(JCdaCoordinatorTest, CancelDuringThePauseEndsSilently) {
    vrtest::LogCapture log;
    JAddressPtr address = vrtest::cdaTarget("", "127.0.0.2");
    RunOwner owner(*env, {address});
    owner.run->start(&scheduler, 180000);
    ASSERT_TRUE(runUntil([&] { return owner.run->isPausing(); }));
    // From here on the log must stay empty, so every line written by or after the cancel would be
    // caught.
    log.clear();
    owner.run->cancel();
    EXPECT_FALSE(owner.run->isPausing());
    // First the pause and then the whole allotted time go by, so either timer would fire here if
    // cancel() had left it running.
    advance(30000);
    advance(180000);
    settle();
    EXPECT_TRUE(owner.reported.empty());
    EXPECT_TRUE(log.messages().empty()) << log.text();
}

TEST_F(JCdaCoordinatorTest, AddressesRemovedEndTheRun) {
    struct Row {
        const char* name;
        bool duringPause;
        const char* line;
    } rows[] = {
        {"while an address runs", false, "FULL CDA, no more addresses"},
        {"during the pause", true, "FULL CDA, no more addresses after pause"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vrtest::LogCapture log;
        JAddressPtr address = vrtest::cdaTarget("", "127.0.0.2");
        RunOwner owner(*env, {address});
        owner.run->start(&scheduler, 180000);
        if (row.duringPause) {
            ASSERT_TRUE(runUntil([&] { return owner.run->isPausing(); }));
        }
        // The run reads the same list, so the removal reaches it without a call. It takes effect
        // at the next choice of an address: after the running pass has failed, or when the pause
        // is over.
        owner.targets.removeAddresses({address});
        if (row.duringPause) advance(30000);
        ASSERT_TRUE(runUntil([&] { return !owner.reported.empty(); }));
        EXPECT_EQ(row.line, log.messages(1).back());
        ASSERT_EQ(1u, owner.reported.size());
        // After the pause the last address is reported, else a new empty one.
        if (row.duringPause) {
            EXPECT_EQ(address, owner.reported[0]);
        } else {
            EXPECT_STREQ("", owner.reported[0]->getHostName().c_str());
            EXPECT_EQ(0u, owner.reported[0]->getIpv4());
            EXPECT_STREQ("0.0.0.0", owner.reported[0]->getHostText().c_str());
        }
    }
}

TEST_F(JCdaCoordinatorTest, NoAddressesReportAnEmptyAddressAtOnce) {
    vrtest::LogCapture log;
    log.clear();
    RunOwner owner(*env, {});
    // Everything happens inside start(): the checks follow without a scheduler pass. The owner
    // also drops the run during this call, so start() may not use the coordinator after reporting.
    owner.run->start(&scheduler, 180000);
    ASSERT_EQ(1u, owner.reported.size());
    EXPECT_STREQ("0.0.0.0", owner.reported[0]->getHostText().c_str());
    EXPECT_EQ(0u, owner.reported[0]->getIpv4());
    EXPECT_TRUE(JAddress::isNone(owner.reported[0]->getIpv6()));
    // Not even the "Started FULL CDA" line is written when there is nothing to try.
    EXPECT_TRUE(log.messages().empty()) << log.text();
}

// The whole pass as the provider runs it: https_proxy names squid, and only squid resolves the
// target's name.
TEST_F(JCdaCoordinatorTest, PassThroughTheEnvironmentsHttpsProxy) {
    // Takes the test's reader out, so that the proxy comes from the environment variables. SetUp
    // installs it again for the next test.
    setSystemProxySettingsReader(NULL);
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names) {
        const char* value = getenv(name);
        // The value is copied into a string before unsetenv, which may invalidate the pointer
        // getenv returned. Every variant is cleared, as one set on the machine could otherwise
        // supply a different proxy or an exception.
        if (value) saved.emplace_back(name, value);
        unsetenv(name);
    }
    const std::string proxy = "127.0.0.1:" + std::to_string(peers->squid->port());
    setenv("https_proxy", ("http://" + proxy).c_str(), 1);
    JAddressPtr address = vrtest::cdaTarget("localhost", "");
    RunOwner owner(*env, {address});
    owner.run->start(&scheduler, 180000);
    // The outcome is kept and asserted only after the variables are restored; an ASSERT at this
    // point would return early and leave squid's address to the following tests.
    const bool done = drive([&] { return !owner.reported.empty(); });
    unsetenv("https_proxy");
    for (const auto& entry : saved) setenv(entry.first.c_str(), entry.second.c_str(), 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(address, owner.reported[0]);
    ASSERT_EQ(1u, env->results.getEntries().size());
    const JConnectionSpecPtr& spec = env->results.getEntries()[0].spec;
    EXPECT_EQ(JConnectionType::eHttpProxy, spec->connectionType);
    EXPECT_EQ(peers->squid->port(), spec->proxy.port);
    // The spec asks for the target by name. It could not do otherwise here, as the target has no
    // address and this process cannot resolve the name.
    EXPECT_EQ(1, spec->byName);
    EXPECT_EQ(proxy, env->text("/ConnectionInfo", "Proxy"));
}

// The CDA phase cannot be made for the first address: the address ends at once with the
// warning, the second runs as usual.
TEST_F(JCdaCoordinatorTest, PhaseThatCannotBeBuiltEndsItsAddressAtOnce) {
    vrtest::LogCapture log;
    JAddressPtr first = vrtest::cdaTarget("", "127.0.0.3");
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
    RunOwner owner(*env, {first, nginx});
    // Picks the allocation to fail by its size. It is armed after the owner is built, so that only
    // what start() allocates can be hit.
    g_failNextNothrowOfSize = sizeof(JCdaPhaseCoordinatorCDA);
    owner.run->start(&scheduler, 180000);
    // Zero means the failure has been used up, so the phase really was the allocation that failed,
    // and already within start().
    EXPECT_EQ(0u, g_failNextNothrowOfSize);
    EXPECT_TRUE(log.startsWith(2, "Failed to create the CDA phases"));
    // An address whose phases could not be made gets the warning in place of the usual failure
    // line, and the run moves on to the next address.
    EXPECT_FALSE(log.has(1, "CDA to " + text(first) + ", failed"));
    ASSERT_TRUE(drive([&] { return !owner.reported.empty(); }));
    EXPECT_EQ(nginx, owner.reported[0]);
    EXPECT_EQ(1u, env->results.getEntries().size());
}
