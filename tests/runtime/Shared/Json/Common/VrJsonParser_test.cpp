#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include "JsonFormatter.h"
#include "JsonParser.h"
#include "JsonValue.h"
#include "VrJsonParser.h"
#include "VrJsonSerializer.h"
#include "VrJsonValue.h"
#include "VrString.h"

using foundation::json::JsonNumber;
using foundation::json::JsonValue;

namespace {

// Parses from a heap buffer of exactly the text's size, so any read past the range is caught by
// the address sanitizer.
VrResult parse(const std::string& text, VrJsonValue& out) {
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    memcpy(buf.get(), text.data(), text.size());
    return VrJsonParser::parse(buf.get(), text.size(), out);
}

std::string compact(const VrJsonValue& v) {
    std::string out;
    EXPECT_TRUE(foundation::json::writeJson(*v.getImpl(), &out));
    return out;
}

// The parsed value written back compactly, or "FAIL".
std::string reparse(const std::string& text) {
    VrJsonValue v;
    if (!parse(text, v).isSuccess()) return "FAIL";
    return compact(v);
}

std::string heldString(const std::string& literal) {
    VrJsonValue v;
    VrResult r = parse(literal, v);
    if (!r.isSuccess()) return "FAIL";
    std::string s;
    EXPECT_EQ(v.getImpl()->getString(s), VrError::eNoError);
    return s;
}

// Test names carry the input; bytes outside plain ASCII are written as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    char buf[8];
    for (unsigned char c : text) {
        if (c > 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

struct AcceptCase {
    std::string input;
    std::string written;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << printable(c.input); }

class JsonAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(JsonAccepts, ParsesToTheCompactForm) {
    EXPECT_EQ(reparse(GetParam().input), GetParam().written) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, JsonAccepts,
    ::testing::Values(
        AcceptCase{"{}", "{}"}, AcceptCase{"[]", "[]"}, AcceptCase{" true ", "true"},
        AcceptCase{"null", "null"}, AcceptCase{"false", "false"}, AcceptCase{"\"\"", "\"\""},
        AcceptCase{" \t\n\v\f\r[ 1 ,\t2 ]\r\n", "[1,2]"},
        AcceptCase{"{ \"b\" : [ ] , \"a\" : { } }", "{\"a\":{},\"b\":[]}"},
        AcceptCase{"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        AcceptCase{"[[],[[]],{}]", "[[],[[]],{}]"},
        AcceptCase{"\"raw\nline\"", "\"raw\\nline\""},
        AcceptCase{"\"ctl\x01\x1f\"", "\"ctl\\u0001\\u001f\""},
        AcceptCase{"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
        // Lead bytes of five and six bytes are read as sequences of that length.
        AcceptCase{"\"\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80\"", "\"\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80\""},
        // RFC 8259, section 13.
        AcceptCase{"{\"Image\":{\"Width\":800,\"Height\":600,\"Title\":\"View from 15th Floor\","
                   "\"Thumbnail\":{\"Url\":\"http://www.example.com/image/481989943\",\"Height\":125,"
                   "\"Width\":100},\"Animated\":false,\"IDs\":[116,943,234,38793]}}",
                   "{\"Image\":{\"Animated\":false,\"Height\":600,\"IDs\":[116,943,234,38793],"
                   "\"Thumbnail\":{\"Height\":125,\"Url\":\"http://www.example.com/image/481989943\","
                   "\"Width\":100},\"Title\":\"View from 15th Floor\",\"Width\":800}}"},
        AcceptCase{"[{\"precision\":\"zip\",\"Latitude\":37.7668,\"Longitude\":-122.3959,\"Zip\":\"94107\"}]",
                   "[{\"Latitude\":37.766800000000003,\"Longitude\":-122.3959,\"Zip\":\"94107\","
                   "\"precision\":\"zip\"}]"},
        AcceptCase{"\"Hello world!\"", "\"Hello world!\""}, AcceptCase{"42", "42"},
        // The word is taken without a look at what follows it.
        AcceptCase{"[true ,null]", "[true,null]"}));

struct RefuseCase {
    std::string input;
    RefuseCase(const std::string& text) : input(text) {}
    RefuseCase(const char* text) : input(text) {}
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << printable(c.input); }

class JsonRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(JsonRefuses, FailsWithBadFormat) {
    VrJsonValue out(VrString("before"));
    VrResult r = parse(GetParam().input, out);
    EXPECT_EQ(r.getCode(), VrError::eBadFormat) << "input: " << printable(GetParam().input);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Failed to parse the JSON value at , vrjsonparser.cpp:", 0), 0u)
        << r.getMessage();
    VrString s;
    ASSERT_TRUE(out.getString(s).isSuccess());
    EXPECT_STREQ(s.c_str(), "before");
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, JsonRefuses,
    ::testing::Values(RefuseCase(""), RefuseCase("   "), std::string("[1,]"), std::string("{\"a\":1,}"),
                      std::string("[,1]"), std::string("{,}"), std::string("[1 2]"), std::string("{\"a\" 1}"),
                      std::string("{\"a\":}"), std::string("{a:1}"), std::string("{\"\":1}"),
                      std::string("["), std::string("{"), std::string("]"), std::string("tru"),
                      std::string("nul"), std::string("truex"), std::string("[truefalse]"),
                      std::string("True"), std::string("'a'"), std::string("\"abc"), std::string("\""),
                      std::string("\"\\x\""), std::string("\"\\u12\""), std::string("\"\\u12G4\""),
                      std::string("\"\\"), std::string("\"\\u00"), std::string("\"a\0b\"", 5),
                      std::string("\"\x80\""), std::string("\"\xFE\""), std::string("\"\xFF\""),
                      std::string("\"\xC3\""), std::string("\"\xC3\x41\""), std::string("\"\xE2\x82\""),
                      std::string("1 2"), std::string("{}{}"), std::string("// c\n1"),
                      // A zero byte inside the given length is not white space.
                      std::string("{}\0", 3), std::string("\0{}", 3), std::string("[1,\0 2]", 7)));

TEST(VrJsonParser, ByteOrderMark) {
    EXPECT_EQ(reparse("\xEF\xBB\xBF{\"a\":[1]}"), "{\"a\":[1]}");
    EXPECT_EQ(reparse("\xEF\xBB\xBF 7 "), "7");
    EXPECT_EQ(reparse("\xEF\xBB\xBF"), "FAIL");
    EXPECT_EQ(reparse("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "FAIL");
    EXPECT_EQ(reparse(" \xEF\xBB\xBF{}"), "FAIL");
    EXPECT_EQ(reparse("{\"a\":\xEF\xBB\xBF 1}"), "FAIL");
    EXPECT_EQ(reparse("[1,\xEF\xBB\xBF 2]"), "FAIL");
    EXPECT_EQ(reparse("[1]\xEF\xBB\xBF"), "FAIL");
    EXPECT_EQ(reparse("\xEF\xBB"), "FAIL");
    // Inside a string literal the mark is ordinary text.
    EXPECT_EQ(heldString("\"\xEF\xBB\xBF\""), "\xEF\xBB\xBF");
}

struct NumberCase {
    std::string text;
    vrint32 kind;
    std::string written;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << printable(c.text); }

class JsonNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumbers, KindDependsOnSignFormAndRange) {
    const NumberCase& c = GetParam();
    VrJsonValue v;
    VrResult r = parse(c.text, v);
    ASSERT_TRUE(r.isSuccess()) << c.text << ": " << r.getMessage();
    JsonNumber n(vrint32(0));
    ASSERT_EQ(v.getImpl()->getNumber(n), VrError::eNoError);
    EXPECT_EQ(n.getKind(), c.kind) << c.text;
    EXPECT_EQ(compact(v), c.written) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, JsonNumbers,
    ::testing::Values(
        NumberCase{"0", JsonNumber::eUInt32, "0"}, NumberCase{"5", JsonNumber::eUInt32, "5"},
        NumberCase{"2147483647", JsonNumber::eUInt32, "2147483647"},
        NumberCase{"2147483648", JsonNumber::eUInt32, "2147483648"},
        NumberCase{"4294967295", JsonNumber::eUInt32, "4294967295"},
        NumberCase{"4294967296", JsonNumber::eUInt64, "4294967296"},
        NumberCase{"9223372036854775808", JsonNumber::eUInt64, "9223372036854775808"},
        NumberCase{"18446744073709551615", JsonNumber::eUInt64, "18446744073709551615"},
        // Beyond 64 bits the value is clamped, as strtoull clamps.
        NumberCase{"18446744073709551616", JsonNumber::eUInt64, "18446744073709551615"},
        NumberCase{"123456789012345678901234567890", JsonNumber::eUInt64, "18446744073709551615"},
        NumberCase{"-0", JsonNumber::eInt32, "0"}, NumberCase{"-1", JsonNumber::eInt32, "-1"}, NumberCase{"-5", JsonNumber::eInt32, "-5"},
        NumberCase{"-2147483648", JsonNumber::eInt32, "-2147483648"},
        NumberCase{"-2147483649", JsonNumber::eInt64, "-2147483649"},
        NumberCase{"-9223372036854775808", JsonNumber::eInt64, "-9223372036854775808"},
        NumberCase{"-9223372036854775809", JsonNumber::eInt64, "-9223372036854775808"},
        NumberCase{"-99999999999999999999999", JsonNumber::eInt64, "-9223372036854775808"},
        NumberCase{"5.0", JsonNumber::eDouble, "5"}, NumberCase{"5e0", JsonNumber::eDouble, "5"},
        NumberCase{"1.5", JsonNumber::eDouble, "1.5"}, NumberCase{"1e3", JsonNumber::eDouble, "1000"},
        NumberCase{"1E+2", JsonNumber::eDouble, "100"}, NumberCase{"1e-2", JsonNumber::eDouble, "0.01"},
        NumberCase{"1.", JsonNumber::eDouble, "1"}, NumberCase{".5", JsonNumber::eDouble, "0.5"},
        NumberCase{"-.5", JsonNumber::eDouble, "-0.5"}, NumberCase{"-0.0", JsonNumber::eDouble, "-0"},
        NumberCase{"0.1", JsonNumber::eDouble, "0.10000000000000001"},
        NumberCase{"4294967296.0", JsonNumber::eDouble, "4294967296"},
        NumberCase{"1.7976931348623157e308", JsonNumber::eDouble, "1.7976931348623157e+308"},
        NumberCase{"2.2250738585072014e-308", JsonNumber::eDouble, "2.2250738585072014e-308"},
        NumberCase{"4.9406564584124654e-324", JsonNumber::eDouble, "4.9406564584124654e-324"},
        NumberCase{"1e-400", JsonNumber::eDouble, "0"},
        NumberCase{"  12  ", JsonNumber::eUInt32, "12"}));

TEST(VrJsonParser, MalformedNumbersFail) {
    for (const char* text : {"01", "+1", "1e", "1e+", "1E-", "--1", "-", ".", "-.", ".e1", "-.e1", "1.2.3",
                             "- 1", "0x10", "1..", "00", "-01", "1e5.5", "Infinity", "NaN", "-inf"}) {
        EXPECT_EQ(reparse(text), "FAIL") << text;
    }
}

TEST(VrJsonParser, NumberOverflowingADoubleIsInfinite) {
    // The text is a valid number; the value cannot be written back as JSON.
    VrJsonValue v;
    ASSERT_TRUE(parse("1e400", v).isSuccess());
    JsonNumber n(vrint32(0));
    ASSERT_EQ(v.getImpl()->getNumber(n), VrError::eNoError);
    EXPECT_TRUE(std::isinf(n.getDouble()));
    VrString out;
    EXPECT_EQ(VrJsonSerializer::serialize(v, out).getCode(), VrError::eBadFormat);
}

struct EscapeCase {
    std::string literal;
    std::string bytes;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << printable(c.literal); }

class JsonEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapes, DecodeToUtf8) {
    EXPECT_EQ(heldString(GetParam().literal), GetParam().bytes) << GetParam().literal;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscapes,
    ::testing::Values(
        EscapeCase{"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        EscapeCase{"\"\\u00e9\"", "\xC3\xA9"}, EscapeCase{"\"\\u00E9\"", "\xC3\xA9"},
        EscapeCase{"\"\\u0041\\u007f\\u0080\\u07FF\\u0800\\uFFFF\"",
                   "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        EscapeCase{"\"a\\u0000b\"", std::string("a\0b", 3)},
        // A surrogate pair is one four-byte character.
        EscapeCase{"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        EscapeCase{"\"\\uD800\\uDC00\\uDBFF\\uDFFF\"", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // A surrogate that is not part of a pair becomes U+FFFD.
        EscapeCase{"\"\\uD83D\"", "\xEF\xBF\xBD"}, EscapeCase{"\"\\uDE00\"", "\xEF\xBF\xBD"},
        EscapeCase{"\"\\uD83Dx\"", "\xEF\xBF\xBDx"},
        EscapeCase{"\"\\uD83D\\n\"", "\xEF\xBF\xBD\n"},
        EscapeCase{"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD" "A"},
        EscapeCase{"\"\\uDE00\\uD83D\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        EscapeCase{"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        EscapeCase{"\"\\uD83D\\uDE0\"", "FAIL"}, EscapeCase{"\"\\uD83D\\", "FAIL"},
        EscapeCase{"  \"x\"  ", "x"}));

TEST(VrJsonParser, ZeroByteInsideTheLengthFails) {
    const char text[] = "{\"a\":1}";
    VrJsonValue v;
    EXPECT_EQ(VrJsonParser::parse(text, sizeof(text), v).getCode(), VrError::eBadFormat);  // counts the NUL
    EXPECT_TRUE(VrJsonParser::parse(text, sizeof(text) - 1, v).isSuccess());
}

TEST(VrJsonParser, OnlyTheGivenRangeIsRead) {
    const char text[] = "[1,2]garbage";
    VrJsonValue v;
    ASSERT_TRUE(VrJsonParser::parse(text, 5, v).isSuccess());
    EXPECT_EQ(compact(v), "[1,2]");
    EXPECT_EQ(VrJsonParser::parse(text, 4, v).getCode(), VrError::eBadFormat);
}

TEST(VrJsonParser, NullTextIsABadParameter) {
    VrJsonValue v;
    VrResult r = VrJsonParser::parse(NULL, 0, v);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Parameter check \"text != __null\" failed at , vrjsonparser.cpp:", 0),
              0u)
        << r.getMessage();
}

TEST(VrJsonParser, DuplicateKeyKeepsTheLastValue) {
    VrJsonValue v;
    ASSERT_TRUE(parse("{\"a\":1,\"a\":2}", v).isSuccess());
    VrJsonValue a;
    ASSERT_TRUE(v.getMember("a", a).isSuccess());
    JsonNumber n(vrint32(0));
    ASSERT_EQ(a.getImpl()->getNumber(n), VrError::eNoError);
    EXPECT_EQ(n.getKind(), JsonNumber::eUInt32);
    EXPECT_EQ(n.getUInt32(), 2u);
}

TEST(VrJsonParser, UploadUrlAnswer) {
    VrJsonValue v;
    ASSERT_TRUE(parse("{\"uploadUrl\":\"https://up.example.com/b/x.zip?sig=a%2Fb\",\"expires\":900}", v).isSuccess());
    VrJsonValue url;
    ASSERT_TRUE(v.getMember("uploadUrl", url).isSuccess());
    VrString s;
    ASSERT_TRUE(url.getString(s).isSuccess());
    EXPECT_STREQ(s.c_str(), "https://up.example.com/b/x.zip?sig=a%2Fb");
}

namespace {
std::string nested(const std::string& open, const std::string& close, size_t levels,
                   const std::string& core = "") {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += open;
    s += core;
    for (size_t i = 0; i < levels; ++i) s += close;
    return s;
}
}  // namespace

TEST(VrJsonParser, NestingIsBoundedAt512Levels) {
    EXPECT_NE(reparse(nested("[", "]", 512)), "FAIL");
    EXPECT_EQ(reparse(nested("[", "]", 513)), "FAIL");
    EXPECT_NE(reparse(nested("{\"a\":", "}", 512, "1")), "FAIL");
    EXPECT_EQ(reparse(nested("{\"a\":", "}", 513, "1")), "FAIL");
    EXPECT_NE(reparse(nested("[{\"k\":", "}]", 256, "1")), "FAIL");
    EXPECT_EQ(reparse(nested("[{\"k\":", "}]", 256, "1") + "x"), "FAIL");
    EXPECT_EQ(reparse("[" + nested("[{\"k\":", "}]", 256, "1") + "]"), "FAIL");
    // Far deeper input fails cleanly instead of running out of stack.
    VrJsonValue v;
    EXPECT_EQ(parse(std::string(100000, '['), v).getCode(), VrError::eBadFormat);
    EXPECT_EQ(parse(nested("[", "]", 100000), v).getCode(), VrError::eBadFormat);
    EXPECT_EQ(parse(nested("{\"a\":", "}", 100000, "1"), v).getCode(), VrError::eBadFormat);
}

TEST(VrJsonParser, ValueAndStringCursors) {
    const std::string text = "  [1, \"two\"]  rest";
    const char* cursor = text.data();
    JsonValue value;
    ASSERT_TRUE(foundation::json::parseJsonValue(cursor, text.data() + text.size(), value));
    EXPECT_EQ(std::string(cursor), "  rest");

    const char* bad = text.data() + 14;  // "rest"
    JsonValue untouched("keep");
    EXPECT_FALSE(foundation::json::parseJsonValue(bad, text.data() + text.size(), untouched));
    EXPECT_EQ(bad, text.data() + 14);
    std::string s;
    EXPECT_EQ(untouched.getString(s), VrError::eNoError);
    EXPECT_EQ(s, "keep");

    const std::string lit = " \"a\\tb\":";
    cursor = lit.data();
    std::string out;
    ASSERT_TRUE(foundation::json::parseJsonString(cursor, lit.data() + lit.size(), out));
    EXPECT_EQ(out, "a\tb");
    EXPECT_EQ(*cursor, ':');
    const char* start = cursor;
    out = "keep";
    EXPECT_FALSE(foundation::json::parseJsonString(cursor, lit.data() + lit.size(), out));
    EXPECT_EQ(cursor, start);
    EXPECT_EQ(out, "keep");
}
