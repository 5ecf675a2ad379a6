#pragma once
// Byte buffers of the runtime: VrMemBlock (exactly sized, optional allocator, wiped when
// sensitive), VrMemStore (a used size inside a capacity growing in 1 KiB steps) and the cursors
// VrMemReader and VrMemWriter over a window of a block. Offsets and sizes are size_t; no
// offset + size is allowed to wrap. None of these types locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include "VrResult.h"
#include "VrTypes.h"

class VrString;

// Zero bytes that the compiler may not drop.
void vrWipeMemory(void* data, size_t size);
// a >= b as unsigned 32-bit values.
bool vrIsAtLeast(vruint32 a, vruint32 b);

class VrMemBlock {
public:
    VrMemBlock();
    explicit VrMemBlock(VrMemoryAllocator* allocator);
    VrMemBlock(const VrMemBlock& other, VrMemoryAllocator* allocator = NULL);
    // A copy of the bytes; a failure is logged and leaves the block empty or short.
    VrMemBlock(const void* data, size_t size, VrMemoryAllocator* allocator = NULL);
    VrMemBlock& operator=(const VrMemBlock& other);
    virtual ~VrMemBlock();

    virtual size_t getSize() const;
    // Exactly n bytes: kept bytes copied, new bytes zero; 2004 (block unchanged) without memory.
    virtual VrResultCode resize(size_t size);
    // Offset of the first occurrence of the pattern at or after start, or -1. A length of
    // SIZE_MAX means the pattern block's whole size.
    virtual vrint64 find(const VrMemBlock& pattern, size_t length, size_t start) const;
    virtual vrint64 find(const uint8_t* pattern, size_t length, size_t start) const;
    virtual VrResult allocate(size_t size, uint8_t*& out);
    virtual VrResult freeBuffer();

    VrResult assign(const void* data, size_t size);
    uint8_t* getData() const { return _data; }
    // Grows the block when offset + size passes its end.
    VrResult write(const void* data, size_t size, size_t offset);
    // 2005 when [offset, offset + size) is not inside the block.
    VrResult read(void* dest, size_t size, size_t offset) const;
    bool operator==(const VrMemBlock& other) const;
    bool operator!=(const VrMemBlock& other) const { return !(*this == other); }

    bool isSensitive() const { return _sensitive; }
    void setSensitive(bool sensitive) { _sensitive = sensitive; }

    // Base64 on one line, and two upper-case hexadecimal digits per byte; the text and the
    // block exchange the sensitive flag.
    VrResult toBase64(VrString& out) const;
    VrResult fromBase64(const VrString& text);
    VrResult toHexString(VrString& out) const;
    VrResult fromHexString(const VrString& text);

protected:
    bool _ownsHeapBuffer() const { return _data != NULL && _data != &_inline; }
    // Resizes the buffer itself (a store's capacity), whatever getSize answers.
    VrResultCode _resizeBuffer(size_t size);

    VrMemoryAllocator* _allocator;
    uint8_t* _data;
    size_t _size;
    uint8_t _inline;
    bool _sensitive;
};

// A block with a used size (getSize) inside its buffer (getCapacity). The capacity grows to
// the next multiple of 1024 above the size asked for; shrinking the used size keeps it.
class VrMemStore : public VrMemBlock {
public:
    explicit VrMemStore(size_t capacity = 0);
    VrMemStore(const VrMemStore& other);
    VrMemStore& operator=(const VrMemStore& other);

    size_t getSize() const override { return _used; }
    VrResultCode resize(size_t size) override;
    virtual size_t getCapacity() const;
    virtual VrResultCode setCapacity(size_t capacity);
    virtual VrResultCode reserve(size_t size);

private:
    size_t _used;
};

// Read cursor over the window [start, end) of a block (end 0: the block's current size). The
// caller keeps the block alive. A failed read, seek or string read leaves the position as it
// was; 2014 (VrError::eEnd) means the window has too few bytes.
class VrMemReader {
public:
    struct null_deleter {
        void operator()(const void*) const {}
    };

    VrMemReader();
    explicit VrMemReader(const VrMemBlock& block, size_t start = 0, size_t end = 0);

    size_t getSize() const;
    size_t getRemaining() const;
    size_t getPosition() const { return _position; }
    VrResultCode seek(size_t position);
    // Moves to the window's end with 2014 when fewer than n bytes are left.
    VrResultCode skip(size_t n);
    VrResultCode checkAvailable(size_t n) const;
    VrResultCode read(void* dest, size_t n);
    VrResultCode readByte(uint8_t& out);
    // A string record: 4-byte big-endian count N, then N bytes whose text ends at the first NUL.
    VrResultCode readString(VrString& out);
    const uint8_t* getCurrent() const;
    bool isReading(const VrMemBlock* block) const { return _block.get() == block; }

private:
    friend class VrMemWriter;
    size_t windowEnd() const;

    std::shared_ptr<const VrMemBlock> _block;
    size_t _start;
    size_t _end;
    size_t _position;
};

// Write cursor from start up to limit (0: no limit, the block grows with the writes).
// 2007 without a block, 2014 past the limit.
class VrMemWriter {
public:
    struct null_deleter {
        void operator()(const void*) const {}
    };

    VrMemWriter();
    explicit VrMemWriter(VrMemBlock& block, size_t start = 0, size_t limit = 0);

    size_t getPosition() const { return _position; }
    VrResultCode seek(size_t position);
    size_t getRemaining() const;
    // Makes n bytes writable at the position (growing the block when there is no limit).
    VrResultCode reserve(size_t n);
    VrResultCode write(const void* data, size_t n);
    // A string record: 4-byte big-endian count (bytes + 1), the bytes and a NUL.
    VrResultCode writeString(const VrString& text);
    // Moves n bytes from the reader. The room is reserved first, so a failed write leaves the
    // reader where it was. 2005 when the reader reads this writer's block.
    VrResultCode writeFrom(VrMemReader& reader, size_t n);
    // Within the window only (a failed hard requirement beyond it); resizeBlock cuts the block
    // to the new position.
    VrResultCode skip(size_t n, bool resizeBlock);
    uint8_t* getCurrent() const;
    bool isWriting(const VrMemBlock* block) const { return _block.get() == block; }

private:
    size_t windowEnd() const;
    VrResultCode growTo(size_t end);

    std::shared_ptr<VrMemBlock> _block;
    size_t _start;
    size_t _limit;
    size_t _position;
};
