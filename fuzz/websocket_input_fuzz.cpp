// The WebSocket input pipeline (frame parser, dispatcher with its UTF-8 check, defragmenter and
// both collectors, the drivers' read loops) over arbitrary server bytes. The first byte picks
// message or stream mode and binary or text data, and with the second sets the piece size in
// which the socket below hands bytes out ("no data yet" between pieces) and the reader's buffer.
// No message over 1 MiB reaches the reader, a read never reports more than its buffer (or, for a
// message that does not fit, its size), and the reading ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "JSocketFilter.h"
#include "JWebSocketInput.h"
#include "JWebSocketKeepAlive.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

class MemoryFilter : public JSocketFilter {
public:
    MemoryFilter(const uint8_t* data, size_t size, size_t piece) : _data(data), _size(size), _piece(piece) {}
    VrResult write(const uint8_t*, size_t, size_t& written) override {
        written = 0;
        return VrResult(VrError::eIOError);
    }
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override {
        read = 0;
        if (_pos >= _size) return VrResult(VrError::eEnd);
        if (_pos >= _pieceEnd) {
            _pieceEnd = _pos + _piece;
            return VrResult(VrError::eTimeout);
        }
        size_t n = _pieceEnd - _pos;
        if (n > _size - _pos) n = _size - _pos;
        if (n > length) n = length;
        memcpy(buffer, _data + _pos, n);
        _pos += n;
        read = n;
        return VrResult(VrError::eNoError);
    }
    VrResult flush() override { return VrResult(VrNetworkStatus::eFlushAll); }
    VrResultCode hasPendingOutput() override { return VrStatus::eNo; }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _piece;
    size_t _pos = 0;
    size_t _pieceEnd = 0;
};

class NoComposer : public IWebSocketFrameComposer {
public:
    VrResult composeData(const uint8_t*, size_t, bool, VrMemBlock&) override { return VrResult(VrError::eNotImplemented); }
    VrResult composeContinuation(const uint8_t*, size_t, bool, VrMemBlock&) override { return VrResult(VrError::eNotImplemented); }
    VrResult composePing(VrMemBlock&) override { return VrResult(VrError::eNotImplemented); }
    VrResult composePong(const uint8_t*, size_t, VrMemBlock&) override { return VrResult(VrError::eNotImplemented); }
    VrResult composeClose(uint16_t, VrMemBlock&) override { return VrResult(VrError::eNotImplemented); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool messageMode = (data[0] & 1) != 0;
    const bool binary = (data[0] & 2) != 0;
    const size_t piece = 1 + ((data[0] >> 2) | (static_cast<size_t>(data[1]) << 6)) % 9000;
    const size_t capacity = 1 + static_cast<size_t>(data[1]) * 37;
    data += 2;
    size -= 2;

    auto agent = std::make_shared<JWebSocketKeepAliveAgent>(std::make_shared<NoComposer>());
    std::shared_ptr<IWebSocketInputDriver> driver;
    VrResult made = messageMode ? JWebSocketInputMessageDriver::create(binary, agent, std::weak_ptr<IWebSocketShutdownHandler>(), driver)
                                : JWebSocketInputStreamDriver::create(binary, agent, std::weak_ptr<IWebSocketShutdownHandler>(), driver);
    if (made.isError()) abort();
    driver->setSocket(std::make_shared<MemoryFilter>(data, size, piece));
    std::vector<uint8_t> buffer(capacity);
    std::vector<uint8_t> big;
    // Every read makes progress or ends; the bound keeps a bug from hanging the fuzzer.
    for (size_t reads = 0; reads < 4 * size + 64; ++reads) {
        size_t count = 0;
        VrResult r = driver->read(buffer.data(), buffer.size(), count);
        if (r.getCode() == VrError::eTooLong) {
            if (!messageMode || count <= buffer.size() || count > JWebSocketFrameParser::kMaxPayloadLength) abort();
            big.resize(count);
            r = driver->read(big.data(), big.size(), count);
            if (r.getCode() != VrError::eNoError || count != big.size()) abort();
            continue;
        }
        if (r.getCode() == VrError::eTimeout) continue;
        if (r.isError()) break;
        if (count > buffer.size()) abort();
    }
    return 0;
}
