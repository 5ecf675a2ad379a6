#pragma once
// The faces the parts of the WebSocket pipeline see of each other: the frame composer, the
// receiver of parsed frames, the output frame stream (and the target the fragmenter, keep-alive
// agent and shutdown handler queue frames on), the keep-alive agent and the socket monitor.
// Everything runs on the scheduler thread that owns the socket.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {
class IScheduler;
class ISocketEvent;
class JSocket;
class JSocketFilter;
}  // namespace jscheduler

namespace jinet {

// A frame waiting to go out: one composed frame; its size is what is still to be written.
typedef std::shared_ptr<VrMemStore> JWebSocketFramePtr;

class IWebSocketFrameComposer {
public:
    virtual ~IWebSocketFrameComposer() {}
    // Each leaves exactly one masked frame in out.
    virtual VrResult composeData(const uint8_t* payload, size_t length, bool final, VrMemBlock& out) = 0;
    virtual VrResult composeContinuation(const uint8_t* payload, size_t length, bool final, VrMemBlock& out) = 0;
    // A ping carrying 4 fresh random bytes.
    virtual VrResult composePing(VrMemBlock& out) = 0;
    virtual VrResult composePong(const uint8_t* payload, size_t length, VrMemBlock& out) = 0;
    // The code in two bytes, most significant first; no reason text.
    virtual VrResult composeClose(uint16_t code, VrMemBlock& out) = 0;
};

// Receives what the frame parser cuts from the server's bytes. Payload pointers are valid only
// during the call.
class IWebSocketInputFrameHandler {
public:
    virtual ~IWebSocketInputFrameHandler() {}
    virtual void onDataFrame(const uint8_t* payload, size_t length, bool final) = 0;
    virtual void onContinuationFrame(const uint8_t* payload, size_t length, bool final) = 0;
    virtual void onPing(const uint8_t* payload, size_t length) = 0;
    virtual void onPong(const uint8_t* payload, size_t length) = 0;
    // A close frame arrived; the result stands for its status code.
    virtual void onPeerClosed(const VrResult& result) = 0;
    // The server sent the data type this side does not take; close with closeCode.
    virtual void onProtocolClose(uint16_t closeCode, const VrResult& result) = 0;
    // The input cannot go on.
    virtual void onInputError(const VrResult& result) = 0;
    // A close frame with its status code (0 when it carried none); the parser calls this one.
    // valid is false for a frame RFC 6455 forbids: a 1-byte payload, a code that may not be sent,
    // a reason that is not UTF-8.
    virtual void onCloseFrame(uint16_t code, bool valid, const VrResult& result) {
        (void)code;
        (void)valid;
        onPeerClosed(result);
    }
};

class IWebSocketOutputFrameTarget {
public:
    virtual ~IWebSocketOutputFrameTarget() {}
    virtual VrResult queueDataFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queuePingFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queuePongFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queueCloseFrame(const JWebSocketFramePtr& frame) = 0;
    // Bytes of the data and close frames not yet written, the one being written included.
    virtual size_t getQueuedDataSize() const = 0;
    // 2035 once a close frame is queued or the stream is shut down: no frame is taken then.
    virtual VrResult checkOpen() const = 0;
};

class IWebSocketOutputFrameStream {
public:
    virtual ~IWebSocketOutputFrameStream() {}
    virtual void setNextFilter(const std::shared_ptr<jscheduler::JSocketFilter>& next) = 0;
    // 1502 when nothing is held any more, else 1501 when this call moved bytes, else 1500.
    virtual VrResult flush() = 0;
    virtual VrResultCode hasPendingOutput() = 0;
    // No more frames are taken; the sending side closes once everything queued has gone.
    virtual void shutdown() = 0;
    virtual VrResult queueDataFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queuePingFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queuePongFrame(const JWebSocketFramePtr& frame) = 0;
    virtual VrResult queueCloseFrame(const JWebSocketFramePtr& frame) = 0;
    virtual void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) = 0;
};

class IWebSocketKeepAliveAgent {
public:
    virtual ~IWebSocketKeepAliveAgent() {}
    // Answers with a pong carrying the same payload; a failure is dropped.
    virtual void handlePing(const uint8_t* payload, size_t length) = 0;
    virtual void handlePong(const uint8_t* payload, size_t length) = 0;
    virtual VrResult sendPing() = 0;
};

class IWebSocketMonitor {
public:
    virtual ~IWebSocketMonitor() {}
    // The socket's registration on the user's behalf; mask 0 or no listener unregisters.
    virtual VrResult monitor(jscheduler::IScheduler* scheduler, vruint32 mask,
                             const std::weak_ptr<jscheduler::ISocketEvent>& listener) = 0;
    // Who gets writable events besides the user (the frame stream while it waits), or nobody.
    virtual VrResult setWriteListener(const std::weak_ptr<jscheduler::ISocketEvent>& listener) = 0;
    // Bytes went out: the inactivity timer starts again.
    virtual VrResult onActivity() = 0;
    virtual void stopTimer() = 0;
    virtual void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) = 0;
    virtual void onTimeout() = 0;
};

class IWebSocketInputDataSource {
public:
    virtual ~IWebSocketInputDataSource() {}
    virtual bool hasData() = 0;
    virtual VrResult read(uint8_t* buffer, size_t length, size_t& count) = 0;
    virtual void shutdownRead() = 0;
};

class IWebSocketInputDataFrameHandler {
public:
    virtual ~IWebSocketInputDataFrameHandler() {}
    virtual VrResult onFirstFragment(const uint8_t* payload, size_t length, bool final) = 0;
    virtual VrResult onNextFragment(const uint8_t* payload, size_t length, bool final) = 0;
};

class IWebSocketInputErrorHandler {
public:
    virtual ~IWebSocketInputErrorHandler() {}
    virtual void onPeerClosed(const VrResult& result) = 0;
    virtual void onInputError(const VrResult& result) = 0;
};

class IWebSocketInputMessageTarget {
public:
    virtual ~IWebSocketInputMessageTarget() {}
    virtual void onMessage(const std::shared_ptr<VrMemBlock>& message) = 0;
};

class IWebSocketInputDriver {
public:
    virtual ~IWebSocketInputDriver() {}
    virtual void setSocket(const std::shared_ptr<jscheduler::JSocketFilter>& socket) = 0;
    virtual VrResult read(uint8_t* buffer, size_t length, size_t& count) = 0;
    virtual void shutdownRead() = 0;
    // Whether a read would answer from what is held, without the socket.
    virtual bool hasPendingInput() = 0;
};

class IWebSocketShutdownHandler {
public:
    virtual ~IWebSocketShutdownHandler() {}
    // A close frame with 1000 after the frames queued, then the lower filter closes once it has
    // gone and the server has closed (at once when nothing waits to be written or read, or the
    // socket is not registered with a scheduler).
    virtual void closeConnection() = 0;
    // 0 the reading side, 1 the sending side (after a close frame with 1000), 2 both.
    virtual void shutdownConnection(int how) = 0;
    // A close frame with the code, then the sending side ends once everything queued has gone.
    virtual void close(uint16_t code) = 0;
};

}  // namespace jinet
}  // namespace sockets
