// Decodes arbitrary bytes as a chunked body through a memory-backed socket filter. The first
// input byte sets the piece size in which the filter hands bytes out (with "no data yet" between
// pieces) and the second the caller's capacity, so resumption at every point is exercised. The
// decoder answers only known codes, never writes past its capacity and never reports more body
// bytes than the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "JHttpChunkedResponseReader.h"
#include "JSocket.h"
#include "JSocketFilter.h"

using namespace sockets::jhttp;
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
        if (_pos >= _pieceEnd) return VrResult(VrError::eTimeout);
        size_t n = _pieceEnd - _pos;
        if (n > length) n = length;
        memcpy(buffer, _data + _pos, n);
        _pos += n;
        read = n;
        return VrResult(VrError::eNoError);
    }
    VrResult flush() override { return VrResult(VrNetworkStatus::eFlushAll); }
    VrResultCode hasPendingOutput() override { return VrStatus::eNo; }
    // The next piece becomes readable.
    void release() {
        _pieceEnd = _pos + _piece;
        if (_pieceEnd > _size) _pieceEnd = _size;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _piece;
    size_t _pos = 0;
    size_t _pieceEnd = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t piece = data[0] % 64 + 1;
    size_t capacity = data[1] % 48;
    data += 2;
    size -= 2;
    auto filter = std::make_shared<MemoryFilter>(data, size, piece);
    auto socket = std::make_shared<JSocket>();
    socket->pushFilter(filter);
    JHttpChunkedResponseReader reader(socket);
    std::vector<uint8_t> buffer(capacity + 8, 0xA5);
    vruint64 total = 0;
    for (size_t step = 0; step < 4 * size + 16; ++step) {
        vruint64 got = 0;
        bool finished = false;
        VrResult r = reader.read(buffer.data(), capacity, got, finished);
        if (got > capacity) abort();
        for (size_t i = capacity; i < buffer.size(); ++i)
            if (buffer[i] != 0xA5) abort();
        total += got;
        if (total > size) abort();
        if (finished) {
            if (r.getCode() != VrError::eNoError) abort();
            break;
        }
        VrResultCode code = r.getCode();
        if (code == VrError::eTimeout || (code == VrError::eNoError && capacity == 0)) {
            filter->release();
            continue;
        }
        if (code == VrError::eNoError) continue;
        if (code != VrError::eEnd && code != VrError::eBadProtocol && code != VrError::eBadFormat &&
            code != VrError::eTooLong)
            abort();
        break;
    }
    for (const auto& t : reader.getTrailers())
        if (strchr(t.second.c_str(), '\r') != NULL || strchr(t.second.c_str(), '\n') != NULL) abort();
    return 0;
}
