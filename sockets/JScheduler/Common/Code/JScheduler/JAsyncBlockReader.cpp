/*
 * Hands out a memory block piece by piece, each buffer with free room in front for framing.
 * setData comes first, since it sets the block and the buffer size that the other calls measure
 * against. reservePrefix is accepted only while no scheduler is set, so before start or after
 * stop. read moves _position forward, unread moves it back, and start and rewind return it to 0.
 */
#include "JAsyncBlockReader.h"
#include <cstring>
#include <new>

namespace sockets {
namespace jscheduler {

VrResult JAsyncBlockReader::setData(const VrMemBlock& data, size_t bufferSize) {
    _data.setSensitive(data.isSensitive());
    VrResult r = _data.assign(data.getData(), data.getSize());
    if (r.isError()) return VR_RESULT_WRAP(r);
    _bufferSize = bufferSize;
    _position = 0;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBlockReader::getSize(vruint64& size) {
    size = _data.getSize();
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBlockReader::reservePrefix(size_t bytes) {
    if (_scheduler != NULL) return VrResult(VrError::eBadState, "Reader already active");
    // At least one byte must stay for data: with a buffer size of 40 and 10 reserved, 29 more pass
    // and 30 fail.
    if (bytes >= _bufferSize || _prefixSize + bytes >= _bufferSize)
        return VrResult(VrError::eTooLong, "Attempted to reserve prefix larger than the buffer size");
    _prefixSize += bytes;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBlockReader::start(IScheduler* scheduler,
                                  const std::weak_ptr<IAsyncSourceReaderListener>& listener) {
    _scheduler = scheduler;
    _listener = listener;
    _position = 0;
    return VrResult(VrError::eNoError);
}

void JAsyncBlockReader::stop() { _scheduler = NULL; }

VrResult JAsyncBlockReader::read(JAsyncBufferPtr& out) {
    size_t size = _data.getSize();
    if (_position >= size) return VrResult(VrError::eEnd);
    JAsyncBufferPtr buffer(new (std::nothrow) JAsyncBuffer());
    if (!buffer) return VR_RESULT_NEW(VrError::eNoMemory);
    buffer->setSensitive(_data.isSensitive());
    size_t n = _bufferSize > _prefixSize ? _bufferSize - _prefixSize : 0;
    if (n == 0) return VrResult(VrError::eBadState, "Buffer size leaves no room for data");
    // Only the last buffer is short: 100 bytes with buffer size 40 and prefix 10 go out as 30, 30,
    // 30 and 10.
    if (n > size - _position) n = size - _position;
    VrResult r = buffer->allocate(_prefixSize + n);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Must follow allocate, which sets the prefixes back to 0.
    r = buffer->reservePrefix(_prefixSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    memcpy(buffer->getData(), _data.getData() + _position, n);
    buffer->setLength(n);
    // Advanced only once the buffer is filled, so a failed read skips no bytes.
    _position += n;
    out = buffer;
    return VrResult(VrError::eNoError);
}

void JAsyncBlockReader::unread(JAsyncBufferPtr& buffer) {
    if (buffer) {
        // Only the bytes taken from the block: a consumer's framing added in front is not ours.
        size_t n = buffer->getSourceLength();
        _position = n > _position ? 0 : _position - n;
    }
    buffer.reset();
}

void JAsyncBlockReader::releaseBuffer(JAsyncBufferPtr& buffer) { buffer.reset(); }

VrResult JAsyncBlockReader::rewind() {
    _position = 0;
    return VrResult(VrError::eNoError);
}

}  // namespace jscheduler
}  // namespace sockets
