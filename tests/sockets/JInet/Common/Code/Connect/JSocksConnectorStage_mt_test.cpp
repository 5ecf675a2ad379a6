// The SOCKS 4 stage with target names looked up on the resolver's pool (through a lookup seam):
// a name with IPv6 addresses only fails before anything is sent, an IPv6 address from another
// source is refused, and a cancel during the lookup keeps the late answer from sending.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "JAddressResolver.h"
#include "JDnsSeamTestUtil.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "JSocksConnector.h"
#include "JSslStageTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_held = false;     // "slow.test" waits while set
int g_slowLookups = 0;

// "v6only.test" 2001:db8::1; "slow.test" 127.0.0.1 once released.
int seamLookup(const char* node, const char*, const addrinfo*, addrinfo** result) {
    *result = NULL;
    std::string host = node ? node : "";
    if (host == "v6only.test") {
        *result = vrtest::seamEntry(AF_INET6, "2001:db8::1");
        return 0;
    }
    if (host == "slow.test") {
        std::unique_lock<std::mutex> lock(g_mutex);
        ++g_slowLookups;
        g_changed.notify_all();
        g_changed.wait_for(lock, std::chrono::seconds(30), [] { return !g_held; });
        *result = vrtest::seamEntry(AF_INET, "127.0.0.1");
        return 0;
    }
    return EAI_NONAME;
}

class JSocksConnectorStageMt : public ::testing::Test {
protected:
    void SetUp() override {
        JDnsUtil::setResolver(seamLookup, vrtest::seamRelease);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held = true;
        g_slowLookups = 0;
    }
    void TearDown() override {
        release();
        run.reset();
        stage.reset();
        address.reset();
        resolver.reset();
        JDnsUtil::setResolver(NULL, NULL);
    }
    void release() {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held = false;
        g_changed.notify_all();
    }
    bool waitForSlowLookup() {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_slowLookups > 0; });
    }
    // The stage toward name:443 (looked up by name) over a manager holding socket.
    void prepare(const std::shared_ptr<JSocket>& socket, const char* name) {
        ASSERT_TRUE(socket);
        IPV6 none;
        memset(&none, 0, sizeof(none));
        address = std::make_shared<JAddress>(resolver, VrString(name), 0, none);
        stage = std::make_shared<JSocksProxyConnectorStage>(true, false);
        stage->setTarget(address, 443);
        stage->setUserNameSource([](VrString& out) { return out.assign("bob"); });
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
    }

    std::shared_ptr<JAddressResolver> resolver = std::make_shared<JAddressResolver>();
    JScheduler scheduler;
    JAddressPtr address;
    std::shared_ptr<JSocksProxyConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
};

}  // namespace

TEST_F(JSocksConnectorStageMt, NameWithIpv6AddressesOnly) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, "v6only.test");
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    std::string text = r.getMessage();
    EXPECT_NE(std::string::npos, text.find("IPv4 address not available")) << text;
    EXPECT_NE(std::string::npos, text.find("Address resolution failed")) << text;
    pair.socket->close();
    EXPECT_EQ("", vrtest::receiveUntilClosed(pair.far));
}

TEST_F(JSocksConnectorStageMt, Ipv6AddressFromAnotherSource) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, "slow.test");
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(waitForSlowLookup());
    IPV6 ip6;
    inet_pton(AF_INET6, "2001:db8::5", &ip6);
    stage->addIpv6(ip6);
    EXPECT_EQ(vrtest::DirectorRun::eFailed, run->outcome);
    EXPECT_EQ(VrNetworkError::eConnectError, run->result.getCode());
    EXPECT_STREQ("IPv6 not supported for SOCKS proxies", run->result.getMessage());
    pair.socket->close();
    EXPECT_EQ("", vrtest::receiveUntilClosed(pair.far));
}

TEST_F(JSocksConnectorStageMt, CancelDuringTheLookupSendsNothingLater) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, "slow.test");
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(waitForSlowLookup());
    stage->cancel();
    release();
    // The answer comes back to this scheduler and finds no one to tell.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((address->isResolving() || !address->isResolved()) && std::chrono::steady_clock::now() < until)
        scheduler.runOnce(10);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(0);
    EXPECT_TRUE(address->isResolved());
    EXPECT_EQ(0, run->reports);
    pair.socket->close();
    EXPECT_EQ("", vrtest::receiveUntilClosed(pair.far));

    // Without the cancel, the same answer sends the request.
    vrtest::SocketPair second;
    ASSERT_TRUE(second.ok());
    prepare(second.socket, "slow.test");
    run->director->start(&scheduler, 20000);
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vrtest::waitDescriptor(second.far, POLLIN, 0) && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
    char request[12];
    ASSERT_EQ(12, ::recv(second.far, request, sizeof(request), MSG_WAITALL));
    EXPECT_EQ(0, memcmp(request, "\x04\x01\x01\xBB\x7F\x00\x00\x01" "bob", 12));
}
