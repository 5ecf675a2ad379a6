// VrString operations: substrings, search, comparison, replacement, trimming, case, formatting,
// numbers and tokens.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "VrString.h"

namespace {

// Depending on the call this is "not found", "no limit" or a refused value, so each use has to be
// read with its method: compare takes it as unlimited, while left, right and the bounded format do
// not.
const size_t npos = VrString::npos;

// rfind with start 0 can match only at the very beginning. The expected texts end at the colon
// after a file name, so what follows it in the message is not compared.
bool startsWithText(const VrResult& r, const char* prefix) {
    return std::string(r.getMessage()).rfind(prefix, 0) == 0;
}

TEST(VrStringSubstr, Table) {
    VrString abc("abc");
    // A count that is too large is cut to the text, so left(10) gives "abc", but npos as a count
    // for left or right gives an empty string. A start at the end (3) or past it (4, npos) is
    // empty too and not an error.
    struct Case {
        VrString got;
        const char* expected;
    } cases[] = {
        {abc.substr(1), "bc"},       {abc.substr(3), ""},         {abc.substr(4), ""},
        {abc.substr(1, 0), ""},      {abc.substr(1, 10), "bc"},   {abc.substr(npos), ""},
        {abc.left(npos), ""},        {abc.right(npos), ""},       {abc.right(10), "abc"},
        {abc.left(2), "ab"},         {abc.right(2), "bc"},        {abc.left(10), "abc"},
        {abc.right(0), ""},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_STREQ(cases[i].got.c_str(), cases[i].expected) << "case " << i;
}

TEST(VrStringSearch, Find) {
    VrString abc("abcabc");
    EXPECT_EQ(abc.find("bc"), 1u);
    // The match at 1 lies before the start, so the search goes on to the second "bc" at 4.
    EXPECT_EQ(abc.find("bc", 2), 4u);
    EXPECT_EQ(abc.find(VrString("ca")), 2u);
    EXPECT_EQ(abc.find("zz"), npos);
    // An empty needle is found at the start position as long as that lies inside the text. In an
    // empty string position 0 is already outside, so find gives npos there although contains
    // answers eYes.
    EXPECT_EQ(abc.find(""), 0u);
    EXPECT_EQ(abc.find("", 3), 3u);
    EXPECT_EQ(VrString("abc").find("c", 3), npos);
    EXPECT_EQ(VrString().find(""), npos);
    EXPECT_EQ(abc.find(static_cast<const char*>(NULL)), npos);
    EXPECT_EQ(VrString().contains(""), VrStatus::eYes);
    EXPECT_EQ(abc.contains("cab"), VrStatus::eYes);
    EXPECT_EQ(abc.contains("cba"), VrStatus::eNo);
    EXPECT_EQ(abc.contains(NULL), VrStatus::eNo);
}

TEST(VrStringSearch, SetsOfBytes) {
    VrString abcb("abcb");
    // The second argument of findLastOf is the number of bytes left out at the end, not an index.
    // In "abcb", 0 finds the 'b' at 3, 1 leaves that one out and finds the 'b' at 1, and 4 leaves
    // nothing to search.
    EXPECT_EQ(abcb.findLastOf("b", 0), 3u);
    EXPECT_EQ(abcb.findLastOf("b", 1), 1u);
    EXPECT_EQ(abcb.findLastOf("z", 0), npos);
    EXPECT_EQ(abcb.findLastOf("b", 4), npos);
    EXPECT_EQ(abcb.findFirstOf("cb"), 1u);
    EXPECT_EQ(abcb.findFirstOf(VrString("c"), 0), 2u);
    EXPECT_EQ(abcb.findFirstOf("c", 3), npos);
    // No byte belongs to an empty set, so findFirstOf cannot match, while findFirstNotOf matches
    // right at its start position, here 2.
    EXPECT_EQ(abcb.findFirstOf(""), npos);
    EXPECT_EQ(abcb.findFirstNotOf("ab"), 2u);
    EXPECT_EQ(abcb.findFirstNotOf("", 2), 2u);
    EXPECT_EQ(VrString("   ").findFirstNotOf(" "), npos);
    EXPECT_EQ(VrString().findFirstOf("a"), npos);
    EXPECT_EQ(abcb.findFirstOf(static_cast<const char*>(NULL)), npos);
}

// Edge answers of the searches: empty texts, starts at or past the end, NULL and empty sets.
TEST(VrStringSearch, EdgeTable) {
    const VrString abc("abc"), empty;
    // The searches run while the table is being filled; the loop below only compares the stored
    // positions and names the failing row.
    struct Case {
        const char* what;
        size_t got;
        size_t expected;
    } cases[] = {
        {"find from npos", abc.find("a", npos), npos},
        {"find empty at the end", abc.find("", 3), npos},
        {"find empty in the middle", abc.find("", 2), 2},
        {"find in empty", empty.find("a"), npos},
        {"find longer needle", abc.find("abcd"), npos},
        {"find self", abc.find(abc), 0},
        {"firstOf past the end", abc.findFirstOf("a", 3), npos},
        {"firstOf from start", abc.findFirstOf("ac", 1), 2},
        {"firstNotOf past the end", abc.findFirstNotOf("x", 5), npos},
        {"firstNotOf NULL", abc.findFirstNotOf(NULL), npos},
        {"firstNotOf in empty", empty.findFirstNotOf(""), npos},
        {"lastOf in empty", empty.findLastOf("a"), npos},
        {"lastOf NULL", abc.findLastOf(NULL), npos},
        {"lastOf empty set", abc.findLastOf(""), npos},
        {"lastOf skips the last start bytes", abc.findLastOf("c", 1), npos},
        {"lastOf first byte", abc.findLastOf("a", 2), 0},
        {"lastOf npos start", abc.findLastOf("a", npos), npos},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(abc.contains(""), VrStatus::eYes);
    EXPECT_EQ(empty.contains("a"), VrStatus::eNo);
    EXPECT_EQ(empty.startsWith("a"), VrStatus::eNo);
    // The empty prefix and the empty suffix match even an empty text, in line with contains and
    // unlike find.
    EXPECT_EQ(empty.startsWith(""), VrStatus::eYes);
    EXPECT_EQ(empty.endsWith(VrString()), VrStatus::eYes);
    EXPECT_EQ(abc.endsWith(VrString("abcd")), VrStatus::eNo);
}

TEST(VrStringCompare, CodesAndOrder) {
    VrString abc("abc");
    EXPECT_EQ(abc.compare(VrString("abd"), npos).getCode(), VrStatus::eLessThan);
    EXPECT_EQ(abc.compare("abb", npos).getCode(), VrStatus::eGreaterThan);
    // The count limits both sides to "ab", so the differing third byte is not reached.
    EXPECT_EQ(abc.compare("abd", 2).getCode(), VrStatus::eEqualTo);
    EXPECT_EQ(abc.compareIgnoreCase("ABC", npos).getCode(), VrStatus::eEqualTo);
    EXPECT_EQ(abc.compareIgnoreCase(VrString("ABD"), npos).getCode(), VrStatus::eLessThan);
    EXPECT_EQ(abc.compareIgnoreCase("ABZ", 2).getCode(), VrStatus::eEqualTo);
    VrResult r = abc.compare(static_cast<const char*>(NULL), 3);
    EXPECT_EQ(r.getCode(), VrError::eNullPointer);
    EXPECT_TRUE(startsWithText(r, "NULL pointer in , vrstringops.cpp:")) << r.getMessage();
    EXPECT_EQ(abc.compareIgnoreCase(static_cast<const char*>(NULL), 3).getCode(), VrError::eNullPointer);
    // equals answers only yes or no, so NULL counts as different here, where compare reports
    // eNullPointer.
    EXPECT_EQ(abc.equals(static_cast<const char*>(NULL)), VrStatus::eNo);
    EXPECT_EQ(abc.equals("abc"), VrStatus::eYes);
    EXPECT_EQ(abc.equals(VrString("ab")), VrStatus::eNo);
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE(abc != VrString("abd"));
    EXPECT_TRUE(VrString() == static_cast<const char*>(NULL));  // NULL compares as the empty text
    // Without a count, compare returns a plain signed number instead of a VrResult, so the sign is
    // tested and not a code.
    EXPECT_LT(abc.compare("b"), 0);
    // Byte order, case-sensitive: "B" before "a", and bytes above 0x7F after ASCII.
    std::map<VrString, int> m;
    m[VrString("a")] = 1;
    m[VrString("B")] = 2;
    m[VrString("\xC3\xA9")] = 3;
    std::vector<int> order;
    for (auto& e : m) order.push_back(e.second);
    // 'B' is 0x42, 'a' is 0x61 and the accented letter starts with 0xC3, which gives 2, 1, 3. The
    // bytes have to be compared as unsigned: as a signed char 0xC3 would be negative and come
    // first.
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(VrStringCompare, PrefixAndSuffix) {
    VrString s("prefix.txt");
    EXPECT_EQ(s.startsWith("pre"), VrStatus::eYes);
    EXPECT_EQ(s.startsWith(VrString("")), VrStatus::eYes);
    EXPECT_EQ(s.startsWith("prefix.txt!"), VrStatus::eNo);
    // The error arrives through the same return value as eYes and eNo, so callers have to compare
    // with the answer they want.
    EXPECT_EQ(s.startsWith(static_cast<const char*>(NULL)), VrError::eNullPointer);
    EXPECT_EQ(s.endsWith(".txt"), VrStatus::eYes);
    EXPECT_EQ(s.endsWith(VrString(".TXT")), VrStatus::eNo);
    EXPECT_EQ(s.endsWith(""), VrStatus::eYes);
    EXPECT_EQ(s.endsWith(static_cast<const char*>(NULL)), VrError::eNullPointer);
    // The suffix is longer than the text. Its length has to be checked first, or the comparison
    // would begin before the first byte.
    EXPECT_EQ(VrString("ab").endsWith("xab"), VrStatus::eNo);
}

TEST(VrStringReplace, ReplaceAllAndFirst) {
    VrString s("aaa");
    // The replacement contains the search text. Each of the three letters is doubled once, giving
    // six; scanning the inserted text again would never end.
    ASSERT_EQ(s.replaceAll(VrString("a"), VrString("aa")).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "aaaaaa");

    VrString t("a.b.c");
    t.replaceAll(VrString("."), VrString(""));
    EXPECT_STREQ(t.c_str(), "abc");

    VrString u("one two two");
    ASSERT_EQ(u.replaceFirst(VrString("two"), VrString("2")).getCode(), VrError::eNoError);
    EXPECT_STREQ(u.c_str(), "one 2 two");
    // A search text that does not occur is no error: the call succeeds and leaves the string
    // alone.
    EXPECT_EQ(u.replaceFirst(VrString("zzz"), VrString("2")).getCode(), VrError::eNoError);
    EXPECT_STREQ(u.c_str(), "one 2 two");

    // An empty search text would match at every position without moving the scan on, so both
    // replace methods refuse it.
    VrResult r = u.replaceAll(VrString(""), VrString("x"));
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_TRUE(startsWithText(r, "Empty string in , vrstringops.cpp:")) << r.getMessage();
    EXPECT_EQ(u.replaceFirst(VrString(""), VrString("x")).getCode(), VrError::eBadParameter);
}

// Scanning goes on after each inserted replacement and never looks back: removing "ab" from
// "aabbab" leaves the "ab" that the first removal formed.
TEST(VrStringReplace, ScansOnAfterEachReplacement) {
    VrString s("aabbab");
    // Removing the "ab" at 1 leaves "abab", and the scan goes on at 1. It then finds the "ab" at 2
    // and removes it, while the new pair at 0 lies behind the scan and stays.
    ASSERT_EQ(s.replaceAll(VrString("ab"), VrString("")).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "ab");
    VrString t("abc");
    ASSERT_EQ(t.replaceAll(VrString("zz"), VrString("y")).getCode(), VrError::eNoError);
    EXPECT_STREQ(t.c_str(), "abc");
    VrString u("x.y.z");
    ASSERT_EQ(u.replaceAll(VrString("."), VrString("::")).getCode(), VrError::eNoError);
    EXPECT_STREQ(u.c_str(), "x::y::z");
    EXPECT_EQ(u.length(), 7u);
    VrResult r = u.replaceFirst(VrString(""), VrString("x"));
    EXPECT_TRUE(startsWithText(r, "Empty string in , vrstringops.cpp:")) << r.getMessage();
    // "x::y::z" has 7 bytes, so 6 is the last valid index. The refusal must leave the text as it
    // was, which the last check confirms.
    r = u.replace(7, 1, "q");
    EXPECT_EQ(r.getCode(), VrError::eBadIndex);
    EXPECT_TRUE(startsWithText(r, "Bounds check failed in , vrstring.cpp:")) << r.getMessage();
    EXPECT_STREQ(u.c_str(), "x::y::z");
}

TEST(VrStringReplace, ReplaceAndRemove) {
    VrString s("hello world");
    ASSERT_EQ(s.replace(0, 5, "bye").getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "bye world");
    // The range 3 to 8 covers " world" up to the last byte, so an empty replacement cuts the text
    // to "bye".
    ASSERT_EQ(s.replace(3, 6, "").getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "bye");
    // The position must lie on an existing byte: 3 equals the length of "bye" and is refused, so
    // replace cannot be used to append.
    EXPECT_EQ(s.replace(3, 1, "x").getCode(), VrError::eBadIndex);
    EXPECT_EQ(s.replace(0, 1, NULL).getCode(), VrError::eNullPointer);

    VrString d("1-2-3");
    // The argument is a set of bytes and not a word, and the length has to shrink along with the
    // text.
    ASSERT_EQ(d.removeChars("-").getCode(), VrError::eNoError);
    EXPECT_STREQ(d.c_str(), "123");
    EXPECT_EQ(d.length(), 3u);
    EXPECT_EQ(d.removeChars(NULL).getCode(), VrError::eNullPointer);
    EXPECT_EQ(d.removeChars("").getCode(), VrError::eBadParameter);
}

TEST(VrStringTrim, Table) {
    // The set is matched byte by byte in any order, so "yx" strips "xy" from both ends of "xyaxy".
    // Bytes inside the text stay, as in "a-b", and the row with an empty set is refused with its
    // text unchanged.
    struct Case {
        const char* text;
        const char* set;  // NULL: the default blanks
        VrResultCode code;
        const char* expected;
    } cases[] = {
        {" \t abc \r\n", NULL, 2000, "abc"},
        {"  \n", NULL, 2000, ""},
        {"", NULL, 2000, ""},
        {"abc", NULL, 2000, "abc"},
        {"--a-b--", "-", 2000, "a-b"},
        {"xyaxy", "yx", 2000, "a"},
        {"abc", "", 2005, "abc"},
    };
    for (const Case& c : cases) {
        VrString s(c.text);
        // NULL in the table selects the overload without an argument. It must not be passed on,
        // because trim(NULL) fails with eNullPointer.
        VrResult r = c.set ? s.trim(c.set) : s.trim();
        EXPECT_EQ(r.getCode(), c.code) << c.text;
        EXPECT_STREQ(s.c_str(), c.expected) << c.text;
        EXPECT_EQ(s.length(), strlen(c.expected));
    }
    VrString s("abc");
    EXPECT_EQ(s.trim(static_cast<const char*>(NULL)).getCode(), VrError::eNullPointer);
}

// Case folding in comparisons is ASCII only: U+00E9 and U+00C9 stay different.
TEST(VrStringCompare, IgnoreCaseIsAsciiOnly) {
    VrString e("\xC3\xA9");
    // Both texts start with C3, so A9 against 89 decides. Folding the two letters together would
    // have given eEqualTo.
    EXPECT_EQ(e.compareIgnoreCase("\xC3\x89", npos).getCode(), VrStatus::eGreaterThan);
    EXPECT_EQ(VrString("").compare("", npos).getCode(), VrStatus::eEqualTo);
    EXPECT_EQ(VrString("").compare("a", npos).getCode(), VrStatus::eLessThan);
    EXPECT_EQ(VrString("a").compareIgnoreCase("", npos).getCode(), VrStatus::eGreaterThan);
    // A count of 0 compares no bytes, so two different texts are equal.
    EXPECT_EQ(VrString("abc").compare("xyz", 0).getCode(), VrStatus::eEqualTo);
}

TEST(VrStringCase, AsciiOnly) {
    VrString s("a\xC3\xA9Z1");
    EXPECT_EQ(s.toUpper().getCode(), VrError::eNoError);
    // The bytes C3 A9 pass through unchanged, since changing either one alone could turn the UTF-8
    // sequence into another character or break it.
    EXPECT_STREQ(s.c_str(), "A\xC3\xA9Z1");
    s.toLower();
    EXPECT_STREQ(s.c_str(), "a\xC3\xA9z1");
}

TEST(VrStringFormat, GrowsFromTheInlineByte) {
    VrString s;
    // The output is measured before the buffer grows, so the 3 characters and their NUL need one
    // reallocation and no guessing in steps.
    ASSERT_EQ(s.format("%d-%s", 7, "x").getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "7-x");
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.getCapacity(), 48u);  // grown once, for the measured length

    std::string big(5000, 'z');
    ASSERT_EQ(s.format("<%s>", big.c_str()).getCode(), VrError::eNoError);
    // 5000 letters and the two brackets make 5002, far beyond the 48 bytes held so far, so the
    // text must be formatted again after the growth.
    EXPECT_EQ(s.length(), 5002u);
    EXPECT_EQ(std::string(s.c_str()), "<" + big + ">");

    ASSERT_EQ(s.format("%s", "").getCode(), VrError::eNoError);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.format(static_cast<const char*>(NULL)).getCode(), VrError::eNullPointer);
}

TEST(VrStringFormat, OnePassWhenTheBufferIsLargeEnough) {
    VrString s;
    // This call is used here only to get a large buffer. No release is needed before format,
    // unlike VrAsciiString, which refuses changes until its buffer is released.
    s.getWritableBuffer(200);
    size_t capacity = s.getCapacity();
    const char* data = s.c_str();
    ASSERT_EQ(s.format("%05d|%-3s|%x", 42, "a", 255u).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "00042|a  |ff");
    EXPECT_EQ(s.getCapacity(), capacity);
    // The same address and the same capacity together show that nothing was reallocated.
    EXPECT_EQ(s.c_str(), data);
}

// A conversion the C library cannot make (a lone surrogate as a wide string) fails at every
// size; the string keeps what was written before it instead of growing towards 2 GB.
TEST(VrStringFormat, ConversionErrorDoesNotGrow) {
    // 0xD800 is half of a surrogate pair and has no multibyte form, so the conversion reports an
    // error and not a length. Taking that error for "buffer too small" would make the string grow
    // again and again.
    const wchar_t bad[] = {0xD800, 0};
    VrString unbounded("secret password"), bounded("secret password");
    size_t capacity = unbounded.getCapacity();
    // Both overloads run before any check, and both strings start with the same text, so one
    // remembered capacity serves for the two.
    VrResult results[] = {unbounded.format("x%lsy", bad), bounded.format(20, "x%lsy", bad)};
    VrString* strings[] = {&unbounded, &bounded};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i].getCode(), VrStatus::eTruncated) << i;
        EXPECT_EQ(strings[i]->getCapacity(), capacity) << i;
        EXPECT_EQ(strings[i]->length(), strlen(strings[i]->c_str())) << i;
        // The search is turned round: the string's content is looked for at the start of "x", so
        // both an empty text and "x" pass, but nothing of the old password does.
        EXPECT_EQ(std::string("x").rfind(strings[i]->c_str(), 0), 0u) << strings[i]->c_str();  // a prefix
    }
}

TEST(VrStringFormat, OwnBufferAsFormatIsRefused) {
    VrString s("%d");
    // The output would overwrite the format while it is still being read. Both overloads refuse
    // this and keep the text.
    EXPECT_EQ(s.format(s.c_str(), 1).getCode(), VrError::eBadParameter);
    EXPECT_EQ(s.format(5, s.c_str(), 1).getCode(), VrError::eBadParameter);
    EXPECT_STREQ(s.c_str(), "%d");
}

struct BoundedCase {
    // Counts characters without the NUL, so an output of exactly this length fits: 3 takes "abc"
    // whole.
    size_t maxLength;
    const char* output;
    VrResultCode code;
    const char* expected;
};

// The fixture holds no state; it only ties the table rows to the test body.
class VrStringBoundedFormat : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(VrStringBoundedFormat, CutsAtMaxLength) {
    const BoundedCase& c = GetParam();
    // The old text is longer than each expected result, so anything left over from it would show
    // in the content or the length.
    VrString s("previous text");
    VrResult r = s.format(c.maxLength, "%s", c.output);
    EXPECT_EQ(r.getCode(), c.code);
    EXPECT_STREQ(s.c_str(), c.expected);
    EXPECT_EQ(s.length(), strlen(c.expected));
}

// With a limit of 0 even an empty output counts as truncated, and npos is refused but still
// empties the string. VrAsciiString::format differs in both: 0 is an error there and npos keeps
// the current buffer.
INSTANTIATE_TEST_SUITE_P(Table, VrStringBoundedFormat,
                         ::testing::Values(BoundedCase{3, "abcdef", VrStatus::eTruncated, "abc"},
                                           BoundedCase{0, "abcdef", VrStatus::eTruncated, ""},
                                           BoundedCase{0, "", VrStatus::eTruncated, ""},
                                           BoundedCase{3, "abc", VrError::eNoError, "abc"},
                                           BoundedCase{10, "ab", VrError::eNoError, "ab"},
                                           BoundedCase{npos, "ab", VrError::eBadParameter, ""}));

// Out-of-range values are refused with 2017 and leave the output alone (not cut to their low
// bits as a plain strtol/strtoul cast would: "4294967297" is not 1).
struct IntCase {
    const char* text;
    int kind;  // 0 int32, 1 uint32, 2 int64
    vrint32 radix;
    VrResultCode code;
    vrint64 value;  // expected output; the sentinel 77 when untouched
};

class VrStringToInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(VrStringToInt, ParsesOrRefuses) {
    const IntCase& c = GetParam();
    VrString s(c.text);
    VrResult r;
    // Wide enough for all three kinds, so 4294967295 from an unsigned result is compared as itself
    // and not as -1.
    vrint64 got;
    if (c.kind == 0) {
        // Each branch starts with 77, so an output the method did not touch can be told from a
        // stored 0.
        vrint32 out = 77;
        r = s.toInt32(&out, c.radix);
        got = out;
    } else if (c.kind == 1) {
        vruint32 out = 77;
        r = s.toUInt32(&out, c.radix);
        got = out;
    } else {
        vrint64 out = 77;
        r = s.toInt64(&out, c.radix);
        got = out;
    }
    EXPECT_EQ(r.getCode(), c.code) << r.getMessage();
    EXPECT_EQ(got, c.value);
}

// Text without a number stores 0, while an out-of-range value or a bad radix leaves 77. For
// unsigned results the sign matters: "-0" is 0, but -18446744073709551615 would wrap to 1 in 64
// bits and has to be refused. In radix 16, "-80000000" is exactly -2^31 and fits, while "80000000"
// is 2^31 and does not. "0x" without digits reads as the leading 0, and "2" is no digit in radix
// 2.
INSTANTIATE_TEST_SUITE_P(
    Table, VrStringToInt,
    ::testing::Values(IntCase{"12abc", 0, 10, 2000, 12}, IntCase{" -7", 0, 10, 2000, -7},
                      IntCase{"abc", 0, 10, 2017, 0},  // not a number: 0 is stored
                      IntCase{"", 0, 10, 2017, 0}, IntCase{"0x1F", 0, 16, 2000, 31}, IntCase{"ff", 0, 16, 2000, 255},
                      IntCase{"-2147483648", 0, 10, 2000, INT32_MIN}, IntCase{"2147483647", 0, 10, 2000, INT32_MAX},
                      IntCase{"2147483648", 0, 10, 2017, 77},            // out of range: untouched
                      IntCase{"-2147483649", 0, 10, 2017, 77},
                      IntCase{"4294967297", 0, 10, 2017, 77},            // would have been 1
                      IntCase{"99999999999999999999", 0, 10, 2017, 77},  // would have been -1
                      IntCase{"12", 0, 1, 2005, 77}, IntCase{"12", 0, 37, 2005, 77},
                      IntCase{"4294967295", 1, 10, 2000, 4294967295LL}, IntCase{"4294967296", 1, 10, 2017, 77},
                      IntCase{"-1", 1, 10, 2017, 77}, IntCase{"-0", 1, 10, 2000, 0},
                      IntCase{"-18446744073709551615", 1, 10, 2017, 77},
                      IntCase{"9223372036854775807", 2, 10, 2000, INT64_MAX},
                      IntCase{"-9223372036854775808", 2, 10, 2000, INT64_MIN},
                      IntCase{"9223372036854775808", 2, 10, 2017, 77}, IntCase{"z", 2, 36, 2000, 35},
                      IntCase{"x", 2, 10, 2017, 0}, IntCase{"-9223372036854775809", 2, 10, 2017, 77},
                      IntCase{"7fffffff", 0, 16, 2000, INT32_MAX}, IntCase{"-80000000", 0, 16, 2000, INT32_MIN},
                      IntCase{"80000000", 0, 16, 2017, 77},  // not read as the bit pattern
                      IntCase{"ffffffff", 1, 16, 2000, 4294967295LL}, IntCase{"100000000", 1, 16, 2017, 77},
                      IntCase{" +5 apples", 1, 10, 2000, 5}, IntCase{"0x", 0, 16, 2000, 0},
                      IntCase{"\t\n 42", 2, 10, 2000, 42}, IntCase{"1010", 2, 2, 2000, 10},
                      IntCase{"2", 0, 2, 2017, 0}, IntCase{"-", 0, 10, 2017, 0}));

TEST(VrStringToInt, Messages) {
    vrint32 out;
    VrResult r = VrString("abc").toInt32(&out, 10);
    EXPECT_TRUE(startsWithText(r, "String \"abc\" not a number in , vrstringops.cpp:")) << r.getMessage();
    r = VrString("12").toInt32(&out, 1);
    EXPECT_TRUE(startsWithText(r, "Radix 1 in , vrstringops.cpp:")) << r.getMessage();
    r = VrString("4294967297").toInt32(&out, 10);
    // The table gives this failure the same code as "not a number", so only the message tells the
    // two apart.
    EXPECT_TRUE(startsWithText(r, "String \"4294967297\" out of range in , vrstringops.cpp:")) << r.getMessage();
    EXPECT_EQ(VrString("1").toInt32(NULL, 10).getCode(), VrError::eNullPointer);
}

TEST(VrStringTokens, Tokenize) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {",a,,b,", ",", {"a", "b"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"one", ",", {"one"}},
    };
    for (const Case& c : cases) {
        std::list<VrString> out;
        // An entry already in the list shows that tokenize adds to it and does not clear it, hence
        // the + 1 in the size check.
        out.push_back(VrString("kept"));
        ASSERT_EQ(VrString(c.text).tokenize(out, c.delimiters).getCode(), VrError::eNoError);
        // Neighbouring, leading and trailing delimiters yield no empty tokens: ",a,,b," gives 2
        // tokens and ",,," gives none. The size is asserted first because the loop below indexes
        // c.tokens by the number of results.
        ASSERT_EQ(out.size(), c.tokens.size() + 1) << c.text;
        EXPECT_STREQ(out.front().c_str(), "kept");  // appended after what was there
        out.pop_front();
        size_t i = 0;
        for (const VrString& t : out) EXPECT_EQ(std::string(t.c_str()), c.tokens[i++]);
    }
    std::list<VrString> out;
    EXPECT_EQ(VrString("a").tokenize(out, NULL).getCode(), VrError::eNullPointer);
    // NULL and an empty delimiter set are refused with different codes.
    EXPECT_EQ(VrString("a").tokenize(out, "").getCode(), VrError::ePreconditionFailed);
}

TEST(VrStringTokens, NextToken) {
    VrString s(",a,,bc,");
    VrString token("stale");
    // The position is in and out: each call skips delimiters from it, takes the token and leaves
    // it on the delimiter behind. In ",a,,bc," the first call stops at 2; the second skips 2 and
    // 3, takes 4 and 5, and stops at 6.
    size_t pos = 0;
    ASSERT_EQ(s.getNextToken(token, pos, ",").getCode(), VrError::eNoError);
    EXPECT_STREQ(token.c_str(), "a");
    EXPECT_EQ(pos, 2u);
    ASSERT_EQ(s.getNextToken(token, pos, ",").getCode(), VrError::eNoError);
    EXPECT_STREQ(token.c_str(), "bc");
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(s.getNextToken(token, pos, ",").getCode(), VrError::eNotFound);  // only delimiters left
    // The earlier "bc" is cleared when nothing is found, so a caller cannot mistake it for a new
    // token.
    EXPECT_STREQ(token.c_str(), "");
    pos = s.length();
    EXPECT_EQ(s.getNextToken(token, pos, ",").getCode(), VrError::eNotFound);
    // A position equal to the length is a normal end and gives eNotFound; one more is an index
    // error.
    pos = s.length() + 1;
    VrResult r = s.getNextToken(token, pos, ",");
    EXPECT_EQ(r.getCode(), VrError::eBadIndex);
    EXPECT_TRUE(startsWithText(r, "Bounds check failed in , vrstringops.cpp:")) << r.getMessage();
    pos = 0;
    EXPECT_EQ(s.getNextToken(token, pos, "").getCode(), VrError::ePreconditionFailed);
    EXPECT_EQ(s.getNextToken(token, pos, NULL).getCode(), VrError::eNullPointer);
    // The refused calls leave the position where it was, so the caller can repeat the call with
    // proper delimiters.
    EXPECT_EQ(pos, 0u);
}

}  // namespace
