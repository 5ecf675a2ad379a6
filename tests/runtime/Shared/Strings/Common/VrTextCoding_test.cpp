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
    // A zero byte is data here, because the loop runs on the string's size rather than on a
    // terminator. It ends only if the decoder takes at least one byte per call; a decoder that
    // left pos alone would hang the test instead of failing it.
    std::vector<std::pair<vruint32, size_t>> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t before = pos;
        vruint32 cp = utf8DecodeChar(bytes.data(), bytes.size(), pos);
        // The difference in pos is the byte count. Recording it beside the code point separates
        // answers the value alone would merge: "\xC3\xC3\xA9" must give U+FFFD for one byte and
        // then U+00E9 for two.
        out.push_back({cp, pos - before});
    }
    return out;
}

struct DecodeCase {
    // Becomes the suffix of the test name through the lambda at the end of each instantiation.
    // GoogleTest accepts only letters, digits and underscores there and needs the names to be
    // unique within one instantiation.
    const char* name;
    // A bare literal converts to a string that ends at its first zero byte, so a case with a real
    // NUL inside must pass the length explicitly.
    std::string bytes;
    // The byte counts of one case add up to the size of its input, since decodeAll goes on until
    // nothing is left.
    std::vector<std::pair<vruint32, size_t>> expected;
};

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// Comparing whole vectors checks three things at once: the code points, the bytes taken by each
// step and the number of steps. A decoder that gave one U+FFFD per bad byte would fail even though
// it replaced the same bytes.
TEST_P(Utf8Decode, ConsumesExactlyTheAcceptedBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeAll(c.bytes), c.expected);
}

// The answer for malformed input. The value alone does not prove an error, because correctly
// encoded U+FFFD, the bytes EF BF BD, decodes to the same number.
const vruint32 R = 0xFFFD;

// A worked valid case: E2 82 AC carries the payloads 2, 02 and 2C, and (2 << 12) + (2 << 6) + 0x2C
// is 0x20AC. In E2 82 41 the third byte is no continuation, so the two accepted bytes make one
// U+FFFD and 41 is read again as 'A'. Five- and six-byte forms are consumed whole though they have
// no valid value. Letters after an escape are written as \x41, because a hex escape would swallow
// a following 'A' as one more digit.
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

// Markus Kuhn's "UTF-8 decoder capability and stress test" (UTF-8-test.txt), section by section,
// with the answers our decoder gives: a broken sequence is one U+FFFD for exactly the bytes
// accepted before the break, a run of stray continuation bytes is one U+FFFD, and overlong forms,
// encoded surrogates and values above U+10FFFF are one U+FFFD for the whole form.
INSTANTIATE_TEST_SUITE_P(
    Kuhn, Utf8Decode,
    ::testing::Values(
        DecodeCase{"S1Kosme", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5",
                   {{0x3BA, 2}, {0x1F79, 3}, {0x3C3, 2}, {0x3BC, 2}, {0x3B5, 2}}},
        DecodeCase{"S2_1FirstTwoByte", "\xC2\x80", {{0x80, 2}}},
        DecodeCase{"S2_1FirstThreeByte", "\xE0\xA0\x80", {{0x800, 3}}},
        DecodeCase{"S2_1FirstFourByte", "\xF0\x90\x80\x80", {{0x10000, 4}}},
        DecodeCase{"S2_1FirstFiveByte", "\xF8\x88\x80\x80\x80", {{R, 5}}},
        DecodeCase{"S2_1FirstSixByte", "\xFC\x84\x80\x80\x80\x80", {{R, 6}}},
        DecodeCase{"S2_2LastOneByte", "\x7F", {{0x7F, 1}}},
        DecodeCase{"S2_2LastTwoByte", "\xDF\xBF", {{0x7FF, 2}}},
        DecodeCase{"S2_2LastThreeByte", "\xEF\xBF\xBF", {{0xFFFF, 3}}},
        DecodeCase{"S2_2LastFourByte", "\xF7\xBF\xBF\xBF", {{R, 4}}},  // U+1FFFFF
        DecodeCase{"S2_2LastFiveByte", "\xFB\xBF\xBF\xBF\xBF", {{R, 5}}},
        DecodeCase{"S2_2LastSixByte", "\xFD\xBF\xBF\xBF\xBF\xBF", {{R, 6}}},
        DecodeCase{"S2_3D7FF", "\xED\x9F\xBF", {{0xD7FF, 3}}},
        DecodeCase{"S2_3E000", "\xEE\x80\x80", {{0xE000, 3}}},
        DecodeCase{"S2_3FFFD", "\xEF\xBF\xBD", {{0xFFFD, 3}}},
        DecodeCase{"S2_310FFFF", "\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
        DecodeCase{"S2_3110000", "\xF4\x90\x80\x80", {{R, 4}}},
        DecodeCase{"S3_1First", "\x80", {{R, 1}}},
        DecodeCase{"S3_1Last", "\xBF", {{R, 1}}},
        DecodeCase{"S3_1Two", "\x80\xBF", {{R, 2}}},
        DecodeCase{"S3_1Three", "\x80\xBF\x80", {{R, 3}}},
        DecodeCase{"S3_1Seven", "\x80\xBF\x80\xBF\x80\xBF\x80", {{R, 7}}},
        DecodeCase{"S3_1AllSixtyFour",
                   "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F"
                   "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F"
                   "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF"
                   "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7\xB8\xB9\xBA\xBB\xBC\xBD\xBE\xBF",
                   {{R, 64}}},
        DecodeCase{"S3_2LonelyStarts", "\xC0 \xDF \xE0 \xEF \xF0 \xF7 \xF8 \xFB \xFC \xFD ",
                   {{R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1},
                    {R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1}, {R, 1}, {' ', 1}}},
        DecodeCase{"S3_3MissingLastOfTwo", "\xC0", {{R, 1}}},
        DecodeCase{"S3_3MissingLastOfThree", "\xE0\x80", {{R, 2}}},
        DecodeCase{"S3_3MissingLastOfFour", "\xF0\x80\x80", {{R, 3}}},
        DecodeCase{"S3_3MissingLastOfFive", "\xF8\x80\x80\x80", {{R, 4}}},
        DecodeCase{"S3_3MissingLastOfSix", "\xFC\x80\x80\x80\x80", {{R, 5}}},
        DecodeCase{"S3_3MissingLastOfTwoHigh", "\xDF", {{R, 1}}},
        DecodeCase{"S3_3MissingLastOfThreeHigh", "\xEF\xBF", {{R, 2}}},
        DecodeCase{"S3_3MissingLastOfFourHigh", "\xF7\xBF\xBF", {{R, 3}}},
        DecodeCase{"S3_3MissingLastOfFiveHigh", "\xFB\xBF\xBF\xBF", {{R, 4}}},
        DecodeCase{"S3_3MissingLastOfSixHigh", "\xFD\xBF\xBF\xBF\xBF", {{R, 5}}},
        DecodeCase{"S3_4Concatenated",
                   "\xC0\xE0\x80\xF0\x80\x80\xF8\x80\x80\x80\xFC\x80\x80\x80\x80"
                   "\xDF\xEF\xBF\xF7\xBF\xBF\xFB\xBF\xBF\xBF\xFD\xBF\xBF\xBF\xBF",
                   {{R, 1}, {R, 2}, {R, 3}, {R, 4}, {R, 5}, {R, 1}, {R, 2}, {R, 3}, {R, 4}, {R, 5}}},
        DecodeCase{"S3_5FE", "\xFE", {{R, 1}}},
        DecodeCase{"S3_5FF", "\xFF", {{R, 1}}},
        DecodeCase{"S3_5FEFEFFFF", "\xFE\xFE\xFF\xFF", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}},
        DecodeCase{"S4_1SlashTwo", "\xC0\xAF", {{R, 2}}},
        DecodeCase{"S4_1SlashThree", "\xE0\x80\xAF", {{R, 3}}},
        DecodeCase{"S4_1SlashFour", "\xF0\x80\x80\xAF", {{R, 4}}},
        DecodeCase{"S4_1SlashFive", "\xF8\x80\x80\x80\xAF", {{R, 5}}},
        DecodeCase{"S4_1SlashSix", "\xFC\x80\x80\x80\x80\xAF", {{R, 6}}},
        DecodeCase{"S4_2MaxOverlongTwo", "\xC1\xBF", {{R, 2}}},
        DecodeCase{"S4_2MaxOverlongThree", "\xE0\x9F\xBF", {{R, 3}}},
        DecodeCase{"S4_2MaxOverlongFour", "\xF0\x8F\xBF\xBF", {{R, 4}}},
        DecodeCase{"S4_2MaxOverlongFive", "\xF8\x87\xBF\xBF\xBF", {{R, 5}}},
        DecodeCase{"S4_2MaxOverlongSix", "\xFC\x83\xBF\xBF\xBF\xBF", {{R, 6}}},
        DecodeCase{"S4_3NulThree", std::string("\xE0\x80\x80", 3), {{R, 3}}},
        DecodeCase{"S4_3NulFour", std::string("\xF0\x80\x80\x80", 4), {{R, 4}}},
        DecodeCase{"S4_3NulFive", std::string("\xF8\x80\x80\x80\x80", 5), {{R, 5}}},
        DecodeCase{"S4_3NulSix", std::string("\xFC\x80\x80\x80\x80\x80", 6), {{R, 6}}},
        DecodeCase{"S5_1D800", "\xED\xA0\x80", {{R, 3}}},
        DecodeCase{"S5_1DB7F", "\xED\xAD\xBF", {{R, 3}}},
        DecodeCase{"S5_1DB80", "\xED\xAE\x80", {{R, 3}}},
        DecodeCase{"S5_1DBFF", "\xED\xAF\xBF", {{R, 3}}},
        DecodeCase{"S5_1DC00", "\xED\xB0\x80", {{R, 3}}},
        DecodeCase{"S5_1DF80", "\xED\xBE\x80", {{R, 3}}},
        DecodeCase{"S5_1DFFF", "\xED\xBF\xBF", {{R, 3}}},
        DecodeCase{"S5_2PairD800DC00", "\xED\xA0\x80\xED\xB0\x80", {{R, 3}, {R, 3}}},
        DecodeCase{"S5_2PairDBFFDFFF", "\xED\xAF\xBF\xED\xBF\xBF", {{R, 3}, {R, 3}}},
        DecodeCase{"S5_3FFFE", "\xEF\xBF\xBE", {{0xFFFE, 3}}},
        DecodeCase{"S5_3FDD0", "\xEF\xB7\x90", {{0xFDD0, 3}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Section 3.2 in full: every lead byte C0..FD followed by a blank is one U+FFFD and the blank.
TEST(Utf8DecodeKuhn, EveryLonelyStartByte) {
    // Covers the 62 bytes from C0 to FD, including F8 to FD, which start the five- and six-byte
    // forms. FE and FF are left to the table cases.
    for (unsigned b = 0xC0; b <= 0xFD; ++b) {
        // Two bytes without a terminator, so the length 2 passed below is the only thing that
        // tells the decoder where to stop.
        const char text[] = {static_cast<char>(b), ' '};
        size_t pos = 0;
        EXPECT_EQ(utf8DecodeChar(text, 2, pos), R) << std::hex << b;
        EXPECT_EQ(pos, 1u) << std::hex << b;
        // The blank that broke the sequence must still be there for the next call. If the decoder
        // had swallowed it, pos would be 2 and this call would return 0.
        EXPECT_EQ(utf8DecodeChar(text, 2, pos), static_cast<vruint32>(' '));
    }
}

// Encoded surrogate halves never pair up into a real character on the way to UTF-16.
TEST(Utf8DecodeKuhn, EncodedSurrogatePairStaysTwoReplacements) {
    // Room for two units and the NUL, with one to spare.
    wchar_t out[4];
    // The 3 counts the NUL. Joining the halves to D800 DC00 would also give 3, so the count alone
    // proves nothing and the two value checks below carry the test.
    ASSERT_EQ(utf8ToWide(out, "\xED\xA0\x80\xED\xB0\x80", 4, true), 3u);
    EXPECT_EQ(static_cast<vruint32>(out[0]), 0xFFFDu);
    EXPECT_EQ(static_cast<vruint32>(out[1]), 0xFFFDu);
    EXPECT_EQ(utf8CharCount("\xED\xA0\x80\xED\xB0\x80", npos, false), 2u);
}

TEST(Utf8DecodeLimit, NeverReadsAtOrBeyondTheLimit) {
    // The limit cuts a valid sequence: only the accepted bytes are consumed.
    const char text[] = "\xE2\x82\xAC";
    // The array really holds the third byte, AC. A decoder that ignored the limit would therefore
    // return 0x20AC with pos at 3, and would not fail by accident on missing data.
    size_t pos = 0;
    EXPECT_EQ(utf8DecodeChar(text, 2, pos), R);
    EXPECT_EQ(pos, 2u);
    // Already at the limit: nothing is read.
    EXPECT_EQ(utf8DecodeChar(text, 2, pos), 0u);
    // At the limit the answer is 0 and pos stays put. A loop must compare pos with the size
    // itself, as decodeAll does, and not wait for pos to move.
    EXPECT_EQ(pos, 2u);
}

TEST(Utf8CharCount, CountsUtf16Units) {
    // "a" is one unit and U+1F600 needs a surrogate pair, which makes 3 units, or 4 when the flag
    // adds the NUL.
    const char text[] = "a\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8CharCount(text, npos, false), 3u);
    EXPECT_EQ(utf8CharCount(text, npos, true), 4u);
    EXPECT_EQ(utf8CharCount(text, 3, false), 2u);  // "a" and a broken sequence
    EXPECT_EQ(utf8CharCount("\xE2\x82\x41", npos, false), 2u);
    // NULL counts as nothing at all: the NUL is not added even though the flag asks for it, unlike
    // for an empty text.
    EXPECT_EQ(utf8CharCount(NULL, npos, true), 0u);
}

TEST(Utf8Boundaries, NextCharOffset) {
    // The offsets are a = 0, C3 = 1, A9 = 2, z = 3 and the NUL = 4. The last argument is a buffer
    // size whose final byte is kept for a NUL, so no returned offset goes beyond size - 1.
    const char text[] = "a\xC3\xA9z";  // a, U+00E9 (2 bytes), z
    EXPECT_EQ(utf8NextCharOffset(text, 0, 10), 1u);
    EXPECT_EQ(utf8NextCharOffset(text, 1, 10), 3u);
    EXPECT_EQ(utf8NextCharOffset(text, 4, 10), 4u);   // at the NUL
    // The step from 1 would end at 3, but size 3 allows offsets up to 2. The position stays at 1
    // rather than landing in the middle of the character; size 4 allows the same step.
    EXPECT_EQ(utf8NextCharOffset(text, 1, 3), 1u);    // would end beyond size - 1
    EXPECT_EQ(utf8NextCharOffset(text, 1, 4), 3u);
    EXPECT_EQ(utf8NextCharOffset(text, 5, 4), 3u);    // pos beyond size - 1
    EXPECT_EQ(utf8NextCharOffset(NULL, 0, 4), 0u);
    // Size 0 leaves no valid offset below it, so the answer is 0 and not something computed from
    // size - 1.
    EXPECT_EQ(utf8NextCharOffset(text, 0, 0), 0u);
}

TEST(Utf8Boundaries, BytesForChars) {
    const char text[] = "a\xC3\xA9z";
    // Two characters are three bytes, 1 for "a" and 2 for U+00E9. The second argument counts
    // characters while the result and the last argument count bytes.
    EXPECT_EQ(utf8BytesForChars(text, 2, 100), 3u);
    EXPECT_EQ(utf8BytesForChars(text, 10, 100), 4u);  // stops at the NUL
    EXPECT_EQ(utf8BytesForChars(text, 2, 3), 1u);     // the second would end beyond size - 1
    EXPECT_EQ(utf8BytesForChars(text, 0, 100), 0u);
    // The extra byte is added when stepping ended before the requested number of characters and
    // offset + 1 is still below the size. With 2 characters and size 3 the offset stops at 1, and
    // 1 + 1 < 3 gives 2; with size 2 the same offset gives 1 + 1 = 2, which is not below 2, so the
    // result stays 1.
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 100), 3u);   // all stepped over: no NUL
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 10, 100), 5u);  // stopped at the NUL: plus one
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 3), 2u);     // offset 1, 1 + 1 < 3
    EXPECT_EQ(utf8BytesForCharsWithNul(text, 2, 2), 1u);     // no room left for the NUL
}

TEST(Utf8ToWide, SurrogatePairsAndReplacement) {
    wchar_t out[8];
    size_t n = utf8ToWide(out, "a\xF0\x9F\x98\x80\xFF", 8, true);
    // One unit for "a", two for the pair, one for the broken byte FF and one for the NUL.
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(out[0], L'a');
    // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten bits, 0x200, to 0xDC00.
    EXPECT_EQ(static_cast<vruint32>(out[1]), 0xD83Du);
    EXPECT_EQ(static_cast<vruint32>(out[2]), 0xDE00u);
    EXPECT_EQ(static_cast<vruint32>(out[3]), 0xFFFDu);
    EXPECT_EQ(out[4], L'\0');
}

TEST(Utf8ToWide, PairNeverSplit) {
    // The filler shows that the NUL is really written when no character fits.
    wchar_t out[2] = {L'x', L'x'};
    // One of the two places belongs to the NUL, and the pair needs both. Half a pair would be a
    // lone surrogate, so the character is dropped and the result counts just the NUL. Without a
    // NUL, as in the last call, the pair fits exactly.
    EXPECT_EQ(utf8ToWide(out, "\xF0\x9F\x98\x80", 2, true), 1u);
    EXPECT_EQ(out[0], L'\0');
    EXPECT_EQ(utf8ToWide(out, "\xF0\x9F\x98\x80", 2, false), 2u);
}

TEST(Utf8ToWide, MeasuringForms) {
    const char* text = "a\xF0\x9F\x98\x80";
    // Without a destination the result is the number of units a conversion would need: 1 + 2 and
    // the NUL.
    EXPECT_EQ(utf8ToWide(NULL, text, npos, true), 4u);
    EXPECT_EQ(utf8ToWide(NULL, text, 0, true), 1u);  // measures within 0 bytes: the NUL alone
    EXPECT_EQ(utf8ToWide(NULL, NULL, npos, true), 0u);
}

// A size of 0 or npos only measures, even with a destination at hand: nothing is written.
TEST(Conversions, SizeZeroOrNposOnlyMeasures) {
    const char* utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";  // 1 + 1 + 2 UTF-16 units
    // The same text as the UTF-8 above, spelled as UTF-16 units. Each surrogate half occupies a
    // wchar_t of its own.
    const wchar_t wide[] = {L'a', 0xE9, 0xD83D, 0xDE00, 0};
    for (size_t size : {static_cast<size_t>(0), npos}) {
        wchar_t w[8];
        char c[16];
        // Both buffers start out filled with '#', which none of the texts contains, so any write
        // shows up in the two loops at the end of this pass.
        for (wchar_t& x : w) x = L'#';
        memset(c, '#', sizeof(c));
        // This direction is the odd one out. The size also limits how much of the UTF-8 source is
        // measured, so 0 leaves just the NUL, while the calls below measure their whole text for 0
        // as well as for npos.
        EXPECT_EQ(utf8ToWide(w, utf8, size, true), size == npos ? 5u : 1u);
        // 1 byte for "a", 2 for U+00E9, 4 for the pair and the NUL.
        EXPECT_EQ(wideToUtf8(c, wide, size, true), 8u);
        EXPECT_EQ(wideToUtf8(c, wide, size, false), 7u);
        EXPECT_EQ(narrowToWide(w, "abc", size, true), 4u);
        // The 8-bit conversion does not join surrogates: the four units count as four characters.
        EXPECT_EQ(wideToNarrow(c, wide, size, false), 4u);
        for (wchar_t x : w) EXPECT_EQ(x, L'#');
        for (char x : c) EXPECT_EQ(x, '#');
    }
    EXPECT_EQ(wideToUtf8(NULL, NULL, npos, true), 0u);
    EXPECT_EQ(narrowToWide(NULL, NULL, npos, true), 0u);
    EXPECT_EQ(wideToNarrow(NULL, NULL, npos, true), 0u);
}

TEST(WideToUtf8, PairsLoneSurrogatesAndLimits) {
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    char out[16];
    ASSERT_EQ(wideToUtf8(out, pair, sizeof(out), true), 5u);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80");

    // The high surrogate is followed by an ordinary letter, so it turns into EF BF BD and the
    // letter survives. That is 3 + 1 bytes and the NUL.
    const wchar_t lone[] = {0xD83D, L'A', 0};
    ASSERT_EQ(wideToUtf8(out, lone, sizeof(out), true), 5u);
    // The literal is split because "\xBDA" would be read as a single hex escape.
    EXPECT_STREQ(out, "\xEF\xBF\xBD" "A");

    // One character each of one, two and three bytes: 6 bytes of text, 7 with the NUL.
    const wchar_t mixed[] = {L'a', 0xE9, 0x20AC, 0};
    EXPECT_EQ(wideToUtf8(NULL, mixed, 0, true), 7u);
    EXPECT_EQ(utf8LengthOfWide(mixed, false), 6u);
    EXPECT_EQ(utf8LengthOfWide(pair, false), 4u);
    // Only whole characters that fit together with the NUL.
    ASSERT_EQ(wideToUtf8(out, mixed, 4, true), 4u);
    // "a" and U+00E9 with the NUL fill the 4 bytes exactly. The three-byte 0x20AC is left out
    // whole.
    EXPECT_STREQ(out, "a\xC3\xA9");
    ASSERT_EQ(wideToUtf8(out, L"", sizeof(out), true), 1u);
    EXPECT_EQ(out[0], '\0');
}

struct SurrogateCase {
    const char* name;
    // Plain numbers that the test narrows to wchar_t one by one before it appends the NUL.
    std::vector<vruint32> units;  // without the NUL
    std::string utf8;
};

class WideToUtf8Surrogates : public ::testing::TestWithParam<SurrogateCase> {};

// Only a high surrogate directly followed by a low one makes a character; every other surrogate
// unit is U+FFFD on its own, and the unit after it is read afresh.
TEST_P(WideToUtf8Surrogates, PairsAndLoneHalves) {
    const SurrogateCase& c = GetParam();
    std::vector<wchar_t> wide;
    for (vruint32 u : c.units) wide.push_back(static_cast<wchar_t>(u));
    wide.push_back(L'\0');
    // Measuring and writing must agree, since callers may size a buffer by one and fill it by the
    // other. The writer's result is larger by exactly the NUL.
    EXPECT_EQ(utf8LengthOfWide(wide.data(), false), c.utf8.size());
    char out[32];
    ASSERT_EQ(wideToUtf8(out, wide.data(), sizeof(out), true), c.utf8.size() + 1);
    EXPECT_EQ(std::string(out), c.utf8);
}

// In HighHighLow the first D83D meets another high half and becomes U+FFFD alone; the second one
// still pairs with DE00. If the unit after a broken half were skipped, the emoji would be lost.
// BesideSurrogates takes the values just outside D800 to DFFF, and TwoByteEdges those where the
// encoded length changes: 7F to 80, and 7FF to 800.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideToUtf8Surrogates,
    ::testing::Values(
        SurrogateCase{"FirstSupplementary", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        SurrogateCase{"LastSupplementary", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        SurrogateCase{"HighAtEnd", {L'a', 0xD83D}, "a\xEF\xBF\xBD"},
        SurrogateCase{"LowAlone", {0xDE00, L'b'}, "\xEF\xBF\xBD" "b"},
        SurrogateCase{"Reversed", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        SurrogateCase{"HighHighLow", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        SurrogateCase{"BesideSurrogates", {0xD7FF, 0xE000, 0xFFFF}, "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        SurrogateCase{"TwoByteEdges", {0x7F, 0x80, 0x7FF, 0x800}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"}),
    [](const ::testing::TestParamInfo<SurrogateCase>& info) { return std::string(info.param.name); });

// A surrogate pair is written whole or not at all when the destination runs out.
TEST(WideToUtf8, PairNeverSplit) {
    const wchar_t wide[] = {L'a', 0xD83D, 0xDE00, 0};
    char out[8];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(wideToUtf8(out, wide, 5, true), 2u);  // "a", NUL: the 4 bytes do not fit beside it
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(wideToUtf8(out, wide, 5, false), 5u);
    // Without the NUL the text fills the 5 bytes exactly and is not terminated, so the comparison
    // has to give the length.
    EXPECT_EQ(std::string(out, 5), "a\xF0\x9F\x98\x80");
}

TEST(WideToUtf8, ValuesBeyondUtf16) {
    // These values need a wchar_t wider than 16 bits. 0x1F600 is taken as the code point itself
    // and gives 4 bytes; 0x7FFFFFFF lies above U+10FFFF and gives the 3 bytes of U+FFFD. With the
    // NUL that is 8.
    const wchar_t wide[] = {0x1F600, 0x7FFFFFFF, 0};
    char out[16];
    EXPECT_EQ(utf8LengthOfWide(wide, true), 8u);
    ASSERT_EQ(wideToUtf8(out, wide, sizeof(out), true), 8u);
    EXPECT_STREQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Utf16RoundTrip, EmojiBothWays) {
    const char emoji[] = "\xF0\x9F\x98\x80";
    // Exactly the pair and its NUL, the smallest buffer that can hold this character terminated.
    wchar_t wide[3];
    ASSERT_EQ(utf8ToWide(wide, emoji, 3, true), 3u);
    char back[8];
    ASSERT_EQ(wideToUtf8(back, wide, sizeof(back), true), 5u);
    EXPECT_STREQ(back, emoji);
}

TEST(NarrowWide, Latin1AndQuestionMarks) {
    wchar_t wide[4];
    // Each byte becomes the unit with the same number, so E9 is U+00E9 here. As UTF-8 it would be
    // a broken sequence.
    ASSERT_EQ(narrowToWide(wide, "A\xE9", 4, true), 3u);
    EXPECT_EQ(wide[0], L'A');
    EXPECT_EQ(wide[1], static_cast<wchar_t>(0xE9));
    EXPECT_EQ(wide[2], L'\0');
    EXPECT_EQ(narrowToWide(wide, "abcdef", 4, true), 4u);  // cut; the last unit becomes the NUL
    EXPECT_EQ(std::wstring(wide), L"abc");

    const wchar_t units[] = {0x41, 0x263A, 0xFF, 0};
    char narrow[4];
    ASSERT_EQ(wideToNarrow(narrow, units, 4, true), 4u);
    // 0x263A does not fit into a byte and becomes '?', while 0xFF, the largest value that does, is
    // kept.
    EXPECT_STREQ(narrow, "A?\xFF");
    EXPECT_EQ(wideToNarrow(NULL, units, 0, false), 3u);
    // The flag adds one for the NUL, except for NULL, which stays 0.
    EXPECT_EQ(strlenPlus("abc", true), 4u);
    EXPECT_EQ(strlenPlus(NULL, true), 0u);
    EXPECT_EQ(wcslenPlus(L"ab", false), 2u);
    EXPECT_EQ(wcslenPlus(NULL, true), 0u);
}

struct IntTextCase {
    const char* name;
    // A plain function pointer, so the lambdas in the cases must not capture. Each one fixes its
    // own value and radix, which lets converters with different signatures share one table.
    VrResultCode (*write)(char*, size_t);
    // The size told to the converter, which may be smaller than the real buffer. It must not
    // exceed the 80 bytes that the test provides.
    size_t size;
    VrResultCode code;
    const char* text;
};

class IntegerText : public ::testing::TestWithParam<IntTextCase> {};

TEST_P(IntegerText, WritesOrRefuses) {
    const IntTextCase& c = GetParam();
    char buffer[80];
    // With no zero byte in the buffer beforehand, a terminator found later must have come from the
    // converter.
    memset(buffer, 'z', sizeof(buffer));
    ASSERT_EQ(c.write(buffer, c.size), c.code);
    if (c.code == VrError::eNoError) {
        EXPECT_STREQ(buffer, c.text);
    }
}

// The size has to exceed the text by two, not just by the NUL: "12345" is refused at 6 and written
// at 7, "0" is refused at 2 and written at 3, and the 11 characters of the smallest int32 are
// refused at 12 and written at 13. By the same rule 66 suffices for the longest text here, the 64
// binary digits of UINT64_MAX.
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
    // Radix 1 and 37 lie just outside the range whose ends, 2 and 36, are used in the cases above.
    // A bad radix throws, whereas a short or NULL buffer is reported through the result code.
    EXPECT_THROW(vr_ultoa_s(1, buffer, sizeof(buffer), 1), VrRequireException);
    EXPECT_THROW(vr_ui64toa_s(1, buffer, sizeof(buffer), 37), VrRequireException);
}

}  // namespace
