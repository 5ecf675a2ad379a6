// The detection-based provider on real scheduler threads, in a network namespace of this test
// process's own: nginx (TLS) on 127.0.0.1:443 is the target. Acquirers run on scheduler threads
// of their own and are answered there. No link monitor (the link counts as up), except where a
// case follows a link the test sets: lost, back, or leaving through another link.
#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpSessionTestUtil.h"
#include "JCdaRunTestUtil.h"
#include "JConnSpecProviderCda.h"
#include "JLinkConnectMonitorApple.h"
#include "JLinkSourceTestUtil.h"
#include "JSchedulerDriver.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// A scheduler thread of its own that asks the provider and records what it hears there.
class Acquirer : public IConnectionSpecListener {
public:
    explicit Acquirer(const char* name) : driver(name, 20) { EXPECT_EQ(VrError::eNoError, driver.start().getCode()); }
    ~Acquirer() override {
        driver.stop();
        driver.join();
    }
    void run(std::function<void(IScheduler*)> f) {
        std::atomic<bool> done(false);
        driver.postTask(std::make_shared<vrtest::FnTask>([&](IScheduler* s) {
                            threadId = std::this_thread::get_id();
                            f(s);
                            done = true;
                        }),
                        true);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void specAcquired(const JConnectionSpecPtr& spec) override {
        std::lock_guard<std::mutex> hold(mutex);
        specs.push_back(spec);
        onOwnThread = onOwnThread && std::this_thread::get_id() == threadId;
    }
    void specFailed(const VrResult&) override { ++failures; }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex);
        return specs.size();
    }
    bool waitFor(size_t n, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (count() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return count() >= n;
    }

    JSchedulerDriver driver;
    std::mutex mutex;
    std::vector<JConnectionSpecPtr> specs;
    std::thread::id threadId;
    bool onOwnThread = true;
    std::atomic<int> failures{0};
};

class JConnSpecProviderCdaTest : public ::testing::Test {
protected:
    void SetUp() override {
        VR_REQUIRE_OWN_NETNS();
        if (!vrtest::haveNginx() || !vrtest::haveSquid()) GTEST_SKIP() << "nginx or squid not installed";
        std::string why;
        peers = vrtest::cdaPeers(false, why);
        if (peers == nullptr) GTEST_SKIP() << "peers did not come up: " << why;
        JDnsUtil::setResolver(vrtest::noNames, vrtest::releaseNothing);
        setSystemProxySettingsReader(vrtest::noSystemProxies);
        env.reset(new vrtest::CdaRunEnv(peers->rig));
    }
    void TearDown() override {
        env.reset();
        setSystemProxySettingsReader(NULL);
        JDnsUtil::setResolver(NULL, NULL);
    }
    std::shared_ptr<JConnSpecProviderCda> makeProvider(const JAddressPtr& target = JAddressPtr()) {
        auto provider = std::make_shared<JConnSpecProviderCda>(env->https);
        provider->setConfig(&env->config);
        provider->setSpecStore(env->store.get());
        provider->setAuthProvider(env->authProvider);
        provider->setPorts({443});
        provider->addTargetAddresses({target ? target : nginx});
        return provider;
    }
    void lastGood(vrint32 method, vrint32 port) {
        auto n = env->node("/ConnectionInfo/LastGood/Proto3");
        n->setInt32("Proto", 3);
        n->setInt32("Method", method);
        n->setInt32("TargetPort", port);
        n->setInt32("Flags", 0);
        n->setInt32("OriginalDetector", JOriginalDetector::eCda);
    }
    static bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }

    vrtest::CdaPeers* peers = nullptr;
    std::unique_ptr<vrtest::CdaRunEnv> env;
    JAddressPtr nginx = vrtest::cdaTarget("localhost", "127.0.0.1");
};

}  // namespace

// Two acquirers ask before the start-up run publishes the stored spec: each is answered on its
// own thread with the one published spec object; a later acquirer is answered inside the call.
TEST_F(JConnSpecProviderCdaTest, TwoAcquirersThenAHeldSpecAtOnce) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    auto provider = makeProvider();
    Acquirer a("acq-a"), b("acq-b");
    a.run([&](IScheduler* s) { provider->acquireSpec(s, &a); });
    b.run([&](IScheduler* s) { provider->acquireSpec(s, &b); });
    EXPECT_EQ(2u, provider->getWaitingCount());
    provider->start();
    ASSERT_TRUE(a.waitFor(1));
    ASSERT_TRUE(b.waitFor(1));
    EXPECT_TRUE(a.onOwnThread);
    EXPECT_TRUE(b.onOwnThread);
    EXPECT_EQ(a.specs[0].get(), b.specs[0].get());
    EXPECT_EQ(JConnectionType::eDirect, a.specs[0]->connectionType);
    EXPECT_TRUE(log.has(0, "CDA Startup finished with 1 spec(s)"));
    EXPECT_TRUE(log.has(0, "Publish spec to 2 acquirers"));

    Acquirer c("acq-c");
    size_t inside = 0;
    c.run([&](IScheduler* s) {
        provider->acquireSpec(s, &c);
        inside = c.count();
    });
    EXPECT_EQ(1u, inside);
    EXPECT_EQ(provider->getHeldSpec().get(), c.specs[0].get());
    provider->stop();
}

// The binder's second failure on the published address asks for a verify, not the same spec.
TEST_F(JConnSpecProviderCdaTest, SecondFailureOnThePublishedAddressVerifies) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    auto provider = makeProvider();
    provider->start();
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != nullptr; }));
    JConnectionSpecPtr first = provider->getHeldSpec();
    Acquirer a("acq-a");
    size_t inside = 0;
    a.run([&](IScheduler* s) {
        provider->acquireVerifiedSpec(nginx, false, s, &a);
        inside = a.count();
    });
    EXPECT_EQ(1u, inside);
    a.run([&](IScheduler* s) {
        provider->acquireVerifiedSpec(nginx, false, s, &a);
        inside = a.count();
    });
    EXPECT_EQ(1u, inside);
    ASSERT_TRUE(a.waitFor(2));
    EXPECT_TRUE(log.has(1, "JConnSpecProviderCda: CDA verify requested"));
    EXPECT_TRUE(waitUntil([&] { return log.has(0, "CDA Verify succeeded"); }));
    EXPECT_NE(first.get(), a.specs[1].get());
    EXPECT_TRUE(a.onOwnThread);
    provider->stop();
}

// byName set by the binder adds to the held spec: verified and published as the copy.
TEST_F(JConnSpecProviderCdaTest, ByNameRequestPublishesTheCopy) {
    lastGood(1, 443);
    auto provider = makeProvider();
    provider->start();
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != nullptr; }));
    EXPECT_EQ(0, provider->getHeldSpec()->byName);
    Acquirer a("acq-a");
    a.run([&](IScheduler* s) { provider->acquireVerifiedSpec(nginx, true, s, &a); });
    ASSERT_TRUE(a.waitFor(1));
    EXPECT_EQ(1, a.specs[0]->byName);
    EXPECT_EQ(a.specs[0].get(), provider->getHeldSpec().get());
    provider->stop();
}

// A failed verify with no full run pending starts one, whose spec answers the acquirer.
TEST_F(JConnSpecProviderCdaTest, FailedVerifyStartsAFullRun) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    auto provider = makeProvider();
    provider->start();
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != nullptr; }));
    Acquirer a("acq-a");
    JAddressPtr refused = vrtest::cdaTarget("", "127.0.0.2");
    a.run([&](IScheduler* s) { provider->acquireVerifiedSpec(refused, false, s, &a); });
    ASSERT_TRUE(a.waitFor(1, 20000));
    EXPECT_TRUE(log.has(0, "CDA Verify failed"));
    EXPECT_TRUE(log.startsWith(1, "Started FULL CDA"));
    provider->stop();
}

// A served task cancelled before it runs never reaches its listener.
TEST_F(JConnSpecProviderCdaTest, CancelledAcquirerIsNeverAnswered) {
    lastGood(1, 443);
    auto provider = makeProvider();
    Acquirer a("acq-a"), b("acq-b");
    a.run([&](IScheduler* s) { provider->acquireSpec(s, &a); });
    b.run([&](IScheduler* s) { provider->acquireSpec(s, &b); });
    a.run([&](IScheduler* s) { provider->cancelAcquisition(s, &a); });
    provider->start();
    ASSERT_TRUE(b.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, a.count());
    provider->stop();
}

// Providers' threads are numbered in the order they are built; after stop nothing answers.
TEST_F(JConnSpecProviderCdaTest, ThreadNamesAndStop) {
    // Nothing answers on the target: no run can publish before the stop.
    auto first = makeProvider(vrtest::cdaTarget("", "127.0.0.2"));
    auto second = makeProvider(vrtest::cdaTarget("", "127.0.0.2"));
    const std::string one = first->getCdaThreadName().c_str();
    const std::string two = second->getCdaThreadName().c_str();
    ASSERT_EQ(0u, one.compare(0, 3, "cda"));
    EXPECT_EQ(std::stoul(one.substr(3)) + 1, std::stoul(two.substr(3)));
    first->start();
    first->stop();
    Acquirer a("acq-a");
    ASSERT_FALSE(first->getHeldSpec());
    a.run([&](IScheduler* s) { first->acquireSpec(s, &a); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, a.count());
    a.run([&](IScheduler* s) { first->cancelAcquisition(s, &a); });
}

// No link at start: no start-up run; the link coming up requests a full run, whose spec is
// published. Stopped, the provider has left the monitor.
TEST_F(JConnSpecProviderCdaTest, LinkDownAtStartThenUpRunsAFullRun) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    auto link = std::make_shared<vrtest::FakeLinkSource>();
    link->setQuietly(0);
    auto monitor = std::make_shared<JLinkConnectMonitorApple>(link);
    monitor->start();
    ASSERT_EQ(2000, env->config.setLinkConnectMonitor(monitor));
    auto provider = makeProvider();
    provider->start();
    EXPECT_EQ(1u, monitor->listenerCount());
    ASSERT_TRUE(waitUntil([&] { return log.has(1, "Startup CDA not started due to lack of link-level connection"); }));
    link->set(1);
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != nullptr; }));
    EXPECT_TRUE(log.has(1, "Start CDA since link-level connection was established"));
    EXPECT_TRUE(log.startsWith(1, "Started FULL CDA"));
    EXPECT_FALSE(log.startsWith(1, "Started CDA Startup"));
    provider->stop();
    EXPECT_EQ(0u, monitor->listenerCount());
    env->config.setLinkConnectMonitor(nullptr);
}

namespace {

size_t countStarting(vrtest::LogCapture& log, const std::string& start) {
    size_t n = 0;
    for (const auto& line : log.lines())
        if (line.second.compare(0, start.size(), start) == 0) ++n;
    return n;
}

}  // namespace

// The link lost (the monitor tells it as "not connected") stops every run: while it is down no
// run starts, whatever asks (an acquirer, a route change); when it returns a full run starts,
// which it could not while the stopped one was still there.
TEST_F(JConnSpecProviderCdaTest, LinkLostStopsEveryRunUntilItReturns) {
    vrtest::LogCapture log;
    auto link = std::make_shared<vrtest::FakeLinkSource>();
    link->setQuietly(1);
    auto monitor = std::make_shared<JLinkConnectMonitorApple>(link);
    monitor->start();
    ASSERT_EQ(2000, env->config.setLinkConnectMonitor(monitor));
    // Nothing answers on the target: the full run goes on (its pause between passes is 30 s).
    auto provider = makeProvider(vrtest::cdaTarget("", "127.0.0.2"));
    provider->start();
    ASSERT_TRUE(waitUntil([&] { return countStarting(log, "Started FULL CDA") == 1; }));

    link->set(0);
    ASSERT_TRUE(waitUntil([&] { return log.has(1, "Stop CDA since link-level connection was lost"); }));
    Acquirer a("acq-a");
    a.run([&](IScheduler* s) { provider->acquireSpec(s, &a); });
    provider->defaultRouteChanged();
    ASSERT_TRUE(waitUntil([&] {
        return countStarting(log, "CDA not started due to lack of link-level connection") == 2;
    }));
    EXPECT_TRUE(log.has(1, "Start CDA since the default route changed"));
    EXPECT_EQ(1u, countStarting(log, "Started FULL CDA"));
    EXPECT_EQ(0u, a.count());

    link->set(1);
    EXPECT_TRUE(waitUntil([&] { return countStarting(log, "Started FULL CDA") == 2; }));
    EXPECT_TRUE(log.has(1, "Start CDA since link-level connection was established"));
    a.run([&](IScheduler* s) { provider->cancelAcquisition(s, &a); });
    provider->stop();
    env->config.setLinkConnectMonitor(nullptr);
}

// A default route that changes (to another kind of link, or as told by a monitor that knows
// routes) asks for a full run, whose spec is published in place of the held one.
TEST_F(JConnSpecProviderCdaTest, RouteChangeAsksForAFullRun) {
    vrtest::LogCapture log;
    lastGood(1, 443);
    auto link = std::make_shared<vrtest::FakeLinkSource>();
    link->setQuietly(1);
    auto monitor = std::make_shared<JLinkConnectMonitorApple>(link);
    monitor->start();
    ASSERT_EQ(2000, env->config.setLinkConnectMonitor(monitor));
    auto provider = makeProvider();
    provider->start();
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != nullptr; }));
    EXPECT_EQ(0u, countStarting(log, "Started FULL CDA"));
    JConnectionSpecPtr first = provider->getHeldSpec();

    // Ethernet to wireless: the route now leaves through another link.
    link->set(2);
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != first; }));
    EXPECT_TRUE(log.has(1, "Start CDA since link-level connection was established"));
    EXPECT_EQ(1u, countStarting(log, "Started FULL CDA"));
    JConnectionSpecPtr second = provider->getHeldSpec();

    provider->defaultRouteChanged();
    ASSERT_TRUE(waitUntil([&] { return provider->getHeldSpec() != second; }));
    EXPECT_TRUE(log.has(1, "Start CDA since the default route changed"));
    EXPECT_EQ(2u, countStarting(log, "Started FULL CDA"));
    provider->stop();
    env->config.setLinkConnectMonitor(nullptr);
}
