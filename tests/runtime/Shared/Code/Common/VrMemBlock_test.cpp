/*
 * Drives byte blocks, a store with spare capacity, a view over borrowed bytes, and the cursors
 * that read and write through them. A test runs a short chain of calls and checks the result code
 * together with size, position and bytes, so a refused call is also shown to leave its object as
 * stated. Cursors hold a position inside a window of a block and see the block's used size. Where
 * frees must be observed or an allocation must fail, a recording allocator is passed in; it is
 * declared before the block because it has to outlive it.
 */
#include "VrMemBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "VrBorrowedMemBlock.h"
#include "VrString.h"

namespace {

// Records what each freed buffer held at the moment it was freed.
class WatchingAllocator : public VrMemoryAllocator {
public:
    // A request for 0 bytes still gets one real byte, so the pointer is valid, while the recorded
    // size stays 0. A forced failure records nothing.
    void* allocate(size_t size) override {
        if (failNext) return NULL;
        uint8_t* p = new uint8_t[size ? size : 1];
        sizes.push_back({p, size});
        return p;
    }
    // The snapshot has to come before delete[], since the bytes may not be read afterwards. NULL
    // matches no record, and delete[] ignores it.
    void free(void* p) override {
        for (auto& s : sizes) {
            if (s.first == p) freed.push_back(std::vector<uint8_t>(s.first, s.first + s.second));
        }
        delete[] static_cast<uint8_t*>(p);
    }
    // Stays set until a test clears it; a failed call does not reset it.
    bool failNext = false;
    // Keeps the requested size with the address, because free() receives the pointer alone.
    std::vector<std::pair<uint8_t*, size_t>> sizes;
    // In order of release, so freed[0] is the buffer given back first.
    std::vector<std::vector<uint8_t>> freed;
};

// An empty vector also counts as all zero.
bool allZero(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

// Stops at getSize(), so a store's spare capacity stays out of comparisons. Taking the base type
// lets a VrMemStore be passed as well.
std::vector<uint8_t> bytesOf(const VrMemBlock& block) {
    return std::vector<uint8_t>(block.getData(), block.getData() + block.getSize());
}

// A block built without an allocator has a data pointer even at size 0. The address seen at size 1
// is kept, then compared after growing to 100 bytes and after shrinking back.
TEST(VrMemBlock, SmallSizesUseTheInlineByte) {
    VrMemBlock b;
    EXPECT_EQ(0u, b.getSize());
    ASSERT_NE(nullptr, b.getData());
    ASSERT_EQ(VrError::eNoError, b.resize(1));
    EXPECT_EQ(1u, b.getSize());
    EXPECT_EQ(0, b.getData()[0]);
    const uint8_t* inlineByte = b.getData();
    ASSERT_EQ(VrError::eNoError, b.resize(100));
    EXPECT_NE(inlineByte, b.getData());
    // Marks the large buffer. The inline byte last held 0, so reading 7 from it later proves that
    // shrinking copied the byte over.
    b.getData()[0] = 7;
    ASSERT_EQ(VrError::eNoError, b.resize(1));
    EXPECT_EQ(inlineByte, b.getData());  // back in the inline byte, first byte kept
    EXPECT_EQ(7, b.getData()[0]);
}

// The block goes through 12, 100 and 0 bytes. Growth releases the first buffer and resize(0) the
// second, which gives two snapshots that must hold nothing but zeros.
TEST(VrMemBlock, SensitiveBuffersAreWipedBeforeFree) {
    WatchingAllocator allocator;
    {
        VrMemBlock b(&allocator);
        b.setSensitive(true);
        ASSERT_EQ(VrError::eNoError, b.assign("secret bytes", 12).getCode());
        ASSERT_EQ(VrError::eNoError, b.resize(100));  // growth frees the old buffer
        ASSERT_EQ(VrError::eNoError, b.resize(0));
        // With an allocator passed in, size 0 means no data pointer, unlike the default block in
        // the test above.
        EXPECT_EQ(nullptr, b.getData());
    }
    // Asserted because the next lines index both entries. It also shows that destroying the block
    // at size 0 caused no third free.
    ASSERT_EQ(2u, allocator.freed.size());
    EXPECT_TRUE(allZero(allocator.freed[0]));
    EXPECT_TRUE(allZero(allocator.freed[1]));

    // The counterpart without the flag: its bytes must still be readable in the snapshot, which
    // proves that the allocator would notice a missing wipe.
    WatchingAllocator plainAllocator;
    {
        VrMemBlock b("plain", 5, &plainAllocator);
    }
    ASSERT_EQ(1u, plainAllocator.freed.size());
    EXPECT_FALSE(allZero(plainAllocator.freed[0]));
}

TEST(VrMemBlock, FailedGrowthLeavesTheBlockUnchanged) {
    WatchingAllocator allocator;
    VrMemBlock b("abc", 3, &allocator);
    // Set after construction, which needs one successful allocation. It can stay set, as
    // destroying the block only frees.
    allocator.failNext = true;
    EXPECT_EQ(VrError::eNoMemory, b.resize(64));
    EXPECT_EQ(3u, b.getSize());
    EXPECT_EQ(0, memcmp("abc", b.getData(), 3));
}

TEST(VrMemBlock, CopyAndAssignCarryTheFlag) {
    VrMemBlock a("key", 3);
    a.setSensitive(true);
    VrMemBlock b(a);
    EXPECT_TRUE(b == a);
    EXPECT_TRUE(b.isSensitive());
    VrMemBlock c;
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_TRUE(c.isSensitive());
    // Self-assignment through a reference. An assignment that released its own buffer before
    // copying would lose the bytes here.
    VrMemBlock& alias = c;
    c = alias;
    EXPECT_TRUE(c == a);
    // Same length as a but a different last byte, so equality has to look at the content and not
    // just the size.
    VrMemBlock d("kez", 3);
    EXPECT_FALSE(d == a);
}

// The arguments are data, size and offset. A write past the end grows the block, whereas a read
// must lie wholly inside it.
TEST(VrMemBlock, WriteGrowsAndReadChecksBounds) {
    VrMemBlock b;
    // Three bytes at offset 2 of an empty block give size 5, and the two skipped bytes must be
    // zero.
    ASSERT_EQ(VrError::eNoError, b.write("xyz", 3, 2).getCode());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 'x', 'y', 'z'}), bytesOf(b));
    // Writing a part of the block into itself while it grows.
    ASSERT_EQ(VrError::eNoError, b.write(b.getData() + 2, 3, 5).getCode());
    // Growing from 5 to 8 can move the buffer that the source points into, so the source bytes
    // have to survive the move.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 'x', 'y', 'z', 'x', 'y', 'z'}), bytesOf(b));

    // One byte longer than the text read and zeroed, so the string comparison finds a terminator.
    char out[4] = {0};
    EXPECT_EQ(VrError::eNoError, b.read(out, 3, 5).getCode());
    EXPECT_STREQ("xyz", out);
    // 5 + 4 is 9, one past the size of 8. In the next call the offset alone is already beyond the
    // end.
    EXPECT_EQ(VrError::eBadParameter, b.read(out, 4, 5).getCode());
    EXPECT_EQ(VrError::eBadParameter, b.read(out, 1, 9).getCode());
    EXPECT_EQ(VrError::eNullPointer, b.read(NULL, 1, 0).getCode());
    // offset + size must not wrap around.
    EXPECT_EQ(VrError::eBadParameter, b.read(out, SIZE_MAX, 1).getCode());
    // 2 + (SIZE_MAX - 1) wraps to 0, which a plain comparison of the sum with the size would
    // accept.
    EXPECT_EQ(VrError::eBadParameter, b.read(out, 2, SIZE_MAX - 1).getCode());
    // For a write, the wrapped sum would look as if no growth were needed, and the bytes would
    // land far outside the buffer.
    EXPECT_EQ(VrError::eBadParameter, b.write("a", 2, SIZE_MAX - 1).getCode());
    EXPECT_EQ(8u, b.getSize());
}

// The arguments are pattern, length and start. In "abcabc" the pattern "bc" sits at 1 and 4, so
// starting at 2 finds the second one, and starting at 5 leaves one byte, too few for a match.
TEST(VrMemBlock, Find) {
    VrMemBlock b("abcabc", 6);
    const uint8_t* bc = reinterpret_cast<const uint8_t*>("bc");
    EXPECT_EQ(1, b.find(bc, 2, 0));
    EXPECT_EQ(4, b.find(bc, 2, 2));
    EXPECT_EQ(-1, b.find(bc, 2, 5));
    EXPECT_EQ(-1, b.find(bc, 0, 0));      // empty pattern
    EXPECT_EQ(-1, b.find(bc, 2, 6));      // start at the size
    EXPECT_EQ(-1, b.find(NULL, 2, 0));
    VrMemBlock whole("abcabc", 6);
    // SIZE_MAX as the length means the whole pattern block. Other lengths above the pattern's size
    // find nothing, as the last check shows.
    EXPECT_EQ(0, b.find(whole, SIZE_MAX, 0));
    VrMemBlock longer("abcabcd", 7);
    EXPECT_EQ(-1, b.find(longer, SIZE_MAX, 0));
    VrMemBlock c("c", 1);
    EXPECT_EQ(-1, b.find(c, 5, 0));       // a length beyond the pattern's bytes
}

TEST(VrMemBlock, HexText) {
    // The length is passed because the first byte is zero, which would end a C string at once.
    VrMemBlock b("\x00\xAB\x7F", 3);
    b.setSensitive(true);
    VrString hex;
    ASSERT_EQ(VrError::eNoError, b.toHexString(hex).getCode());
    EXPECT_STREQ("00AB7F", hex.c_str());
    EXPECT_TRUE(hex.isSensitive());

    VrMemBlock parsed;
    ASSERT_EQ(VrError::eNoError, parsed.fromHexString(VrString("00ab7f")).getCode());
    // Parsing accepts lowercase digits although toHexString() writes uppercase ones.
    EXPECT_TRUE(parsed == b);
    // Three digits do not make whole bytes. In the next text the first digit is valid and the
    // second is not, so nothing may be stored before the whole text has been checked.
    EXPECT_EQ(VrError::eBadParameter, parsed.fromHexString(VrString("ABC")).getCode());
    EXPECT_EQ(VrError::eBadParameter, parsed.fromHexString(VrString("0G")).getCode());
    EXPECT_TRUE(parsed == b);  // refused texts leave the block as it was
    // Empty text is valid and empties the block; it is not refused like the malformed ones.
    ASSERT_EQ(VrError::eNoError, parsed.fromHexString(VrString("")).getCode());
    EXPECT_EQ(0u, parsed.getSize());
}

TEST(VrMemBlock, Base64Text) {
    // Three bytes fill one group of four characters without padding. The single byte decoded from
    // "TQ==" needs two padding characters.
    VrMemBlock b("Man", 3);
    VrString text;
    ASSERT_EQ(VrError::eNoError, b.toBase64(text).getCode());
    EXPECT_STREQ("TWFu", text.c_str());
    VrString secret("TQ==");
    secret.setSensitive(true);
    ASSERT_EQ(VrError::eNoError, b.fromBase64(secret).getCode());
    EXPECT_EQ((std::vector<uint8_t>{'M'}), bytesOf(b));
    // The flag travels from the text into the block, and with the next toBase64() from the block
    // into a text that was not marked.
    EXPECT_TRUE(b.isSensitive());
    ASSERT_EQ(VrError::eNoError, b.toBase64(text).getCode());
    EXPECT_STREQ("TQ==", text.c_str());
    EXPECT_TRUE(text.isSensitive());

    // A block without a buffer leaves the text as it was.
    WatchingAllocator allocator;
    VrMemBlock none(&allocator);
    ASSERT_EQ(nullptr, none.getData());
    VrString kept("kept");
    ASSERT_EQ(VrError::eNoError, none.toBase64(kept).getCode());
    EXPECT_STREQ("kept", kept.c_str());
    ASSERT_EQ(VrError::eNoError, none.toHexString(kept).getCode());
    // The two encoders differ for a block without a buffer: both succeed, but toHexString()
    // empties the text.
    EXPECT_STREQ("", kept.c_str());
}

TEST(VrMemBlock, SmallFunctions) {
    char buffer[8];
    // A nonzero filler makes both sides of the border visible: byte 3 is the last one wiped, byte
    // 4 the first one left alone.
    memset(buffer, 0x5A, sizeof(buffer));
    vrWipeMemory(buffer, 4);
    EXPECT_EQ(0, buffer[3]);
    EXPECT_EQ(0x5A, buffer[4]);
    EXPECT_TRUE(vrIsAtLeast(0xFFFFFFFFu, 1));
    EXPECT_TRUE(vrIsAtLeast(5, 5));
    // Holds only for an unsigned comparison; as a signed 32-bit value 0x80000000 would be negative
    // and thus below 1.
    EXPECT_FALSE(vrIsAtLeast(1, 0x80000000u));
}

// Used size and capacity are separate: 1000 bytes take a capacity of 1024, 24 more fill it
// exactly, and byte 1025 raises it to 2048.
TEST(VrMemStore, CapacityGrowsInKibSteps) {
    VrMemStore store(0);
    EXPECT_EQ(0u, store.getCapacity());
    std::vector<uint8_t> data(1025, 0x11);
    ASSERT_EQ(VrError::eNoError, store.write(data.data(), 1000, 0).getCode());
    EXPECT_EQ(1000u, store.getSize());
    EXPECT_EQ(1024u, store.getCapacity());
    const uint8_t* buffer = store.getData();
    ASSERT_EQ(VrError::eNoError, store.write(data.data(), 24, 1000).getCode());
    EXPECT_EQ(1024u, store.getSize());
    EXPECT_EQ(1024u, store.getCapacity());
    EXPECT_EQ(buffer, store.getData());  // no reallocation
    ASSERT_EQ(VrError::eNoError, store.write(data.data(), 1, 1024).getCode());
    EXPECT_EQ(1025u, store.getSize());
    EXPECT_EQ(2048u, store.getCapacity());
}

TEST(VrMemStore, ReserveRounding) {
    struct Case {
        size_t asked;
        size_t capacity;
    };
    // 0 and 1 are taken as asked. From 2 on the result is the next multiple of 1024 above the
    // request, so 1023 gives 1024, but 1024 already gives 2048.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1024}, {1023, 1024}, {1024, 2048}, {1025, 2048}};
    for (const Case& c : cases) {
        // A fresh store for each case, so that room reserved by an earlier one cannot satisfy the
        // request.
        VrMemStore store(0);
        ASSERT_EQ(VrError::eNoError, store.reserve(c.asked)) << c.asked;
        EXPECT_EQ(c.capacity, store.getCapacity()) << c.asked;
    }
    VrMemStore store(0);
    // Rounding this request up to a multiple of 1024 would wrap to 0, so it is refused and the
    // capacity stays.
    EXPECT_EQ(VrError::eNoMemory, store.reserve(SIZE_MAX - 10));
    EXPECT_EQ(0u, store.getCapacity());
}

TEST(VrMemStore, ShrinkingZeroesAndKeepsCapacity) {
    VrMemStore store(4096);
    EXPECT_EQ(4096u, store.getCapacity());
    ASSERT_EQ(VrError::eNoError, store.write("abcdef", 6, 0).getCode());
    ASSERT_EQ(VrError::eNoError, store.resize(2));
    EXPECT_EQ(4096u, store.getCapacity());
    ASSERT_EQ(VrError::eNoError, store.resize(6));
    // Growing back to 6 shows zeros where "cdef" stood, so the cut bytes were cleared and do not
    // reappear.
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0}), bytesOf(store));
    // A capacity below the used size of 6 cuts the used size down as well.
    ASSERT_EQ(VrError::eNoError, store.setCapacity(4));
    EXPECT_EQ(4u, store.getSize());
    VrMemStore copy(store);
    EXPECT_TRUE(copy == store);
    EXPECT_EQ(store.getCapacity(), copy.getCapacity());
}

TEST(VrMemReader, Window) {
    VrMemBlock b("0123456789", 10);
    // The window covers bytes 2 to 4, and positions count from its start.
    VrMemReader r(b, 2, 5);
    EXPECT_EQ(3u, r.getSize());
    // The end itself is a valid position. One further is refused, and the position stays at 3.
    EXPECT_EQ(VrError::eNoError, r.seek(3));
    EXPECT_EQ(0u, r.getRemaining());
    EXPECT_EQ(VrError::eEnd, r.seek(4));
    EXPECT_EQ(3u, r.getPosition());
    ASSERT_EQ(VrError::eNoError, r.seek(0));
    uint8_t byte = 0;
    ASSERT_EQ(VrError::eNoError, r.readByte(byte));
    EXPECT_EQ('2', byte);
    char two[2];
    ASSERT_EQ(VrError::eNoError, r.read(two, 2));
    EXPECT_EQ('4', two[1]);
    EXPECT_EQ(VrError::eEnd, r.readByte(byte));

    // An end of 0 means the end of the block, not an empty window.
    VrMemReader skipper(b, 0, 0);
    EXPECT_EQ(10u, skipper.getSize());
    EXPECT_EQ(VrError::eNoError, skipper.skip(4));
    // Six bytes are left after the first skip. Unlike a refused seek(), a failed skip() does move
    // the position.
    EXPECT_EQ(VrError::eEnd, skipper.skip(7));
    EXPECT_EQ(10u, skipper.getPosition());  // a failed skip ends at the window's end

    VrMemReader inverted(b, 6, 3);          // an end below start is start
    EXPECT_EQ(0u, inverted.getSize());
    VrMemReader beyond(b, 0, 100);          // never past the block's bytes
    EXPECT_EQ(10u, beyond.getSize());
    EXPECT_TRUE(beyond.isReading(&b));

    VrMemReader unbound;
    EXPECT_EQ(VrError::eEnd, unbound.readByte(byte));
    // Without a block even a request for 0 bytes fails.
    EXPECT_EQ(VrError::eEnd, unbound.checkAvailable(0));
    EXPECT_EQ(nullptr, unbound.getCurrent());
}

// From position 2, adding SIZE_MAX wraps to 1 and adding SIZE_MAX - 1 wraps to 0. Both would look
// like positions inside the window, so the size has to be compared with the bytes remaining.
TEST(VrMemReader, ReadsNearSizeMaxAreRefused) {
    VrMemBlock b("0123456789", 10);
    VrMemReader r(b, 0, 0);
    ASSERT_EQ(VrError::eNoError, r.skip(2));
    char buffer[16];
    EXPECT_EQ(VrError::eEnd, r.read(buffer, SIZE_MAX));
    EXPECT_EQ(VrError::eEnd, r.read(buffer, SIZE_MAX - 1));
    EXPECT_EQ(VrError::eEnd, r.checkAvailable(SIZE_MAX));
    EXPECT_EQ(VrError::eEnd, r.seek(SIZE_MAX));
    EXPECT_EQ(2u, r.getPosition());
    EXPECT_EQ(VrError::eEnd, r.skip(SIZE_MAX));
    EXPECT_EQ(10u, r.getPosition());
}

TEST(VrMemWriter, StringRecordBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // A record is a four-byte count, highest byte first, then the text and a zero. The count is in
    // bytes and includes that zero: "ab" gives 3, and so does one character of two UTF-8 bytes.
    const Case cases[] = {
        {"", {0, 0, 0, 1, 0}},
        {"ab", {0, 0, 0, 3, 'a', 'b', 0}},
        {"\xC3\xA9", {0, 0, 0, 3, 0xC3, 0xA9, 0}},
    };
    for (const Case& c : cases) {
        VrMemBlock b;
        VrMemWriter w(b);
        ASSERT_EQ(VrError::eNoError, w.writeString(VrString(c.text)));
        EXPECT_EQ(c.bytes, bytesOf(b)) << c.text;
        VrMemReader r(b);
        // Starts with other text, so the empty case shows that reading replaces it.
        VrString back("old");
        ASSERT_EQ(VrError::eNoError, r.readString(back));
        EXPECT_STREQ(c.text, back.c_str());
        EXPECT_EQ(0u, r.getRemaining());
    }
}

TEST(VrMemReader, StringRecordEdges) {
    struct Case {
        std::vector<uint8_t> bytes;
        VrResultCode code;
        const char* text;
        size_t position;
    };
    // A good record advances by 4 plus the count, even when the text ends earlier: a count of 4
    // ends at 8 though only "a" is returned. On eEnd the position returns to 0 and the string
    // keeps "old".
    const Case cases[] = {
        {{0, 0, 0, 0}, VrError::eNoError, "", 4},                        // N = 0: empty text
        {{0, 0, 0, 4, 'a', 0, 'b', 0}, VrError::eNoError, "a", 8},       // text ends at the first zero
        {{0, 0, 0, 2, 'a', 'b'}, VrError::eNoError, "ab", 6},            // no zero inside N bytes
        {{0, 0, 0, 3, 'a', 0}, VrError::eEnd, "old", 0},                 // count beyond the window
        {{0, 0, 0}, VrError::eEnd, "old", 0},                            // count cut short
        {{0xFF, 0xFF, 0xFF, 0xFF, 'a'}, VrError::eEnd, "old", 0},        // huge count
    };
    for (const Case& c : cases) {
        VrMemBlock b(c.bytes.data(), c.bytes.size());
        VrMemReader r(b);
        VrString text("old");
        EXPECT_EQ(c.code, r.readString(text));
        EXPECT_STREQ(c.text, text.c_str());
        EXPECT_EQ(c.position, r.getPosition());
    }
    VrMemReader unbound;
    VrString text;
    EXPECT_EQ(VrError::eEnd, unbound.readString(text));
}

TEST(VrMemWriter, LimitsAndGrowth) {
    VrMemBlock b;
    VrMemWriter limited(b, 0, 8);
    EXPECT_EQ(8u, b.getSize());  // grown to the limit at once
    EXPECT_EQ(8u, limited.getRemaining());
    // Refused as a whole: none of the nine bytes is written, and the position stays at 0.
    EXPECT_EQ(VrError::eEnd, limited.write("123456789", 9));
    EXPECT_EQ(0u, limited.getPosition());
    EXPECT_EQ(VrError::eNoError, limited.write("12345678", 8));
    EXPECT_EQ(VrError::eEnd, limited.reserve(1));
    EXPECT_EQ(VrError::eEnd, limited.reserve(SIZE_MAX));
    EXPECT_EQ(VrError::eEnd, limited.seek(9));

    VrMemBlock grow;
    // An end of 0 leaves the writer unlimited, and the block is filled with zeros up to the start.
    VrMemWriter w(grow, 3, 0);
    EXPECT_EQ(3u, grow.getSize());
    ASSERT_EQ(VrError::eNoError, w.write("ab", 2));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 'a', 'b'}), bytesOf(grow));
    // Positions count from the start, so 3 + 6 makes the block 9 bytes long.
    ASSERT_EQ(VrError::eNoError, w.seek(6));
    EXPECT_EQ(9u, grow.getSize());
    // 9 + (SIZE_MAX - 4) wraps to 4, which would pass for a size the block already has.
    EXPECT_EQ(VrError::eNoMemory, w.reserve(SIZE_MAX - 4));  // start + position + n would wrap
    EXPECT_EQ(9u, grow.getSize());

    EXPECT_EQ(VrError::eNullPointer, w.write(NULL, 4));  // refused before the block grows
    EXPECT_EQ(9u, grow.getSize());
    EXPECT_EQ(6u, w.getPosition());

    VrMemWriter unbound;
    EXPECT_EQ(VrError::eNoError, unbound.seek(0));  // inside its empty window
    EXPECT_EQ(VrError::eNotInitialized, unbound.seek(1));
    EXPECT_EQ(VrError::eNotInitialized, unbound.write("a", 1));
    EXPECT_EQ(VrError::eNotInitialized, unbound.reserve(1));
    EXPECT_EQ(VrError::eNotInitialized, unbound.writeString(VrString("a")));
    EXPECT_EQ(nullptr, unbound.getCurrent());
}

// Both cursors see a store's used size, not its capacity.
TEST(VrMemStore, CursorsWorkOnTheUsedSize) {
    VrMemStore store(4096);
    VrMemWriter w(store);
    // 4096 is capacity alone; the used size is still 0.
    EXPECT_EQ(0u, w.getRemaining());
    ASSERT_EQ(VrError::eNoError, w.writeString(VrString("ab")));
    ASSERT_EQ(VrError::eNoError, w.write("xyz", 3));
    // The string record takes 4 + 2 + 1 bytes and the raw write 3 more.
    EXPECT_EQ(10u, store.getSize());
    EXPECT_EQ(4096u, store.getCapacity());

    VrMemReader r(store);
    EXPECT_EQ(10u, r.getSize());
    VrString text;
    ASSERT_EQ(VrError::eNoError, r.readString(text));
    EXPECT_STREQ("ab", text.c_str());
    EXPECT_EQ(3u, r.getRemaining());

    ASSERT_EQ(VrError::eNoError, w.seek(7));
    ASSERT_EQ(VrError::eNoError, w.skip(1, true));  // cuts the used size, keeps the capacity
    EXPECT_EQ(8u, store.getSize());
    EXPECT_EQ(4096u, store.getCapacity());
    // The reader was made while the store held 10 bytes and stands at 7. It follows the current
    // size of 8, so 1 byte is left.
    EXPECT_EQ(1u, r.getRemaining());
}

TEST(VrMemWriter, SkipWithinTheWindowOnly) {
    VrMemBlock b("0123456789", 10);
    VrMemWriter w(b);
    ASSERT_EQ(VrError::eNoError, w.skip(4, false));
    EXPECT_EQ(10u, b.getSize());
    ASSERT_EQ(VrError::eNoError, w.skip(2, true));
    EXPECT_EQ(6u, b.getSize());  // cut to the position
    // At position 6 of 6 there is nothing to skip. The writer throws here, where the reader's
    // skip() returns a code.
    EXPECT_ANY_THROW(w.skip(1, false));
}

// Room in the writer and bytes in the reader are both checked before either side moves, so a
// failed transfer can be repeated.
TEST(VrMemWriter, WriteFromLosesNoBytesOnFailure) {
    VrMemBlock source("abcdef", 6);
    VrMemReader reader(source);
    VrMemBlock target;
    VrMemWriter limited(target, 0, 4);
    EXPECT_EQ(VrError::eEnd, limited.writeFrom(reader, 5));  // no room: the reader stays
    EXPECT_EQ(0u, reader.getPosition());
    ASSERT_EQ(VrError::eNoError, limited.writeFrom(reader, 4));
    EXPECT_EQ(4u, reader.getPosition());
    EXPECT_EQ((std::vector<uint8_t>{'a', 'b', 'c', 'd'}), bytesOf(target));
    EXPECT_EQ(VrError::eEnd, limited.writeFrom(reader, 1));
    EXPECT_EQ(4u, reader.getPosition());

    VrMemBlock more;
    VrMemWriter open(more);
    EXPECT_EQ(VrError::eEnd, open.writeFrom(reader, 3));  // the reader has only 2
    EXPECT_EQ(0u, more.getSize());
    EXPECT_EQ(4u, reader.getPosition());

    VrMemWriter unbound;
    EXPECT_EQ(VrError::eNotInitialized, unbound.writeFrom(reader, 1));
    EXPECT_EQ(4u, reader.getPosition());

    VrMemReader self(target);
    VrMemWriter same(target);
    // Reader and writer on the same block are refused even for one byte.
    EXPECT_EQ(VrError::eBadParameter, same.writeFrom(self, 1));
}

}  // namespace

// A reader over the caller's own bytes: no copy is made, nothing grows, moves or frees them.
TEST(VrBorrowedMemBlock, ReadsTheCallersBytesInPlace) {
    const std::string text = "borrowed bytes";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    {
        VrBorrowedMemBlock block(bytes, text.size());
        // Equal addresses prove that the block uses the caller's memory, so the string has to
        // outlive it.
        EXPECT_EQ(bytes, block.getData());
        VrMemReader reader(block);
        EXPECT_EQ(bytes, reader.getCurrent());
        char out[8] = {0};
        EXPECT_EQ(VrError::eNoError, reader.read(out, 8));
        // The buffer is filled completely and has no terminator, hence the explicit length.
        EXPECT_EQ(std::string("borrowed"), std::string(out, 8));
        EXPECT_EQ(text.size() - 8, reader.getRemaining());

        // Shrinking is refused just like growing, although it would need no new memory.
        EXPECT_EQ(VrError::eWriteProtect, block.resize(2));
        EXPECT_EQ(VrError::eWriteProtect, block.resize(64));
        EXPECT_EQ(VrError::eWriteProtect, block.freeBuffer().getCode());
        uint8_t marker = 0;
        // Starts out non-null, so the check below shows that a refused allocate() sets the pointer
        // to NULL.
        uint8_t* fresh = &marker;
        EXPECT_EQ(VrError::eWriteProtect, block.allocate(16, fresh).getCode());
        EXPECT_TRUE(fresh == NULL);
        EXPECT_EQ(VrError::eWriteProtect, block.assign("x", 1).getCode());
        EXPECT_EQ(bytes, block.getData());
        EXPECT_EQ(text.size(), block.getSize());
    }
    // Still the caller's, untouched, after the block is gone.
    EXPECT_EQ("borrowed bytes", text);

    VrBorrowedMemBlock none(NULL, 5);
    // A null pointer makes the length count as 0, so a reader has nothing to follow it for.
    EXPECT_EQ(0u, none.getSize());
    VrMemReader empty(none);
    EXPECT_EQ(0u, empty.getRemaining());
}
