#pragma once
// Keeping a WebSocket connection alive: the agent answers every ping with a pong carrying the
// same payload (a bounded number per read) and sends a ping when asked; the monitor registers the socket with the scheduler
// on the user's behalf, adds write interest while the frame stream waits to send, routes
// writable events to the stream and the events the user asked for to the user, and asks for a
// ping after 30,000 ms without a written byte.
#include <memory>

#include "ISocketEvent.h"
#include "JSocketFilter.h"
#include "JTimeoutTask.h"
#include "JWebSocketInterfaces.h"

namespace sockets {
namespace jinet {

class JWebSocketKeepAliveAgent : public IWebSocketKeepAliveAgent {
public:
    explicit JWebSocketKeepAliveAgent(const std::shared_ptr<IWebSocketFrameComposer>& composer) : _composer(composer) {}

    void handlePing(const uint8_t* payload, size_t length) override;
    void handlePong(const uint8_t*, size_t) override {}
    VrResult sendPing() override;
    void setFrameTarget(const std::shared_ptr<IWebSocketOutputFrameTarget>& target) { _target = target; }

    // handlePing's work with its result, which handlePing drops.
    VrResult answerPing(const uint8_t* payload, size_t length);

    // Pings answered one by one within a read; later ones of the same read fold into the last.
    static constexpr size_t kMaxPongsPerRead = 16;

    // Between these, pings are only noted and answered in order at endBatch: a flood of pings
    // in one read costs at most kMaxPongsPerRead pongs, the last carrying the most recent
    // ping's payload (RFC 6455 section 5.5.3 allows answering only that one).
    void beginBatch() { ++_batchDepth; }
    void endBatch();

private:
    JWebSocketKeepAliveAgent(const JWebSocketKeepAliveAgent&) = delete;
    JWebSocketKeepAliveAgent& operator=(const JWebSocketKeepAliveAgent&) = delete;

    std::shared_ptr<IWebSocketFrameComposer> _composer;
    std::shared_ptr<IWebSocketOutputFrameTarget> _target;
    int _batchDepth = 0;
    size_t _notedCount = 0;
    uint8_t _notedPing[kMaxPongsPerRead][125];
    size_t _notedLength[kMaxPongsPerRead];
};

class JWebSocketMonitor : public IWebSocketMonitor,
                          private jscheduler::ISocketEvent,
                          private jscheduler::ITimeoutListener,
                          public std::enable_shared_from_this<JWebSocketMonitor> {
public:
    static constexpr vruint32 kInactivityTimeoutMs = 30000;

    // 2004 "Error returned" without memory.
    static VrResult create(const std::weak_ptr<IWebSocketKeepAliveAgent>& agent, std::shared_ptr<JWebSocketMonitor>& out);
    explicit JWebSocketMonitor(const std::weak_ptr<IWebSocketKeepAliveAgent>& agent);
    ~JWebSocketMonitor() override;

    VrResult monitor(jscheduler::IScheduler* scheduler, vruint32 mask,
                     const std::weak_ptr<jscheduler::ISocketEvent>& listener) override;
    VrResult setWriteListener(const std::weak_ptr<jscheduler::ISocketEvent>& listener) override;
    VrResult onActivity() override;
    void stopTimer() override;
    void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) override;
    void onTimeout() override;

    void setNextFilter(const std::shared_ptr<jscheduler::JSocketFilter>& next) { _next = next; }
    bool isRegistered() const { return _scheduler != NULL; }
    jscheduler::IScheduler* getScheduler() const { return _scheduler; }
    // Drops the registration without a call to the scheduler, which may be going away with the
    // socket: the timer is disarmed and no event or ping follows.
    void forgetScheduler();
    // The same, keeping who waits for writability (the frame stream) for lingerForOutput.
    void forgetUser();
    // After forgetUser, when the user closed the socket while frames still wait: the socket
    // is registered with scheduler again for writability alone (the scheduler keeps it) until
    // the frames have gone; no user event and no keep-alive ping follows. False when that
    // registration fails, as it does from the socket's destructor; nothing is changed then.
    bool lingerForOutput(jscheduler::IScheduler* scheduler);
    // After the user's close frame has gone: the socket is registered with scheduler for
    // readability alone (writability too while the frame stream still waits), events going to
    // reader; no user event and no keep-alive ping follows. False when the registration fails.
    bool lingerForInput(jscheduler::IScheduler* scheduler, const std::weak_ptr<jscheduler::ISocketEvent>& reader);
    bool isLingering() const { return _lingering; }
    bool isTimerPending() const { return _timeoutTask != nullptr; }

private:
    JWebSocketMonitor(const JWebSocketMonitor&) = delete;
    JWebSocketMonitor& operator=(const JWebSocketMonitor&) = delete;

    VrResult startTimer();
    void cancelTimer();
    void unregister();
    std::weak_ptr<jscheduler::ISocketEvent> face();

    std::weak_ptr<IWebSocketKeepAliveAgent> _agent;
    std::shared_ptr<jscheduler::JSocketFilter> _next;
    jscheduler::IScheduler* _scheduler;
    vruint32 _userMask;
    std::weak_ptr<jscheduler::ISocketEvent> _userListener;
    std::weak_ptr<jscheduler::ISocketEvent> _writeListener;
    std::shared_ptr<jscheduler::JTimeoutTask> _timeoutTask;
    bool _lingering = false;
};

}  // namespace jinet
}  // namespace sockets
