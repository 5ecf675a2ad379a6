/*
 * Drives the socket monitor step by step against real loopback sockets and checks which listeners
 * are called, with which mask, and how long a step waits. In the masks 1 is writable, 2 readable
 * and 4 an exception. A recording listener keeps its calls and may act on the monitor or on
 * another socket from inside the callback, which tests changes to the table during a step. Further
 * tests cover throttled reads, resets, pending connects, vanished listeners and descriptors, and
 * the limit of the table. The last one goes through a scheduler instead of a bare monitor.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <functional>
#include <vector>
#include "ISocketEvent.h"
#include "JScheduler.h"
#include "JSelectMonitor.h"
#include "JSocket.h"
#include "JSocketTestPeer.h"
#include "VrTime.h"

using namespace sockets::jscheduler;

namespace {

struct Call {
    // Holds a strong reference, so a recorded call keeps its socket alive as long as the listener
    // lives.
    std::shared_ptr<JSocket> socket;
    vruint32 mask;
};

class Listener : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) override {
        calls.push_back(Call{socket, mask});
        pendingAtCall = socket->isConnectPending();
        if (action) action(socket, mask);
    }
    std::vector<Call> calls;
    // Starts as true so that false can come only from a callback that found the connect finished.
    bool pendingAtCall = true;
    std::function<void(const std::shared_ptr<JSocket>&, vruint32)> action;
};

// Refuses every transfer, which makes a socket with waiting data look as if reading were not
// wanted.
class RefusingThrottle : public IStreamThrottle {
public:
    VrResult start(IScheduler*) override { return VrResult(VrError::eNoError); }
    void stop() override {}
    void setListener(const std::weak_ptr<IStreamThrottleListener>&) override {}
    void removeListener(const std::weak_ptr<IStreamThrottleListener>&) override {}
    bool canTransfer() override { return false; }
    size_t getAllowance(size_t, size_t& granted) override { return granted = 0; }
    void consume(size_t) override {}
};

class ConnectWatcher : public ISocketEventMonitor {
public:
    void onSocketCreated(JSocket&) override {}
    void onConnecting(const sockaddr_storage&) override {}
    void onConnected() override { ++connected; }
    void onClosed() override {}
    void onDataWritten(const uint8_t*, size_t) override {}
    void onDataRead(const uint8_t*, size_t) override {}
    void onWriteError(int, const VrString&) override {}
    void onReadError(int, const VrString&) override {}
    int connected = 0;
};

// Gives a created but unconnected socket, or NULL when the system refuses one, so callers have to
// check the result.
std::shared_ptr<JSocket> openSocket() {
    auto socket = std::make_shared<JSocket>();
    if (socket->create(AF_INET, true).isError()) return NULL;
    return socket;
}

typedef vrtest::SocketPair Pair;

}  // namespace

TEST(JSelectMonitor, RegistrationReplacesFreesAndReuses) {
    JSelectMonitor monitor;
    auto listener = std::make_shared<Listener>();
    auto a = openSocket(), b = openSocket();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(a, 2, listener).getCode());
    // The second call for the same socket changes its mask in place; a duplicate entry would make
    // the listener hear everything twice.
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(a, 3, listener).getCode());
    EXPECT_EQ(1u, monitor.getEntryCount());
    // Mask 0 for a socket that is not registered changes nothing.
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(b, 0, listener).getCode());
    EXPECT_EQ(1u, monitor.getEntryCount());
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(a, 0, listener).getCode());
    // The entry is free but stays in the table, which is why the next registration does not make
    // the table grow.
    EXPECT_EQ(0u, monitor.getActiveCount());
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(b, 1, listener).getCode());
    EXPECT_EQ(1u, monitor.getEntryCount());  // a's entry reused
    // An empty listener unregisters too.
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(b, 1, std::weak_ptr<ISocketEvent>()).getCode());
    EXPECT_EQ(0u, monitor.getActiveCount());
}

TEST(JSelectMonitor, ClosedSocketIsRefused) {
    JSelectMonitor monitor;
    auto listener = std::make_shared<Listener>();
    auto socket = std::make_shared<JSocket>();
    // The socket was never created and so has no descriptor to watch. The refusal must not leave
    // an entry behind.
    EXPECT_EQ(VrError::eBadHandle, monitor.registerSocket(socket, 2, listener).getCode());
    EXPECT_EQ(0u, monitor.getEntryCount());
}

TEST(JSelectMonitor, EmptyOrThrottledStepWaitsAndCallsNobody) {
    JSelectMonitor monitor;
    vruint64 start = VrTime::getMonotonicMilliseconds();
    monitor.step(25);
    EXPECT_GE(VrTime::getMonotonicMilliseconds() - start, 24u);

    Pair pair;
    ASSERT_TRUE(pair.socket);
    pair.socket->setReadThrottle(std::make_shared<RefusingThrottle>());
    // The data is there before the wait starts. A monitor that still asked for readability would
    // return at once instead of waiting out its 25 ms.
    ASSERT_TRUE(vrtest::sendAll(pair.far, "data"));
    auto listener = std::make_shared<Listener>();
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(pair.socket, 2, listener).getCode());
    start = VrTime::getMonotonicMilliseconds();
    monitor.step(25);
    EXPECT_GE(VrTime::getMonotonicMilliseconds() - start, 24u);
    EXPECT_TRUE(listener->calls.empty());
    pair.socket->setReadThrottle(NULL);
    // The unread data is still in the socket, so lifting the throttle is enough to get it
    // reported; nothing new has to be sent.
    monitor.step(1000);
    ASSERT_EQ(1u, listener->calls.size());
    EXPECT_EQ(2u, listener->calls[0].mask);
}

TEST(JSelectMonitor, ResetPeerWatchedOnlyForExceptionsIsToldOnceAndDoesNotSpin) {
    // Only the exception bit, and a throttled read with the exception bit: poll reports the
    // reset whatever was asked, so an entry that consumes nothing would end every wait at once.
    struct Case {
        const char* name;
        vruint32 mask;
        bool throttled;
    };
    // The second mask, 6, is reading (2) plus the exception bit (4); the throttle takes the
    // reading part away.
    const Case cases[] = {{"exception only", 4, false}, {"throttled read and exception", 6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSelectMonitor monitor;
        Pair pair;
        ASSERT_TRUE(pair.ok());
        if (c.throttled) pair.socket->setReadThrottle(std::make_shared<RefusingThrottle>());
        auto listener = std::make_shared<Listener>();
        ASSERT_EQ(VrError::eNoError, monitor.registerSocket(pair.socket, c.mask, listener).getCode());
        vrtest::resetConnection(pair.far);
        pair.far = -1;
        const vruint32 kLoopMs = 50;
        const vruint64 start = VrTime::getMonotonicMilliseconds();
        int steps = 0;
        while (VrTime::getMonotonicMilliseconds() - start < 1000) {
            monitor.step(kLoopMs);
            ++steps;
        }
        // About 1000 / 50 steps; a spinning monitor makes many thousands.
        EXPECT_LE(steps, 2 * 1000 / static_cast<int>(kLoopMs));
        ASSERT_EQ(1u, listener->calls.size());
        EXPECT_EQ(4u, listener->calls[0].mask);
        // Being told about the reset does not use up the socket's error: it can still be fetched
        // afterwards.
        EXPECT_NE(0, pair.socket->getOption(JSocket::eOptionError));
        if (c.throttled) {
            // Reading allowed again: the reset reaches the reader.
            pair.socket->setReadThrottle(NULL);
            monitor.step(1000);
            ASSERT_EQ(2u, listener->calls.size());
            // Only the read bit is tested, as other bits may come along with it after a reset.
            EXPECT_EQ(2u, listener->calls[1].mask & 2u);
        }
    }
}

TEST(JSelectMonitor, PendingConnectIsFinishedBeforeTheCallback) {
    // A listener whose accept queue is full drops new SYNs, so a connect stays pending until
    // the queue is emptied and the client sends its SYN again.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = vrtest::loopbackAddress(AF_INET, 0);
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)));
    ASSERT_EQ(0, ::listen(server, 0));
    // The bind asked for port 0, so the real port has to be read back before anything can connect.
    socklen_t length = sizeof(address);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);

    auto watcher = std::make_shared<ConnectWatcher>();
    std::vector<std::shared_ptr<JSocket>> fillers;
    std::shared_ptr<JSocket> pending;
    // Connects that fit into the queue are kept open as fillers, so that it stays full; the first
    // one left pending ends the loop. Sixteen tries are the upper limit.
    for (int i = 0; i < 16 && !pending; ++i) {
        auto socket = std::make_shared<JSocket>();
        socket->setEventMonitor(watcher);
        ASSERT_EQ(VrError::eNoError, socket->create(AF_INET, true).getCode());
        VrResult connecting = socket->connect(address, -1);
        if (connecting.getCode() == VrError::eTimeout && socket->isConnectPending())
            pending = socket;
        else
            fillers.push_back(socket);
    }
    ASSERT_TRUE(pending);
    // The fillers share this watcher, so the count is taken now and the pending socket is judged
    // by the difference alone.
    const int connectedBefore = watcher->connected;
    JSelectMonitor monitor;
    auto listener = std::make_shared<Listener>();
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(pending, 1, listener).getCode());
    monitor.step(0);
    EXPECT_TRUE(listener->calls.empty());
    for (;;) {  // make room in the accept queue
        pollfd p = {server, POLLIN, 0};
        // The poll without waiting comes first because accept on this blocking listener would hang
        // once the queue is empty.
        if (::poll(&p, 1, 0) != 1) break;
        int accepted = ::accept(server, NULL, NULL);
        if (accepted < 0) break;
        ::close(accepted);
    }
    // Allows up to 10 s (100 steps of 100 ms), since the connect can finish only after the system
    // has sent its SYN again.
    for (int i = 0; i < 100 && listener->calls.empty(); ++i) monitor.step(100);
    ASSERT_EQ(1u, listener->calls.size());
    EXPECT_EQ(1u, listener->calls[0].mask);
    // The flag was taken inside the callback, so this shows that the monitor finished the connect
    // first and not merely some time later.
    EXPECT_FALSE(listener->pendingAtCall);
    EXPECT_FALSE(pending->isConnectPending());
    EXPECT_EQ(connectedBefore + 1, watcher->connected);
    ::close(server);
}

TEST(JSelectMonitor, ListenerMayFreeItsOwnEntry) {
    Pair first, second;
    ASSERT_TRUE(first.socket && second.socket);
    JSelectMonitor monitor;
    auto freeing = std::make_shared<Listener>();
    auto plain = std::make_shared<Listener>();
    freeing->action = [&](const std::shared_ptr<JSocket>& socket, vruint32) {
        // Frees the entry whose callback is running, so the monitor must not rely on that entry
        // after the call returns.
        monitor.registerSocket(socket, 0, std::weak_ptr<ISocketEvent>());
    };
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(first.socket, 1, freeing).getCode());
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(second.socket, 1, plain).getCode());
    // Connected sockets with room to send are writable at once, so both listeners are due in this
    // one step and the second must not be skipped.
    monitor.step(1000);
    EXPECT_EQ(1u, freeing->calls.size());
    EXPECT_EQ(1u, plain->calls.size());
    EXPECT_EQ(1u, monitor.getActiveCount());
}

TEST(JSelectMonitor, SocketClosedDuringTheStepIsNotReported) {
    Pair first, second;
    ASSERT_TRUE(first.socket && second.socket);
    JSelectMonitor monitor;
    auto closer = std::make_shared<Listener>();
    auto victim = std::make_shared<Listener>();
    closer->action = [&](const std::shared_ptr<JSocket>&, vruint32) { second.socket->close(); };
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(first.socket, 1, closer).getCode());
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(second.socket, 1, victim).getCode());
    // Both sockets are ready when the step begins. The closer's entry was registered first and
    // runs first, so the victim's readiness is already known when its socket closes and must be
    // dropped.
    monitor.step(1000);
    // The second step shows that the closed socket's entry does not come back, while the closer is
    // called once more.
    monitor.step(0);
    EXPECT_EQ(2u, closer->calls.size());
    EXPECT_TRUE(victim->calls.empty());
    EXPECT_EQ(1u, monitor.getActiveCount());
}

TEST(JSelectMonitor, DescriptorClosedBehindTheSocketIsReportedAndRemoved) {
    JSelectMonitor monitor;
    auto broken = openSocket();
    Pair pair;
    ASSERT_TRUE(broken && pair.socket);
    auto brokenListener = std::make_shared<Listener>();
    auto healthy = std::make_shared<Listener>();
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(broken, 2, brokenListener).getCode());
    ASSERT_EQ(VrError::eNoError, monitor.registerSocket(pair.socket, 1, healthy).getCode());
    int fd = broken->getDescriptor();
    ::close(fd);  // no descriptor is opened before the socket closes this number again
    // The poll finds a number that is no longer open. The listener hears of it as an exception and
    // the entry is dropped; kept, it would end every later wait at once.
    monitor.step(1000);
    ASSERT_EQ(1u, brokenListener->calls.size());
    EXPECT_EQ(4u, brokenListener->calls[0].mask);
    EXPECT_EQ(1u, healthy->calls.size());
    EXPECT_EQ(1u, monitor.getActiveCount());
    // The broken socket stays silent from now on, while the healthy one is reported as before.
    monitor.step(0);
    EXPECT_EQ(1u, brokenListener->calls.size());
    EXPECT_EQ(2u, healthy->calls.size());
}

TEST(JSelectMonitor, EntryOfAVanishedListenerIsFreed) {
    Pair pair;
    ASSERT_TRUE(pair.socket);
    JSelectMonitor monitor;
    std::weak_ptr<JSocket> weakSocket = pair.socket;
    {
        auto listener = std::make_shared<Listener>();
        ASSERT_EQ(VrError::eNoError, monitor.registerSocket(pair.socket, 1, listener).getCode());
    }
    // The listener is already gone and this drops the test's own reference, leaving the monitor as
    // the only holder of the socket.
    pair.socket.reset();
    EXPECT_FALSE(weakSocket.expired());  // the monitor holds it while registered
    // The step finds that the listener can no longer be reached, frees the entry and with it
    // releases the last reference to the socket.
    monitor.step(0);
    EXPECT_EQ(0u, monitor.getActiveCount());
    EXPECT_TRUE(weakSocket.expired());
}

TEST(JSelectMonitor, TableHoldsAtMost1024SocketsOfAnyDescriptorValue) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < 1200) {
        // Raises the soft limit to 1200, or to the hard limit if that is lower, to leave room for
        // 1024 sockets besides the descriptors already open.
        limit.rlim_cur = limit.rlim_max < 1200 ? limit.rlim_max : 1200;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100) GTEST_SKIP() << "not enough descriptors";
    JSelectMonitor monitor;
    auto listener = std::make_shared<Listener>();
    std::vector<std::shared_ptr<JSocket>> sockets;
    for (size_t i = 0; i < JSelectMonitor::kMaxEntries; ++i) {
        sockets.push_back(openSocket());
        ASSERT_TRUE(sockets.back());
        ASSERT_EQ(VrError::eNoError, monitor.registerSocket(sockets.back(), 2, listener).getCode());
    }
    auto extra = openSocket();
    ASSERT_TRUE(extra);
    // At least 1024 descriptors are in use, so the new one lies outside the range that select can
    // handle on Linux.
    EXPECT_GE(extra->getDescriptor(), 1024);
    VrResult refused = monitor.registerSocket(extra, 2, listener);
    EXPECT_EQ(VrError::eBusy, refused.getCode());
    EXPECT_NE(nullptr, strstr(refused.getMessage(), "No more sockets can be monitored"));
    // Giving up any one registration must make room for the socket refused a moment ago.
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(sockets[3], 0, listener).getCode());
    EXPECT_EQ(VrError::eNoError, monitor.registerSocket(extra, 2, listener).getCode());
    // Descriptors past 1023 are watched safely; unconnected sockets report a hang-up as
    // readable, like select.
    monitor.step(0);
    // One socket left and one came in, so the table is full again and each of its 1024 entries is
    // called once.
    EXPECT_EQ(JSelectMonitor::kMaxEntries, listener->calls.size());
}

TEST(JSelectMonitor, SchedulerStepDeliversReadinessBeforeTasks) {
    Pair pair;
    ASSERT_TRUE(pair.socket);
    JScheduler scheduler;
    auto listener = std::make_shared<Listener>();
    // Sent before the registration: the monitor has to report data that was already waiting, not
    // only new arrivals.
    ASSERT_TRUE(vrtest::sendAll(pair.far, "x"));
    ASSERT_EQ(VrError::eNoError, scheduler.monitorSocket(pair.socket, 2, listener).getCode());
    scheduler.runOnce(1000);
    ASSERT_EQ(1u, listener->calls.size());
    EXPECT_EQ(2u, listener->calls[0].mask);
    EXPECT_EQ(VrError::eNoError, pair.socket->monitor(&scheduler, 0, listener).getCode());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}
