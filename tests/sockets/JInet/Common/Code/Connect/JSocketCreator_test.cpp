// Socket creators: the options each kind sets (read back from the kernel), the no-wait I/O
// time-out, the event monitor only with service 301, the logged reason of a failure, and a
// connect manager reaching loopback listeners through a creator.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JInetTestUtil.h"
#include "JSocketTestPeer.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

int intOption(const std::shared_ptr<JSocket>& socket, int level, int name) {
    int value = -1;
    socklen_t length = sizeof(value);
    if (::getsockopt(socket->getDescriptor(), level, name, &value, &length) != 0) return -1;
    return value;
}

int socketType(const std::shared_ptr<JSocket>& socket) { return intOption(socket, SOL_SOCKET, SO_TYPE); }

class CountingMonitor : public ISocketEventMonitor {
public:
    void onSocketCreated(JSocket&) override { ++created; }
    void onConnecting(const sockaddr_storage&) override { ++connecting; }
    void onConnected() override { ++connected; }
    void onClosed() override {}
    void onDataWritten(const uint8_t*, size_t) override {}
    void onDataRead(const uint8_t*, size_t) override {}
    void onWriteError(int, const VrString&) override {}
    void onReadError(int, const VrString&) override {}
    int created = 0;
    int connecting = 0;
    int connected = 0;
};

class MonitorService : public IJInetServiceSocketEventMonitor {
public:
    std::shared_ptr<ISocketEventMonitor> createMonitor() override {
        last = std::make_shared<CountingMonitor>();
        ++made;
        return last;
    }
    std::shared_ptr<CountingMonitor> last;
    int made = 0;
};

}  // namespace

TEST(JSocketCreator, OptionsByKind) {
    struct Case {
        const char* what;
        std::shared_ptr<JSocketCreatorBase> creator;
        int family;
        int type;
        int noDelay;
        int keepAlive;
        int reusePort;
    } cases[] = {
        {"TCP IPv4", std::make_shared<JTcpSocketCreator>(false), AF_INET, SOCK_STREAM, 1, 1, 0},
        {"TCP IPv4 reuse port", std::make_shared<JTcpSocketCreator>(true), AF_INET, SOCK_STREAM, 1, 1, 1},
        {"TCP IPv6", std::make_shared<JTcpSocketCreator>(false), AF_INET6, SOCK_STREAM, 1, 1, 0},
        {"UDP IPv4", std::make_shared<JUdpSocketCreator>(), AF_INET, SOCK_DGRAM, -1, 0, 0},
        {"UDP IPv6", std::make_shared<JUdpSocketCreator>(), AF_INET6, SOCK_DGRAM, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<JSocket> socket = c.creator->createSocket(c.family);
        if (!socket && c.family == AF_INET6) continue;  // a host without IPv6
        ASSERT_TRUE(socket);
        EXPECT_EQ(c.type, socketType(socket));
        if (c.noDelay >= 0) {
            EXPECT_EQ(c.noDelay, intOption(socket, IPPROTO_TCP, TCP_NODELAY) != 0 ? 1 : 0);
        }
        EXPECT_EQ(c.keepAlive, intOption(socket, SOL_SOCKET, SO_KEEPALIVE) != 0 ? 1 : 0);
        EXPECT_EQ(c.reusePort, intOption(socket, SOL_SOCKET, SO_REUSEPORT) != 0 ? 1 : 0);
        // The all-ones time-out: never wait in a read or write.
        EXPECT_EQ(static_cast<vrint32>(0xFFFFFFFFu), socket->getIoTimeout());
        EXPECT_NE(0, ::fcntl(socket->getDescriptor(), F_GETFL) & O_NONBLOCK);
        EXPECT_FALSE(socket->getEventMonitor());
    }
}

TEST(JSocketCreator, MonitorOnlyWithTheService) {
    JTcpSocketCreator creator(false);
    EXPECT_FALSE(creator.createSocket(AF_INET)->getEventMonitor());
    auto service = std::make_shared<MonitorService>();
    EXPECT_EQ(301, service->getServiceId());
    creator.setEventMonitor(service);
    std::shared_ptr<JSocket> socket = creator.createSocket(AF_INET);
    ASSERT_TRUE(socket);
    EXPECT_EQ(1, service->made);
    EXPECT_EQ(service->last, socket->getEventMonitor());
    EXPECT_EQ(1, service->last->created);
    // Options are the same with a monitor.
    EXPECT_NE(0, intOption(socket, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_NE(0, intOption(socket, SOL_SOCKET, SO_KEEPALIVE));

    JUdpSocketCreator udp;
    udp.setEventMonitor(service);
    ASSERT_TRUE(udp.createSocket(AF_INET));
    EXPECT_EQ(2, service->made);
}

TEST(JSocketCreator, FailureIsEmptyAndLogsTheSystemReason) {
    vrtest::LogCapture log;
    JTcpSocketCreator creator(false);
    EXPECT_FALSE(creator.createSocket(12345));  // no such address family
    EXPECT_TRUE(log.contains(2, "Failed to create a TCP socket (family 12345)"));
    EXPECT_TRUE(log.contains(2, strerror(EAFNOSUPPORT)));
}

namespace {

class OneAddress : public IAddressSource {
public:
    explicit OneAddress(const sockaddr_storage& address) : _address(address) {}
    void start(IScheduler*, const std::weak_ptr<IAddressTarget>& target) override {
        auto t = target.lock();
        if (!t) return;
        if (_address.ss_family == AF_INET6) {
            IPV6 ip;
            memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6&>(_address).sin6_addr, 16);
            t->addIpv6(ip);
        } else {
            t->addIpv4(reinterpret_cast<const sockaddr_in&>(_address).sin_addr.s_addr);
        }
    }
    void cancel() override {}

private:
    sockaddr_storage _address;
};

}  // namespace

TEST(JSocketCreator, ConnectManagerReachesLoopbackListeners) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
        if (!vrtest::haveLoopback(family)) continue;
        vrtest::LoopbackListener listener(family);
        ASSERT_TRUE(listener.ok());
        JScheduler scheduler;
        std::shared_ptr<JSocketConnectManager> manager;
        ASSERT_EQ(2000, JSocketConnectManager::create(manager).getCode());
        auto service = std::make_shared<MonitorService>();
        auto creator = std::make_shared<JTcpSocketCreator>(false);
        creator->setEventMonitor(service);
        manager->setSocketCreator(creator);
        manager->setAddressSource(std::make_shared<OneAddress>(listener.address()), listener.port());
        auto outcome = std::make_shared<vrtest::ConnectOutcome>();
        manager->start(&scheduler, outcome);
        for (int i = 0; i < 1000 && !outcome->done(); ++i) scheduler.runOnce(10);
        ASSERT_TRUE(outcome->socket);
        int peer = listener.accept();
        EXPECT_GE(peer, 0);
        if (peer >= 0) ::close(peer);
        EXPECT_NE(0, intOption(outcome->socket, IPPROTO_TCP, TCP_NODELAY));
        EXPECT_EQ(1, service->made);
        EXPECT_EQ(1, service->last->connecting);
        manager->releaseSocket();
    }
}
