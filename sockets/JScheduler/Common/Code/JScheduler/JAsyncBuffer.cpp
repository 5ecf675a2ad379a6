/*
 * Shifts the boundaries between reserved room, used prefix and payload within one block, so that
 * framing goes in front while the payload stays put. addPrefix fills the room backwards,
 * commitPrefix turns those bytes into payload, and consume commits before it drops anything.
 * _committedPrefix counts the framing at the payload's front, which lets dropPrefix take it back.
 */
#include "JAsyncBuffer.h"
#include <cstring>

namespace sockets {
namespace jscheduler {

VrResult JAsyncBuffer::allocate(size_t n) {
    VrResultCode code = _block.resize(n);
    if (VR_FAILED(code)) return VR_RESULT_WRAP(VrResult(code));
    reset();
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBuffer::reservePrefix(size_t n) {
    if (_length != 0) return VrResult(VrError::eBadState, "Buffer already contains data");
    if (_usedPrefix != 0) return VrResult(VrError::eBadState, "Buffer already contains prefix data");
    if (n > _block.getSize() - _reservedPrefix)
        return VrResult(VrError::eTooLong, "Prefix larger than the buffer");
    _reservedPrefix += n;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBuffer::addPrefix(const void* data, size_t n) {
    if (_reservedPrefix - _usedPrefix < n) return VrResult(VrError::eTooLong, "Prefix data too big");
    _usedPrefix += n;
    // With 10 reserved, a first prefix of 2 bytes lands at offsets 8 to 9, a second of 3 at 5 to
    // 7.
    if (n != 0) memcpy(_block.getData() + _reservedPrefix - _usedPrefix, data, n);
    return VrResult(VrError::eNoError);
}

void JAsyncBuffer::commitPrefix() {
    // Lowering the reserve moves the start getData returns: 5 used of 10 puts it at 5.
    _reservedPrefix -= _usedPrefix;
    _length += _usedPrefix;
    _committedPrefix += _usedPrefix;
    _usedPrefix = 0;
}

VrResult JAsyncBuffer::consume(size_t n) {
    if (n > _length + _usedPrefix) return VrResult(VrError::eTooLong, "Consumed more than the buffer holds");
    commitPrefix();
    uint8_t* p = getData();
    if (n != 0 && n < _length) memmove(p, p + n, _length - n);
    _length -= n;
    // Framing leaves first: of 5 committed bytes, consuming 3 leaves 2, consuming 8 leaves 0.
    _committedPrefix = n < _committedPrefix ? _committedPrefix - n : 0;
    return VrResult(VrError::eNoError);
}

void JAsyncBuffer::dropPrefix() {
    // Committed prefix bytes sit at the front of the payload, right behind the reserved room.
    _reservedPrefix += _committedPrefix;
    _length -= _committedPrefix;
    _committedPrefix = 0;
    _usedPrefix = 0;
}

VrMemBlock& JAsyncBuffer::compact() {
    if (_reservedPrefix != 0) {
        size_t content = _usedPrefix + _length;
        size_t from = _reservedPrefix - _usedPrefix;
        if (content != 0 && from != 0) memmove(_block.getData(), _block.getData() + from, content);
        _length = content;
        _committedPrefix += _usedPrefix;
        _reservedPrefix = 0;
    }
    _usedPrefix = 0;
    return _block;
}

}  // namespace jscheduler
}  // namespace sockets
