#pragma once
// The sending side of a WebSocket socket. The fragmenter turns each write into one message of
// masked frames of at most 4096 payload bytes; the frame stream holds every frame waiting to go
// out (data and the close frame in order, one pending ping and a bounded run of pongs that
// overtake queued data, and the frame being written), writes frames whole to the next filter, and waits
// for writability through the monitor while the socket takes no more.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "ISocketEvent.h"
#include "JSocketFilter.h"
#include "JWebSocketInterfaces.h"

namespace sockets {
namespace jinet {

class JWebSocketOutputFrameStream : public IWebSocketOutputFrameStream,
                                    public IWebSocketOutputFrameTarget,
                                    private jscheduler::ISocketEvent,
                                    public std::enable_shared_from_this<JWebSocketOutputFrameStream> {
public:
    // Pongs waiting at most: each ping gets its own up to this many, and a later one takes the
    // place of the last, so a server flooding pings while it reads nothing cannot grow memory.
    static constexpr size_t kMaxPendingPongs = 16;

    // 2004 "Error returned" without memory.
    static VrResult create(const std::shared_ptr<IWebSocketMonitor>& monitor,
                           std::shared_ptr<JWebSocketOutputFrameStream>& out);
    explicit JWebSocketOutputFrameStream(const std::shared_ptr<IWebSocketMonitor>& monitor);
    ~JWebSocketOutputFrameStream() override;

    void setNextFilter(const std::shared_ptr<jscheduler::JSocketFilter>& next) override { _next = next; }
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;
    void shutdown() override { _isShutdown = true; }
    VrResult queueDataFrame(const JWebSocketFramePtr& frame) override;
    VrResult queuePingFrame(const JWebSocketFramePtr& frame) override;
    VrResult queuePongFrame(const JWebSocketFramePtr& frame) override;
    VrResult queueCloseFrame(const JWebSocketFramePtr& frame) override;
    size_t getQueuedDataSize() const override;
    VrResult checkOpen() const override;
    void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) override;

    bool hasCloseFrame() const { return _hasCloseFrame; }
    bool isShutdown() const { return _isShutdown; }
    size_t getQueuedFrameCount() const { return _dataQueue.size(); }
    size_t getPendingPongCount() const { return _pendingPongs.size(); }
    // Bytes of the pongs waiting to go.
    size_t getPendingPongBytes() const;
    // Called once the queued close frame has been written whole.
    void setCloseWrittenListener(const std::function<void()>& listener) { _closeWritten = listener; }
    // The frame being written, 0 when none.
    size_t getCurrentFrameSize() const { return _current ? _current->getSize() : 0; }

private:
    JWebSocketOutputFrameStream(const JWebSocketOutputFrameStream&) = delete;
    JWebSocketOutputFrameStream& operator=(const JWebSocketOutputFrameStream&) = delete;

    VrResult sendPending();
    // Writes as much of the current frame as the next filter takes; complete tells whether it
    // has all gone.
    VrResult writeCurrent(bool& complete);
    bool holdsNothing() const;
    void wantWritable();
    void dropWritable();

    std::shared_ptr<IWebSocketMonitor> _monitor;
    bool _hasCloseFrame;
    bool _isShutdown;
    std::shared_ptr<jscheduler::JSocketFilter> _next;
    std::deque<JWebSocketFramePtr> _dataQueue;
    JWebSocketFramePtr _pendingPing;
    std::deque<JWebSocketFramePtr> _pendingPongs;
    JWebSocketFramePtr _current;
    // Bytes held by _dataQueue.
    size_t _queuedBytes;
    // Set when a send moved bytes (flush's answer).
    bool _moved;
    // The monitor reports writability to this stream.
    bool _wantsWritable;
    // The sending side has been shut after the last frame.
    bool _sendingShut;
    JWebSocketFramePtr _closeFrame;
    std::function<void()> _closeWritten;
};

class JWebSocketOutputFragmenter {
public:
    static constexpr size_t kMaxFramePayload = 4096;
    // A write is taken only while less than this waits in the frame stream, so a server that
    // stops reading cannot make the client hoard memory.
    static constexpr size_t kMaxQueuedDataBytes = 65536;

    JWebSocketOutputFragmenter(const std::shared_ptr<IWebSocketFrameComposer>& composer,
                               const std::shared_ptr<IWebSocketOutputFrameTarget>& target)
        : _composer(composer), _target(target) {}

    // The whole message is queued or none of it: 2024 with nothing written while the stream
    // holds kMaxQueuedDataBytes or more.
    VrResult write(const uint8_t* data, size_t length, size_t& written);

private:
    std::shared_ptr<IWebSocketFrameComposer> _composer;
    std::shared_ptr<IWebSocketOutputFrameTarget> _target;
};

}  // namespace jinet
}  // namespace sockets
