// The WebSocket frame parser over arbitrary server bytes. The first byte picks the data mode
// and seeds the cut points; the rest is fed whole, then again in pieces cut where the seed says.
// Both runs must give the same handler calls, and the frame buffer never holds more than one
// frame of the largest size taken (1,048,576 payload bytes plus a 14-byte header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "JWebSocketFrame.h"

using namespace sockets::jinet;

namespace {

class Recorder : public IWebSocketInputFrameHandler {
public:
    void onDataFrame(const uint8_t* p, size_t n, bool final) override { add('d', p, n, final); }
    void onContinuationFrame(const uint8_t* p, size_t n, bool final) override { add('c', p, n, final); }
    void onPing(const uint8_t* p, size_t n) override { add('i', p, n, true); }
    void onPong(const uint8_t* p, size_t n) override { add('o', p, n, true); }
    void onPeerClosed(const VrResult& r) override { calls.push_back("closed" + std::to_string(r.getCode()) + r.getMessage()); }
    void onProtocolClose(uint16_t code, const VrResult& r) override {
        calls.push_back("protocol" + std::to_string(code) + std::to_string(r.getCode()) + r.getMessage());
    }
    void onInputError(const VrResult& r) override { calls.push_back("error" + std::to_string(r.getCode()) + r.getMessage()); }

    void add(char kind, const uint8_t* p, size_t n, bool final) {
        if (n > JWebSocketFrameParser::kMaxPayloadLength) abort();
        unsigned long sum = 0;
        for (size_t i = 0; i < n; ++i) sum = sum * 131 + p[i];
        calls.push_back(std::string(1, kind) + (final ? "F" : "-") + std::to_string(n) + ":" + std::to_string(sum));
    }
    std::vector<std::string> calls;
};

const size_t kBufferBound = JWebSocketFrameParser::kMaxPayloadLength + 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool binary = (data[0] & 1) != 0;
    unsigned seed = data[0];
    data += 1;
    size -= 1;

    auto whole = std::make_shared<Recorder>();
    auto parser = std::make_shared<JWebSocketFrameParser>(binary, whole);
    parser->feed(data, size);
    if (parser->getBufferedSize() > kBufferBound) abort();

    auto pieces = std::make_shared<Recorder>();
    auto cut = std::make_shared<JWebSocketFrameParser>(binary, pieces);
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 97;
        if (n > size - at) n = size - at;
        cut->feed(data + at, n);
        if (cut->getBufferedSize() > kBufferBound) abort();
        at += n;
    }
    if (whole->calls != pieces->calls) abort();
    return 0;
}
