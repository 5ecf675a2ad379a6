#pragma once
// The "UDP" stage of a connection plan: proves that datagrams reach the server and come back
// before the UDP protocol uses the path. It sends a 16-byte ping over the connected datagram
// socket, sends it again after 3, 6, 12, ... timer ticks of 1000 ms, and completes on the
// matching 16-byte pong. The first datagram that comes back decides. No time-out of its own:
// the plan's ends it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ISocketEvent.h"
#include "JConnectorStageBase.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jinet {

// The build's handshake value carried in ping and pong; the UDP server is given the same one.
extern const uint8_t kUdpHandshakeValue[10];

class JUdpConnectorStage : public JConnectorStageBase,
                           private jscheduler::ISocketEvent,
                           private jscheduler::IPeriodListener {
public:
    static const size_t kMessageSize = 16;
    static const vruint32 kPingPeriodMs = 1000;
    static const uint16_t kFirstThreshold = 3;

    // "PING", 01 01, the handshake value.
    static const uint8_t* getPing();
    // "PONG", 01 01, the handshake value.
    static const uint8_t* getPong();

    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JUdpConnectorStage>& out);
    ~JUdpConnectorStage() override;

    // No ping leaves and no datagram is looked at afterwards.
    void cancel() override;

    // Acts on the readable bit only: the first datagram decides.
    void handleSocketEvent(const jscheduler::JSocketPtr& socket, vruint32 mask) override;
    // One tick of the ping timer.
    void onPeriod() override;

    uint16_t getThreshold() const { return _threshold; }
    bool isTimerRunning() const { return _pingTimer != nullptr; }

protected:
    JUdpConnectorStage();
    void startStage() override;

private:
    JUdpConnectorStage(const JUdpConnectorStage&) = delete;
    JUdpConnectorStage& operator=(const JUdpConnectorStage&) = delete;

    void sendPing();
    void stopTimer();
    // Timer and monitoring off, then the failure.
    void failWith(const VrResult& result);

    std::shared_ptr<jscheduler::JPeriodicTask> _pingTimer;
    uint16_t _threshold;
    uint16_t _ticks;
};

typedef std::shared_ptr<JUdpConnectorStage> JUdpConnectorStagePtr;

}  // namespace jinet
}  // namespace sockets
