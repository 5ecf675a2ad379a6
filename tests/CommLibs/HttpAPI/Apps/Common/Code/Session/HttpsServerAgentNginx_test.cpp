// A server agent over the connection library's HTTPS socket provider and real request hosts,
// against nginx (TLS 1.2, minted chain, its log naming the connection of every request).
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "HttpPoolTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsRequestHost.h"
#include "HttpsServerAgent.h"
#include "JCommProviderCreator.h"
#include "JConnSpecProviders.h"
#include "JConnectTestUtil.h"
#include "JManualClockTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;

namespace {

const int kBoundMs = 30000;

class AgentNginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_TRUE(thread.ok);
        rig.reset(new vrtest::TlsNginxRig(16));
        provider = std::make_shared<sockets::jinet::JHttpsSocketProvider>();
        provider->setConfig(&rig->config);
        provider->setAddresses({rig->target()});
        auto specs = std::make_shared<sockets::jinet::JConnSpecProviderDirect>(
            std::make_shared<sockets::jinet::JInetProtocolHttps>());
        specs->setPorts({rig->nginx.port()});
        provider->setSpecProvider(specs, true);
        agent = std::make_shared<HttpsServerAgent>(provider, nullptr, thread.id,
                                                   std::make_shared<HttpsManagedHostFactory>());
        ASSERT_EQ(2000, agent->start().getCode());
    }
    void TearDown() override {
        if (agent) thread.run([&](IScheduler*) { agent->shutdown(); });
    }
    std::shared_ptr<HttpsExchangeRequest> exchange(vruint32 timeoutMs,
                                                   const std::shared_ptr<vrtest::RecordingExchangeListener>& l) {
        HttpRequestInfo info;
        info.host = "localhost";
        info.uri = "/one.bin";
        return std::make_shared<HttpsExchangeRequest>(info, nullptr, timeoutMs, nullptr, l);
    }
    static bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& l, int count = 1) {
        for (int i = 0; i < kBoundMs && l->count() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return l->count() >= count;
    }
    bool connectFailed() {
        return thread.waitFor([&](IScheduler*) {
            auto manager = agent->getHostManager();
            return manager && manager->isBackoffRunning();
        });
    }

    vrtest::SchedulerThread thread;
    std::unique_ptr<vrtest::TlsNginxRig> rig;
    std::shared_ptr<sockets::jinet::JHttpsSocketProvider> provider;
    HttpsServerAgentPtr agent;
};

TEST_F(AgentNginxTest, ThreeConcurrentExchangesShareTwoConnections) {
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    std::vector<std::shared_ptr<HttpsExchangeRequest>> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(exchange(kBoundMs, listener));
    for (auto& r : requests) agent->enqueueExchange(r);
    ASSERT_TRUE(heard(listener, 3)) << rig->nginx.errors();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(200u, listener->success(i).status) << rig->nginx.errors();
        EXPECT_EQ(rig->data, listener->body(i));
    }
    // Each log line starts with its connection's number.
    std::set<std::string> connections;
    int lines = 0;
    for (int i = 0; i < kBoundMs && lines < 3; ++i) {
        std::istringstream log(rig->nginx.accessLog());
        std::string line;
        lines = 0;
        connections.clear();
        while (std::getline(log, line)) {
            ++lines;
            connections.insert(line.substr(0, line.find(' ')));
        }
        if (lines < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(3, lines) << rig->nginx.accessLog();
    EXPECT_EQ(2u, connections.size()) << rig->nginx.accessLog();
}

TEST_F(AgentNginxTest, WithTheServerDownAQueuedExchangeFailsAtTheFirstIdleTickPastItsTimeOut) {
    rig->nginx.stop();
    vrtest::g_now = 1000;
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    auto request = exchange(5000, listener);
    request->setWaitClock(vrtest::manualClock);
    agent->enqueueExchange(request);
    ASSERT_TRUE(connectFailed());
    vrtest::g_now = 6000;
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    EXPECT_EQ(0, listener->count());
    vrtest::g_now = 6001;
    ASSERT_TRUE(thread.run([&](IScheduler* s) { agent->idleTick(s); }));
    ASSERT_TRUE(heard(listener));
    EXPECT_EQ(4002, listener->failure().getCode());
    EXPECT_STREQ("Timed out wating for connection to host", listener->failure().getMessage());
    ASSERT_TRUE(thread.run([&](IScheduler*) { EXPECT_EQ(0u, agent->getExchangeQueueLength()); }));
}

TEST_F(AgentNginxTest, TheServerBackWithinTheTimeOutServesTheExchangeAfterTheBackOff) {
    rig->nginx.stop();
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    agent->enqueueExchange(exchange(kBoundMs, listener));
    ASSERT_TRUE(connectFailed());
    rig->nginx.restart();
    ASSERT_TRUE(heard(listener)) << rig->nginx.errors();
    EXPECT_EQ(200u, listener->success().status);
    EXPECT_EQ(rig->data, listener->body());
}

}  // namespace
