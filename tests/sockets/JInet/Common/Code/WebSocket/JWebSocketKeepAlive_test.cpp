// WebSocket keep-alive on the manual clock: pings after 30,000 ms without a written byte, none
// while data flows or after unregistering, pongs carrying the ping's bytes (decoded by
// python3-websockets), the registrations around the frame stream's write interest, the routing
// of socket events, and a monitor that outlives its pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JManualClockTestUtil.h"
#include "JWebSocketTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::ISocketEvent;
using vrtest::WsOutputPipeline;

namespace {

class JWebSocketKeepAliveTest : public vrtest::ManualClockTest {
protected:
    JWebSocketKeepAliveTest() : vrtest::ManualClockTest(1000000) {}

    // Opcodes of the frames the far side has received since the last call.
    std::vector<int> received(WsOutputPipeline& p) {
        std::vector<int> out;
        vrtest::WsDecoded d = vrtest::pythonDecode(p.readAvailable());
        EXPECT_EQ("", d.error);
        for (const vrtest::WsFrame& f : d.frames) out.push_back(f.opcode);
        last = d.frames;
        return out;
    }
    std::vector<vrtest::WsFrame> last;
};

}  // namespace

TEST_F(JWebSocketKeepAliveTest, PingAfterThirtySecondsOfSilence) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    advance(29999);
    EXPECT_EQ("", p.readAvailable());
    advance(1);
    EXPECT_EQ(std::vector<int>({9}), received(p));
    EXPECT_EQ(4u, last[0].payload.size());
    // The next one 30,000 ms after the first was written.
    advance(29999);
    EXPECT_EQ("", p.readAvailable());
    advance(1);
    EXPECT_EQ(std::vector<int>({9}), received(p));
}

TEST_F(JWebSocketKeepAliveTest, NoPingWhileDataFlowsOrAfterUnregistering) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    for (int i = 0; i < 9; ++i) {
        advance(10000);
        ASSERT_EQ(VrError::eNoError, p.write("tick").getCode());
    }
    EXPECT_EQ(std::vector<int>(9, 2), received(p));
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 0, p.user).getCode());
    EXPECT_FALSE(p.monitor->isRegistered());
    EXPECT_FALSE(p.monitor->isTimerPending());
    advance(30000);
    advance(30000);
    EXPECT_EQ("", p.readAvailable());
    EXPECT_EQ(std::vector<uint32_t>({2, 0}), p.probe->masks);
}

TEST_F(JWebSocketKeepAliveTest, RegistrationsAroundTheWriteListener) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    auto writer = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, p.monitor->setWriteListener(writer).getCode());
    ASSERT_EQ(VrError::eNoError, p.monitor->setWriteListener(std::weak_ptr<ISocketEvent>()).getCode());
    EXPECT_EQ(std::vector<uint32_t>({2, 3, 2}), p.probe->masks);
    // Set before the registration: bit 1 comes with it.
    WsOutputPipeline q;
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(VrError::eNoError, q.monitor->setWriteListener(writer).getCode());
    EXPECT_TRUE(q.probe->masks.empty());
    ASSERT_EQ(VrError::eNoError, q.monitor->monitor(&scheduler, 2, q.user).getCode());
    EXPECT_EQ(std::vector<uint32_t>({3}), q.probe->masks);
}

TEST_F(JWebSocketKeepAliveTest, EventsRouted) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    auto writer = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, p.monitor->setWriteListener(writer).getCode());
    // A writable event reaches the write listener without the user's bit 1; a readable one only the user.
    p.monitor->handleSocketEvent(p.pair.socket, 1);
    p.monitor->handleSocketEvent(p.pair.socket, 3);
    p.monitor->handleSocketEvent(p.pair.socket, 2);
    EXPECT_EQ(std::vector<vruint32>({1, 1}), writer->masks);
    EXPECT_EQ(std::vector<vruint32>({2, 2}), p.user->masks);
    // Through the scheduler: the far side's bytes make the socket readable.
    ASSERT_EQ(VrError::eNoError, p.monitor->setWriteListener(std::weak_ptr<ISocketEvent>()).getCode());
    ASSERT_TRUE(vrtest::sendAll(p.pair.far, "x"));
    for (int i = 0; i < 100 && p.user->masks.size() < 3; ++i) scheduler.runOnce(10);
    ASSERT_EQ(3u, p.user->masks.size());
    EXPECT_EQ(2u, p.user->masks[2]);
}

TEST_F(JWebSocketKeepAliveTest, PingsAnsweredWithTheirBytes) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    p.agent->handlePing(reinterpret_cast<const uint8_t*>("\x01\xfe\x7f"), 3);
    p.agent->handlePing(NULL, 0);
    p.agent->handlePong(reinterpret_cast<const uint8_t*>("zz"), 2);
    EXPECT_EQ(std::vector<int>({10, 10}), received(p));
    EXPECT_EQ(std::string("\x01\xfe\x7f"), last[0].payload);
    EXPECT_EQ("", last[1].payload);
    EXPECT_EQ(VrStatus::eNo, p.stream->hasPendingOutput());
    // A ping too long to answer is dropped: nothing goes out.
    std::string longPing(126, 'p');
    EXPECT_EQ(VrError::eBadParameter,
              p.agent->answerPing(reinterpret_cast<const uint8_t*>(longPing.data()), longPing.size()).getCode());
    EXPECT_EQ("", p.readAvailable());
}

TEST_F(JWebSocketKeepAliveTest, MonitorOutlivingItsPipelineSendsNothing) {
    WsOutputPipeline p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(VrError::eNoError, p.monitor->monitor(&scheduler, 2, p.user).getCode());
    std::shared_ptr<JWebSocketMonitor> monitor = p.monitor;
    // The pipeline goes; the monitor stays registered with its timer armed.
    p.fragmenter.reset();
    p.stream.reset();
    p.agent.reset();
    p.monitor.reset();
    advance(30000);
    EXPECT_EQ("", p.readAvailable());
    EXPECT_TRUE(monitor->isRegistered());
    // Released with its timer armed again by a registration: the task fires into nothing.
    ASSERT_EQ(VrError::eNoError, monitor->monitor(&scheduler, 2, p.user).getCode());
    monitor.reset();
    advance(30000);
    EXPECT_EQ("", p.readAvailable());
}
