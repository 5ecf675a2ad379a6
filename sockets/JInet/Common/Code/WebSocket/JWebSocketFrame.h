#pragma once
// RFC 6455 framing as a client: every frame sent is masked, every frame taken must not be. The
// header record, the composer of outgoing frames, the parser that cuts the server's bytes into
// frames for an IWebSocketInputFrameHandler, and the random bytes of the mask keys.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "JWebSocketInterfaces.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jinet {

class JWebSocketFrameHeader {
public:
    enum : uint8_t {
        kOpContinuation = 0,
        kOpText = 1,
        kOpBinary = 2,
        kOpClose = 8,
        kOpPing = 9,
        kOpPong = 10
    };
    // The longest header: 2 bytes, 8 of length, 4 of mask key.
    static constexpr size_t kMaxHeaderSize = 14;

    JWebSocketFrameHeader() : _first(0), _second(0), _payloadLength(0), _maskKey(0) {}

    // A masked header; the key's bytes go out most significant first.
    static VrResult create(bool final, uint8_t opcode, uint32_t maskKey, uint64_t payloadLength,
                           std::shared_ptr<JWebSocketFrameHeader>& out);
    VrResult write(VrMemWriter& writer) const;
    // Reads and checks one header at the reader's position; the reader moves past it only when
    // the whole header is there. 2025 for a broken header; a short one gives the reader's 2014.
    static VrResult parse(VrMemReader& reader, std::shared_ptr<JWebSocketFrameHeader>& out);
    // The same on raw bytes, without allocating: size is the header's length in bytes.
    static VrResult parseBytes(const uint8_t* data, size_t length, JWebSocketFrameHeader& out, size_t& size);

    bool isFinal() const { return (_first & 0x80) != 0; }
    uint8_t getOpcode() const { return _first & 0x0F; }
    bool isMasked() const { return (_second & 0x80) != 0; }
    uint32_t getMaskKey() const { return _maskKey; }
    uint64_t getPayloadLength() const { return _payloadLength; }
    uint8_t getLengthCode() const { return _second & 0x7F; }
    // Bytes the header takes on the wire.
    size_t getSize() const;
    static bool isControl(uint8_t opcode) { return opcode >= kOpClose; }

private:
    uint8_t _first;
    uint8_t _second;
    uint64_t _payloadLength;
    uint32_t _maskKey;
};

// Fills the block with count random bytes from its start.
typedef std::function<VrResult(vruint32, VrMemBlock&)> JWebSocketRandomDataFunction;

// A fresh OpenSSL generator for every call; nothing survives between calls.
VrResult JWebSocketRandomDataGenerator(vruint32 count, VrMemBlock& out);

// The same bytes from one OpenSSL generator made at the first call and kept by the function:
// a server flooding pings makes a pong each, and a generator per frame dominated that work.
JWebSocketRandomDataFunction JWebSocketKeptRandomDataGenerator();

class JWebSocketFrameComposer : public IWebSocketFrameComposer {
public:
    static constexpr size_t kMaxSmallFramePayloadLength = 125;

    JWebSocketFrameComposer(bool binary, const JWebSocketRandomDataFunction& random);

    VrResult composeData(const uint8_t* payload, size_t length, bool final, VrMemBlock& out) override;
    VrResult composeContinuation(const uint8_t* payload, size_t length, bool final, VrMemBlock& out) override;
    VrResult composePing(VrMemBlock& out) override;
    VrResult composePong(const uint8_t* payload, size_t length, VrMemBlock& out) override;
    VrResult composeClose(uint16_t code, VrMemBlock& out) override;

private:
    JWebSocketFrameComposer(const JWebSocketFrameComposer&) = delete;
    JWebSocketFrameComposer& operator=(const JWebSocketFrameComposer&) = delete;

    VrResult compose(const uint8_t* payload, size_t length, bool final, uint8_t opcode, VrMemBlock& out);

    bool _binary;
    JWebSocketRandomDataFunction _random;
};

// The result a close frame's status code stands for (0: the frame carried none).
VrResult webSocketCloseResult(uint16_t code);

// Whether a close frame's payload is one a server may send: empty, or a code defined for the
// wire (1000-1003, 1007-1014, 3000-4999) followed by a UTF-8 reason.
bool webSocketClosePayloadIsValid(const uint8_t* payload, size_t length);

// Cuts received bytes into frames. It buffers at most one incomplete frame (header included),
// so the buffer never holds more than kMaxPayloadLength + 14 bytes. After the first violation
// it reports, the framing is in doubt and it takes no further bytes.
class JWebSocketFrameParser : public std::enable_shared_from_this<JWebSocketFrameParser> {
public:
    static constexpr size_t kMaxPayloadLength = 1048576;
    static constexpr size_t kInitialBufferSize = 4096;

    JWebSocketFrameParser(bool binary, const std::shared_ptr<IWebSocketInputFrameHandler>& handler);

    void feed(const VrMemBlock& bytes) { feed(bytes.getData(), bytes.getSize()); }
    void feed(const uint8_t* data, size_t length);

    size_t getBufferedSize() const { return _buffer.getSize(); }
    bool hasFailed() const { return _failed; }

private:
    JWebSocketFrameParser(const JWebSocketFrameParser&) = delete;
    JWebSocketFrameParser& operator=(const JWebSocketFrameParser&) = delete;

    enum Step { eFrameDone, eNeedMore, eStopped };
    // One frame at data: dispatched (consumed its bytes), incomplete (need: bytes the frame
    // still lacks, 0 when unknown), or a violation reported.
    Step takeFrame(const std::shared_ptr<IWebSocketInputFrameHandler>& handler, const uint8_t* data,
                   size_t length, size_t& consumed, size_t& need);
    void fail(const std::shared_ptr<IWebSocketInputFrameHandler>& handler, const VrResult& result);

    bool _binary;
    std::shared_ptr<IWebSocketInputFrameHandler> _handler;
    VrMemStore _buffer;
    bool _failed;
};

}  // namespace jinet
}  // namespace sockets
