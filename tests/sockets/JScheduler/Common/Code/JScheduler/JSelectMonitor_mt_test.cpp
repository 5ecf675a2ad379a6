/*
 * Runs a non-blocking connect and a 64 KiB echo over a real scheduler thread, once for IPv4 and
 * once for IPv6 where it is available. The test thread starts a driver and posts a task; that task
 * records the thread and starts the client, which from then on works only from readiness
 * callbacks. When the echo is complete or an error occurs, the client unregisters and closes its
 * socket, then sets an event. The test thread waits for that event and joins the driver before it
 * compares the client's fields.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include "ISocketEvent.h"
#include "JSchedulerDriver.h"
#include "JSocket.h"
#include "JSocketTestPeer.h"

using namespace sockets::jscheduler;

namespace {

// Connects without waiting, sends its payload as the socket takes it and reads the echo back,
// all from readiness callbacks on the scheduler thread.
class EchoClient : public ISocketEvent, public std::enable_shared_from_this<EchoClient> {
public:
    EchoClient(const sockaddr_storage& address, size_t size) : done("echoed", VrEvent::eManualReset), _address(address) {
        // Steps of 7 through the alphabet give a, h, o, v, c and so on, repeating only after 26
        // bytes, so most lost or shifted bytes show up in the comparison.
        for (size_t i = 0; i < size; ++i) payload.push_back(static_cast<char>('a' + (i * 7) % 26));
    }

    void start(IScheduler* scheduler) {
        _scheduler = scheduler;
        _socket = std::make_shared<JSocket>();
        VrResult created = _socket->create(_address.ss_family, true);
        _socket->setOption(JSocket::eOptionIoTimeout, -1);
        VrResult connecting = created.isError() ? created : _socket->connect(_address, -1);
        // A time-out is not a failure here: the connect is still under way and the first callback
        // will follow once it is decided.
        if (connecting.getCode() != VrError::eNoError && connecting.getCode() != VrError::eTimeout) {
            finish(connecting);
            return;
        }
        _socket->monitor(scheduler, eWritable | eReadable, shared_from_this());
    }

    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) override {
        // The thread to compare with is stored by the start task before it calls start, so it is
        // set before a callback can come.
        if (!pthread_equal(pthread_self(), schedulerThread)) wrongThread = true;
        ++callbacks;
        if ((mask & eWritable) && _sent < payload.size()) {
            size_t written = 0;
            VrResult wrote = socket->write(reinterpret_cast<const uint8_t*>(payload.data()) + _sent,
                                           payload.size() - _sent, written);
            if (wrote.isError() && wrote.getCode() != VrError::eTimeout) return finish(wrote);
            // A write may take only part of the payload; the next writable callback goes on from
            // this offset.
            _sent += written;
            // Interest in writing has to end here, because an idle socket is nearly always
            // writable and would call back on every step.
            if (_sent == payload.size()) socket->monitor(_scheduler, eReadable, shared_from_this());
        }
        if (mask & eReadable) {
            uint8_t buffer[8192];
            for (;;) {
                size_t got = 0;
                VrResult read = socket->read(buffer, sizeof(buffer), got);
                // Reads go on until the socket has nothing more to give, which it reports as a
                // time-out.
                if (read.getCode() == VrError::eTimeout) break;
                if (read.isError()) return finish(read);
                received.append(reinterpret_cast<char*>(buffer), got);
            }
            if (received.size() >= payload.size()) finish(VrResult(VrError::eNoError));
        }
    }

    void finish(const VrResult& result) {
        outcome = result.getCode();
        if (_socket) {
            _socket->monitor(_scheduler, 0, std::weak_ptr<ISocketEvent>());
            _socket->close();
        }
        // Set last, since the waiting test thread may go on as soon as it sees the event.
        done.set();
    }

    std::string payload;
    std::string received;
    VrEvent done;
    VrResultCode outcome = 0;
    pthread_t schedulerThread{};
    bool wrongThread = false;
    int callbacks = 0;

private:
    sockaddr_storage _address;
    IScheduler* _scheduler = NULL;
    std::shared_ptr<JSocket> _socket;
    size_t _sent = 0;
};

class StartTask : public ISchedulerTask {
public:
    explicit StartTask(const std::shared_ptr<EchoClient>& client) : _client(client) {}
    void executeTask(IScheduler* scheduler) override {
        _client->schedulerThread = pthread_self();
        _client->start(scheduler);
    }

private:
    std::shared_ptr<EchoClient> _client;
};

}  // namespace

TEST(JSelectMonitorMt, ConnectAndEcho64KiBThroughReadinessCallbacks) {
    for (int family : {AF_INET, AF_INET6}) {
        vrtest::EchoServer server(family);
        if (!server.ok()) {
            // Only a missing IPv6 loopback is acceptable; without an IPv4 server the test fails.
            EXPECT_EQ(AF_INET6, family);
            continue;
        }
        JSchedulerDriver driver("echo", 20);
        ASSERT_EQ(VrError::eNoError, driver.start().getCode());
        auto client = std::make_shared<EchoClient>(server.address(), 64 * 1024);
        ASSERT_EQ(VrError::eNoError, driver.postTask(std::make_shared<StartTask>(client), false).getCode());
        ASSERT_EQ(VrError::eNoError, client->done.wait(60000).getCode());
        driver.stop();
        // After the join no callback can be running, so the client and the monitor may be read
        // from this thread.
        driver.join();
        EXPECT_EQ(VrError::eNoError, client->outcome);
        EXPECT_EQ(client->payload, client->received);
        EXPECT_FALSE(client->wrongThread);
        EXPECT_FALSE(pthread_equal(pthread_self(), client->schedulerThread));
        EXPECT_GT(client->callbacks, 1);
        EXPECT_EQ(0u, driver.getScheduler().getMonitor().getActiveCount());
    }
}
