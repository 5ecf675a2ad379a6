#pragma once
// Ends a WebSocket connection on the WebSocket level: the close frame (1000 or the caller's
// code), the output frame stream shut down so the sending side closes once everything queued
// has gone, and the reading side (input driver and the socket below). A server that does not
// answer our close frame within 10,000 ms of its writing has the socket shut both ways. The
// user's close sends what writes had queued before the close frame, then shuts the sending side
// and reads and drops what the server still sends until it closes, all within 10,000 ms, so the
// descriptor is not closed on unread input (a reset would cost the server what we sent).
#include <memory>

#include "ISocketEvent.h"
#include "JSocketFilter.h"
#include "JTimeoutTask.h"
#include "JWebSocketInterfaces.h"
#include "JWebSocketKeepAlive.h"
#include "JWebSocketOutput.h"

namespace sockets {
namespace jinet {

class JWebSocketShutdownHandler : public IWebSocketShutdownHandler,
                                  private jscheduler::ITimeoutListener,
                                  private jscheduler::ISocketEvent,
                                  public std::enable_shared_from_this<JWebSocketShutdownHandler> {
public:
    static constexpr vruint32 kCloseAnswerTimeoutMs = 10000;
    // Bytes read and dropped per readable event after the user's close, so a server that sends
    // fast still leaves the scheduler's other sockets their turn.
    static constexpr size_t kMaxDrainPerEvent = 65536;

    // The monitor tells on which scheduler the wait for the server's answer runs.
    JWebSocketShutdownHandler(const std::shared_ptr<JWebSocketOutputFrameStream>& stream,
                              const std::shared_ptr<IWebSocketFrameComposer>& composer,
                              const std::shared_ptr<JWebSocketMonitor>& monitor);
    ~JWebSocketShutdownHandler() override;
    // Ties the stream's report of the written close frame to this handler.
    void attach();

    void closeConnection() override;
    void shutdownConnection(int how) override;
    void close(uint16_t code) override;

    void setLowerFilter(const std::shared_ptr<jscheduler::JSocketFilter>& lower) { _lower = lower; }
    void setInputDriver(const std::shared_ptr<IWebSocketInputDriver>& driver) { _driver = driver; }
    VrResult sendCloseFrame(uint16_t code);
    bool isWaitingForAnswer() const { return _timeoutTask != nullptr && !_closing; }
    // The user closed while frames still waited; they are being sent.
    bool isClosing() const { return _closing; }
    // The user's close frame has gone; what the server still sends is read and dropped until it
    // closes.
    bool isDraining() const { return _draining; }

private:
    JWebSocketShutdownHandler(const JWebSocketShutdownHandler&) = delete;
    JWebSocketShutdownHandler& operator=(const JWebSocketShutdownHandler&) = delete;

    void endSending();
    void onCloseFrameWritten();
    void onTimeout() override;
    void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) override;
    void cancelTimer();
    bool startTimer(vruint32 delayMs);
    // The end of the user's close: the lower filter closes, with no call to the scheduler.
    void finishClose();
    enum class Drained { eNothing, eSome, eEnded };
    // Reads and drops what the socket holds, kMaxDrainPerEvent bytes at most. Ended as well for a
    // socket whose reads wait (an I/O time-out other than -1), which is closed as before.
    Drained drainInput();
    // After the user's close frame has gone: the sending side is shut and the socket registered
    // for readability alone until the server closes or the timer runs out. False when the socket
    // cannot be registered (from its destructor) or the server has already closed.
    bool startDraining(jscheduler::IScheduler* scheduler);

    std::shared_ptr<JWebSocketOutputFrameStream> _stream;
    std::shared_ptr<IWebSocketOutputFrameTarget> _target;
    std::shared_ptr<IWebSocketFrameComposer> _composer;
    std::shared_ptr<jscheduler::JSocketFilter> _lower;
    std::shared_ptr<IWebSocketInputDriver> _driver;
    std::shared_ptr<JWebSocketMonitor> _monitor;
    std::shared_ptr<jscheduler::JTimeoutTask> _timeoutTask;
    jscheduler::IScheduler* _timerScheduler;
    bool _closing = false;
    bool _draining = false;
};

}  // namespace jinet
}  // namespace sockets
