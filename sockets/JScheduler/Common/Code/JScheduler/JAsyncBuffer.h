#pragma once
// The unit in which bytes move between the asynchronous readers and writers and the HTTP engine:
// a block with a payload and room reserved in front of it, so that a consumer can put a header
// (a chunk-size line) in front of the payload without copying it.
//
// Layout of the block: spare reserved room, used prefix bytes, payload, free space.
#include <memory>
#include <new>
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class JAsyncBuffer {
public:
    JAsyncBuffer() : _length(0), _reservedPrefix(0), _usedPrefix(0), _committedPrefix(0) {}
    virtual ~JAsyncBuffer() {}

    // n bytes of storage; length and prefixes back to 0.
    VrResult allocate(size_t n);
    void reset() { _length = _reservedPrefix = _usedPrefix = _committedPrefix = 0; }
    void setSensitive(bool sensitive) { _block.setSensitive(sensitive); }

    uint8_t* getData() const { return _block.getData() + _reservedPrefix; }
    size_t getCapacity() const { return _block.getSize() - _reservedPrefix; }
    size_t getLength() const { return _length; }
    void setLength(size_t length) { _length = length; }
    size_t getReservedPrefix() const { return _reservedPrefix; }
    size_t getUsedPrefix() const { return _usedPrefix; }
    // Payload bytes that came from the source: the length without committed prefix bytes.
    size_t getSourceLength() const { return _length - _committedPrefix; }

    // Only while the buffer is empty; 2033 when the room would not fit in the block.
    VrResult reservePrefix(size_t n);
    // Writes in front of the used prefix: the last prefix added comes first on the wire.
    VrResult addPrefix(const void* data, size_t n);
    void commitPrefix();
    // commitPrefix, then drops n bytes from the front of the payload; 2033, and nothing dropped,
    // when n exceeds the payload.
    VrResult consume(size_t n);
    // Takes back every prefix byte, used or committed, so that the payload holds only the
    // source's bytes again (a buffer given back unsent must not carry its framing twice).
    void dropPrefix();
    // Prefix and payload moved to the block's start; the block's first length bytes are the content.
    VrMemBlock& compact();

private:
    JAsyncBuffer(const JAsyncBuffer&) = delete;
    JAsyncBuffer& operator=(const JAsyncBuffer&) = delete;

    VrMemBlock _block;
    size_t _length;
    size_t _reservedPrefix;
    size_t _usedPrefix;
    // Committed prefix bytes still at the front of the payload.
    size_t _committedPrefix;
};

typedef std::shared_ptr<JAsyncBuffer> JAsyncBufferPtr;

// Makes count buffers of size bytes each and hands each to store(JAsyncBufferPtr); on failure
// the ones already handed over stay where store put them.
template <typename Store>
VrResult allocateAsyncBuffers(vruint32 count, size_t size, Store store) {
    for (vruint32 i = 0; i < count; ++i) {
        JAsyncBufferPtr buffer(new (std::nothrow) JAsyncBuffer());
        if (!buffer) return VR_RESULT_NEW(VrError::eNoMemory);
        VrResult r = buffer->allocate(size);
        if (r.isError()) return VR_RESULT_WRAP(r);
        store(std::move(buffer));
    }
    return VrResult(VrError::eNoError);
}

// Blocking, thread-side face of a body source.
class IAsyncBufferReader {
public:
    virtual ~IAsyncBufferReader() {}
    virtual VrResult getSize(vruint64& size) = 0;
    // Fills the payload from its start up to the capacity; 2014 when nothing is left.
    virtual VrResult read(JAsyncBufferPtr& buffer) = 0;
    virtual VrResult rewind() = 0;
    virtual VrResult close() = 0;
};

// Blocking, thread-side face of a body sink: writes the payload and consumes what it wrote.
class IAsyncBufferWriter {
public:
    virtual ~IAsyncBufferWriter() {}
    virtual VrResult write(JAsyncBufferPtr& buffer, vruint64& written) = 0;
    // Flushes what is still buffered and closes: a sink that keeps bytes back (a file's stream
    // buffer) can fail only here, so a transfer is not done before this answered 2000.
    virtual VrResult close() = 0;
};

}  // namespace jscheduler
}  // namespace sockets
