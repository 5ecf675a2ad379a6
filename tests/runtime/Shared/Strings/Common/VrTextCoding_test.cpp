// UTF-8 decoder, UTF-8 <-> UTF-16 and 8-bit conversions, boundary cutting and integer text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VrAssert.h"
#include "VrTextCoding.h"

namespace {

const size_t npos = static_cast<size_t>(-1);

// Decodes the whole text; each step gives (code point, bytes consumed).
std::vector<std::pair<vruint32, size_t>> decodeAll(const std::string& bytes) {
    std::vector<std::pair<vruint32, size_t>> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t before = pos;
        vruint32 cp = utf8DecodeChar(bytes.data(), bytes.size(), pos);
        out.push_back({cp, pos - before});
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::vector<std::pair<vruint32, size_t>> expected;
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, ConsumesExactlyTheAcceptedBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeAll(c.bytes), c.expected);
}

const vruint32 R = 0xFFFD;

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(
        DecodeCase{"Ascii", "aZ", {{'a', 1}, {'Z', 1}}},
        DecodeCase{"TwoByte", "\xC3\xA9", {{0xE9, 2}}},
        DecodeCase{"ThreeByteEuro", "\xE2\x82\xAC", {{0x20AC, 3}}},
        DecodeCase{"FourByteEmoji", "\xF0\x9F\x98\x80", {{0x1F600, 4}}},
        DecodeCase{"MaxCodePoint", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
        DecodeCase{"OverlongNul", std::string("\xC0\x80", 2), {{R, 2}}},
        DecodeCase{"OverlongThreeByte", "\xE0\x9F\xBF", {{R, 3}}},
        DecodeCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", {{R, 4}}},
        DecodeCase{"EncodedSurrogate", "\xED\xA0\x80", {{R, 3}}},
        DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", {{R, 4}}},
        DecodeCase{"BrokenBySecondByte", "\xE2\x82\x41", {{R, 2}, {'A', 1}}},
        DecodeCase{"StrayContinuationRun", "\x80\x80\x80\x41", {{R, 3}, {'A', 1}}},
        DecodeCase{"LeadThenLead", "\xC3\xC3\xA9", {{R, 1}, {0xE9, 2}}},
        DecodeCase{"FiveByteForm", "\xF8\x88\x80\x80\x80\x41", {{R, 5}, {'A', 1}}},
        DecodeCase{"SixByteForm", "\xFC\x84\x80\x80\x80\x80", {{R, 6}}},
        DecodeCase{"ByteFE", "\xFE\x80\x80\x41", {{R, 3}, {'A', 1}}},
        DecodeCase{"ByteFF", "\xFF", {{R, 1}}},
        DecodeCase{"TruncatedAtEnd", "\xF0\x9F\x98", {{R, 3}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Utf8DecodeLimit, NeverReadsAtOrBeyondTheLimit) {
    // The limit cuts a valid sequence: only the accepted bytes are consumed.
    const char text[] = "\xE2\x82\xAC";
    size_t pos = 0;
    EXPECT_EQ(utf8DecodeChar(text, 2, pos), R);
    EXPECT_EQ(pos, 2u);
    // Already at the limit: nothing is read.
    EXPECT_EQ(utf8DecodeChar(text, 2, pos), 0u);
    EXPECT_EQ(pos, 2u);
}

TEST(Utf8CharCount, CountsUtf16Units) {
    const char text[] = "a\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8CharCount(text, npos, false), 3u);
    EXPECT_EQ(utf8CharCount(text, npos, true), 4u);
    EXPECT_EQ(utf8CharCount(text, 3, false), 2u);  // "a" and a broken sequence
    EXPECT_EQ(utf8CharCount("\xE2\x82\x41", npos, false), 2u);
    EXPECT_EQ(utf8CharCount(NULL, npos, true), 0u);
}

TEST(Utf8Boundaries, NextCharOffset) {
    const char text[] = "a\xC3\xA9z";  // a, U+00E9 (2 bytes), z
    EXPECT_EQ(utf8NextCharOffset(text, 0, 10), 1u);
    EXPECT_EQ(utf8NextCharOffset(text, 1, 10), 3u);
    EXPECT_EQ(utf8NextCharOffset(text, 4, 10), 4u);   // at the NUL
    EXPECT_EQ(utf8NextCharOffset(text, 1, 3), 1u);    // would end beyond size - 1
    EXPECT_EQ(utf8NextCharOffset(text, 1, 4), 3u);
    EXPECT_EQ(utf8NextCharOffset(text, 5, 4), 3u);    // pos beyond size - 1
    EXPECT_EQ(utf8NextCharOffset(NULL, 0, 4), 0u);
    EXPECT_EQ(utf8NextCharOffset(text, 0, 0), 0u);
}

TEST(Utf8Boundaries, BytesForChars) {
    const char text[] = "a\xC3\xA9z";
    EXPECT_EQ(utf8BytesForChars(text, 2, 100), 3u);
    EXPECT_EQ(utf8BytesForChars(text, 10, 100), 4u);  // stops at the NUL
    EXPECT_EQ(utf8BytesForChars(text, 2, 3), 1u);     // the second would end beyond size - 1
    EXPECT_EQ(utf8BytesForChars(text, 0, 100), 0u);
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 100), 3u);   // all stepped over: no NUL
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 10, 100), 5u);  // stopped at the NUL: plus one
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 3), 2u);     // offset 1, 1 + 1 < 3
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 2), 1u);     // no room left for the NUL
}

TEST(Utf8ToWide, SurrogatePairsAndReplacement) {
    wchar_t out[8];
    size_t n = utf8ToWide(out, "a\xF0\x9F\x98\x80\xFF", 8, true);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(static_cast<vruint32>(out[1]), 0xD83Du);
    EXPECT_EQ(static_cast<vruint32>(out[2]), 0xDE00u);
    EXPECT_EQ(static_cast<vruint32>(out[3]), 0xFFFDu);
    EXPECT_EQ(out[4], L'\0');
}

TEST(Utf8ToWide, PairNeverSplit) {
    wchar_t out[2] = {L'x', L'x'};
    EXPECT_EQ(utf8ToWide(out, "\xF0\x9F\x98\x80", 2, true), 1u);
    EXPECT_EQ(out[0], L'\0');
    EXPECT_EQ(utf8ToWide(out, "\xF0\x9F\x98\x80", 2, false), 2u);
}

TEST(Utf8ToWide, MeasuringForms) {
    const char* text = "a\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8ToWide(NULL, text, npos, true), 4u);
    EXPECT_EQ(utf8ToWide(NULL, text, 0, true), 1u);  // measures within 0 bytes: the NUL alone
    EXPECT_EQ(utf8ToWide(NULL, NULL, npos, true), 0u);
}

TEST(WideToUtf8, PairsLoneSurrogatesAndLimits) {
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    char out[16];
    ASSERT_EQ(wideToUtf8(out, pair, sizeof(out), true), 5u);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");

    const wchar_t lone[] = {0xD83D, L'A', 0};
    ASSERT_EQ(wideToUtf8(out, lone, sizeof(out), true), 5u);
    EXPECT_STREQ(out, "\xEF\xBF\xBD" "A");

    const wchar_t mixed[] = {L'a', 0xE9, 0x20AC, 0};
    EXPECT_EQ(wideToUtf8(NULL, mixed, 0, true), 7u);
    EXPECT_EQ(utf8LengthOfWide(mixed, false), 6u);
    EXPECT_EQ(utf8LengthOfWide(pair, false), 4u);
    // Only whole characters that fit together with the NUL.
    ASSERT_EQ(wideToUtf8(out, mixed, 4, true), 4u);
    EXPECT_STREQ(out, "a\xC3\xA9");
    ASSERT_EQ(wideToUtf8(out, L"", sizeof(out), true), 1u);
    EXPECT_EQ(out[0], '\0');
}

TEST(WideToUtf8, ValuesBeyondUtf16) {
    const wchar_t wide[] = {0x1F600, 0x7FFFFFFF, 0};
    char out[16];
    EXPECT_EQ(utf8LengthOfWide(wide, true), 8u);
    ASSERT_EQ(wideToUtf8(out, wide, sizeof(out), true), 8u);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Utf16RoundTrip, EmojiBothWays) {
    const char emoji[] = "\xF0\x9F\x98\x80";
    wchar_t wide[3];
    ASSERT_EQ(utf8ToWide(wide, emoji, 3, true), 3u);
    char back[8];
    ASSERT_EQ(wideToUtf8(back, wide, sizeof(back), true), 5u);
    EXPECT_STREQ(back, emoji);
}

TEST(NarrowWide, Latin1AndQuestionMarks) {
    wchar_t wide[4];
    ASSERT_EQ(narrowToWide(wide, "A\xE9", 4, true), 3u);
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(wide[2], L'\0');
    EXPECT_EQ(narrowToWide(wide, "abcdef", 4, true), 4u);  // cut; the last unit becomes the NUL
    EXPECT_EQ(std::wstring(wide), L"abc");

    const wchar_t units[] = {0x41, 0x263A, 0xFF, 0};
    char narrow[4];
    ASSERT_EQ(wideToNarrow(narrow, units, 4, true), 4u);
    EXPECT_STREQ(narrow, "A?\xFF");
    EXPECT_EQ(wideToNarrow(NULL, units, 0, false), 3u);
    EXPECT_EQ(strlenPlus("abc", true), 4u);
    EXPECT_EQ(strlenPlus(NULL, true), 0u);
    EXPECT_EQ(wcslenPlus(L"ab", false), 2u);
    EXPECT_EQ(wcslenPlus(NULL, true), 0u);
}

struct IntTextCase {
    const char* name;
    VrResultCode (*write)(char*, size_t);
    size_t size;
    VrResultCode code;
    const char* text;
};

class IntegerText : public ::testing::TestWithParam<IntTextCase> {};

TEST_P(IntegerText, WritesOrRefuses) {
    const IntTextCase& c = GetParam();
    char buffer[80];
    memset(buffer, 'z', sizeof(buffer));
    ASSERT_EQ(c.write(buffer, c.size), c.code);
    if (c.code == VrError::eNoError) {
        EXPECT_STREQ(buffer, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerText,
    ::testing::Values(
        IntTextCase{"MinInt32", [](char* b, size_t n) { return vr_itoa_s(INT32_MIN, b, n); }, 66, 2000,
                    "-2147483648"},
        IntTextCase{"MinInt32Exact", [](char* b, size_t n) { return vr_itoa_s(INT32_MIN, b, n); }, 13, 2000,
                    "-2147483648"},
        IntTextCase{"MinInt32Short", [](char* b, size_t n) { return vr_itoa_s(INT32_MIN, b, n); }, 12, 2016, ""},
        IntTextCase{"Five6", [](char* b, size_t n) { return vr_itoa_s(12345, b, n); }, 6, 2016, ""},
        IntTextCase{"Five7", [](char* b, size_t n) { return vr_itoa_s(12345, b, n); }, 7, 2000, "12345"},
        IntTextCase{"Zero", [](char* b, size_t n) { return vr_itoa_s(0, b, n); }, 3, 2000, "0"},
        IntTextCase{"ZeroTooSmall", [](char* b, size_t n) { return vr_itoa_s(0, b, n); }, 2, 2016, ""},
        IntTextCase{"MinInt64", [](char* b, size_t n) { return vr_i64toa_s(INT64_MIN, b, n); }, 66, 2000,
                    "-9223372036854775808"},
        IntTextCase{"Hex255", [](char* b, size_t n) { return vr_ultoa_s(255, b, n, 16); }, 66, 2000, "ff"},
        IntTextCase{"Binary5", [](char* b, size_t n) { return vr_ultoa_s(5, b, n, 2); }, 66, 2000, "101"},
        IntTextCase{"Base36", [](char* b, size_t n) { return vr_ultoa_s(35, b, n, 36); }, 66, 2000, "z"},
        IntTextCase{"MaxUInt64", [](char* b, size_t n) { return vr_ui64toa_s(UINT64_MAX, b, n, 10); }, 66, 2000,
                    "18446744073709551615"},
        IntTextCase{"MaxUInt64Binary", [](char* b, size_t n) { return vr_ui64toa_s(UINT64_MAX, b, n, 2); }, 66,
                    2000, "1111111111111111111111111111111111111111111111111111111111111111"},
        IntTextCase{"NullBuffer", [](char*, size_t n) { return vr_itoa_s(1, NULL, n); }, 66, 2005, ""}),
    [](const ::testing::TestParamInfo<IntTextCase>& info) { return std::string(info.param.name); });

TEST(IntegerTextRadix, BadRadixFailsTheRequirement) {
    char buffer[66];
    EXPECT_THROW(vr_ultoa_s(1, buffer, sizeof(buffer), 1), VrRequireException);
    EXPECT_THROW(vr_ui64toa_s(1, buffer, sizeof(buffer), 37), VrRequireException);
}

}  // namespace
