// Memory blocks, stores and the cursors over them.
#include "VrMemBlock.h"

#include <cstring>
#include <new>
#include <vector>
#include "VrAssert.h"
#include "VrBase64.h"
#include "VrLog.h"
#include "VrString.h"

void vrWipeMemory(void* data, size_t size) {
    if (!data || size == 0) return;
    memset(data, 0, size);
    // Keeps the compiler from treating the stores as dead before a free.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool vrIsAtLeast(vruint32 a, vruint32 b) { return a >= b; }

// ---- VrMemBlock ----

VrMemBlock::VrMemBlock() : _allocator(NULL), _data(&_inline), _size(0), _inline(0), _sensitive(false) {}

// Without an allocator an empty block points at its inline byte; with one it holds NULL, which
// toBase64() and toHexString() take as nothing to convert.
VrMemBlock::VrMemBlock(VrMemoryAllocator* allocator)
    : _allocator(allocator), _data(allocator ? NULL : &_inline), _size(0), _inline(0), _sensitive(false) {}

VrMemBlock::VrMemBlock(const VrMemBlock& other, VrMemoryAllocator* allocator) : VrMemBlock(allocator) {
    _sensitive = other._sensitive;
    // A constructor cannot return an error, so a failed copy is only logged.
    VrResult r = assign(other.getData(), other.getSize());
    vrLogResultIfFailed(2, r, __FILE__, __LINE__, NULL);
}

VrMemBlock::VrMemBlock(const void* data, size_t size, VrMemoryAllocator* allocator) : VrMemBlock(allocator) {
    VrResult r = assign(data, size);
    vrLogResultIfFailed(2, r, __FILE__, __LINE__, NULL);
}

// The block keeps its own allocator. Its flag changes after the bytes do, so an old heap buffer is
// wiped or not according to the flag it was filled under.
VrMemBlock& VrMemBlock::operator=(const VrMemBlock& other) {
    if (this != &other) {
        (void)assign(other.getData(), other.getSize());
        _sensitive = other._sensitive;
    }
    return *this;
}

VrMemBlock::~VrMemBlock() {
    if (_ownsHeapBuffer()) {
        if (_sensitive) vrWipeMemory(_data, _size);
        freeBuffer();
    }
}

size_t VrMemBlock::getSize() const { return _size; }

VrResultCode VrMemBlock::resize(size_t size) {
    if (size == getSize()) return VrError::eNoError;
    return _resizeBuffer(size);
}

// Without an allocator, sizes 0 and 1 use the inline byte; with one, size 0 means no buffer. Other
// sizes get a new buffer holding the kept bytes and a zeroed tail. Pointers from getData() are
// stale after a change of buffer.
VrResultCode VrMemBlock::_resizeBuffer(size_t size) {
    if (size == _size) return VrError::eNoError;
    if (!_allocator && size <= 1) {
        if (_ownsHeapBuffer()) {
            // Saved first, since the wipe and the free destroy the only copy.
            uint8_t first = _data[0];
            if (_sensitive) vrWipeMemory(_data, _size);
            freeBuffer();
            _inline = size ? first : 0;
        } else if (size > _size) {
            // Shrinking from 1 to 0 leaves the old value in the inline byte, so growing back has
            // to clear it.
            _inline = 0;
        }
        _data = &_inline;
        _size = size;
        return VrError::eNoError;
    }
    if (_allocator && size == 0) {
        if (_ownsHeapBuffer()) {
            if (_sensitive) vrWipeMemory(_data, _size);
            freeBuffer();
        }
        _data = NULL;
        _size = 0;
        return VrError::eNoError;
    }
    uint8_t* buffer = NULL;
    VrResult r = allocate(size, buffer);
    // The old buffer is still untouched here, so a failed allocation leaves contents and size as
    // they were.
    if (r.isError() || !buffer) {
        VR_ASSERT_MSG(false, "VrMemBlock - resize allocation failed, size = %zu", size);
        return VrError::eNoMemory;
    }
    // Growing from 4 to 6 copies 4 bytes and zeroes 2; shrinking from 6 to 4 copies 4 and zeroes
    // none.
    size_t keep = _size < size ? _size : size;
    if (keep && _data) memcpy(buffer, _data, keep);
    memset(buffer + keep, 0, size - keep);
    if (_ownsHeapBuffer()) {
        if (_sensitive) vrWipeMemory(_data, _size);
        freeBuffer();
    }
    _data = buffer;
    _size = size;
    return VrError::eNoError;
}

VrResult VrMemBlock::allocate(size_t size, uint8_t*& out) {
    out = NULL;
    if (_allocator)
        out = static_cast<uint8_t*>(_allocator->allocate(size));
    else
        out = new (std::nothrow) uint8_t[size];
    if (!out) return VrResult(VrError::eNoMemory);
    return VrResult(VrError::eNoError);
}

// Must mirror allocate(): memory from the allocator goes back to it, the rest to delete[]. _size
// is left alone, so the caller has to set _data and _size afterwards.
VrResult VrMemBlock::freeBuffer() {
    if (_ownsHeapBuffer()) {
        if (_allocator)
            _allocator->free(_data);
        else
            delete[] _data;
        _data = NULL;
    }
    return VrResult(VrError::eNoError);
}

vrint64 VrMemBlock::find(const VrMemBlock& pattern, size_t length, size_t start) const {
    // SIZE_MAX stands for the whole pattern; a length beyond the pattern finds nothing.
    if (length == SIZE_MAX) length = pattern.getSize();
    if (length > pattern.getSize()) return -1;
    return find(pattern.getData(), length, start);
}

vrint64 VrMemBlock::find(const uint8_t* pattern, size_t length, size_t start) const {
    size_t size = getSize();
    const uint8_t* data = getData();
    // Testing length against size first keeps size - length from wrapping. With 10 bytes and a
    // pattern of 4, the last possible start is 6. An empty pattern is never found.
    if (start >= size || !pattern || !data || length == 0 || length > size || start > size - length) return -1;
    for (size_t i = start; i <= size - length; ++i) {
        if (data[i] == pattern[0] && memcmp(data + i, pattern, length) == 0) return static_cast<vrint64>(i);
    }
    return -1;
}

// Leaves the block exactly size bytes long; NULL with size 0 empties it.
VrResult VrMemBlock::assign(const void* data, size_t size) {
    std::vector<uint8_t> aside;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // A source inside this block would go away with the old buffer.
    if (src && size && _data && src >= _data && src < _data + _size) {
        aside.assign(src, src + size);
        src = aside.data();
    }
    VrResultCode code = resize(size);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    VrResult r = write(src, size, 0);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // The temporary copy holds the same secret bytes as the block, so it is wiped under the same
    // flag.
    if (!aside.empty() && _sensitive) vrWipeMemory(aside.data(), aside.size());
    return r;
}

// Grows the block when the range passes its end and never shrinks it. With 4 bytes, writing 3 at
// offset 6 gives 9 bytes, of which 4 and 5 are zero.
VrResult VrMemBlock::write(const void* data, size_t size, size_t offset) {
    if (!data && size) return VR_RESULT_NEW(VrError::eNullPointer);
    // Checked before the sum below, which could otherwise wrap to a small offset.
    if (size > SIZE_MAX - offset) return VR_RESULT_NEW(VrError::eBadParameter);
    const uint8_t* src = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> aside;
    if (offset + size > getSize()) {
        // Only growth can move the buffer, so only then is a source inside it set aside; without
        // growth memmove copes with the overlap.
        if (src && size && _data && src >= _data && src < _data + _size) {
            aside.assign(src, src + size);
            src = aside.data();
        }
        VrResultCode code = resize(offset + size);
        if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    }
    if (size) memmove(getData() + offset, src, size);
    if (!aside.empty() && _sensitive) vrWipeMemory(aside.data(), aside.size());
    return VrResult(VrError::eNoError);
}

VrResult VrMemBlock::read(void* dest, size_t size, size_t offset) const {
    if (!dest) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t have = getSize();
    // Copies all or nothing. Comparing with have - offset avoids a sum that could wrap, and
    // reading 0 bytes exactly at the end succeeds.
    if (offset > have || size > have - offset) return VrResult(VrError::eBadParameter);
    if (size) memcpy(dest, getData() + offset, size);
    return VrResult(VrError::eNoError);
}

// Compares size and bytes only; the allocator and the sensitive flag play no part.
bool VrMemBlock::operator==(const VrMemBlock& other) const {
    if (this == &other) return true;
    size_t size = getSize();
    if (size != other.getSize()) return false;
    return size == 0 || memcmp(getData(), other.getData(), size) == 0;
}

VrResult VrMemBlock::toBase64(VrString& out) const {
    // The text carries the same secret, so it takes on the block's flag before anything is
    // encoded.
    out.setSensitive(_sensitive);
    if (!getData()) return VrResult(VrError::eNoError);
    VrResult r = VrBase64::encode(out, getData(), getSize(), 0);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrMemBlock::fromBase64(const VrString& text) {
    _sensitive = text.isSensitive();
    VrResult r = VrBase64::decode(*this, text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrMemBlock::toHexString(VrString& out) const {
    static const char kDigits[] = "0123456789ABCDEF";
    out.clear();
    out.setSensitive(_sensitive);
    const uint8_t* data = getData();
    if (!data) return VrResult(VrError::eNoError);
    size_t size = getSize();
    // Keeps size * 2 + 1 from wrapping.
    if (size > (SIZE_MAX - 1) / 2) return VR_RESULT_NEW(VrError::eVerifyFailed);
    // Two digits a byte, high half first: 0x0A 0xFF becomes "0AFF" in a buffer of 5 with its
    // terminator.
    size_t n = size * 2;
    char* buffer = out.getWritableBuffer(n + 1);
    if (!buffer || out.getCapacity() < n + 1) {
        // A buffer that was handed out has to be released on the failure path too.
        if (buffer) out.releaseBuffer(0);
        return VR_RESULT_NEW(VrError::eVerifyFailed);
    }
    for (size_t i = 0; i < size; ++i) {
        buffer[2 * i] = kDigits[data[i] >> 4];
        buffer[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    buffer[n] = '\0';
    out.releaseBuffer(n);
    return VrResult(VrError::eNoError);
}

namespace {
// Takes both letter cases; -1 marks a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

VrResult VrMemBlock::fromHexString(const VrString& text) {
    _sensitive = text.isSensitive();
    size_t length = text.length();
    const char* s = text.c_str();
    if (length % 2) return VrResult(VrError::eBadParameter);
    // All digits are checked before the resize, so malformed text leaves the bytes as they were.
    // "0aFF" gives 0x0A 0xFF, and empty text gives an empty block.
    for (size_t i = 0; i < length; ++i) {
        if (hexValue(s[i]) < 0) return VrResult(VrError::eBadParameter);
    }
    VrResultCode code = resize(length / 2);
    if (_isVrResultError(code)) return VR_RESULT_NEW(code);
    uint8_t* data = getData();
    for (size_t i = 0; i < length / 2; ++i)
        data[i] = static_cast<uint8_t>((hexValue(s[2 * i]) << 4) | hexValue(s[2 * i + 1]));
    return VrResult(VrError::eNoError);
}

// ---- VrMemStore ----

VrMemStore::VrMemStore(size_t capacity) : VrMemBlock(), _used(0) { (void)setCapacity(capacity); }

// In a store _size is the capacity and _used the visible length. The copy gets the same capacity,
// with zero bytes after the used ones.
VrMemStore::VrMemStore(const VrMemStore& other) : VrMemBlock(), _used(0) {
    _sensitive = other._sensitive;
    if (!_isVrResultError(setCapacity(other.getCapacity()))) {
        _used = other._used;
        if (_used) memcpy(_data, other._data, _used);
    }
}

VrMemStore& VrMemStore::operator=(const VrMemStore& other) {
    VrMemBlock::operator=(other);
    return *this;
}

// Shrinking keeps the capacity, so growing again within it needs no new buffer.
VrResultCode VrMemStore::resize(size_t size) {
    if (size == _used) return VrError::eNoError;
    if (size > _size) {
        VrResultCode code = reserve(size);
        if (_isVrResultError(code)) return code;
    }
    // Bytes given up are zeroed so that a later growth shows zero bytes.
    if (size < _used) memset(_data + size, 0, _used - size);
    _used = size;
    return VrError::eNoError;
}

size_t VrMemStore::getCapacity() const { return _size; }

VrResultCode VrMemStore::setCapacity(size_t capacity) {
    VrResultCode code = _resizeBuffer(capacity);
    // A capacity below the used length cuts the contents. After a failed allocation _size is
    // unchanged, and so is _used.
    if (_used > _size) _used = _size;
    return code;
}

VrResultCode VrMemStore::reserve(size_t size) {
    if (_size >= size) return VrError::eNoError;
    if (size < 2) return setCapacity(1);
    if (size > SIZE_MAX - 1024) return VrError::eNoMemory;
    // Rounds up to a multiple of 1024 with at least one byte to spare: 1023 gives 1024, 1024 gives
    // 2048 and 1500 gives 2048. The check above keeps the sum from wrapping.
    return setCapacity((size + 1024) & ~static_cast<size_t>(1023));
}

// ---- VrMemReader ----

VrMemReader::VrMemReader() : _block(), _start(0), _end(0), _position(0) {}

// The null deleter means the reader does not own the block, which must outlive it. Both bounds are
// offsets in the block, and an end of 0 means up to the block's current end.
VrMemReader::VrMemReader(const VrMemBlock& block, size_t start, size_t end)
    : _block(&block, null_deleter()), _start(start), _end(end), _position(0) {
    // A reversed window becomes an empty one.
    if (_end != 0 && _end < _start) _end = _start;
}

size_t VrMemReader::windowEnd() const {
    if (!_block) return 0;
    size_t size = _block->getSize();
    // A window never reaches past the block's bytes.
    return (_end != 0 && _end < size) ? _end : size;
}

// Worked out on each call because the block may change size. With 10 bytes and start 4, end 0
// gives 6 and end 8 gives 4; if the block shrinks to 3, the result is 0.
size_t VrMemReader::getSize() const {
    size_t end = windowEnd();
    return end > _start ? end - _start : 0;
}

size_t VrMemReader::getRemaining() const {
    size_t size = getSize();
    // The position can lie past the end once the block has shrunk, so the subtraction is guarded.
    return size > _position ? size - _position : 0;
}

VrResultCode VrMemReader::seek(size_t position) {
    // Seeking exactly to the end is allowed; a failed seek leaves the position alone.
    if (position > getSize()) return VrError::eEnd;
    _position = position;
    return VrError::eNoError;
}

VrResultCode VrMemReader::skip(size_t n) {
    if (n > getRemaining()) {
        // Unlike seek(), a skip that goes too far still moves, to the end of the window.
        _position = getSize();
        return VrError::eEnd;
    }
    _position += n;
    return VrError::eNoError;
}

VrResultCode VrMemReader::checkAvailable(size_t n) const {
    if (!_block) return VrError::eEnd;
    return n <= getRemaining() ? VrError::eNoError : VrError::eEnd;
}

VrResultCode VrMemReader::read(void* dest, size_t n) {
    if (_isVrResultError(checkAvailable(n))) return VrError::eEnd;
    // Tested before dest, so reading nothing accepts a NULL destination.
    if (n == 0) return VrError::eNoError;
    if (!dest) return VrError::eNullPointer;
    memcpy(dest, getCurrent(), n);
    _position += n;
    return VrError::eNoError;
}

VrResultCode VrMemReader::readByte(uint8_t& out) {
    if (_isVrResultError(checkAvailable(1))) return VrError::eEnd;
    out = *getCurrent();
    ++_position;
    return VrError::eNoError;
}

// Reads the layout of writeString(): a four-byte big-endian count, then that many bytes. The text
// ends at the first NUL, but the cursor passes the whole count. 00 00 00 03 'H' 'i' 00 gives "Hi"
// and moves 7 bytes.
VrResultCode VrMemReader::readString(VrString& out) {
    if (_isVrResultError(checkAvailable(4))) return VrError::eEnd;
    const uint8_t* p = getCurrent();
    size_t count = (static_cast<size_t>(p[0]) << 24) | (static_cast<size_t>(p[1]) << 16) |
                   (static_cast<size_t>(p[2]) << 8) | static_cast<size_t>(p[3]);
    // At least 4 bytes remain here, so the subtraction cannot wrap, whereas 4 + count might.
    if (count > getRemaining() - 4) return VrError::eEnd;
    const char* text = reinterpret_cast<const char*>(p + 4);
    const void* nul = count ? memchr(text, 0, count) : NULL;
    size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : count;
    VrResult r = out.assign(text, length);
    if (r.isError()) return r.getCode();
    _position += 4 + count;
    return VrError::eNoError;
}

// Does not check the range, so call checkAvailable() before reading through the pointer.
const uint8_t* VrMemReader::getCurrent() const {
    if (!_block || !_block->getData()) return NULL;
    return _block->getData() + _start + _position;
}

// ---- VrMemWriter ----

VrMemWriter::VrMemWriter() : _block(), _start(0), _limit(0), _position(0) {}

// The writer does not own the block, which must outlive it. The limit is an offset in the block,
// not a length: start 4 and limit 10 leave room for 6 bytes, and the block is grown to 10 at once.
// Limit 0 lets the block grow as needed.
VrMemWriter::VrMemWriter(VrMemBlock& block, size_t start, size_t limit)
    : _block(&block, null_deleter()), _start(start), _limit(limit), _position(0) {
    if (_limit != 0 && _limit < _start) _limit = _start;
    size_t want = _limit ? _limit : _start;
    if (_block->getSize() < want) (void)_block->resize(want);
}

size_t VrMemWriter::windowEnd() const {
    if (_limit) return _limit;
    return _block ? _block->getSize() : 0;
}

// Never shrinks the block. Callers must have checked that there is one.
VrResultCode VrMemWriter::growTo(size_t end) {
    if (_block->getSize() >= end) return VrError::eNoError;
    return _block->resize(end);
}

VrResultCode VrMemWriter::seek(size_t position) {
    size_t end = windowEnd();
    size_t length = end > _start ? end - _start : 0;
    if (position <= length) {
        _position = position;
        return VrError::eNoError;
    }
    if (!_block) return VrError::eNotInitialized;
    if (position > SIZE_MAX - _start) return _limit ? VrError::eEnd : VrError::eNoMemory;
    if (_limit && _start + position > _limit) return VrError::eEnd;
    // Seeking past the end without a limit grows the block: with 4 bytes and start 0, seeking to
    // 10 makes it 10 bytes long.
    VrResultCode code = growTo(_start + position);
    if (_isVrResultError(code)) return code;
    _position = position;
    return VrError::eNoError;
}

// Without a limit this counts only the bytes the block already has, not how far a write could grow
// it.
size_t VrMemWriter::getRemaining() const {
    size_t end = windowEnd();
    size_t length = end > _start ? end - _start : 0;
    return length > _position ? length - _position : 0;
}

// Makes room at the cursor without moving it: start 4, position 2 and n 8 need a block of 14
// bytes. Growth may move the buffer, so call getCurrent() afterwards.
VrResultCode VrMemWriter::reserve(size_t n) {
    if (!_block) return VrError::eNotInitialized;
    if (_position > SIZE_MAX - _start || n > SIZE_MAX - _start - _position)
        return _limit ? VrError::eEnd : VrError::eNoMemory;
    size_t end = _start + _position + n;
    if (_limit && end > _limit) return VrError::eEnd;
    return growTo(end);
}

VrResultCode VrMemWriter::write(const void* data, size_t n) {
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // A source inside the block survives a growth at the same offset.
    const uint8_t* base = _block ? _block->getData() : NULL;
    bool inside = src && base && src >= base && src < base + _block->getSize();
    size_t offset = inside ? static_cast<size_t>(src - base) : 0;
    if (!src && n) return _block ? VrError::eNullPointer : VrError::eNotInitialized;
    VrResultCode code = reserve(n);
    if (_isVrResultError(code)) return code;
    if (n == 0) return VrError::eNoError;
    // reserve() may have moved the buffer, so the source is found again by its offset.
    if (inside) src = _block->getData() + offset;
    memmove(getCurrent(), src, n);
    _position += n;
    return VrError::eNoError;
}

VrResultCode VrMemWriter::writeString(const VrString& text) {
    size_t length = text.length();
    // The count includes the terminator and must fit in 32 bits.
    if (length >= 0xFFFFFFFFu) return VrError::eBadParameter;
    size_t count = length + 1;
    // Prefix and text are reserved together, so a failure writes no part of the string. "Hi" is
    // stored with count 3 and takes 7 bytes.
    VrResultCode code = reserve(4 + count);
    if (_isVrResultError(code)) return code;
    uint8_t* p = getCurrent();
    p[0] = static_cast<uint8_t>(count >> 24);
    p[1] = static_cast<uint8_t>(count >> 16);
    p[2] = static_cast<uint8_t>(count >> 8);
    p[3] = static_cast<uint8_t>(count);
    memcpy(p + 4, text.c_str(), length);
    p[4 + length] = 0;
    _position += 4 + count;
    return VrError::eNoError;
}

VrResultCode VrMemWriter::writeFrom(VrMemReader& reader, size_t n) {
    // Reading and writing one block is refused: growing it for the writer could move the bytes
    // being read, and memcpy must not overlap.
    if (_block && reader.isReading(_block.get())) return VrError::eBadParameter;
    if (_isVrResultError(reader.checkAvailable(n))) return VrError::eEnd;
    // Room first: the reader only moves once the bytes have a place to go.
    VrResultCode code = reserve(n);
    if (_isVrResultError(code)) return code;
    if (n) memcpy(getCurrent(), reader.getCurrent(), n);
    reader._position += n;
    _position += n;
    return VrError::eNoError;
}

// Moves over bytes already in the window, for instance ones filled through getCurrent(), and does
// not extend it. With resizeBlock the block then ends at the cursor: start 0 and position 20 leave
// 20 bytes.
VrResultCode VrMemWriter::skip(size_t n, bool resizeBlock) {
    size_t end = windowEnd();
    size_t length = end > _start ? end - _start : 0;
    // Written as a subtraction because _position + n could wrap.
    bool inside = _position <= length && n <= length - _position;
    VR_REQUIRE(inside);
    _position += n;
    if (resizeBlock) {
        if (!_block) return VrError::eNotInitialized;
        return _block->resize(_start + _position);
    }
    return VrError::eNoError;
}

// The pointer holds only until the block is next resized.
uint8_t* VrMemWriter::getCurrent() const {
    if (!_block || !_block->getData()) return NULL;
    return _block->getData() + _start + _position;
}
