/*
 * Turns a chunked body into plain bytes as a resumable state machine. Of _needSize, _inData,
 * _inTrailers and _done, exactly one is true between calls: a size line leads to data or, for size
 * zero, to trailers, and the end of a chunk leads back to a size line. read runs the step whose
 * flag is set, and a step moves the flags on when it is complete, so a call that stops early
 * resumes at the same step.
 */
#include "JHttpChunkedResponseReader.h"
#include "JHttpResponse.h"
#include <cstring>

namespace sockets {
namespace jhttp {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

JHttpChunkedResponseReader::JHttpChunkedResponseReader(const std::shared_ptr<jscheduler::JSocket>& socket)
    : _socket(socket),
      _needSize(true),
      _inData(false),
      _inTrailers(false),
      _done(false),
      _remaining(0),
      _trailerBytes(0) {}

VrResult JHttpChunkedResponseReader::readLine(char* buffer, size_t& length) {
    length = 0;
    if (!_socket) return VrResult(VrError::eNotInitialized, "No socket to read the chunked body from");
    size_t consumed = 0;
    // A line that does not fit is refused (2033) rather than cut, so its rest is never read as data.
    VrResult r = _socket->readLine(buffer, kLineBufferSize, consumed, NULL, &length);
    if (r.isError()) return r;
    // A NUL would end the line early for the parsers (a size line or trailer read short).
    if (memchr(buffer, '\0', length) != NULL) {
        length = 0;
        return VrResult(VrError::eBadProtocol, "NUL in chunked framing or trailer line");
    }
    return VrResult(VrError::eNoError);
}

// Takes the hex digits at the start of the line and stops at the first other character: "1a;x=y"
// gives 1, then 1 * 16 + 10 = 26. The state changes after the last check, so a failed line leaves
// _needSize set.
VrResult JHttpChunkedResponseReader::readSizeLine() {
    char text[kLineBufferSize];
    size_t length = 0;
    VrResult r = readLine(text, length);
    if (r.isError()) return r;
    size_t digits = 0;
    vruint64 size = 0;
    for (; hexValue(text[digits]) >= 0; ++digits) {
        // Sizes are read into 64 bits; one that does not fit is refused, never cut.
        if (size > (UINT64_MAX >> 4))
            return VrResult(VrError::eBadProtocol, "Chunk size too large \"%s\"", text);
        // After fifteen f digits size equals the limit, so a sixteenth is accepted; a seventeenth
        // is refused.
        size = (size << 4) | static_cast<vruint64>(hexValue(text[digits]));
    }
    if (digits == 0) return VrResult(VrError::eBadProtocol, "Chunk size missing");
    _remaining = size;
    _needSize = false;
    if (size == 0) {
        _inTrailers = true;
        _trailerPending.clear();
    } else {
        _inData = true;
    }
    return VrResult(VrError::eNoError);
}

VrResult JHttpChunkedResponseReader::readData(uint8_t* dest, vruint64 room, vruint64& got) {
    while (_remaining > 0) {
        // The caller's memory is full in the middle of a chunk: _inData and _remaining stay set
        // and the next read goes on from there.
        if (room == 0) return VrResult(VrError::eNoError);
        vruint64 want = _remaining < room ? _remaining : room;
        // size_t may be narrower than 64 bits, and the cast below would then cut the count.
        if (want > SIZE_MAX) want = SIZE_MAX;
        size_t n = 0;
        VrResult r = _socket->read(dest + got, static_cast<size_t>(want), n);
        if (r.isError()) return r;
        if (n == 0) return VrResult(VrError::eTimeout);
        got += n;
        room -= n;
        _remaining -= n;
    }
    // If the line end after the data has not arrived yet, _remaining is already 0, so the next
    // call skips the loop and comes straight here.
    char line[kLineBufferSize];
    size_t length = 0;
    VrResult r = readLine(line, length);
    if (r.isError()) return r;
    if (length != 0) return VrResult(VrError::eBadProtocol, "Unexpected data following chunk");
    _needSize = true;
    _inData = false;
    return VrResult(VrError::eNoError);
}

VrResult JHttpChunkedResponseReader::readTrailers() {
    for (;;) {
        char line[kLineBufferSize];
        size_t length = 0;
        VrResult r = readLine(line, length);
        if (r.isError()) return r;
        // The sum is a member, so the limit holds across calls that resume in the middle of the
        // trailers.
        _trailerBytes += length;
        if (_trailerBytes > kMaxTrailerBytes) return VrResult(VrError::eTooLong, "Trailers too long");
        bool continuation = length != 0 && (line[0] == ' ' || line[0] == '\t' || line[0] == '\r' ||
                                            line[0] == '\n' || line[0] == '\v' || line[0] == '\f');
        VrResultCode code = JHttpResponseParser::parseLineInto(line, length, _trailerPending, _trailers);
        if (code == VrError::eEnd) {
            // Framing and routing belong to the head: a trailer must not change them afterwards.
            for (const char* name : {"Content-Length", "Transfer-Encoding", "Host", "Trailer"})
                JHttpHeaderEditor(&_trailers).remove(name);
            _inTrailers = false;
            _done = true;
            return VrResult(VrError::eNoError);
        }
        if (code == VrError::eBadFormat)
            return VrResult(VrError::eBadFormat,
                            continuation ? "Unexpected continuation header" : "Invalid trailer header");
    }
}

VrResult JHttpChunkedResponseReader::read(uint8_t* dest, vruint64 capacity, vruint64& got, bool& finished) {
    got = 0;
    finished = false;
    if (capacity == 0) return VrResult(VrError::eNoError);
    if (dest == NULL) return VrResult(VrError::eNullPointer, "No destination for the chunked body");
    for (;;) {
        if (_needSize) {
            VrResult r = readSizeLine();
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
        if (_inData) {
            VrResult r = readData(dest, capacity - got, got);
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
        if (_inTrailers) {
            VrResult r = readTrailers();
            // Body bytes delivered in this call are reported as success; the next call starts with
            // got at 0 and returns the timeout itself if the trailers are still not there.
            if (r.getCode() == VrError::eTimeout && got > 0) return VrResult(VrError::eNoError);
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
        if (_done) {
            finished = true;
            return VrResult(VrError::eNoError);
        }
        // With room left the loop goes on to the next size line, so one call can join chunks: 10
        // and 20 bytes fill 30 bytes of a 100 byte buffer.
        if (got >= capacity) return VrResult(VrError::eNoError);
    }
}

}  // namespace jhttp
}  // namespace sockets
