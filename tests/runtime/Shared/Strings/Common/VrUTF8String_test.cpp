/*
 * Checks that a UTF-8 string keeps its text, its length in UTF-16 units, its bytes used and its
 * bytes allocated in step, whichever way the text is changed. The tests build strings under
 * character and byte limits, grow and cut them, and convert them from and to other string forms.
 * Direct writing goes through a lock: getWritableBuffer hands out the memory, other changes are
 * refused with eNoAccess, and releaseWritableBuffer ends the lock and brings the counts up to
 * date.
 */
#include "VrUTF8String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VrString.h"
#include "VrSyncTestUtil.h"

namespace {

const size_t npos = VrNarrowStringBase::npos;
const char kGrin[] = "a\xF0\x9F\x98\x80";  // "a" and U+1F600

TEST(VrUTF8String, CountsUtf16Units) {
    // "a" is one unit and U+1F600 two, hence 3, while the bytes are 1 + 4. The allocation also
    // holds the NUL.
    VrUTF8String s(kGrin);
    EXPECT_EQ(3u, s.getLength());
    EXPECT_EQ(5u, s.getNumBytesUsed());
    EXPECT_EQ(6u, s.getNumBytesAllocated());
}

TEST(VrUTF8String, LimitsNeverSplitACharacter) {
    struct Case {
        const char* text;
        size_t maxChars;
        size_t maxBytes;
        const char* expected;
    };
    // Characters here are not the units getLength reports: kGrin fits a limit of 2 characters
    // although its length is 3. When both limits are given as npos, nothing is cut.
    const Case cases[] = {
        {"\xC3\xA9x", 1, npos, "\xC3\xA9"},       // one character of two bytes
        {"\xC3\xA9x", npos, 1, ""},               // the byte limit falls inside it
        {"\xC3\xA9x", npos, 2, "\xC3\xA9"},
        {kGrin, 1, npos, "a"},                    // the limit counts decoded characters
        {kGrin, 2, npos, kGrin},
        {kGrin, npos, 4, "a"},
        {"abc", 0, npos, ""},
        {"abc", npos, npos, "abc"},
    };
    for (const Case& c : cases) {
        VrUTF8String s(c.text, c.maxChars, c.maxBytes);
        EXPECT_STREQ(c.expected, s.c_str()) << c.text << " " << c.maxChars << " " << c.maxBytes;
        // The allocation fits the shortened text and its NUL, not the original one.
        EXPECT_EQ(strlen(c.expected) + 1, s.getNumBytesAllocated());
    }
}

TEST(VrUTF8String, ReallocationCutsOnACharacterBoundary) {
    VrUTF8String s("x\xC3\xA9y");  // x, U+00E9, y
    // Cutting to 2 bytes of text would split U+00E9: the cut moves past it.
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(3, '\0').getCode());
    // Asking for 3 bytes left 2 for text, and offset 2 lies between C3 and A9. The cut moves on to
    // 3, so 4 bytes stay allocated, more than requested; callers have to read the size back.
    EXPECT_STREQ("x\xC3\xA9", s.c_str());
    EXPECT_EQ(2u, s.getLength());
    EXPECT_EQ(4u, s.getNumBytesAllocated());
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(2, '\0').getCode());
    EXPECT_STREQ("x", s.c_str());

    VrUTF8String locked("abc");
    ASSERT_NE(nullptr, locked.getWritableBuffer(2));
    VrResult r = locked.setNumBytesAllocated(10, '\0');
    EXPECT_EQ(VrError::eNoAccess, r.getCode());
    // 35 is the length of the fixed beginning of the message, so what follows it is not compared.
    EXPECT_EQ(0, strncmp("VrUTF8String was already locked in ", r.getMessage(), 35));
    locked.releaseWritableBuffer();
}

TEST(VrUTF8String, SensitiveFlagSurvivesGrowthAndCopies) {
    VrUTF8String s("k");
    s.setSensitive(true);
    ASSERT_EQ(VrError::eNoError, s.append("ey material").getCode());
    EXPECT_TRUE(s.isSensitive());
    VrUTF8String copy(s);
    EXPECT_TRUE(copy.isSensitive());
    VrUTF8String other;
    // The flag also spreads to a target that did not have it, since the target now holds the
    // sensitive text.
    other += s;
    EXPECT_STREQ("key material", other.c_str());
    EXPECT_TRUE(other.isSensitive());
    VrUTF8String assigned;
    assigned = s;
    EXPECT_TRUE(assigned.isSensitive());
}

TEST(VrUTF8String, DirectWritingRecountsCharacters) {
    VrUTF8String s;
    s.setSensitive(true);
    char* buffer = s.getWritableBuffer(8);
    ASSERT_NE(nullptr, buffer);
    ASSERT_LE(8u, s.getNumBytesAllocated());
    // Copies the NUL too, 6 bytes in all. The release below gets no length, and the string ends up
    // with the 5 bytes in front of that NUL.
    memcpy(buffer, kGrin, sizeof(kGrin));
    VrResult r = s.assignWide(L"x");
    EXPECT_EQ(VrError::eNoAccess, r.getCode());
    EXPECT_EQ(0, strncmp("VrUTF8String was already locked in ", r.getMessage(), 35)) << r.getMessage();
    s.releaseWritableBuffer();
    EXPECT_EQ(3u, s.getLength());
    EXPECT_EQ(5u, s.getNumBytesUsed());
    EXPECT_TRUE(s.isSensitive());
}

// A NUL inside the text where the cut falls is reported and the cut stays where it was asked.
TEST(VrUTF8String, NulAtTheCutIsLogged) {
    vrsynctest::LogCapture log;
    VrUTF8String s("abcdef");
    char* buffer = s.getWritableBuffer(7);
    ASSERT_NE(nullptr, buffer);
    buffer[2] = '\0';
    // Declares 6 bytes as used although a NUL now sits at offset 2, which creates the
    // inconsistency that the next call has to notice.
    s.releaseWritableBuffer(6);
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(3, '\0').getCode());
    EXPECT_TRUE(log.contains(3, "VrUTF8String::setNumBytesAllocated - internal consistency BAD - found NULL prior to _numBytesUsed"));
    EXPECT_STREQ("ab", s.c_str());
    EXPECT_EQ(2u, s.getNumBytesUsed());
    EXPECT_EQ(3u, s.getNumBytesAllocated());
}

TEST(VrUTF8String, WideConversion) {
    VrUTF8String s;
    const wchar_t pair[] = {0xD83D, 0xDE00, 0x41, 0};
    ASSERT_EQ(VrError::eNoError, s.assignWide(pair).getCode());
    EXPECT_STREQ("\xF0\x9F\x98\x80" "A", s.c_str());
    EXPECT_EQ(3u, s.getLength());
    const wchar_t lone[] = {0xD83D, 0x41, 0};
    ASSERT_EQ(VrError::eNoError, s.assignWide(lone).getCode());
    EXPECT_STREQ("\xEF\xBF\xBD" "A", s.c_str());
    // NULL is refused with an error and not treated as an empty text.
    EXPECT_EQ(VrError::eNullPointer, s.assignWide(NULL).getCode());
}

TEST(VrUTF8String, VrStringTakesTheBytesUnchanged) {
    VrUTF8String s("\xC3\xA9t\xC3\xA9");
    VrString v(s);
    EXPECT_STREQ("\xC3\xA9t\xC3\xA9", v.c_str());
    // VrString counts bytes, 2 + 1 + 2, where the UTF-8 string reports 3 units for the same text.
    EXPECT_EQ(5u, v.length());

    VrUTF8String back;
    ASSERT_EQ(VrError::eNoError, back.assign(v).getCode());
    EXPECT_STREQ(v.c_str(), back.c_str());
    EXPECT_EQ(3u, back.getLength());
}

TEST(VrUTF8String, CompareStopsAtCharacterLimit) {
    VrUTF8String s("\xC3\xA9" "abc");
    EXPECT_EQ(VrStatus::eEqualTo, s.compare("\xC3\xA9" "abc").getCode());
    // The limit of 3 covers U+00E9, "a" and "b", so the differing fourth character is not reached.
    EXPECT_EQ(VrStatus::eEqualTo, s.compare("\xC3\xA9" "ab!", 3, npos).getCode());
    EXPECT_EQ(VrStatus::eGreaterThan, s.compare("\xC3\xA9" "ab").getCode());
}

TEST(VrUTF8String, ToLowerLeavesMultiByteCharacters) {
    // C3 89 is a capital letter, yet it stays as it is; just the ASCII "T" changes.
    VrUTF8String s("\xC3\x89T\xC3\x89");
    s.toLower();
    EXPECT_STREQ("\xC3\x89t\xC3\x89", s.c_str());
}

}  // namespace
