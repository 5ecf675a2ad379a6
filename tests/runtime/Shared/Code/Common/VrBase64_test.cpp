/*
 * Checks VrBase64 in both directions against fixed vectors and edge cases. The two helpers turn
 * results into std::string, so blocks and texts can be compared whole, zero bytes included. Tests
 * that decode into a prefilled block also show that old contents are replaced, even when decoding
 * fails. The remaining tests cover line breaks, pointer-range checks and decoding into a
 * VrMemStore.
 */
#include "VrBase64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VrMemBlock.h"
#include "VrString.h"

namespace {

// The size is passed explicitly because decoded data may hold zero bytes, which would end a C
// string early.
std::string bytesOf(const VrMemBlock& block) {
    return std::string(reinterpret_cast<const char*>(block.getData()), block.getSize());
}

// The output starts as "stale", so an encoder that appended, or left it alone for empty input,
// would fail the comparison.
std::string encode(const std::string& bytes, size_t lineLength = 0) {
    VrString out("stale");
    VrResult r = VrBase64::encode(out, bytes.data(), bytes.size(), lineLength);
    EXPECT_EQ(VrError::eNoError, r.getCode());
    return out.c_str();
}

// RFC 4648, section 10.
struct Vector {
    const char* bytes;
    const char* text;
};
const Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(VrBase64, Rfc4648VectorsBothWays) {
    for (const Vector& v : kRfc4648) {
        EXPECT_EQ(v.text, encode(v.bytes)) << v.bytes;
        // The junk matters most for the empty vector, where a decode that did nothing would leave
        // four bytes behind.
        VrMemBlock block("junk", 4);
        ASSERT_EQ(VrError::eNoError, VrBase64::decode(block, VrString(v.text)).getCode()) << v.text;
        EXPECT_EQ(v.bytes, bytesOf(block)) << v.text;
    }
    EXPECT_EQ("TWFu", encode("Man"));
    EXPECT_EQ("TWE=", encode("Ma"));
    EXPECT_EQ("TQ==", encode("M"));
}

TEST(VrBase64, AllByteValuesRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    std::string text = encode(bytes);
    // 256 bytes make 85 full groups and one byte over, so 86 groups of 4 characters, 344 in all.
    EXPECT_EQ(344u, text.size());
    VrMemBlock block;
    ASSERT_EQ(VrError::eNoError, VrBase64::decode(block, VrString(text.c_str())).getCode());
    EXPECT_EQ(bytes, bytesOf(block));
}

// Decoding skips foreign characters, stops at the first "=" and only fails on a single
// 6-bit value left over.
TEST(VrBase64, LenientDecoding) {
    struct Case {
        std::string text;
        VrResultCode code;
        std::string bytes;
    };
    // "TWFuT" fails but still leaves the complete group "Man" in the block, while a lone "T"
    // leaves it empty. The literal with \xFF is split because the following F would otherwise be
    // read as part of the hex escape.
    const Case cases[] = {
        {"TW Fu\r\n", VrError::eNoError, "Man"},
        {"TWFu=garbage", VrError::eNoError, "Man"},
        {"TQ", VrError::eNoError, "M"},
        {"TWE", VrError::eNoError, "Ma"},
        {"T", VrError::eBadParameter, ""},
        {"TWFuT", VrError::eBadParameter, "Man"},
        {"-_", VrError::eNoError, ""},
        {"", VrError::eNoError, ""},
        {"T\x80W\xFF" "F\x01u", VrError::eNoError, "Man"},
        {"=TWFu", VrError::eNoError, ""},
        {"Zm9v\tYmFy", VrError::eNoError, "foobar"},
    };
    for (const Case& c : cases) {
        VrMemBlock block("junk", 4);
        VrResult r = VrBase64::decode(block, c.text.data(), c.text.data() + c.text.size());
        EXPECT_EQ(c.code, r.getCode()) << c.text;
        EXPECT_EQ(c.bytes, bytesOf(block)) << c.text;
    }
}

TEST(VrBase64, LineBreaks) {
    // 57 bytes are 19 groups, exactly 76 characters, so the line is full but nothing follows that
    // needs a break.
    std::string text57 = encode(std::string(57, '\0'), 76);
    EXPECT_EQ(76u, text57.size());
    EXPECT_EQ(std::string::npos, text57.find('\r'));

    // The 58th byte starts a 20th group, which goes on a second line after CR LF.
    std::string text58 = encode(std::string(58, '\0'), 76);
    EXPECT_EQ(std::string(76, 'A') + "\r\nAA==", text58);

    // A line length of 10 is taken as 12.
    EXPECT_EQ("AAAAAAAAAAAA\r\nAAAA", encode(std::string(12, '\0'), 10));
    // No break after the last full group.
    EXPECT_EQ("AAAAAAAAAAAA", encode(std::string(9, '\0'), 12));

    VrMemBlock block;
    ASSERT_EQ(VrError::eNoError, VrBase64::decode(block, VrString(text58.c_str())).getCode());
    EXPECT_EQ(std::string(58, '\0'), bytesOf(block));
}

TEST(VrBase64, ArgumentChecks) {
    VrString out;
    const uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(VrError::eNullPointer, VrBase64::encode(out, NULL, bytes, 0).getCode());
    // The begin pointer lies two bytes past the end pointer, a reversed range rather than an empty
    // one.
    VrResult r = VrBase64::encode(out, bytes + 2, bytes, 0);
    EXPECT_EQ(VrError::ePreconditionFailed, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned at , vrbase64.cpp:"));
    VrMemBlock block;
    const char* text = "abcd";
    EXPECT_EQ(VrError::eNullPointer, VrBase64::decode(block, NULL, text).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, VrBase64::decode(block, text + 4, text).getCode());
}

TEST(VrBase64, DecodesIntoAStore) {
    VrMemStore store(4096);
    ASSERT_EQ(VrError::eNoError, VrBase64::decode(store, VrString("Zm9vYmFy")).getCode());
    EXPECT_EQ("foobar", bytesOf(store));
    // Six decoded bytes must not shrink the store's capacity.
    EXPECT_EQ(4096u, store.getCapacity());
}

}  // namespace
