/*
 * Tests how a connect manager turns an address from a source and a socket from a creator into one
 * outcome for its listener. The fakes let a test choose when an address arrives, whether a socket
 * can be made and what the listener does on being told, while the connects themselves run over
 * loopback. A listener with a full queue holds a connect pending, so that completion, refusal,
 * cancelling and dropping the manager can each be tried in that state. Pending connects make
 * progress only while the test steps the scheduler. The last test covers the simple manager, which
 * is given its socket ready made.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;

namespace {

class Creator : public IJSocketCreator {
public:
    std::shared_ptr<JSocket> createSocket(int family) override {
        // Counted before the refusal, so calls tells how often a socket was asked for and made
        // tells how many came of it.
        ++calls;
        if (refuse) return NULL;
        auto socket = std::make_shared<JSocket>();
        if (socket->create(family, true).isError()) return NULL;
        made.push_back(socket);
        return socket;
    }
    int calls = 0;
    bool refuse = false;
    // Keeps every socket alive, so a test can still see that its descriptor was closed after the
    // manager has let go of it.
    std::vector<std::shared_ptr<JSocket>> made;
};

// Delivers what the test tells it, at start or later.
class Source : public IAddressSource {
public:
    enum Mode { eIpv4AtStart, eIpv6AtStart, eNothingAtStart, eFailAtStart, eDoneAtStart };
    explicit Source(Mode mode) : _mode(mode) {}
    void start(IScheduler* scheduler, const std::weak_ptr<IAddressTarget>& target) override {
        ++starts;
        startedWith = scheduler;
        // Held weakly, so the source does not keep its target alive; target() gives an empty
        // pointer once that is gone.
        _target = target;
        auto t = target.lock();
        if (!t) return;
        switch (_mode) {
        case eIpv4AtStart:
            // The address is handed over in network byte order.
            t->addIpv4(htonl(INADDR_LOOPBACK));
            break;
        case eIpv6AtStart: {
            IPV6 any;
            memcpy(any.bytes, &in6addr_loopback, 16);
            t->addIpv6(any);
            break;
        }
        case eFailAtStart:
            t->addressesDone(VrResult(VrNetworkError::eUnknownHost, "no such host"));
            break;
        case eDoneAtStart:
            t->addressesDone(VrResult(VrError::eNoError));
            break;
        case eNothingAtStart:
            break;
        }
    }
    void cancel() override { ++cancels; }
    std::shared_ptr<IAddressTarget> target() { return _target.lock(); }
    int starts = 0;
    int cancels = 0;
    IScheduler* startedWith = NULL;

private:
    Mode _mode;
    std::weak_ptr<IAddressTarget> _target;
};

class Listener : public ISocketConnectManagerListener {
public:
    void onSocketConnected(const std::shared_ptr<JSocket>& s) override {
        ++outcomes;
        socket = s;
        // Runs after the result is recorded, because this action may drop the last reference to
        // the manager that is calling.
        if (after) after();
    }
    void onSocketConnectFailed(const VrResult& r) override {
        ++outcomes;
        failure = r;
        failed = true;
        if (after) after();
    }
    std::function<void()> after;
    int outcomes = 0;
    bool failed = false;
    std::shared_ptr<JSocket> socket;
    VrResult failure;
};

// A loopback listener with a backlog of 0 whose queue the test fills, so that further connects
// stay pending until it makes room or goes away.
class FullListener {
public:
    FullListener() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss = vrtest::loopbackAddress(AF_INET, 0);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
        ::listen(_fd, 0);
        socklen_t length = sizeof(ss);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&ss), &length);
        port = getSockAddrPort(ss);
        // One connection fills the queue.
        _filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(_filler, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    }
    ~FullListener() {
        // Shares the guarded close with the tests, so a listener that a test has already closed is
        // not closed a second time.
        closeListener();
        for (int fd : _accepted) ::close(fd);
        ::close(_filler);
    }
    void makeRoom() {
        // Accepts until a poll without waiting finds nothing left. The accepted ends stay open
        // until destruction, so the connected peers do not see a hang-up in the meantime.
        struct pollfd p = {_fd, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) _accepted.push_back(::accept4(_fd, NULL, NULL, SOCK_CLOEXEC));
    }
    void closeListener() {
        if (_fd >= 0) ::close(_fd);
        // Marks the listener as gone. Until then pending connects are only left waiting;
        // afterwards their next attempt is refused.
        _fd = -1;
    }
    uint16_t port = 0;

private:
    int _fd = -1;
    int _filler = -1;
    std::vector<int> _accepted;
};


class ConnectManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        creator = std::make_shared<Creator>();
        manager->setSocketCreator(creator);
        listener = std::make_shared<Listener>();
    }
    void use(Source::Mode mode, uint16_t port) {
        source = std::make_shared<Source>(mode);
        manager->setAddressSource(source, port);
    }
    // Steps the scheduler until the listener has heard something (at most about 10 s).
    void runUntilOutcome() {
        // Stops at the first outcome, so a test that wants to rule out a second one has to step
        // further by itself.
        for (int i = 0; i < 200 && listener->outcomes == 0; ++i) scheduler.runOnce(50);
    }

    JScheduler scheduler;
    std::shared_ptr<JSocketConnectManager> manager;
    std::shared_ptr<Creator> creator;
    std::shared_ptr<Source> source;
    std::shared_ptr<Listener> listener;
};

}  // namespace

TEST_F(ConnectManagerTest, ConnectsToAListeningPort) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        vrtest::LoopbackListener server(family);
        if (!server.ok()) continue;  // no ::1 here
        // Each family needs a fresh manager, since one that already has a connected socket would
        // hand that out again instead of connecting.
        ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(creator);
        listener = std::make_shared<Listener>();
        use(family == AF_INET ? Source::eIpv4AtStart : Source::eIpv6AtStart, server.port());
        manager->setFlags(0x10);
        manager->setFlags(0x02);
        // Flags add up over calls: 0x10 and 0x02 give 0x12, and the connected socket carries the
        // same value below.
        EXPECT_EQ(0x12u, manager->getFlags());
        manager->start(&scheduler, listener);
        EXPECT_EQ(&scheduler, source->startedWith);
        runUntilOutcome();
        ASSERT_EQ(1, listener->outcomes);
        ASSERT_FALSE(listener->failed) << listener->failure.getMessage();
        ASSERT_TRUE(listener->socket);
        EXPECT_EQ(listener->socket, manager->getSocket());
        EXPECT_EQ(0x12u, listener->socket->getFlags());
        EXPECT_EQ(family, listener->socket->isStream() ? family : -1);
        // The manager has to give up its registration before handing the socket over, so that the
        // new user can register its own listener.
        EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
        int peer = server.accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(vrtest::sendAll(peer, "hi"));
        ::close(peer);

        // A second start hands out the same socket at once, without a new attempt.
        auto second = std::make_shared<Listener>();
        manager->start(&scheduler, second);
        // No scheduler step is taken in between: the second listener is told inside start itself.
        EXPECT_EQ(1, second->outcomes);
        EXPECT_EQ(listener->socket, second->socket);
        EXPECT_EQ(1, source->starts);

        manager->releaseSocket();
        EXPECT_FALSE(manager->getSocket());
        // The listener still holds the socket object, so the negative descriptor shows that
        // releasing closed it and did not just drop a reference.
        EXPECT_LT(listener->socket->getDescriptor(), 0);
    }
}

TEST_F(ConnectManagerTest, AClosedPortFailsWithTheSystemsText) {
    // Held, not listening: refused, and no other socket can take it meanwhile.
    vrtest::ReservedPort closed;
    use(Source::eIpv4AtStart, closed.port());
    manager->start(&scheduler, listener);
    runUntilOutcome();
    ASSERT_EQ(1, listener->outcomes);
    ASSERT_TRUE(listener->failed);
    EXPECT_EQ(VrNetworkError::eConnectError, listener->failure.getCode());
    std::string message = listener->failure.getMessage();
    EXPECT_NE(std::string::npos, message.find(strerror(ECONNREFUSED))) << message;
    // The first letter is left out so that the text matches whether it begins with a capital or
    // not.
    EXPECT_NE(std::string::npos, message.find("onnect failed, code=")) << message;
    // The dead socket is not kept, closed, and not reported as connected by a later start.
    EXPECT_FALSE(manager->getSocket());
    ASSERT_EQ(1u, creator->made.size());
    EXPECT_LT(creator->made[0]->getDescriptor(), 0);
    auto again = std::make_shared<Listener>();
    manager->start(&scheduler, again);
    for (int i = 0; i < 200 && again->outcomes == 0; ++i) scheduler.runOnce(50);
    // After a failure the manager asks its source again, whereas after a success a second start
    // leaves the source alone.
    EXPECT_EQ(2, source->starts);
    ASSERT_EQ(1, again->outcomes);
    EXPECT_TRUE(again->failed);
    EXPECT_FALSE(again->socket);
    // After a reported failure, cancel calls nobody.
    manager->cancel();
    // The first listener's count is still 1: it heard neither the second failure nor the cancel.
    EXPECT_EQ(1, listener->outcomes);
    EXPECT_EQ(1, again->outcomes);
}

TEST_F(ConnectManagerTest, ASourceThatEndsWithoutAnAddressFails) {
    struct Case {
        Source::Mode mode;
        const char* inner;
    };
    for (const Case& c : {Case{Source::eFailAtStart, "no such host"}, Case{Source::eDoneAtStart, ""}}) {
        listener = std::make_shared<Listener>();
        use(c.mode, 80);
        manager->start(&scheduler, listener);
        // The source ends inside start, so the failure is reported before start returns and no
        // step is needed.
        ASSERT_EQ(1, listener->outcomes);
        ASSERT_TRUE(listener->failed);
        EXPECT_EQ(VrError::eIncomplete, listener->failure.getCode());
        std::string message = listener->failure.getMessage();
        EXPECT_NE(std::string::npos, message.find("Failed to obtain target address")) << message;
        EXPECT_NE(std::string::npos, message.find(c.inner)) << message;
        // Without an address there is no family to create a socket for, so the creator is not
        // asked in either case.
        EXPECT_EQ(0, creator->calls);
    }
}

TEST_F(ConnectManagerTest, NoSocketFromTheCreator) {
    creator->refuse = true;
    use(Source::eIpv4AtStart, 80);
    manager->start(&scheduler, listener);
    // The address arrives during start, so the refused socket is reported there too.
    ASSERT_TRUE(listener->failed);
    EXPECT_EQ(VrError::eNullPointer, listener->failure.getCode());
    EXPECT_NE(nullptr, strstr(listener->failure.getMessage(), "Socket creation failed"));
}

TEST_F(ConnectManagerTest, APendingConnectCompletesWhenThePeerMakesRoom) {
    FullListener server;
    use(Source::eNothingAtStart, server.port);
    manager->start(&scheduler, listener);
    // The address comes only after start has returned, as it would from a lookup that takes time.
    source->target()->addIpv4(htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(manager->isConnecting());
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());
    // A successful end of the source, or a second address, while connecting changes nothing.
    source->target()->addressesDone(VrResult(VrError::eNoError));
    source->target()->addIpv4(htonl(INADDR_LOOPBACK));
    scheduler.runOnce(0);
    EXPECT_EQ(0, listener->outcomes);
    EXPECT_TRUE(manager->isConnecting());
    // The second address must not start another attempt beside the one under way, so the creator
    // has been asked just once.
    EXPECT_EQ(1, creator->calls);
    server.makeRoom();
    runUntilOutcome();
    ASSERT_EQ(1, listener->outcomes);
    ASSERT_FALSE(listener->failed) << listener->failure.getMessage();
    EXPECT_EQ(creator->made[0], listener->socket);
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}

TEST_F(ConnectManagerTest, APendingConnectThatIsRefusedCarriesThePendingError) {
    FullListener server;
    use(Source::eIpv4AtStart, server.port);
    manager->start(&scheduler, listener);
    ASSERT_TRUE(manager->isConnecting());
    // With the port no longer listening, the SYN sent again is refused, so the error turns up on a
    // socket that was already pending.
    server.closeListener();
    runUntilOutcome();
    ASSERT_EQ(1, listener->outcomes);
    ASSERT_TRUE(listener->failed);
    EXPECT_EQ(VrNetworkError::eConnectError, listener->failure.getCode());
    std::string message = listener->failure.getMessage();
    char expected[64];
    snprintf(expected, sizeof(expected), "Connect failed, code=%d", ECONNREFUSED);
    // Position 0 means that the message has to begin with this text; the system's own words follow
    // somewhere after it.
    EXPECT_EQ(0u, message.find(expected)) << message;
    EXPECT_NE(std::string::npos, message.find(strerror(ECONNREFUSED))) << message;
    EXPECT_FALSE(manager->getSocket());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}

TEST_F(ConnectManagerTest, CancelWhileConnectingTellsNobody) {
    FullListener server;
    use(Source::eIpv4AtStart, server.port);
    manager->start(&scheduler, listener);
    ASSERT_TRUE(manager->isConnecting());
    manager->cancel();
    // The cancel is passed on to the source as well, although it has already delivered its
    // address.
    EXPECT_EQ(1, source->cancels);
    EXPECT_FALSE(manager->getSocket());
    EXPECT_LT(creator->made[0]->getDescriptor(), 0);
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    server.makeRoom();
    // Steps for about 1.5 s (30 times 50 ms) with room in the queue, time in which a connect that
    // was still alive could complete and reach the listener.
    for (int i = 0; i < 30; ++i) scheduler.runOnce(50);
    EXPECT_EQ(0, listener->outcomes);
}

TEST_F(ConnectManagerTest, TheManagerMayBeDroppedFromItsListener) {
    vrtest::LoopbackListener server(AF_INET);
    use(Source::eIpv4AtStart, server.port());
    std::weak_ptr<JSocketConnectManager> watch = manager;
    // Clears the fixture's reference from inside the callback, so the manager may be destroyed
    // while it is still reporting.
    listener->after = [this]() { manager.reset(); };
    std::shared_ptr<JSocketConnectManager> m = manager;
    m->start(&scheduler, listener);
    // The second reference only covers the start call. With it gone, a connect still pending
    // leaves the fixture's pointer as the last one, which the callback then clears.
    m.reset();
    runUntilOutcome();
    EXPECT_EQ(1, listener->outcomes);
    EXPECT_TRUE(watch.expired());
}

TEST_F(ConnectManagerTest, AManagerDroppedWhileConnectingClosesItsSocket) {
    FullListener server;
    use(Source::eIpv4AtStart, server.port);
    manager->start(&scheduler, listener);
    ASSERT_TRUE(manager->isConnecting());
    // No cancel comes first: dropping the manager alone has to close the socket it was connecting.
    manager.reset();
    EXPECT_LT(creator->made[0]->getDescriptor(), 0);
    // One step is taken before the count is checked, and by then the dead connect must have left
    // no entry in the monitor.
    scheduler.runOnce(0);
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    EXPECT_EQ(0, listener->outcomes);
}

TEST(SocketSimpleManagerTest, HandsOverItsSocketInsideStart) {
    vrtest::LoopbackListener server(AF_INET);
    JScheduler scheduler;
    JSocketSimpleManager manager;
    auto listener = std::make_shared<Listener>();
    manager.start(&scheduler, listener);
    ASSERT_TRUE(listener->failed);  // nothing to hand over
    EXPECT_EQ(VrError::eNullPointer, listener->failure.getCode());

    listener = std::make_shared<Listener>();
    auto socket = vrtest::connectedSocket(server.address());
    ASSERT_TRUE(socket);
    manager.setSocket(socket);
    manager.setFlags(0xFF);
    // This source would report a failure if it were started. The success below shows that the
    // simple manager leaves it alone.
    manager.setAddressSource(std::make_shared<Source>(Source::eFailAtStart), 1);
    manager.start(&scheduler, listener);
    EXPECT_EQ(1, listener->outcomes);
    EXPECT_EQ(socket, listener->socket);
    // The flags given to this manager do not reach the socket, unlike those of the connecting
    // manager.
    EXPECT_EQ(0u, socket->getFlags());
    manager.releaseSocket();
    manager.cancel();
    // Neither releasing nor cancelling closes the socket here: it was made by the caller and stays
    // open for whoever holds it.
    EXPECT_GE(socket->getDescriptor(), 0);

    std::weak_ptr<ISocketConnectManagerListener> gone;
    // Start has to cope with a listener that no longer exists; there is nothing to check beyond
    // its returning normally.
    manager.start(&scheduler, gone);  // nobody to tell
}
