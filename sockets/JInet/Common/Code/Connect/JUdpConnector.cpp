/*
 * Checks a datagram path by sending a fixed ping, repeating it at growing intervals and comparing
 * the first answer with a fixed pong. startStage sets up the timer and the monitoring before the
 * first ping; from then on onPeriod counts ticks and resends, while handleSocketEvent decides the
 * outcome. Success and failure both switch monitoring and timer off before they report, so neither
 * callback has work left afterwards.
 */
#include "JUdpConnector.h"

#include <cstring>
#include <new>

#include "JConnectorStageResult.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::IPeriodListener;
using jscheduler::ISocketEvent;
using jscheduler::JPeriodicTask;
using jscheduler::JSocketPtr;

const uint8_t kUdpHandshakeValue[10] = {0x4A, 0x49, 0x6E, 0x65, 0x74, 0x50, 0x61, 0x74, 0x68, 0x31};

namespace {

// The 6-byte head and the 10-byte handshake value fill the 16 bytes exactly; a longer value would
// write past the arrays unless kMessageSize grows with it.
struct UdpMessages {
    uint8_t ping[JUdpConnectorStage::kMessageSize];
    uint8_t pong[JUdpConnectorStage::kMessageSize];
    UdpMessages() {
        // The length 6 leaves out the literal's terminating zero.
        memcpy(ping, "PING\x01\x01", 6);
        memcpy(pong, "PONG\x01\x01", 6);
        memcpy(ping + 6, kUdpHandshakeValue, sizeof(kUdpHandshakeValue));
        memcpy(pong + 6, kUdpHandshakeValue, sizeof(kUdpHandshakeValue));
    }
};

// Built once on first use and never changed, so the pointers from getPing and getPong stay valid
// while the stage runs.
const UdpMessages& messages() {
    static const UdpMessages m;
    return m;
}

}  // namespace

const uint8_t* JUdpConnectorStage::getPing() { return messages().ping; }
const uint8_t* JUdpConnectorStage::getPong() { return messages().pong; }

JUdpConnectorStage::JUdpConnectorStage() : JConnectorStageBase(eStageUdp), _threshold(kFirstThreshold), _ticks(0) {}

JUdpConnectorStage::~JUdpConnectorStage() {
    // The scheduler may be gone by now: a timer without listener cancels itself on its next tick.
    if (_pingTimer) _pingTimer->setListener(std::weak_ptr<IPeriodListener>());
}

// out is assigned only on success and keeps its old value when the allocation fails.
VrResult JUdpConnectorStage::create(std::shared_ptr<JUdpConnectorStage>& out) {
    std::shared_ptr<JUdpConnectorStage> stage(new (std::nothrow) JUdpConnectorStage());
    if (!stage) return VR_RESULT_NEW(VrError::eNoMemory);
    out = stage;
    return VrResult(VrError::eNoError);
}

// The member is emptied before the task is cancelled, so a repeated call returns at once and
// onPeriod sees no timer. The local reference keeps the task alive until the cancelling is done.
void JUdpConnectorStage::stopTimer() {
    if (!_pingTimer) return;
    std::shared_ptr<JPeriodicTask> timer;
    timer.swap(_pingTimer);
    timer->setListener(std::weak_ptr<IPeriodListener>());
    if (_scheduler != NULL) _scheduler->cancelTask(timer);
}

// The report comes last, because it may release the stage.
void JUdpConnectorStage::failWith(const VrResult& result) {
    stopMonitoring();
    stopTimer();
    reportFailed(result);
}

void JUdpConnectorStage::cancel() {
    JConnectorStageBase::cancel();
    stopMonitoring();
    stopTimer();
}

void JUdpConnectorStage::startStage() {
    vrLog(0, "virtual void sockets::jinet::JUdpConnectorStage::startStage()", "JInet", "Using binary UDP ping");
    _threshold = kFirstThreshold;
    _ticks = 0;

    // A timer left from an earlier start is removed first, so two never count ticks for the same
    // stage.
    stopTimer();
    std::shared_ptr<JPeriodicTask> timer(new (std::nothrow) JPeriodicTask());
    if (!timer) {
        failWith(VR_RESULT_NEW(VrError::eNoMemory));
        return;
    }
    // Listener pointers built from self share the stage's reference count instead of creating a
    // second owner.
    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    timer->setListener(std::shared_ptr<IPeriodListener>(self, static_cast<IPeriodListener*>(this)));
    _pingTimer = timer;
    _scheduler->addPeriodicTask(timer, kPingPeriodMs);

    VrResult m =
        _socket->monitor(_scheduler, ISocketEvent::eReadable, std::shared_ptr<ISocketEvent>(self, static_cast<ISocketEvent*>(this)));
    // The timer is already running at this point; failWith takes it down again.
    if (m.isError()) {
        m.setCode(VrNetworkError::eConnectError);
        failWith(m);
        return;
    }
    sendPing();
}

// A write error fails the stage at once rather than waiting for the next ping.
void JUdpConnectorStage::sendPing() {
    size_t written = 0;
    VrResult w = _socket->write(getPing(), kMessageSize, written);
    if (w.isError()) failWith(JINET_RECODE(w, VrNetworkError::eConnectError, "Failed to send UDP ping"));
}

// With the first threshold of 3, ticks 1 and 2 only count and the third sends. The threshold then
// becomes 6, 12 and so on, which puts pings at about 0, 3, 9 and 21 seconds. Doubling ends at
// 49152, since twice that does not fit in 16 bits.
void JUdpConnectorStage::onPeriod() {
    if (!isActive() || !_pingTimer) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    if (++_ticks < _threshold) return;
    // The gaps grow 3, 6, 12, ... ticks; the 16-bit threshold stops doubling at its top.
    if (_threshold <= 0x7FFF) _threshold = static_cast<uint16_t>(_threshold * 2);
    _ticks = 0;
    sendPing();
}

void JUdpConnectorStage::handleSocketEvent(const JSocketPtr&, vruint32 mask) {
    if (!(mask & ISocketEvent::eReadable) || !isActive()) return;
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    uint8_t answer[kMessageSize];
    size_t got = 0;
    VrResult r = _socket->read(answer, sizeof(answer), got);
    // Nothing was there to read after all: monitoring and timer go on as before.
    if (r.getCode() == VrError::eTimeout) return;
    if (r.getCode() != VrError::eNoError) {
        failWith(JINET_RECODE(r, VrNetworkError::eConnectError, "Failed to read UDP pong reply"));
        return;
    }
    // At most 16 bytes are asked for, so a shorter answer cannot be a pong and is not waited on
    // for more.
    if (got < kMessageSize) {
        failWith(VrResult(VrNetworkError::eConnectError, "Incomplete UDP pong message"));
        return;
    }
    // All 16 bytes must match, so a pong with a different handshake value fails the stage instead
    // of being skipped.
    if (memcmp(answer, getPong(), kMessageSize) != 0) {
        failWith(VrResult(VrNetworkError::eConnectError, "Received invalid UDP pong reply"));
        return;
    }
    stopMonitoring();
    stopTimer();
    reportCompleted();
}

}  // namespace jinet
}  // namespace sockets
