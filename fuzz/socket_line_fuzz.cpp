// Feeds arbitrary bytes, cut into arbitrary pieces with "nothing yet" answers between them, to
// the socket's line reader, and checks every answer against a plain split of the input: lines in
// order without CR LF, over-long lines refused whole and never handed out in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JSocket.h"
#include "JSocketFilter.h"

using namespace sockets::jscheduler;

namespace {

// Stands in for the network at the bottom of the socket. It plays back a fixed text in pieces that
// depend only on the seed, so a failing input fails the same way each time. Running dry gives
// eEnd; a timeout leaves _pos alone, so no byte is lost.
class PieceFilter : public JSocketFilter {
public:
    PieceFilter(const std::string& data, uint32_t seed) : _data(data), _seed(seed) {}
    VrResult write(const uint8_t*, size_t, size_t& w) override {
        w = 0;
        return VrResult(VrError::eTimeout);
    }
    VrResult read(uint8_t* b, size_t n, size_t& r) override {
        r = 0;
        if (_pos >= _data.size()) return VrResult(VrError::eEnd);
        uint32_t x = next();
        if (x % 4 == 0) return VrResult(VrError::eTimeout);
        size_t piece = 1 + x % 5000;
        if (piece > n) piece = n;
        if (piece > _data.size() - _pos) piece = _data.size() - _pos;
        memcpy(b, _data.data() + _pos, piece);
        _pos += piece;
        r = piece;
        return VrResult(VrError::eNoError);
    }
    VrResult flush() override { return VrResult(VrNetworkStatus::eFlushAll); }
    VrResultCode hasPendingOutput() override { return VrStatus::eNo; }

private:
    uint32_t next() {
        _seed = _seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after a few steps, the lowest one every
        // second step. Dropping eight of them keeps the x % 4 choice in read() from falling into a
        // short cycle.
        return _seed >> 8;
    }
    std::string _data;
    size_t _pos = 0;
    uint32_t _seed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Never zero, so there is room for the closing NUL: data[0] = 136 gives 5032 % 5000 + 1 = 33.
    // At size 1 only empty lines fit.
    const size_t bufferSize = 1 + (static_cast<size_t>(data[0]) * 37) % 5000;
    const uint32_t seed = data[1];
    std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Expected answers: (code, text).
    std::vector<std::pair<VrResultCode, std::string>> expected;
    size_t start = 0;
    // A last line without LF still counts, but a closing LF opens no further line: "a\nb" gives
    // two lines, "a\n" one.
    while (start < input.size()) {
        size_t lf = input.find('\n', start);
        size_t end = lf == std::string::npos ? input.size() : lf;
        std::string raw = input.substr(start, end - start);
        std::string text = raw;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // The two limits measure different things: the read-ahead limit counts the CR, the
        // caller's buffer holds the text without it plus a NUL.
        if (raw.size() >= JSocket::kReadAheadSize || text.size() > bufferSize - 1)
            expected.push_back({VrError::eTooLong, ""});
        else
            expected.push_back({VrError::eNoError, text});
        start = lf == std::string::npos ? input.size() : lf + 1;
    }
    expected.push_back({VrError::eEnd, ""});

    auto socket = std::make_shared<JSocket>();
    socket->pushFilter(std::make_shared<PieceFilter>(input, seed));
    std::vector<char> buffer(bufferSize);
    size_t got = 0;
    for (int calls = 0; calls < 1000000; ++calls) {
        size_t consumed = 0;
        bool end = false;
        // Preset to an impossible length, so a readLine that forgets to set it fails the checks
        // below.
        size_t length = SIZE_MAX;
        VrResult r = socket->readLine(buffer.data(), buffer.size(), consumed, &end, &length);
        if (r.getCode() == VrError::eTimeout) {
            if (consumed != 0) abort();
            continue;
        }
        if (got >= expected.size()) abort();
        if (r.getCode() != expected[got].first) abort();
        if (r.getCode() == VrError::eNoError) {
            // Lines may hold NUL bytes; the text is followed by a NUL all the same.
            const std::string& text = expected[got].second;
            if (length != text.size()) abort();
            if (buffer[text.size()] != '\0') abort();
            if (memcmp(buffer.data(), text.data(), text.size()) != 0) abort();
        } else if (buffer[0] != '\0' || length != 0) {
            abort();
        }
        ++got;
        if (r.getCode() == VrError::eEnd) break;
    }
    // Also catches a reader that keeps timing out until the call limit, since the expected eEnd
    // was then never reached.
    if (got != expected.size()) abort();
    return 0;
}
