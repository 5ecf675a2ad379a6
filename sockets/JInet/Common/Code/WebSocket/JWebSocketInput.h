#pragma once
// The receiving side of a WebSocket socket. A driver reads the socket below, feeds the frame
// parser, and answers the user's read from a collector queue: whole messages in message mode,
// payload bytes in stream mode. The dispatcher between parser and collector hands pings and
// pongs to the keep-alive agent and asks the shutdown handler to close after a violation; the
// peer's close and every input failure are queued behind the data received before them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "JSocketFilter.h"
#include "JWebSocketFrame.h"
#include "JWebSocketInterfaces.h"

namespace sockets {
namespace jinet {

// Incremental UTF-8 check (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF);
// a character cut at the end of one piece is completed by the next.
class JWebSocketUtf8Validator {
public:
    void reset() {
        _need = 0;
        _lo = 0x80;
        _hi = 0xBF;
    }
    bool feed(const uint8_t* data, size_t length);
    bool isComplete() const { return _need == 0; }

private:
    int _need = 0;
    uint8_t _lo = 0x80;
    uint8_t _hi = 0xBF;
};

// One queued item: data (status 2000 and a block) or the end (a failure and no block).
struct JWebSocketInputEntry {
    VrResult status;
    std::shared_ptr<VrMemBlock> block;
    size_t offset = 0;  // bytes of the block already read (stream mode)
};

class JWebSocketInputQueue {
public:
    ~JWebSocketInputQueue();
    VrResult queueData(const std::shared_ptr<VrMemBlock>& block);
    void queueEnd(const VrResult& status);
    // The peer's close as the reader sees it: 2014 "Socket closed" with the close's details.
    void queuePeerClosed(const VrResult& closeResult);
    void shutdownRead();

protected:
    std::deque<JWebSocketInputEntry> _entries;
};

// Stream mode: fragments are queued as they come.
class JWebSocketInputDataCollector : public IWebSocketInputDataSource,
                                     public IWebSocketInputDataFrameHandler,
                                     public IWebSocketInputErrorHandler,
                                     private JWebSocketInputQueue {
public:
    bool hasData() override { return !_entries.empty(); }
    VrResult read(uint8_t* buffer, size_t length, size_t& count) override;
    void shutdownRead() override { JWebSocketInputQueue::shutdownRead(); }
    VrResult onFirstFragment(const uint8_t* payload, size_t length, bool final) override;
    VrResult onNextFragment(const uint8_t* payload, size_t length, bool final) override;
    void onPeerClosed(const VrResult& result) override { queuePeerClosed(result); }
    void onInputError(const VrResult& result) override { queueEnd(result); }

private:
    VrResult queueCopy(const uint8_t* payload, size_t length);
    bool _hasPartialMessage = false;
};

// Message mode: whole messages, joined by the defragmenter.
class JWebSocketInputMessageCollector : public IWebSocketInputDataSource,
                                        public IWebSocketInputMessageTarget,
                                        public IWebSocketInputErrorHandler,
                                        private JWebSocketInputQueue {
public:
    bool hasData() override { return !_entries.empty(); }
    VrResult read(uint8_t* buffer, size_t length, size_t& count) override;
    void shutdownRead() override { JWebSocketInputQueue::shutdownRead(); }
    void onMessage(const std::shared_ptr<VrMemBlock>& message) override;
    void onPeerClosed(const VrResult& result) override { queuePeerClosed(result); }
    void onInputError(const VrResult& result) override { queueEnd(result); }
};

class JWebSocketInputDefragmenter : public IWebSocketInputDataFrameHandler {
public:
    // A joined message may not grow past what one frame may carry.
    static constexpr size_t kMaxMessageSize = JWebSocketFrameParser::kMaxPayloadLength;

    explicit JWebSocketInputDefragmenter(const std::shared_ptr<IWebSocketInputMessageTarget>& target) : _target(target) {}
    VrResult onFirstFragment(const uint8_t* payload, size_t length, bool final) override;
    VrResult onNextFragment(const uint8_t* payload, size_t length, bool final) override;

private:
    std::shared_ptr<IWebSocketInputMessageTarget> _target;
    std::shared_ptr<VrMemStore> _partialMessage;
};

class JWebSocketInputFrameDispatcher : public IWebSocketInputFrameHandler {
public:
    JWebSocketInputFrameDispatcher(bool binary, const std::shared_ptr<IWebSocketInputErrorHandler>& errorHandler,
                                   const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                                   const std::shared_ptr<IWebSocketInputDataFrameHandler>& dataHandler,
                                   const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler);

    void onDataFrame(const uint8_t* payload, size_t length, bool final) override;
    void onContinuationFrame(const uint8_t* payload, size_t length, bool final) override;
    void onPing(const uint8_t* payload, size_t length) override;
    void onPong(const uint8_t* payload, size_t length) override;
    void onPeerClosed(const VrResult& result) override;
    void onCloseFrame(uint16_t code, bool valid, const VrResult& result) override;
    void onProtocolClose(uint16_t closeCode, const VrResult& result) override;
    void onInputError(const VrResult& result) override;

    // The code a valid close frame of the server is answered with: its own when it may be sent.
    static uint16_t answerCode(uint16_t received);
    // The close code that fails the connection after an input failure: 1009 for a frame or
    // message over the limit, 1002 for a broken frame or sequence, 1011 for our own trouble.
    static uint16_t failureCode(const VrResult& result);

private:
    bool textIsValid(const uint8_t* payload, size_t length, bool final);
    void fragmentFailed(const VrResult& result);
    void closeWith(uint16_t code);
    // RFC 6455 section 7.1.7: our close frame goes at once, the reader meets the failure at its
    // next read, and no frame after it is taken.
    void failConnection(const VrResult& result, uint16_t code);

    bool _binary;
    std::shared_ptr<IWebSocketInputErrorHandler> _errorHandler;
    std::shared_ptr<IWebSocketKeepAliveAgent> _agent;
    std::shared_ptr<IWebSocketInputDataFrameHandler> _dataHandler;
    std::weak_ptr<IWebSocketShutdownHandler> _shutdownHandler;
    JWebSocketUtf8Validator _utf8;
    bool _failed = false;
};

// Shared by both drivers: the parser, the collector, the socket below and the read buffer.
class JWebSocketInputDriverBase : public IWebSocketInputDriver {
public:
    static constexpr size_t kReadSize = 4096;
    // Socket reads one driver read may make: a server streaming control frames cannot keep
    // the scheduler thread inside one read.
    static constexpr int kMaxSocketReads = 16;

    void setSocket(const std::shared_ptr<jscheduler::JSocketFilter>& socket) override { _socket = socket; }
    void shutdownRead() override;
    bool hasPendingInput() override { return _collector && _collector->hasData(); }

protected:
    JWebSocketInputDriverBase(const std::shared_ptr<JWebSocketFrameParser>& parser,
                              const std::shared_ptr<IWebSocketInputDataSource>& collector)
        : _parser(parser), _collector(collector), _readBuffer(kReadSize) {}
    // One socket read fed to the parser; 2024 when the socket has nothing now.
    VrResult readSocketOnce();

    std::shared_ptr<JWebSocketFrameParser> _parser;
    std::shared_ptr<IWebSocketInputDataSource> _collector;
    std::shared_ptr<jscheduler::JSocketFilter> _socket;
    VrMemStore _readBuffer;
};

class JWebSocketInputMessageDriver : public JWebSocketInputDriverBase {
public:
    static VrResult create(bool binary, const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                           const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler,
                           std::shared_ptr<IWebSocketInputDriver>& out);
    VrResult read(uint8_t* buffer, size_t length, size_t& count) override;

    JWebSocketInputMessageDriver(const std::shared_ptr<JWebSocketFrameParser>& parser,
                                 const std::shared_ptr<IWebSocketInputDataSource>& collector)
        : JWebSocketInputDriverBase(parser, collector) {}
};

class JWebSocketInputStreamDriver : public JWebSocketInputDriverBase {
public:
    static VrResult create(bool binary, const std::shared_ptr<IWebSocketKeepAliveAgent>& agent,
                           const std::weak_ptr<IWebSocketShutdownHandler>& shutdownHandler,
                           std::shared_ptr<IWebSocketInputDriver>& out);
    VrResult read(uint8_t* buffer, size_t length, size_t& count) override;

    JWebSocketInputStreamDriver(const std::shared_ptr<JWebSocketFrameParser>& parser,
                                const std::shared_ptr<IWebSocketInputDataSource>& collector)
        : JWebSocketInputDriverBase(parser, collector) {}
};

}  // namespace jinet
}  // namespace sockets
