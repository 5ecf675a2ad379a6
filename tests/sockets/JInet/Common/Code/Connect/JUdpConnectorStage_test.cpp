// The UDP stage against the fixture's pong responder and plain loopback peers: the answers it
// takes and refuses, the growing gaps between pings (driven tick by tick), a refused port, and
// no ping or monitoring left after the end or a cancel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "JHttpPieceServer.h"
#include "JSocketConnectManager.h"
#include "JSslStageTestUtil.h"
#include "JUdpConnector.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using sockets::jinet::JUdpConnectorStage;
using sockets::jinet::kUdpHandshakeValue;

namespace {

// Counts the writes that pass it: one per datagram sent.
class CountingFilter : public JSocketFilter {
public:
    VrResult write(const uint8_t* data, size_t length, size_t& written) override {
        // Counted before the call is passed on, so a write that fails counts as well.
        ++writes;
        return _next->write(data, length, written);
    }
    VrResult read(uint8_t* buffer, size_t length, size_t& got) override { return _next->read(buffer, length, got); }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }
    int writes = 0;
};

// The length is passed explicitly, so a zero byte in the value would not cut the string short. The
// sizeof is right only while kUdpHandshakeValue is an array and not a pointer.
std::string handshake() { return std::string(reinterpret_cast<const char*>(kUdpHandshakeValue), sizeof(kUdpHandshakeValue)); }

// A bound UDP descriptor on 127.0.0.1 that never answers.
struct SilentPeer {
    SilentPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests
        // running side by side do not collide.
        sockaddr_storage ss = vrtest::loopbackAddress(AF_INET, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
        // Has to hold the buffer size on entry, since getsockname reads it as well as writing it.
        socklen_t len = sizeof(ss);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = getSockAddrPort(ss);
    }
    ~SilentPeer() { ::close(fd); }
    int fd;
    uint16_t port = 0;
};

class JUdpConnectorStageTest : public ::testing::Test {
protected:
    // The stage over a manager holding socket, a counting filter on the socket, in a director.
    void prepare(const std::shared_ptr<JSocket>& socket) {
        ASSERT_TRUE(socket);
        counter = std::make_shared<CountingFilter>();
        // Pushed before the director starts, so the very first ping is counted too.
        socket->pushFilter(counter);
        ASSERT_EQ(VrError::eNoError, JUdpConnectorStage::create(stage).getCode());
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
    }
    // Each call builds a new server, socket, counter, stage and director, so a loop over several
    // replies starts from zero every time. Only the scheduler is carried over, which is why its
    // count of monitored sockets must be back at 0 after each run.
    VrResult against(const std::string& reply) {
        server.reset(new vrtest::UdpPongServer(reply, handshake()));
        EXPECT_TRUE(server->ok());
        prepare(server->socket);
        return run ? run->run(scheduler, 20000) : VrResult(VrError::eUnexpected);
    }

    JScheduler scheduler;
    std::unique_ptr<vrtest::UdpPongServer> server;
    std::shared_ptr<CountingFilter> counter;
    std::shared_ptr<JUdpConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
};

}  // namespace

TEST(JUdpConnectorStageMessages, PingAndPongLayout) {
    const uint8_t* ping = JUdpConnectorStage::getPing();
    const uint8_t* pong = JUdpConnectorStage::getPong();
    EXPECT_EQ(0, memcmp(ping, "PING\x01\x01", 6));
    EXPECT_EQ(0, memcmp(pong, "PONG\x01\x01", 6));
    // A message is 16 bytes: 4 letters, two bytes of value 1, and the 10 bytes of the handshake
    // value.
    EXPECT_EQ(0, memcmp(ping + 6, kUdpHandshakeValue, 10));
    EXPECT_EQ(0, memcmp(pong + 6, kUdpHandshakeValue, 10));
    std::shared_ptr<JUdpConnectorStage> stage;
    ASSERT_EQ(VrError::eNoError, JUdpConnectorStage::create(stage).getCode());
    EXPECT_EQ(32u, stage->getStageFlags());
    EXPECT_EQ(3, stage->getThreshold());
    EXPECT_FALSE(stage->isTimerRunning());
}

TEST_F(JUdpConnectorStageTest, PongAtOnceCompletesAfterOnePing) {
    vrtest::LogCapture capture;
    VrResult r = against("pong");
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(1, run->reports);
    EXPECT_EQ(1, counter->writes);
    EXPECT_FALSE(stage->isTimerRunning());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    EXPECT_TRUE(capture.has(0, "Using binary UDP ping"));
    // A tick that still comes sends nothing.
    stage->onPeriod();
    stage->onPeriod();
    stage->onPeriod();
    // Three ticks are just enough to reach the starting threshold of 3, so a stage still counting
    // would have sent a second ping by now.
    EXPECT_EQ(1, counter->writes);
}

TEST_F(JUdpConnectorStageTest, AnswersThatAreNotThePong) {
    struct Case {
        const char* reply;
        const char* text;
    };
    const Case cases[] = {
        {"short", "Incomplete UDP pong message"},
        {"echo", "Received invalid UDP pong reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        VrResult r = against(c.reply);
        EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
        EXPECT_STREQ(c.text, r.getMessage());
        EXPECT_FALSE(stage->isTimerRunning());
        EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    }
}

TEST_F(JUdpConnectorStageTest, LongerDatagramIsJudgedByItsFirstSixteenBytes) {
    VrResult r = against("long");
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
}

TEST_F(JUdpConnectorStageTest, RefusedPortFailsTheRead) {
    uint16_t port = 0;
    {
        // The inner scope closes the descriptor, which leaves a port number that had just been
        // free and now has no socket behind it.
        SilentPeer gone;  // its port, closed again
        port = gone.port;
    }
    prepare(vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, port), -1, false));
    // Sending to a port without a listener succeeds at first. The kernel learns of the refusal
    // from the ICMP answer and hands it to a later call on the connected socket, so the error
    // surfaces in the read.
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Failed to read UDP pong reply")) << r.getMessage();
    EXPECT_FALSE(stage->isTimerRunning());
}

TEST_F(JUdpConnectorStageTest, SilencePingsAgainAfterGrowingGaps) {
    SilentPeer peer;
    prepare(vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, peer.port), -1, false));
    run->director->start(&scheduler, 120000);
    // Checked without a single scheduler turn, so the first ping has to be sent from within
    // start().
    ASSERT_EQ(1, counter->writes);
    EXPECT_TRUE(stage->isTimerRunning());
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());

    // Ticks counted from the start: pings on 3, 9, 21 and 45.
    std::string sentOn;
    for (int tick = 1; tick <= 50; ++tick) {
        int before = counter->writes;
        // Ticks are fed by hand and the scheduler is not run in this test, so the real timer adds
        // none and the tick numbers are exact.
        stage->onPeriod();
        if (counter->writes != before) sentOn += std::to_string(tick) + " ";
    }
    EXPECT_EQ("3 9 21 45 ", sentOn);
    // The threshold doubles with each resend, 3, 6, 12, 24, 48, and the count begins again: 3,
    // then 3 + 6 = 9, 9 + 12 = 21, 21 + 24 = 45. The next ping would be due on tick 45 + 48 = 93.
    EXPECT_EQ(48, stage->getThreshold());

    // Readiness without the readable bit, or with nothing to read, changes nothing.
    std::shared_ptr<JSocket> socket = holder->getSocket();
    stage->handleSocketEvent(socket, ISocketEvent::eWritable);
    // The silent peer has sent nothing, so this read finds no datagram; that must count as "not
    // yet" and not as a failure.
    stage->handleSocketEvent(socket, ISocketEvent::eReadable);
    EXPECT_EQ(vrtest::DirectorRun::eRunning, run->outcome);

    stage->cancel();
    EXPECT_FALSE(stage->isTimerRunning());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    // With the 50 ticks above this goes to 150, past tick 93, so a cancelled stage that still
    // counted would send again.
    for (int tick = 0; tick < 100; ++tick) stage->onPeriod();
    // One ping from the start and four resends.
    EXPECT_EQ(5, counter->writes);
    EXPECT_EQ(0, run->reports);
}

TEST_F(JUdpConnectorStageTest, TimerDrivesTheFirstResend) {
    SilentPeer peer;
    prepare(vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, peer.port), -1, false));
    run->director->start(&scheduler, 60000);
    // Three real ticks of the 1000 ms timer bring the second ping.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter->writes < 2 && std::chrono::steady_clock::now() < until) scheduler.runOnce(50);
    EXPECT_EQ(2, counter->writes);
    // Larger than the 16-byte ping, so a datagram that was too long would show in the returned
    // length instead of being cut to fit.
    char buffer[64];
    int got = 0;
    // Both pings wait in the peer's receive queue, and each recv takes exactly one datagram.
    while (got < 2 && vrtest::waitDescriptor(peer.fd, POLLIN, 5000)) {
        ssize_t n = ::recv(peer.fd, buffer, sizeof(buffer), 0);
        ASSERT_EQ(16, n);
        EXPECT_EQ(0, memcmp(buffer, JUdpConnectorStage::getPing(), 16));
        ++got;
    }
    EXPECT_EQ(2, got);
    stage->cancel();
}

TEST_F(JUdpConnectorStageTest, ClosedSocketFailsWithTheConnectCode) {
    SilentPeer peer;
    prepare(vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, peer.port), -1, false));
    // Closed after prepare() but before the start, so the stage meets a dead socket in its first
    // step. It must fail through the director and leave neither timer nor monitoring behind.
    holder->getSocket()->close();
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode()) << r.getMessage();
    EXPECT_FALSE(stage->isTimerRunning());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}
