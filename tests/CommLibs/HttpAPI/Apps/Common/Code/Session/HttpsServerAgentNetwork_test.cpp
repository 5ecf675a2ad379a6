// Agents of the session table made through the started network layer (its HTTPS socket provider
// and link monitor, switched off in the store), against nginx.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpHostNetworkTestUtil.h"
#include "HttpPoolTestUtil.h"
#include "HttpServerAgentManager.h"
#include "HttpsServerAgent.h"
#include "HttpsServerAgentFactory.h"
#include "IJInetLinkConnectMonitor.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;

// Set while the program's globals are initialised, so the pointer is there before a test runs.
// Whether the layer came up is kept in started, which the test checks before using it.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

// Makes a table key with a single server and port. Both keys of the test name the same nginx, once
// by name and once by address.
HttpServerAddressLists server(const char* ipv4, const char* hostName, vruint32 port) {
    HttpServerAddressLists key;
    key.addServer(ipv4, hostName, "");
    key.ports.push_back(port);
    return key;
}

TEST(HttpsServerAgentNetwork, AgentsByServerServeExchangesOverTheStartedLayer) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::TempDir dir;
    vrtest::NginxServer nginx(dir, g_network->cert(), g_network->key());
    std::ofstream(nginx.root() + "/a.txt") << "agent";
    vrtest::SchedulerThread thread;
    ASSERT_TRUE(thread.ok);

    // The layer's link monitor is there, switched off: it reports a link.
    auto monitor = std::dynamic_pointer_cast<sockets::jinet::IJInetLinkConnectMonitor>(
        sockets::jinet::JInetInterface::getService(0, sockets::jinet::JInetServiceId::eLinkMonitor));
    // The service must exist and be a link monitor. If the cast gave null, the next line could not
    // be run.
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isLinkConnected(NULL));

    HttpServerAgentManager manager;
    HttpsServerAgentFactory factory;
    const auto named = server("", "localhost", nginx.port());
    IHttpServerAgentPtr first, second, literal;
    // Session 0 is the one whose monitor was looked up above; here the agent is tied to a real
    // scheduler thread.
    ASSERT_EQ(2000, manager.getOrCreate(named, &factory, 0, thread.id, NULL, first).getCode());
    ASSERT_EQ(2000, manager.getOrCreate(named, &factory, 0, thread.id, NULL, second).getCode());
    EXPECT_EQ(first, second);
    ASSERT_EQ(2000,
              manager.getOrCreate(server("127.0.0.1", "", nginx.port()), &factory, 0, thread.id, NULL, literal).getCode());
    EXPECT_NE(first, literal);

    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    HttpRequestInfo info;
    info.host = "localhost";
    info.uri = "/a.txt";
    // Queued through the second pointer, which is the first agent again, so a shared agent is
    // shown to serve a request.
    second->enqueueExchange(std::make_shared<HttpsExchangeRequest>(info, nullptr, 60000, nullptr, listener));
    // The answer arrives on another thread, so this one polls. The loop ends with the first
    // result; its length only bounds a failure.
    for (int i = 0; i < 60000 && listener->count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1, listener->count()) << nginx.errors();
    EXPECT_EQ(200u, listener->success().status);
    EXPECT_EQ("agent", listener->body());

    // Released by all its users, the named agent ends at the first sweep past its idle time-out.
    const vruint64 now = HttpServerAgentManager::nowMs();
    // The named key was asked for twice and so has two users. It takes two releases before its
    // idle time can run out.
    manager.release(named, now);
    manager.release(named, now);
    ASSERT_TRUE(thread.run([&](IScheduler* s) {
        // One millisecond before the time-out both agents stay; at the time-out the named one
        // goes. The literal agent was not released and is still in use, which leaves a count of 1.
        manager.sweep(now + manager.getIdleTimeoutMs() - 1, s);
        EXPECT_EQ(2u, manager.getAgentCount());
        manager.sweep(now + manager.getIdleTimeoutMs(), s);
        EXPECT_EQ(1u, manager.getAgentCount());
        // Ends the remaining agent on its own scheduler thread, while that thread still runs.
        manager.shutdownAll();
    }));
}

}  // namespace
