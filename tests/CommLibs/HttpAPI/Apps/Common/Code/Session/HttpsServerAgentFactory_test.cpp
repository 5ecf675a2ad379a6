// Agents made through the connection library's session: its HTTPS socket provider for the key's
// addresses, its link monitor, and the agent table over them.
#include <gtest/gtest.h>

#include <cstring>

#include "HttpServerAgentManager.h"
#include "HttpsServerAgent.h"
#include "HttpsServerAgentFactory.h"
#include "JCommProviderCreator.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JLinkConnectMonitorApple.h"
#include "JLinkSourceTestUtil.h"

using namespace comm::http;
using namespace sockets::jinet;

namespace {

// Builds the key under which the agent table finds an agent: one server entry and one port. A test
// leaves either the IPv4 literal or the host name empty, so that the key holds just the kind of
// address it is about.
HttpServerAddressLists server(const char* ipv4, const char* hostName, vruint32 port) {
    HttpServerAddressLists key;
    key.addServer(ipv4, hostName, "");
    key.ports.push_back(port);
    return key;
}

// Gives every test a session able to make agents, an empty agent table and a factory. The table is
// the way to shared agents; the factory can also be called alone.
class AgentFactoryTest : public ::testing::Test {
protected:
    static const vrint32 kSession = 9;
    void SetUp() override {
        JInetInterface::initialize();
        // Each call with the same session number hands the session one more object: the
        // configuration, the creator of HTTPS socket providers and the installer. They must be in
        // place before a test asks for an agent.
        JInetInterface::createSession(kSession, std::make_shared<JInetConfig>());
        JInetInterface::createSession(kSession, std::make_shared<JHttpsSocketProviderCreator>());
        JInetInterface::createSession(kSession, JInetInterface::createHttpsInstaller());
    }
    void TearDown() override {
        // The agents go first, while the session's provider and monitor they were made with still
        // exist.
        manager.shutdownAll();
        JInetInterface::shutdown();
    }
    HttpServerAgentManager manager;
    HttpsServerAgentFactory factory;
};

// The port and the kind of address are both part of the key, so a name and its own loopback
// literal share no agent.
TEST_F(AgentFactoryTest, OneAgentPerHostNameAndPortAnotherForTheLiteral) {
    IHttpServerAgentPtr a, b, c, d;
    // The -1 stands where tests with a scheduler thread pass that thread's id.
    ASSERT_EQ(2000, manager.getOrCreate(server("", "localhost", 443), &factory, kSession, -1, NULL, a).getCode());
    ASSERT_EQ(2000, manager.getOrCreate(server("", "localhost", 443), &factory, kSession, -1, NULL, b).getCode());
    EXPECT_EQ(a, b);
    ASSERT_EQ(2000, manager.getOrCreate(server("127.0.0.1", "", 443), &factory, kSession, -1, NULL, c).getCode());
    EXPECT_NE(a, c);
    ASSERT_EQ(2000, manager.getOrCreate(server("", "localhost", 8443), &factory, kSession, -1, NULL, d).getCode());
    EXPECT_NE(a, d);
    EXPECT_EQ(3u, manager.getAgentCount());
    EXPECT_TRUE(std::dynamic_pointer_cast<HttpsServerAgent>(a));
}

TEST_F(AgentFactoryTest, HostNamesAndLiteralsReachTheProviderAsTheirOwnLists) {
    // A name is no IPv4 literal: swapped lists would leave nothing usable (2005).
    IHttpServerAgentPtr agent;
    // The factory is called without the table. Making an agent needs no answer from the server, so
    // a name nobody serves will do.
    EXPECT_EQ(2000, factory.createAgent(server("", "a.test", 443), kSession, -1, NULL, agent).getCode());
    EXPECT_TRUE(agent);
    // Emptied first, so that the last check sees what the failed call itself leaves in the
    // pointer.
    agent.reset();
    VrResult bad = factory.createAgent(server("", "", 443), kSession, -1, NULL, agent);
    EXPECT_EQ(2005, bad.getCode());
    EXPECT_NE(nullptr, strstr(bad.getMessage(), "Error returned"));
    EXPECT_FALSE(agent);
}

TEST_F(AgentFactoryTest, ASessionWithoutProviderStoresNothing) {
    IHttpServerAgentPtr agent;
    // No session 77 was created, so the factory finds no provider there. The failure must pass
    // through the table without leaving an entry behind.
    VrResult failed = manager.getOrCreate(server("", "localhost", 443), &factory, 77, -1, NULL, agent);
    EXPECT_EQ(2007, failed.getCode());
    EXPECT_NE(nullptr, strstr(failed.getMessage(), "Error returned"));
    EXPECT_EQ(0u, manager.getAgentCount());
    EXPECT_FALSE(agent);
}

TEST_F(AgentFactoryTest, TheAgentListensToTheSessionsLinkMonitorUntilItsShutdown) {
    auto monitor = std::make_shared<JLinkConnectMonitorApple>(std::make_shared<vrtest::FakeLinkSource>());
    // The monitor joins the session before the agent is made, since the agent is to register with
    // the one it finds then.
    JInetInterface::createSession(kSession, monitor);
    ASSERT_EQ(monitor, JInetInterface::getService(kSession, JInetServiceId::eLinkMonitor));
    IHttpServerAgentPtr agent;
    ASSERT_EQ(2000, manager.getOrCreate(server("", "localhost", 443), &factory, kSession, -1, NULL, agent).getCode());
    // The agent and the session's detection-based spec provider, which stays for the session.
    EXPECT_EQ(2u, monitor->listenerCount());
    // Released and expired: the sweep shuts it down, which unregisters it.
    manager.release(server("", "localhost", 443), 0);
    // Released at time 0 and swept at exactly the idle time-out: an agent idle for just that long
    // already counts as expired.
    manager.sweep(HttpServerAgentManager::kDefaultIdleTimeoutMs, NULL);
    EXPECT_EQ(0u, manager.getAgentCount());
    // One of the two listeners is gone; the spec provider's registration remains.
    EXPECT_EQ(1u, monitor->listenerCount());
}

}  // namespace
