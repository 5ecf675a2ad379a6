/*
 * Wraps each buffer of a body reader in chunk framing and ends the stream with a zero chunk. init
 * must succeed before the first read, as it reserves the prefix room and creates the end buffer.
 * read asks the body for a buffer, frame writes the size line in front of the payload, and the
 * consumer gives the buffer back through releaseBuffer or unread. _chunkOpen carries the owed line
 * end from one buffer to the next.
 */
#include "JHttpChunkedStreamEncoder.h"
#include <cstdio>
#include <cstring>
#include <new>

namespace sockets {
namespace jhttp {

using jscheduler::JAsyncBuffer;
using jscheduler::JAsyncBufferPtr;

namespace {
const char kLastChunk[] = "\r\n0\r\n\r\n";  // the leading CR LF only after a data chunk
// 7 bytes without the NUL; read skips the first two and sends 5 when no data chunk came before.
const size_t kLastChunkSize = sizeof(kLastChunk) - 1;
}  // namespace

JHttpChunkedStreamEncoder::~JHttpChunkedStreamEncoder() {
    _endBuffer.reset();
    _unread.clear();
    _body.reset();
}

VrResult JHttpChunkedStreamEncoder::init(const jscheduler::IAsyncSourceReaderPtr& body) {
    if (!body) return VrResult(VrError::eNullPointer, "No body to encode");
    _body = body;
    VrResult r = _body->reservePrefix(kPrefixRoom);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _endBuffer.reset(new (std::nothrow) JAsyncBuffer());
    if (!_endBuffer) return VR_RESULT_NEW(VrError::eNoMemory);
    r = _endBuffer->allocate(kLastChunkSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JHttpChunkedStreamEncoder::getSize(vruint64& size) {
    size = 0;
    return VrResult(VrError::eNotFound);
}

VrResult JHttpChunkedStreamEncoder::reservePrefix(size_t bytes) {
    if (!_body) return VrResult(VrError::eNotInitialized, "Encoder has no body");
    VrResult r = _body->reservePrefix(bytes);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JHttpChunkedStreamEncoder::start(jscheduler::IScheduler* scheduler,
                                          const std::weak_ptr<jscheduler::IAsyncSourceReaderListener>& listener) {
    if (!_body) return VrResult(VrError::eNotInitialized, "Encoder has no body");
    _finished = false;
    _chunkOpen = false;
    VrResult r = _body->start(scheduler, listener);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// The end buffer belongs to the encoder, so it is not handed to the body's releaseBuffer.
void JHttpChunkedStreamEncoder::dropUnread() {
    for (auto& buffer : _unread)
        if (buffer != _endBuffer && _body) _body->releaseBuffer(buffer);
    _unread.clear();
}

void JHttpChunkedStreamEncoder::stop() {
    dropUnread();
    if (_body) _body->stop();
}

VrResult JHttpChunkedStreamEncoder::frame(JAsyncBuffer& buffer) {
    buffer.commitPrefix();
    size_t length = buffer.getLength();
    // A size of 0 would be read as the last chunk and end the body early.
    if (length == 0) return VrResult(VrError::eUnexpected, "Chunked encoding of empty buffer");
    char line[kPrefixRoom + 1];
    const char* lead = _chunkOpen ? "\r\n" : "";
    // 4096 bytes after an earlier chunk give CR LF, 1000, CR LF, which is 8 bytes. With the
    // leading CR LF the 16 bytes of room leave space for 12 hex digits.
    int n = snprintf(line, sizeof(line), "%s%zx\r\n", lead, length);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
        return VrResult(VrError::eTooLong, "Chunk size line does not fit");
    VrResult r = buffer.addPrefix(line, static_cast<size_t>(n));
    if (r.isError()) return VR_RESULT_WRAP(r);
    buffer.commitPrefix();
    _chunkOpen = true;
    return VrResult(VrError::eNoError);
}

VrResult JHttpChunkedStreamEncoder::read(JAsyncBufferPtr& out) {
    // Buffers given back come first and are already framed. This holds even after _finished is
    // set, since the end buffer itself may be among them.
    if (!_unread.empty()) {
        out = _unread.front();
        _unread.pop_front();
        return VrResult(VrError::eNoError);
    }
    if (_finished) return VrResult(VrError::eEnd);
    if (!_body) return VrResult(VrError::eNotInitialized, "Encoder has no body");
    JAsyncBufferPtr buffer;
    VrResult r = _body->read(buffer);
    if (r.getCode() == VrError::eEnd) {
        _finished = true;
        const char* text = _chunkOpen ? kLastChunk : kLastChunk + 2;
        size_t size = _chunkOpen ? kLastChunkSize : kLastChunkSize - 2;
        _chunkOpen = false;
        _endBuffer->reset();
        memcpy(_endBuffer->getData(), text, size);
        _endBuffer->setLength(size);
        out = _endBuffer;
        return VrResult(VrError::eNoError);
    }
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!buffer) return VrResult(VrError::eUnexpected, "Body reader gave no buffer");
    r = frame(*buffer);
    // The buffer does not reach the caller, so it has to go back to the body here.
    if (r.isError()) {
        _body->releaseBuffer(buffer);
        return VR_RESULT_WRAP(r);
    }
    out = buffer;
    return VrResult(VrError::eNoError);
}

// Takes the buffer from the caller and puts it at the front, so after reading A and B a caller
// must unread B and then A to get the same order again.
void JHttpChunkedStreamEncoder::unread(JAsyncBufferPtr& buffer) {
    if (buffer) _unread.push_front(buffer);
    buffer.reset();
}

void JHttpChunkedStreamEncoder::releaseBuffer(JAsyncBufferPtr& buffer) {
    if (buffer && buffer != _endBuffer && _body) _body->releaseBuffer(buffer);
    buffer.reset();
}

// The flags are cleared so that the first new chunk has no leading CR LF and the end can be sent
// again.
VrResult JHttpChunkedStreamEncoder::rewind() {
    _finished = false;
    _chunkOpen = false;
    dropUnread();
    if (!_body) return VrResult(VrError::eNotInitialized, "Encoder has no body");
    VrResult r = _body->rewind();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

}  // namespace jhttp
}  // namespace sockets
