/*
 * The tests pin down a byte string that owns a buffer of exact size, with its terminating NUL
 * counted in the allocated bytes but not in the length. They follow the text through construction,
 * growth, formatting, searching and conversion to and from VrUTF8String and VrString. Two pieces
 * of state travel with the text: a sensitive flag, which must survive copies and reallocations,
 * and a lock, which getWritableBuffer sets and releaseWritableBuffer clears. Failures come back as
 * result codes where a call can return one, and are otherwise read from a captured log.
 */
#include "VrAsciiString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VrLog.h"
#include "VrLogCaptureTestUtil.h"
#include "VrLogInterfaces.h"
#include "VrString.h"
#include "VrUTF8String.h"

namespace {

// The meaning depends on the call: searches return it for "not found", format takes it as "keep
// the current buffer", and setNumBytesAllocated refuses it as a negative length.
const size_t npos = VrNarrowStringBase::npos;

using vrtest::LogCapture;

TEST(VrAsciiString, ConstructionIsExactlySized) {
    // The second argument limits the text to 3 bytes, so 3 are used and 3 + 1 for the NUL are
    // allocated.
    VrAsciiString s("abcdef", 3);
    EXPECT_STREQ("abc", s.c_str());
    EXPECT_EQ(3u, s.getNumBytesUsed());
    EXPECT_EQ(4u, s.getNumBytesAllocated());
    EXPECT_EQ(3u, s.getLength());
    EXPECT_EQ(VrStatus::eNo, s.isEmpty());

    VrAsciiString empty;
    EXPECT_STREQ("", empty.c_str());
    EXPECT_EQ(1u, empty.getNumBytesAllocated());
    EXPECT_EQ(VrStatus::eYes, empty.isEmpty());

    VrAsciiString shortText("ab", 10);  // the NUL ends the text before the limit
    EXPECT_STREQ("ab", shortText.c_str());
    EXPECT_EQ(3u, shortText.getNumBytesAllocated());
}

TEST(VrAsciiString, NullTextIsLoggedAndEmpty) {
    // A constructor cannot return a result code, so the error is only visible in the log, and the
    // capture has to exist before the string is built.
    LogCapture log;
    VrAsciiString s(NULL);
    EXPECT_STREQ("", s.c_str());
    EXPECT_TRUE(log.startsWith(3, "NULL pointer passed to VrNarrowStringBase::_constructorImpl(char*, int32, int32)"));
}

TEST(VrAsciiString, CopyTakesTextAndSensitiveFlag) {
    VrAsciiString a("secret");
    a.setSensitive(true);
    VrAsciiString b(a);
    EXPECT_STREQ("secret", b.c_str());
    EXPECT_TRUE(b.isSensitive());

    VrAsciiString c("x");
    // Assignment replaces the flag as well as the text, in both directions: c becomes sensitive
    // from a and loses the flag again when it takes plain.
    c = a;
    EXPECT_STREQ("secret", c.c_str());
    EXPECT_TRUE(c.isSensitive());
    VrAsciiString plain("plain");
    c = plain;
    EXPECT_FALSE(c.isSensitive());

    VrAsciiString moved(std::move(b));
    EXPECT_STREQ("secret", moved.c_str());
    EXPECT_TRUE(moved.isSensitive());
}

TEST(VrAsciiString, AssignOwnBufferIsRefused) {
    VrAsciiString s("abc");
    // The whole own buffer is refused as a source and the text stays as it was, whereas append
    // accepts the string's own bytes.
    EXPECT_EQ(VrError::eBadParameter, s.assign(s.c_str()).getCode());
    EXPECT_STREQ("abc", s.c_str());
    EXPECT_EQ(VrError::eNullPointer, s.assign(static_cast<const char*>(NULL)).getCode());
}

TEST(VrAsciiString, AssignAndAppendGrowExactly) {
    VrAsciiString s("ab");
    ASSERT_EQ(VrError::eNoError, s.append("cde").getCode());
    EXPECT_STREQ("abcde", s.c_str());
    EXPECT_EQ(6u, s.getNumBytesAllocated());
    EXPECT_EQ(5u, s.getLength());
    ASSERT_EQ(VrError::eNoError, s.assign("xy").getCode());  // fits: buffer kept
    EXPECT_STREQ("xy", s.c_str());
    EXPECT_EQ(6u, s.getNumBytesAllocated());
    // The last argument takes 2 of the 6 digits, so "xy" becomes "xy12".
    ASSERT_EQ(VrError::eNoError, s.append("123456", npos, 2).getCode());
    EXPECT_STREQ("xy12", s.c_str());

    // The operator has no result code to return, so NULL leaves a visible "(null)" in the text,
    // where assign reports eNullPointer.
    s = static_cast<const char*>(NULL);
    EXPECT_STREQ("(null)", s.c_str());

    VrAsciiString t("ab");
    t += t;  // a string appended to itself
    EXPECT_STREQ("abab", t.c_str());
    // A source inside the buffer that forces a growth stays readable.
    ASSERT_EQ(VrError::eNoError, t.append(t.c_str() + 1).getCode());
    EXPECT_STREQ("ababbab", t.c_str());
}

// The sensitive flag survives every growth and reallocation; the old buffer is wiped.
TEST(VrAsciiString, SensitiveFlagSurvivesGrowth) {
    VrAsciiString s("pw");
    s.setSensitive(true);
    ASSERT_EQ(VrError::eNoError, s.append("-longer-secret").getCode());
    EXPECT_TRUE(s.isSensitive());
    ASSERT_EQ(VrError::eNoError, s.assign("an even longer secret text").getCode());
    EXPECT_TRUE(s.isSensitive());
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(100, '\0').getCode());
    EXPECT_TRUE(s.isSensitive());
    EXPECT_EQ(100u, s.getNumBytesAllocated());
    // One byte has room for the NUL alone, so this empties the string but must not clear the flag.
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(1, '\0').getCode());
    EXPECT_TRUE(s.isSensitive());
    EXPECT_EQ(VrStatus::eYes, s.isEmpty());
    char* buffer = s.getWritableBuffer(64);
    ASSERT_NE(nullptr, buffer);
    strcpy(buffer, "written");
    // The release ends the direct write; while the buffer is out, calls that change the string are
    // refused.
    s.releaseWritableBuffer();
    EXPECT_TRUE(s.isSensitive());
    EXPECT_STREQ("written", s.c_str());
}

TEST(VrAsciiString, CompareCountsTheTerminator) {
    VrAsciiString abc("abc");
    EXPECT_EQ(VrStatus::eEqualTo, abc.compare("abc").getCode());
    // With equal first bytes the NUL of "abc" is compared with 'd', which makes the shorter text
    // the lesser one.
    EXPECT_EQ(VrStatus::eLessThan, abc.compare("abcd").getCode());
    EXPECT_EQ(VrStatus::eGreaterThan, VrAsciiString("abcd").compare("abc").getCode());
    // A limit of 3 stops before 'd' and 'z', the first bytes that differ.
    EXPECT_EQ(VrStatus::eEqualTo, VrAsciiString("abcd").compare("abcz", npos, 3).getCode());
    EXPECT_EQ(VrError::eNullPointer, abc.compare(NULL).getCode());

    EXPECT_EQ(VrStatus::eNo, abc.startsWith("abcd"));
    EXPECT_EQ(VrStatus::eYes, abc.startsWith(""));
    EXPECT_EQ(VrStatus::eYes, abc.startsWith("ab"));
    // startsWith returns a bare code that can also be an error, so a caller should test for eYes
    // and not for "anything but eNo".
    EXPECT_EQ(VrError::eNullPointer, abc.startsWith(NULL));

    EXPECT_EQ(VrStatus::eEqualTo, VrAsciiString("HeLLo").compareIgnoreCase("hello").getCode());
    // Only "HeL" and "hel" are compared; the fourth letters, 'L' and 'i', would differ.
    EXPECT_EQ(VrStatus::eEqualTo, VrAsciiString("HeLLo").compareIgnoreCase("helium", 3).getCode());
    EXPECT_EQ(VrStatus::eLessThan, VrAsciiString("abc").compareIgnoreCase("ABD").getCode());
}

TEST(VrAsciiString, WritableBufferLocks) {
    LogCapture log;
    VrAsciiString s("abc");
    char* first = s.getWritableBuffer(10);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(10u, s.getNumBytesAllocated());
    EXPECT_STREQ("abc", first);  // the text is kept
    // The first call still holds the lock. A pointer return has no room for an error code, so the
    // refusal is a null pointer plus a log entry.
    EXPECT_EQ(nullptr, s.getWritableBuffer(10));
    EXPECT_TRUE(log.startsWith(3, "VrNarrowStringBase was already locked in "));
    VrResult r = s.assign("x");
    EXPECT_EQ(VrError::eNoAccess, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "VrNarrowStringBase was already locked in , vrnarrowstring.cpp:"));
    EXPECT_EQ(VrError::eNoAccess, s.append("x").getCode());
    // All three calls run while the list is built, before the first check. They name VrAsciiString
    // in the message where assign names VrNarrowStringBase; 36 is the length of the compared
    // prefix.
    for (VrResult locked : {s.setNumBytesAllocated(20, '\0'), s.assignWide(L"x"), s.format(5, "%d", 1)}) {
        EXPECT_EQ(VrError::eNoAccess, locked.getCode());
        EXPECT_EQ(0, strncmp("VrAsciiString was already locked in ", locked.getMessage(), 36)) << locked.getMessage();
    }
    memcpy(first, "hello", 6);
    // The given length decides, not the NUL that memcpy wrote: "hello" is cut to 4 characters and
    // terminated again.
    s.releaseWritableBuffer(4);
    EXPECT_STREQ("hell", s.c_str());
    EXPECT_EQ(4u, s.getLength());
    EXPECT_EQ(VrError::eNoError, s.assign("x").getCode());
}

TEST(VrAsciiString, SetNumBytesAllocatedCutsAndFills) {
    VrAsciiString s("abcdef");
    // The size includes the NUL, so 4 bytes keep 3 characters of "abcdef".
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(4, '\0').getCode());
    EXPECT_STREQ("abc", s.c_str());
    EXPECT_EQ(4u, s.getNumBytesAllocated());
    EXPECT_EQ(3u, s.getLength());
    VrResult r = s.setNumBytesAllocated(npos, '\0');
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_EQ(0, strncmp("Negative length in ", r.getMessage(), 19));
    // Zero is raised to one byte, so that c_str() still has a NUL to point at.
    ASSERT_EQ(VrError::eNoError, s.setNumBytesAllocated(0, '\0').getCode());
    EXPECT_EQ(1u, s.getNumBytesAllocated());
    EXPECT_STREQ("", s.c_str());
}

TEST(VrAsciiString, Substr) {
    VrAsciiString s("hello world");
    s.setSensitive(true);
    EXPECT_STREQ("world", s.substr(6).c_str());
    EXPECT_TRUE(s.substr(6).isSensitive());
    VrAsciiString lo = s.substr(3, 2);
    EXPECT_STREQ("lo", lo.c_str());
    EXPECT_EQ(3u, lo.getNumBytesAllocated());
    EXPECT_STREQ("world", s.substr(6, 100).c_str());
    EXPECT_STREQ("", s.substr(11).c_str());
    // Start 11 equals the length and start 12 lies beyond it. Both give an empty text, but the
    // result for 12 does not take over the sensitive flag.
    VrAsciiString past = s.substr(12);
    EXPECT_STREQ("", past.c_str());
    EXPECT_FALSE(past.isSensitive());
}

TEST(VrAsciiString, Searches) {
    VrAsciiString s("key=value; other");
    EXPECT_EQ(3u, s.find("="));
    EXPECT_EQ(npos, s.find("zz"));
    EXPECT_EQ(11u, s.find("other", 4));
    EXPECT_EQ(3u, s.findFirstOf("=;"));
    EXPECT_EQ(9u, s.findFirstOf("=;", 4));
    EXPECT_EQ(npos, s.findFirstOf("#"));
    // Index 9 is ';' and index 10 a blank, both in the set, so the first byte outside it is the
    // 'o' at 11.
    EXPECT_EQ(11u, s.findFirstNotOf("; ", 9));
    EXPECT_EQ(npos, VrAsciiString("   ").findFirstNotOf(" "));

    LogCapture log;
    // Start 0 is not below the length 0, so even the default start of an empty string fails the
    // bounds check, which is logged besides returning npos.
    EXPECT_EQ(npos, VrAsciiString().find("x", 0));
    EXPECT_TRUE(log.startsWith(3, "Bounds check failed in , vrasciistring.cpp:"));
    EXPECT_EQ(npos, s.findFirstOf(NULL));
    EXPECT_TRUE(log.startsWith(3, "NULL pointer in , vrasciistring.cpp:"));
}

TEST(VrAsciiString, BoundedFormat) {
    VrAsciiString s;
    VrResult r = s.format(0, "%s", "x");
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    EXPECT_EQ(0, strncmp("Not enough room in ", r.getMessage(), 19));

    // The limit counts characters without the NUL: 3 characters are kept in a 4-byte buffer, and
    // the cut is reported as eTruncated.
    EXPECT_EQ(VrStatus::eTruncated, s.format(3, "%s", "abcdef").getCode());
    EXPECT_STREQ("abc", s.c_str());
    EXPECT_EQ(3u, s.getLength());
    EXPECT_EQ(4u, s.getNumBytesAllocated());

    // The buffer follows the limit and not the output: "42-ok" needs 6 bytes, yet 20 + 1 are
    // allocated.
    EXPECT_EQ(VrError::eNoError, s.format(20, "%d-%s", 42, "ok").getCode());
    EXPECT_STREQ("42-ok", s.c_str());
    EXPECT_EQ(21u, s.getNumBytesAllocated());
    // npos keeps the current buffer.
    EXPECT_EQ(VrError::eNoError, s.format(npos, "%s", "again").getCode());
    EXPECT_EQ(21u, s.getNumBytesAllocated());
    EXPECT_STREQ("again", s.c_str());
    EXPECT_EQ(VrError::eNullPointer, s.format(5, NULL).getCode());
}

// The arguments may come from the string's own text, whether the buffer is resized or kept.
TEST(VrAsciiString, FormatReadsItsOwnText) {
    VrAsciiString s("abc");
    s.setSensitive(true);
    ASSERT_EQ(VrError::eNoError, s.format(20, "[%s]", s.c_str()).getCode());
    EXPECT_STREQ("[abc]", s.c_str());
    EXPECT_EQ(21u, s.getNumBytesAllocated());
    // The buffer is kept, so the output goes where the argument "abc]" is read from. Writing
    // straight into it would overwrite the argument during the conversion.
    ASSERT_EQ(VrError::eNoError, s.format(npos, "%s%s", s.c_str() + 1, "!").getCode());
    EXPECT_STREQ("abc]!", s.c_str());
    EXPECT_EQ(21u, s.getNumBytesAllocated());
    EXPECT_TRUE(s.isSensitive());
    // The format itself may not be the string's own text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    EXPECT_EQ(VrError::eBadParameter, s.format(5, s.c_str()).getCode());
#pragma GCC diagnostic pop
    EXPECT_STREQ("abc]!", s.c_str());
}

TEST(VrAsciiString, AssignmentBetweenTheCodings) {
    VrUTF8String utf8("\xC3\xA9t\xC3\xA9");
    utf8.setSensitive(true);
    VrAsciiString ascii("x");
    ascii = utf8;
    EXPECT_STREQ(utf8.c_str(), ascii.c_str());
    // The five bytes are copied unchanged. The UTF-8 string counts them as 3 characters, since
    // each U+00E9 takes two bytes, and assigning them back restores that count.
    EXPECT_EQ(5u, ascii.getLength());  // one character per byte
    EXPECT_TRUE(ascii.isSensitive());

    VrUTF8String back;
    back = ascii;
    EXPECT_EQ(3u, back.getLength());
    EXPECT_TRUE(back.isSensitive());

    VrAsciiString moved;
    moved = std::move(ascii);
    EXPECT_STREQ(utf8.c_str(), moved.c_str());
    EXPECT_TRUE(moved.isSensitive());
    // The moved-from string keeps a valid one-byte buffer, so it can still be read as an empty
    // text.
    EXPECT_STREQ("", ascii.c_str());
    EXPECT_EQ(1u, ascii.getNumBytesAllocated());
}

TEST(VrAsciiString, ToInt32) {
    struct Case {
        const char* text;
        vrint32 radix;
        VrResultCode code;
        vrint32 value;
    };
    // Parsing stops at the first byte that is no digit, so "-7x" gives -7. 4294967297 is 2^32 + 1
    // and keeps its low 32 bits, which are 1; VrString::toInt32 refuses the same text. The failing
    // rows leave the output at -99.
    const Case cases[] = {
        {"123", 10, VrError::eNoError, 123},       {"-7x", 10, VrError::eNoError, -7},
        {"ff", 16, VrError::eNoError, 255},        {"4294967297", 10, VrError::eNoError, 1},
        {"abc", 10, VrError::eBadFormat, -99},     {"", 10, VrError::eBadFormat, -99},
        {"12", 1, VrError::eBadParameter, -99},    {"12", 37, VrError::eBadParameter, -99},
    };
    for (const Case& c : cases) {
        vrint32 value = -99;
        VrResult r = VrAsciiString(c.text).toInt32(&value, c.radix);
        EXPECT_EQ(c.code, r.getCode()) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
    vrint32 value = 0;
    VrResult r = VrAsciiString("abc").toInt32(&value, 10);
    EXPECT_EQ(0, strncmp("String \"abc\" not a number in ", r.getMessage(), 29));
    r = VrAsciiString("1").toInt32(&value, 1);
    EXPECT_EQ(0, strncmp("Radix 1 in ", r.getMessage(), 11));
}

TEST(VrAsciiString, WideAndLatin1) {
    VrAsciiString s;
    const wchar_t wide[] = {0x41, 0x263A, 0};
    ASSERT_EQ(VrError::eNoError, s.assignWide(wide).getCode());
    EXPECT_EQ(2u, s.getNumBytesUsed());
    EXPECT_EQ('\x41', s.c_str()[0]);
    // U+263A does not fit in one byte and is replaced by 0x3F, a question mark.
    EXPECT_EQ('\x3F', s.c_str()[1]);
    EXPECT_EQ(VrError::eNullPointer, s.assignWide(NULL).getCode());

    // A VrString of U+00E9 keeps its two bytes; reading them back as Latin-1 gives four.
    VrString e("\xC3\xA9");
    ASSERT_EQ(VrError::eNoError, s.assign(e).getCode());
    EXPECT_EQ(2u, s.getNumBytesUsed());
    VrString back(s);
    EXPECT_EQ(4u, back.length());
    // Each byte is taken as a character of its own: C3 becomes U+00C3, stored as C3 83, and A9
    // becomes U+00A9, stored as C2 A9.
    EXPECT_STREQ("\xC3\x83\xC2\xA9", back.c_str());

    VrString secret("pw");
    secret.setSensitive(true);
    ASSERT_EQ(VrError::eNoError, s.assign(secret).getCode());
    EXPECT_TRUE(s.isSensitive());
}

TEST(VrAsciiString, ToLowerChangesAsciiLettersOnly) {
    VrAsciiString s("AbC-\xC9Z");
    s.toLower();
    // 0xC9 is a capital letter in Latin-1, but only A to Z are lowered, so it stays.
    EXPECT_STREQ("abc-\xC9z", s.c_str());
}

}  // namespace
