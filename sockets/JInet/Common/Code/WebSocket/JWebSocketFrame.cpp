/*
 * Turns payloads into masked frames for the server and cuts the server's bytes back into frames.
 * On the way out, the composer draws a new mask key, builds the header with it and writes the
 * masked payload behind that header in the caller's block. On the way in, feed passes either the
 * bytes it holds or the caller's own to takeFrame, which has parseBytes check the header and then
 * calls one handler method for a complete frame. Between feeds the parser remembers only a partial
 * frame and whether it has failed, and a failure is final. Payload pointers given to a handler
 * lead into the buffer or the caller's data, so a handler must copy what it wants to keep.
 */
#include "JWebSocketFrame.h"

#include <cstring>
#include <new>

#include "JWebSocketInput.h"
#include "VrAssert.h"
#include "VrRng.h"

namespace sockets {
namespace jinet {

namespace {

VrResult occurred(const VrResult& inner) { return VrResult(inner, "Error occurred", __FILE__, __LINE__, NULL); }

// Header bytes a frame needs, from its second byte.
size_t headerSizeFor(uint8_t second) {
    // Example: 0xFE has the mask bit and code 126, giving 2 + 2 + 4 = 8 bytes; 0x7F is unmasked
    // with code 127, giving 2 + 8 = 10.
    size_t size = 2;
    const uint8_t code = second & 0x7F;
    if (code == 126) size += 2;
    if (code == 127) size += 8;
    if (second & 0x80) size += 4;
    return size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

VrResult JWebSocketFrameHeader::create(bool final, uint8_t opcode, uint32_t maskKey, uint64_t payloadLength,
                                       std::shared_ptr<JWebSocketFrameHeader>& out) {
    std::shared_ptr<JWebSocketFrameHeader> made;
    try {
        made = std::make_shared<JWebSocketFrameHeader>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    JWebSocketFrameHeader* raw = made.get();
    // The opcode is cut to four bits so that a larger value can't reach the reserved bits or the
    // FIN bit.
    raw->_first = static_cast<uint8_t>((final ? 0x80 : 0) | (opcode & 0x0F));
    // Lengths up to 125 are their own code, 126 to 65535 use code 126 with two more bytes, and
    // larger ones use code 127 with eight. A payload of 300 bytes gives code 126 and a second byte
    // of 0xFE.
    uint8_t code = payloadLength < 126 ? static_cast<uint8_t>(payloadLength) : (payloadLength < 65536 ? 126 : 127);
    raw->_second = static_cast<uint8_t>(0x80 | code);
    raw->_payloadLength = payloadLength;
    raw->_maskKey = maskKey;
    out = made;
    return VrResult(VrError::eNoError);
}

size_t JWebSocketFrameHeader::getSize() const { return headerSizeFor(_second); }

VrResult JWebSocketFrameHeader::write(VrMemWriter& writer) const {
    uint8_t bytes[kMaxHeaderSize];
    size_t n = 0;
    bytes[n++] = _first;
    bytes[n++] = _second;
    // Writes by the same length code and mask bit that getSize counts with, so exactly getSize
    // bytes go out; compose places the payload by that number. The length goes out most
    // significant byte first: 300 becomes 0x01 0x2C.
    const uint8_t code = getLengthCode();
    if (code == 126) {
        bytes[n++] = static_cast<uint8_t>(_payloadLength >> 8);
        bytes[n++] = static_cast<uint8_t>(_payloadLength);
    } else if (code == 127) {
        for (int shift = 56; shift >= 0; shift -= 8) bytes[n++] = static_cast<uint8_t>(_payloadLength >> shift);
    }
    if (isMasked()) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes[n++] = static_cast<uint8_t>(_maskKey >> shift);
    }
    VrResultCode code2 = writer.write(bytes, n);
    if (VR_FAILED(code2)) return VR_RESULT_NEW(code2);
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketFrameHeader::parseBytes(const uint8_t* data, size_t length, JWebSocketFrameHeader& out,
                                           size_t& size) {
    // On eEnd, size tells the caller how many bytes to have before trying again: first 2, then the
    // full header size once the second byte is known. The rule checks come before the second
    // length test, so two bytes are enough to refuse a broken header. The output header is
    // assigned only after the last check and stays as it was on any error.
    size = 2;
    if (length < 2) return VrResult(VrError::eEnd, "Frame header incomplete", __FILE__, __LINE__, NULL);
    const uint8_t first = data[0];
    const uint8_t second = data[1];
    const uint8_t opcode = first & 0x0F;
    if (first & 0x70)
        return VrResult(VrError::eBadProtocol, "Invalid header: reserved bits set without a negotiated extension");
    // RFC 6455 forbids fragmenting control frames; they may arrive between the fragments of a
    // message, so each has to be complete by itself.
    if (isControl(opcode) && !(first & 0x80))
        return VrResult(VrError::eBadProtocol, "Invalid header: FIN bit not set for a control packet");
    // Codes 126 and 127 announce an extended length, which a control frame may not have, so the
    // seven-bit code settles this before the length bytes arrive.
    if (isControl(opcode) && (second & 0x7F) >= 126)
        return VrResult(VrError::eBadProtocol, "WebSocket control frames are limited to %u bytes of payload",
                        static_cast<unsigned>(JWebSocketFrameComposer::kMaxSmallFramePayloadLength));
    if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary && opcode != kOpClose &&
        opcode != kOpPing && opcode != kOpPong)
        return VrResult(VrError::eBadProtocol, "Invalid header: invalid opcode [%d]", static_cast<int>(opcode));
    size = headerSizeFor(second);
    if (length < size) return VrResult(VrError::eEnd, "Frame header incomplete", __FILE__, __LINE__, NULL);
    const uint8_t code = second & 0x7F;
    // Follows the end of the length field, where a mask key would start: 2, 4 or 10.
    size_t at = 2;
    uint64_t payloadLength = code;
    if (code == 126) {
        payloadLength = (static_cast<uint64_t>(data[2]) << 8) | data[3];
        at = 4;
    } else if (code == 127) {
        payloadLength = 0;
        for (size_t i = 0; i < 8; ++i) payloadLength = (payloadLength << 8) | data[2 + i];
        at = 10;
        // The RFC requires the top bit of the 64-bit length to be zero.
        if (payloadLength >> 63)
            return VrResult(VrError::eBadProtocol, "Invalid header: payload length with the most significant bit set");
    }
    uint32_t key = 0;
    if (second & 0x80) {
        for (size_t i = 0; i < 4; ++i) key = (key << 8) | data[at + i];
    }
    out._first = first;
    out._second = second;
    out._payloadLength = payloadLength;
    out._maskKey = key;
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketFrameHeader::parse(VrMemReader& reader, std::shared_ptr<JWebSocketFrameHeader>& out) {
    JWebSocketFrameHeader header;
    size_t size = 0;
    // A reader without a current position counts as having no bytes, which gives eEnd rather than
    // a read through null.
    const uint8_t* at = reader.getCurrent();
    VrResult r = parseBytes(at, at != NULL ? reader.getRemaining() : 0, header, size);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JWebSocketFrameHeader> made;
    // create allocates the record but always sets the mask bit; the assignment after it puts back
    // the bytes as received, so an unmasked header stays unmasked.
    VR_RETURN_IF_FAILED(create(header.isFinal(), header.getOpcode(), header._maskKey, header._payloadLength, made));
    *made = header;
    // The reader moves last, so a failure before this point leaves it at the start of the header.
    VrResultCode skipped = reader.skip(size);
    if (VR_FAILED(skipped)) return VR_RESULT_NEW(skipped);
    out = made;
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Random data

VrResult JWebSocketRandomDataGenerator(vruint32 count, VrMemBlock& out) {
    std::shared_ptr<wexcrypto::IRng> rng;
    VR_RETURN_IF_FAILED(wexcrypto::openssl::VrRng::create(rng));
    VrMemWriter writer(out, 0, 0);
    VrResult r = rng->randomBytes(count, writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

JWebSocketRandomDataFunction JWebSocketKeptRandomDataGenerator() {
    // The function captures a pointer to a slot, not the generator. Copies of a std::function copy
    // its captures, so through the slot they all share the generator that the first call makes; a
    // directly captured null pointer would remain null in each copy.
    std::shared_ptr<std::shared_ptr<wexcrypto::IRng>> kept = std::make_shared<std::shared_ptr<wexcrypto::IRng>>();
    return [kept](vruint32 count, VrMemBlock& out) -> VrResult {
        if (!*kept) VR_RETURN_IF_FAILED(wexcrypto::openssl::VrRng::create(*kept));
        VrMemWriter writer(out, 0, 0);
        VrResult r = (*kept)->randomBytes(count, writer);
        if (r.isError()) return VR_RESULT_WRAP(r);
        return r;
    };
}

// ---------------------------------------------------------------------------------------------
// Composer

JWebSocketFrameComposer::JWebSocketFrameComposer(bool binary, const JWebSocketRandomDataFunction& random)
    : _binary(binary), _random(random) {}

VrResult JWebSocketFrameComposer::composeData(const uint8_t* payload, size_t length, bool final, VrMemBlock& out) {
    return compose(payload, length, final,
                   _binary ? JWebSocketFrameHeader::kOpBinary : JWebSocketFrameHeader::kOpText, out);
}

// Carries no text or binary type, because the first frame of the message has already stated it.
VrResult JWebSocketFrameComposer::composeContinuation(const uint8_t* payload, size_t length, bool final,
                                                      VrMemBlock& out) {
    return compose(payload, length, final, JWebSocketFrameHeader::kOpContinuation, out);
}

VrResult JWebSocketFrameComposer::composePing(VrMemBlock& out) {
    VrMemBlock payload;
    if (!_random) return VR_RESULT_NEW(VrError::eNotInitialized);
    // These four bytes are the ping's payload. compose draws another four for the mask key, so a
    // ping uses the random function twice.
    VR_RETURN_IF_FAILED(_random(4, payload));
    if (payload.getSize() < 4)
        return VrResult(VrError::eUnexpected, "Random data function gave too few bytes", __FILE__, __LINE__, NULL);
    return compose(payload.getData(), 4, true, JWebSocketFrameHeader::kOpPing, out);
}

namespace {
// A longer payload would need an extended length code, which is not allowed in a control frame.
// The largest pong is 125 bytes of payload behind a 6-byte header.
VrResult checkPongLength(size_t len) {
    const size_t kMaxSmallFramePayloadLength = JWebSocketFrameComposer::kMaxSmallFramePayloadLength;
    VR_CHECK_PARAM(len <= kMaxSmallFramePayloadLength);
    return VrResult(VrError::eNoError);
}
}  // namespace

VrResult JWebSocketFrameComposer::composePong(const uint8_t* payload, size_t length, VrMemBlock& out) {
    VrResult check = checkPongLength(length);
    if (check.isError()) return check;
    return compose(payload, length, true, JWebSocketFrameHeader::kOpPong, out);
}

VrResult JWebSocketFrameComposer::composeClose(uint16_t code, VrMemBlock& out) {
    // Most significant byte first, as on the wire: 1000 becomes 0x03 0xE8.
    const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    return compose(payload, 2, true, JWebSocketFrameHeader::kOpClose, out);
}

VrResult JWebSocketFrameComposer::compose(const uint8_t* payload, size_t length, bool final, uint8_t opcode,
                                          VrMemBlock& out) {
    // A null payload is accepted only with length 0, which gives a frame of just a header.
    if (payload == NULL && length > 0) return VR_RESULT_NEW(VrError::eNullPointer);
    // Keeps headerSize + length below from wrapping around to a small block that the masking loop
    // would overrun.
    if (length > SIZE_MAX - JWebSocketFrameHeader::kMaxHeaderSize) return VR_RESULT_NEW(VrError::eBadParameter);
    if (!_random) return VR_RESULT_NEW(VrError::eNotInitialized);
    VrMemBlock keyBytes;
    VR_RETURN_IF_FAILED(_random(4, keyBytes));
    if (keyBytes.getSize() < 4)
        return VrResult(VrError::eUnexpected, "Random data function gave too few bytes", __FILE__, __LINE__, NULL);
    const uint8_t* k = keyBytes.getData();
    // Packed most significant byte first, just as the header's write unpacks it, so the key on the
    // wire is k[0] to k[3], the same bytes that mask the payload. Any other order would make the
    // server unmask to garbage.
    const uint32_t key = (static_cast<uint32_t>(k[0]) << 24) | (static_cast<uint32_t>(k[1]) << 16) |
                         (static_cast<uint32_t>(k[2]) << 8) | k[3];
    std::shared_ptr<JWebSocketFrameHeader> header;
    VR_RETURN_IF_FAILED(JWebSocketFrameHeader::create(final, opcode, key, length, header));
    const size_t headerSize = header->getSize();
    // The block gets its final size before anything is written, so the payload can be masked
    // straight into place: 5 bytes of payload make 6 + 5 = 11. The payload must not lie inside
    // out, because out is resized before the payload is read.
    VrResultCode sized = out.resize(headerSize + length);
    if (VR_FAILED(sized)) return VR_RESULT_NEW(sized);
    VrMemWriter writer(out, 0, 0);
    VR_RETURN_IF_FAILED(header->write(writer));
    uint8_t* to = out.getData() + headerSize;
    const uint8_t mask[4] = {k[0], k[1], k[2], k[3]};
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        to[i] = payload[i] ^ mask[0];
        to[i + 1] = payload[i + 1] ^ mask[1];
        to[i + 2] = payload[i + 2] ^ mask[2];
        to[i + 3] = payload[i + 3] ^ mask[3];
    }
    // The loop above stops at a multiple of four, so the key continues in step. With 6 bytes it
    // ends at i = 4, and bytes 4 and 5 use mask[0] and mask[1].
    for (; i < length; ++i) to[i] = payload[i] ^ mask[i & 3];
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Close codes

VrResult webSocketCloseResult(uint16_t code) {
    // 0 marks a code without a mapping of its own. Even the normal close, 1000, gives eEnd rather
    // than eNoError, so a close by the server can be told from success.
    VrResultCode mapped = 0;
    switch (code) {
        case 1000: mapped = VrError::eEnd; break;
        case 1001: mapped = VrError::eBadState; break;
        case 1002: mapped = VrError::eBadProtocol; break;
        case 1003: mapped = VrError::eBadFormat; break;
        case 1007: mapped = VrError::eBadSequence; break;
        case 1008: mapped = VrError::eVerifyFailed; break;
        case 1009: mapped = VrError::eTooLong; break;
        case 1010: mapped = VrError::eBadProtocol; break;
        case 1011: mapped = VrError::eUnexpected; break;
        default: break;
    }
    if (mapped != 0) return VrResult(mapped, "WebSocket closed by peer with reason=%u", static_cast<unsigned>(code));
    if (code == 0) return VrResult(VrError::eSomeError, "WebSocket closed by peer with no close reason");
    return VrResult(VrError::eSomeError, "WebSocket closed by peer with unexpected reason=%u",
                    static_cast<unsigned>(code));
}

bool webSocketClosePayloadIsValid(const uint8_t* payload, size_t length) {
    if (length == 0) return true;
    // A single byte can't hold a code, so it is invalid, while a payload with no bytes at all is a
    // legal close without a reason.
    if (length < 2) return false;
    const uint16_t code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    // Leaves out 1004 to 1006 and 1015, which the RFC reserves and an endpoint may not send, and
    // the ranges in which no code is defined.
    const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!defined) return false;
    JWebSocketUtf8Validator reason;
    // Skips the two code bytes. A close with a code but no reason text feeds zero bytes here.
    return reason.feed(payload + 2, length - 2) && reason.isComplete();
}

// ---------------------------------------------------------------------------------------------
// Parser

JWebSocketFrameParser::JWebSocketFrameParser(bool binary, const std::shared_ptr<IWebSocketInputFrameHandler>& handler)
    : _binary(binary), _handler(handler), _buffer(kInitialBufferSize), _failed(false) {}

void JWebSocketFrameParser::fail(const std::shared_ptr<IWebSocketInputFrameHandler>& handler, const VrResult& result) {
    // Set before the handler is called, so that a feed made from inside the callback returns at
    // once.
    _failed = true;
    handler->onInputError(result);
}

JWebSocketFrameParser::Step JWebSocketFrameParser::takeFrame(const std::shared_ptr<IWebSocketInputFrameHandler>& handler,
                                                             const uint8_t* data, size_t length, size_t& consumed,
                                                             size_t& need) {
    // Each check that needs only the header comes before the test for a complete frame. A masked,
    // wrongly typed or oversized frame is thus refused as soon as its header is there, without
    // first buffering its payload.
    consumed = 0;
    need = 0;
    JWebSocketFrameHeader header;
    size_t headerSize = 0;
    VrResult parsed = JWebSocketFrameHeader::parseBytes(data, length, header, headerSize);
    if (parsed.isError()) {
        // parseBytes fails in two ways: eBadProtocol is a violation, and eEnd means the header is
        // still short. With one byte held, headerSize is 2 and need is 1; with two bytes and code
        // 126, headerSize is 4 and need is 2.
        if (parsed.getCode() == VrError::eBadProtocol) {
            fail(handler, VrResult(parsed, "Failed to parse frame header", __FILE__, __LINE__, NULL));
            return eStopped;
        }
        need = headerSize - length;
        return eNeedMore;
    }
    const uint8_t opcode = header.getOpcode();
    if (header.isMasked()) {
        fail(handler, occurred(VrResult(VrError::eBadProtocol, "Invalid header: received masked packet from the server")));
        return eStopped;
    }
    if (_binary && opcode == JWebSocketFrameHeader::kOpText) {
        // A frame of the wrong data type is well formed, so it goes to onProtocolClose with 1003,
        // the RFC's status for unsupported data, and not to onInputError. The flag is set here
        // because fail is bypassed.
        _failed = true;
        handler->onProtocolClose(1003, occurred(VrResult(VrError::eBadFormat, "Textual data not supported")));
        return eStopped;
    }
    if (!_binary && opcode == JWebSocketFrameHeader::kOpBinary) {
        _failed = true;
        handler->onProtocolClose(1003, occurred(VrResult(VrError::eBadFormat, "Binary data not supported")));
        return eStopped;
    }
    const uint64_t payloadLength = header.getPayloadLength();
    // Compared while still 64 bits wide, so the casts to size_t below can't cut the length, even
    // where size_t has 32 bits.
    if (payloadLength > kMaxPayloadLength) {
        fail(handler, occurred(VrResult(VrError::eTooMany,
                                        "Invalid header: received packet whose size exceeds the operational limit")));
        return eStopped;
    }
    const size_t frameSize = headerSize + static_cast<size_t>(payloadLength);
    if (length < frameSize) {
        need = frameSize - length;
        return eNeedMore;
    }
    const uint8_t* payload = data + headerSize;
    const size_t n = static_cast<size_t>(payloadLength);
    consumed = frameSize;
    switch (opcode) {
        case JWebSocketFrameHeader::kOpContinuation: handler->onContinuationFrame(payload, n, header.isFinal()); break;
        case JWebSocketFrameHeader::kOpText:
        case JWebSocketFrameHeader::kOpBinary: handler->onDataFrame(payload, n, header.isFinal()); break;
        case JWebSocketFrameHeader::kOpClose: {
            // Both an empty payload and a lone byte give code 0; the validity flag passed beside
            // it tells them apart.
            uint16_t code = n >= 2 ? static_cast<uint16_t>((payload[0] << 8) | payload[1]) : 0;
            handler->onCloseFrame(code, webSocketClosePayloadIsValid(payload, n), webSocketCloseResult(code));
            break;
        }
        case JWebSocketFrameHeader::kOpPing: handler->onPing(payload, n); break;
        case JWebSocketFrameHeader::kOpPong: handler->onPong(payload, n); break;
        default: break;
    }
    return eFrameDone;
}

void JWebSocketFrameParser::feed(const uint8_t* data, size_t length) {
    // After a failure, further bytes are dropped silently, since the handler has already been
    // told.
    if (_failed || (data == NULL && length > 0)) return;
    // A handler may drop the last reference to this parser; it lives until the call returns.
    std::shared_ptr<JWebSocketFrameParser> self = weak_from_this().lock();
    std::shared_ptr<IWebSocketInputFrameHandler> handler = _handler;
    if (!handler) return;
    for (;;) {
        if (_failed) return;
        size_t consumed = 0;
        size_t need = 0;
        // Held bytes come before the new ones in the stream, so the held frame must be finished
        // first. When nothing is held, frames are dispatched straight from data without being
        // copied.
        if (_buffer.getSize() > 0) {
            // Complete the one frame held, taking from data only the bytes it lacks.
            Step step = takeFrame(handler, _buffer.getData(), _buffer.getSize(), consumed, need);
            if (step == eStopped) return;
            if (step == eFrameDone) {
                (void)_buffer.resize(0);
                continue;
            }
            if (length == 0) return;
            // Takes no more than the held frame lacks, so the next frame's bytes stay in data. For
            // an unmasked frame with 300 bytes of payload of which one byte is held, need is 1,
            // then 2 for the length bytes, then 300, and the frame is complete at 304.
            const size_t take = need < length ? need : length;
            const size_t held = _buffer.getSize();
            VrResultCode grown = VrError::eNoError;
            // need is relative to what is held, so held + need is the header size at first and the
            // whole frame's size once the length is known. Reserving that total spares repeated
            // growth when a large frame arrives in small pieces.
            if (_buffer.getCapacity() < held + need) grown = _buffer.reserve(held + need);
            VrResult stored = VR_FAILED(grown) ? VR_RESULT_NEW(grown) : _buffer.write(data, take, held);
            if (stored.isError()) {
                fail(handler, occurred(VrResult(stored, stored.getCode(), "Failed to store data in the frame buffer",
                                                __FILE__, __LINE__, NULL)));
                return;
            }
            data += take;
            length -= take;
            continue;
        }
        if (length == 0) return;
        Step step = takeFrame(handler, data, length, consumed, need);
        if (step == eStopped) return;
        if (step == eFrameDone) {
            // Several frames may come in one call; each round moves past one until data is used up
            // or ends in a partial frame.
            data += consumed;
            length -= consumed;
            continue;
        }
        // Less than one frame is left: keep it, with room for the whole frame once its size is known.
        VrResultCode grown = VrError::eNoError;
        if (_buffer.getCapacity() < length + need) grown = _buffer.reserve(length + need);
        // The buffer is empty on this path, so the rest goes to offset 0. It is all of what
        // remains in data, which is why the call can end here.
        VrResult stored = VR_FAILED(grown) ? VR_RESULT_NEW(grown) : _buffer.write(data, length, 0);
        if (stored.isError()) {
            fail(handler, occurred(VrResult(stored, stored.getCode(), "Failed to store data in the frame buffer",
                                            __FILE__, __LINE__, NULL)));
        }
        return;
    }
}

}  // namespace jinet
}  // namespace sockets
