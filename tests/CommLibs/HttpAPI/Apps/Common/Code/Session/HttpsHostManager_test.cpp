// The connection pool against scripted hosts on a manual clock: the reconnect back-off, how many
// hosts it opens, what goes to which host, and silence after shut-down.
#include <gtest/gtest.h>

#include "HttpPoolTestUtil.h"
#include "HttpsHostManager.h"
#include "JManualClockTestUtil.h"

using namespace comm::http;
using vrtest::CountingRequest;
using vrtest::ScriptedHost;

namespace {

class AgentStandIn : public IHttpsHostManagerListener {
public:
    void onHostAvailable() override { calls.push_back("available"); }
    void onHostConnectFailed() override { calls.push_back("connectFailed"); }
    void onHostLost() override { calls.push_back("lost"); }
    std::vector<std::string> calls;
};

class HostManagerTest : public vrtest::ManualClockTest {
protected:
    HostManagerTest() : ManualClockTest(1000000) {
        factory = std::make_shared<vrtest::ScriptedHostFactory>();
        EXPECT_EQ(2000, HttpsHostManager::create(factory, NULL, &scheduler, manager).getCode());
        agent = std::make_shared<AgentStandIn>();
        manager->setListener(agent);
    }
    ~HostManagerTest() override {
        if (manager) manager->shutdown();
    }
    std::shared_ptr<ScriptedHost> host(size_t id) { return factory->host(id); }
    // A connected, idle host.
    std::shared_ptr<ScriptedHost> idleHost() {
        EXPECT_FALSE(manager->prepareExchangeHost());
        auto h = host(factory->count());
        h->connected();
        EXPECT_TRUE(manager->hasIdleHost());
        return h;
    }

    std::shared_ptr<vrtest::ScriptedHostFactory> factory;
    std::shared_ptr<AgentStandIn> agent;
    HttpsHostManagerPtr manager;
};

TEST_F(HostManagerTest, ConnectFailuresBackOffDoublingToThirtySecondsAndASuccessResets) {
    ASSERT_FALSE(manager->prepareExchangeHost());
    ASSERT_TRUE(factory->logged("connect 1"));
    EXPECT_EQ(&scheduler, factory->lastScheduler);
    host(1)->failConnect();
    EXPECT_EQ(std::vector<std::string>{"connectFailed"}, agent->calls);

    const vruint32 waits[] = {2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (vruint32 wait : waits) {
        SCOPED_TRACE(wait);
        EXPECT_TRUE(manager->isBackoffRunning());
        EXPECT_EQ(wait, manager->getBackoffMs());
        ASSERT_FALSE(manager->prepareExchangeHost());
        size_t id = factory->count();
        EXPECT_EQ(1u, manager->getWaitingCount());
        EXPECT_TRUE(manager->hasPendingHosts());
        advance(wait - 1);
        EXPECT_FALSE(factory->logged("connect " + std::to_string(id)));
        advance(1);
        EXPECT_TRUE(factory->logged("connect " + std::to_string(id)));
        EXPECT_FALSE(manager->isBackoffRunning());
        host(id)->failConnect();
    }

    // A success ends the series: the next failure waits 2000 ms again.
    advance(30000);
    ASSERT_FALSE(manager->prepareExchangeHost());
    host(factory->count())->connected();
    EXPECT_EQ(0u, manager->getBackoffMs());
    auto idle = host(factory->count());
    auto request = std::make_shared<CountingRequest>();
    ASSERT_TRUE(manager->assignExchange(request));
    ASSERT_FALSE(manager->prepareExchangeHost());
    host(factory->count())->failConnect();
    EXPECT_EQ(2000u, manager->getBackoffMs());
}

TEST_F(HostManagerTest, AFailureDuringTheBackOffChangesNothingAndWaitingHostsConnectInOrder) {
    ASSERT_FALSE(manager->prepareExchangeHost());
    ASSERT_FALSE(manager->prepareExchangeHost());
    ASSERT_EQ(2u, manager->getConnectingCount());
    host(1)->failConnect();
    advance(1500);
    host(2)->failConnect();
    EXPECT_EQ(2000u, manager->getBackoffMs());
    // Two waiting hosts, made while the timer runs.
    ASSERT_FALSE(manager->prepareExchangeHost());
    ASSERT_FALSE(manager->prepareExchangeHost());
    EXPECT_EQ(2u, manager->getWaitingCount());
    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_EQ(4u, factory->count());
    size_t mark = factory->log.size();
    advance(499);
    EXPECT_EQ(mark, factory->log.size());
    advance(1);
    std::vector<std::string> tail(factory->log.begin() + mark, factory->log.end());
    EXPECT_EQ((std::vector<std::string>{"connect 3", "connect 4"}), tail);
    EXPECT_EQ(2u, manager->getConnectingCount());
}

TEST_F(HostManagerTest, ABusyHostAndAQueuedExchangeMakeASecondHostButNeverAThird) {
    auto first = idleHost();
    EXPECT_EQ(std::vector<std::string>{"available"}, agent->calls);
    auto r1 = std::make_shared<CountingRequest>();
    ASSERT_TRUE(manager->assignExchange(r1));
    EXPECT_TRUE(factory->logged("unpark 1"));
    EXPECT_TRUE(factory->logged("assign 1"));
    EXPECT_EQ(1, r1->starts.load());
    EXPECT_TRUE(manager->hasBusyExchangeHost());

    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_EQ(2u, factory->count());
    host(2)->connected();
    EXPECT_TRUE(manager->prepareExchangeHost());
    auto r2 = std::make_shared<CountingRequest>();
    ASSERT_TRUE(manager->assignExchange(r2));

    auto r3 = std::make_shared<CountingRequest>();
    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_FALSE(manager->assignExchange(r3));
    EXPECT_EQ(2u, factory->count());
    EXPECT_EQ(2u, manager->getHostCount());

    // A released host is parked and offered again.
    agent->calls.clear();
    first->release();
    EXPECT_TRUE(factory->logged("park 1", 5));
    EXPECT_EQ(std::vector<std::string>{"available"}, agent->calls);
    EXPECT_TRUE(manager->assignExchange(r3));
    EXPECT_EQ(r3, first->request);
}

TEST_F(HostManagerTest, NoDownloadGoesToAHostWhileAnotherDownloadRuns) {
    idleHost();
    auto d1 = std::make_shared<CountingRequest>();
    ASSERT_TRUE(manager->prepareDownloadHost());
    ASSERT_TRUE(manager->assignDownload(d1));
    EXPECT_TRUE(manager->hasBusyDownloadHost());
    // A second host for an exchange, idle.
    EXPECT_FALSE(manager->prepareExchangeHost());
    host(2)->connected();
    ASSERT_TRUE(manager->hasIdleHost());

    auto d2 = std::make_shared<CountingRequest>();
    EXPECT_FALSE(manager->prepareDownloadHost());
    EXPECT_FALSE(manager->assignDownload(d2));
    EXPECT_EQ(0, d2->starts.load());
    EXPECT_TRUE(manager->assignExchange(d2));

    host(1)->release();
    EXPECT_TRUE(manager->prepareDownloadHost());
    auto d3 = std::make_shared<CountingRequest>();
    EXPECT_TRUE(manager->assignDownload(d3));
}

// What waits unread on an idle connection would be read as the next request's answer.
TEST_F(HostManagerTest, AnIdleHostNoLongerReusableIsClosedBeforeItTakesARequest) {
    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "exchange");
        auto stale = idleHost();
        stale->reusable = false;
        const size_t made = factory->count();
        EXPECT_FALSE(download ? manager->prepareDownloadHost() : manager->prepareExchangeHost());
        EXPECT_TRUE(stale->closed);
        EXPECT_FALSE(manager->hasIdleHost());
        ASSERT_EQ(made + 1, factory->count());
        EXPECT_TRUE(factory->logged("connect " + std::to_string(made + 1)));
        host(made + 1)->connected();

        auto request = std::make_shared<CountingRequest>();
        ASSERT_TRUE(download ? manager->prepareDownloadHost() : manager->prepareExchangeHost());
        ASSERT_TRUE(download ? manager->assignDownload(request) : manager->assignExchange(request));
        EXPECT_EQ(request, host(made + 1)->getRequest());
        EXPECT_FALSE(stale->getRequest());
        host(made + 1)->release();
        host(made + 1)->close();
        manager->hostClosed(host(made + 1));
    }
}

TEST_F(HostManagerTest, AnIdleHostLeavesSilentlyABusyOneTellsTheAgent) {
    struct Case {
        const char* name;
        bool busy;
        void (ScriptedHost::*end)();
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"idle closes", false, &ScriptedHost::closeAfterExchange, {}},
        {"idle expires", false, &ScriptedHost::expire, {}},
        {"busy closes", true, &ScriptedHost::closeAfterExchange, {"lost"}},
        {"busy aborts", true, &ScriptedHost::abortExchange, {"lost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        factory = std::make_shared<vrtest::ScriptedHostFactory>();
        ASSERT_EQ(2000, HttpsHostManager::create(factory, NULL, &scheduler, manager).getCode());
        manager->setListener(agent);
        auto h = idleHost();
        if (c.busy) {
            ASSERT_TRUE(manager->assignExchange(std::make_shared<CountingRequest>()));
        }
        agent->calls.clear();
        ((*h).*(c.end))();
        EXPECT_EQ(c.calls, agent->calls);
        EXPECT_FALSE(manager->hasConnectedHost());
        EXPECT_EQ(0u, manager->getHostCount());
    }
}

TEST_F(HostManagerTest, CancelReachesTheHostRunningTheRequest) {
    idleHost();
    auto running = std::make_shared<CountingRequest>();
    ASSERT_TRUE(manager->assignExchange(running));
    auto other = std::make_shared<CountingRequest>();
    manager->cancelRequest(other.get());
    EXPECT_FALSE(factory->logged("cancelRequest 1"));
    manager->cancelRequest(running.get());
    EXPECT_TRUE(factory->logged("cancelRequest 1"));
    EXPECT_EQ(1, running->activeCancels.load());
}

TEST_F(HostManagerTest, AfterShutdownReportsAndTheBackOffChangeNothing) {
    auto idle = idleHost();                                  // 1 idle
    ASSERT_TRUE(manager->assignExchange(std::make_shared<CountingRequest>()));  // 1 busy
    EXPECT_FALSE(manager->prepareExchangeHost());             // 2 connecting
    host(2)->failConnect();                                   // back-off armed
    EXPECT_FALSE(manager->prepareExchangeHost());             // 3 waiting
    ASSERT_EQ(1u, manager->getWaitingCount());
    agent->calls.clear();
    size_t mark = factory->log.size();

    manager->shutdown();
    EXPECT_TRUE(factory->logged("close 1", mark));
    EXPECT_FALSE(factory->logged("close 3", mark));
    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_FALSE(manager->prepareDownloadHost());
    EXPECT_FALSE(manager->assignExchange(std::make_shared<CountingRequest>()));
    mark = factory->log.size();
    idle->release();
    idle->closeAfterExchange();
    host(3)->connected();
    advance(2000);
    EXPECT_EQ(mark, factory->log.size());
    EXPECT_TRUE(agent->calls.empty());
}

TEST_F(HostManagerTest, AFactoryThatFailsMakesNoHostAndAConnectThatCannotStartBacksOff) {
    factory->fail = true;
    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_EQ(0u, manager->getHostCount());
    factory->fail = false;
    factory->mode = ScriptedHost::eFailAtOnce;
    EXPECT_FALSE(manager->prepareExchangeHost());
    EXPECT_EQ(0u, manager->getHostCount());
    EXPECT_TRUE(manager->isBackoffRunning());
    EXPECT_EQ(std::vector<std::string>{"connectFailed"}, agent->calls);
}

TEST_F(HostManagerTest, ADroppedManagerLeavesItsTimerHarmless) {
    ASSERT_FALSE(manager->prepareExchangeHost());
    host(1)->failConnect();
    ASSERT_TRUE(manager->isBackoffRunning());
    manager.reset();
    advance(2000);
    EXPECT_FALSE(factory->logged("close 1"));
}

}  // namespace
