/*
 * Checks which texts VrJsonParser::parse accepts and what value it builds from them. Most tests go
 * round trip: the text is parsed, the value is written back with writeJson, and the compact result
 * is compared, with a marker string standing for a refusal. That hides number kinds and the
 * decoding of escapes, so further tests ask the value itself through getImpl. The tables feed
 * parameterised tests, and the single tests after them cover the length argument, the byte order
 * mark, duplicate keys, nesting depth and the cursor functions below the parser.
 */
#include <gtest/gtest.h>

#include <cctype>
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
    // Empty text still gets one byte of memory but is passed with length 0, so it reaches the
    // parser as a valid pointer to nothing. No terminator is copied: the parser must stop by the
    // length alone.
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    memcpy(buf.get(), text.data(), text.size());
    return VrJsonParser::parse(buf.get(), text.size(), out);
}

std::string compact(const VrJsonValue& v) {
    std::string out;
    // A value that cannot be written is recorded as a test failure here and the text so far is
    // returned; this does not turn into "FAIL", which stands for a refused parse.
    EXPECT_TRUE(foundation::json::writeJson(*v.getImpl(), &out));
    return out;
}

// The parsed value written back compactly, or "FAIL".
std::string reparse(const std::string& text) {
    VrJsonValue v;
    // Every code other than success becomes the same marker, so tests that care about the exact
    // code call parse directly. The marker cannot be mistaken for a result, because compact JSON
    // never consists of the bare word FAIL.
    if (parse(text, v).getCode() != VrError::eNoError) return "FAIL";
    return compact(v);
}

std::string heldString(const std::string& literal) {
    VrJsonValue v;
    VrResult r = parse(literal, v);
    if (r.getCode() != VrError::eNoError) return "FAIL";
    std::string s;
    EXPECT_EQ(v.getImpl()->getString(s), VrError::eNoError);
    return s;
}

// Test names carry the input; bytes outside plain ASCII are written as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    char buf[8];
    // The unsigned type keeps bytes from 0x80 up positive; as a signed char they would be negative
    // and would print as long hexadecimal numbers.
    for (unsigned char c : text) {
        // A space, a backslash and a quote are escaped too, so blanks at the ends stay visible: "
        // true " is printed as \x20true\x20.
        if (c > 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            // The result is four characters and a terminator, so it fits the 8 bytes of buf.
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

// GoogleTest finds this function by argument type and uses it to show a parameter; without it the
// object would be dumped as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << printable(c.input); }

class JsonAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(JsonAccepts, ParsesToTheCompactForm) {
    EXPECT_EQ(reparse(GetParam().input), GetParam().written) << "input: " << GetParam().input;
}

// The rows fix the written form as well as the grammar. Members come out in byte order of their
// keys, so "Zip" stands before "precision" because capitals have lower codes. For a repeated key
// the later value stays. Control characters are written as escapes, while bytes of multi-byte
// characters go out unchanged. Doubles are written with up to 17 significant digits, which is why
// 37.7668 becomes 37.766800000000003 but -122.3959 keeps its short form.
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

// The two constructors are not explicit, so the table can list plain std::string objects and still
// yield parameters of this type. Texts with a zero byte must come in as std::string with a length,
// because the const char* constructor ends at the first zero.
struct RefuseCase {
    std::string input;
    RefuseCase(const std::string& text) : input(text) {}
    RefuseCase(const char* text) : input(text) {}
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << printable(c.input); }

class JsonRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(JsonRefuses, FailsWithBadFormat) {
    // The target starts with a known string, so the end of the test can show that a failed parse
    // does not touch the caller's value, even when part of the text was valid.
    VrJsonValue out(VrString("before"));
    VrResult r = parse(GetParam().input, out);
    EXPECT_EQ(r.getCode(), VrError::eBadFormat) << "input: " << printable(GetParam().input);
    // rfind with position 0 tests for a prefix. The source position that follows the colon is left
    // open, so moving code in the parser does not break the test.
    EXPECT_EQ(std::string(r.getMessage()).rfind("Failed to parse the JSON value at , vrjsonparser.cpp:", 0), 0u)
        << r.getMessage();
    VrString s;
    ASSERT_EQ(out.getString(s).getCode(), VrError::eNoError);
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

// RFC 8259, section 13, as the RFC prints it: read, written back compactly with members in byte
// order of their keys, and read again to the same text.
TEST(VrJsonParser, Rfc8259Examples) {
    // Pairs the text as printed with its compact form. The first pair is used again by index after
    // the loop, so it has to stay first.
    struct Case {
        const char* text;
        const char* written;
    };
    // The numbers show that the source spelling is not kept: -122.026020 loses its trailing zero,
    // and 37.371991 comes back as 37.371991000000001, the 17-digit form of the nearest double.
    const Case cases[] = {
        {R"(
      {
        "Image": {
            "Width":  800,
            "Height": 600,
            "Title":  "View from 15th Floor",
            "Thumbnail": {
                "Url":    "http://www.example.com/image/481989943",
                "Height": 125,
                "Width":  100
            },
            "Animated" : false,
            "IDs": [116, 943, 234, 38793]
          }
      }
)",
         R"({"Image":{"Animated":false,"Height":600,"IDs":[116,943,234,38793],"Thumbnail":{"Height":125,)"
         R"("Url":"http://www.example.com/image/481989943","Width":100},"Title":"View from 15th Floor","Width":800}})"},
        {R"(
      [
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ]
)",
         R"([{"Address":"","City":"SAN FRANCISCO","Country":"US","Latitude":37.766800000000003,)"
         R"("Longitude":-122.3959,"State":"CA","Zip":"94107","precision":"zip"},)"
         R"({"Address":"","City":"SUNNYVALE","Country":"US","Latitude":37.371991000000001,)"
         R"("Longitude":-122.02602,"State":"CA","Zip":"94085","precision":"zip"}])"},
        {R"("Hello world!")", R"("Hello world!")"},
        {"42", "42"},
        {"true", "true"},
    };
    for (const Case& c : cases) {
        std::string once = reparse(c.text);
        // This comparison is the one that notices a refusal. If the text were refused, once would
        // be "FAIL", and parsing that word again gives "FAIL" too, so the check below would pass.
        EXPECT_EQ(once, c.written);
        EXPECT_EQ(reparse(once), once);
    }

    // The integers of the first example are unsigned 32-bit numbers, the title a string.
    VrJsonValue doc;
    // The steps below use ASSERT because each one needs the value fetched by the one before it.
    ASSERT_EQ(parse(cases[0].text, doc).getCode(), VrError::eNoError);
    VrJsonValue image;
    VrJsonValue title;
    ASSERT_EQ(doc.getMember("Image", image).getCode(), VrError::eNoError);
    ASSERT_EQ(image.getMember("Title", title).getCode(), VrError::eNoError);
    VrString s;
    ASSERT_EQ(title.getString(s).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "View from 15th Floor");
    JsonValue width;
    // The number is fetched through the implementation object, where its kind can be asked.
    ASSERT_EQ(image.getImpl()->getMember("Width", width), VrError::eNoError);
    // Starts as a signed number, so the unsigned kind expected below must come from the parsed
    // value and not from the initial one. The later number tests start the same way.
    JsonNumber n(vrint32(0));
    ASSERT_EQ(width.getNumber(n), VrError::eNoError);
    EXPECT_EQ(n.getKind(), JsonNumber::eUInt32);
    EXPECT_EQ(n.getUInt32(), 800u);
}

namespace {

// A literal's bytes, zero bytes included.
template <size_t N> std::string bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// The same marker text that reparse returns, here as a constant for the tables.
const char kRefused[] = "FAIL";
// Keeps a value that parses but cannot be written apart from a refused text. No row expects it, so
// it shows up just as the actual result of a failing case.
const char kNotWritable[] = "NOT WRITABLE";

// The input is a std::string so that it can hold zero bytes. A plain literal is cut at its first
// zero, so such rows use bytes(): for "123\0" it gives four bytes, the last one zero.
struct SuiteCase {
    const char* name;
    std::string input;
    std::string written;  // the compact text written back, kRefused or kNotWritable
};

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts letters, digits and underscores in parameter names and stops the program when
// two names in one instantiation are equal. Other characters therefore become an underscore, but a
// plus sign is spelled out. Otherwise n_number_1.0e+ and n_number_1.0e- would both end as
// n_number_1_0e_, and the 2.e+3 and 2.e-3 rows would clash in the same way.
std::string suiteParamName(const ::testing::TestParamInfo<SuiteCase>& info) {
    std::string out;
    for (const char* p = info.param.name; *p; ++p) {
        // isalnum is undefined for negative values, and a plain char may be negative, hence the
        // cast.
        if (isalnum(static_cast<unsigned char>(*p))) {
            out.push_back(*p);
        } else if (*p == '+') {
            out += "plus";
        } else {
            out.push_back('_');
        }
    }
    return out;
}

}  // namespace

// Cases named and shaped after the JSONTestSuite collection: y_ texts are JSON, n_ texts are not,
// i_ texts are left to the parser. Every y_ text is read except an empty key, which objects never
// hold; every n_ text is refused except where the reader is lenient on purpose (a "." without
// fraction digits or without integer digits, raw control characters in strings, vertical tab and
// form feed as white space).
class JsonTestSuite : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(JsonTestSuite, ReadsAsExpected) {
    const SuiteCase& c = GetParam();
    VrJsonValue v;
    std::string got;
    // Calls parse directly instead of reparse, because compact would record its own failure when
    // writing fails and could not report that as a result.
    if (parse(c.input, v).getCode() != VrError::eNoError) {
        got = kRefused;
    } else if (!foundation::json::writeJson(*v.getImpl(), &got)) {
        // Replaces whatever the writer had already appended to got, so a partly written text is
        // never compared.
        got = kNotWritable;
    }
    EXPECT_EQ(got, c.written) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, JsonTestSuite,
    ::testing::Values(
        SuiteCase{"y_array_arraysWithSpaces", "[[]   ]", "[[]]"},
        SuiteCase{"y_array_empty-string", "[\"\"]", "[\"\"]"},
        SuiteCase{"y_array_empty", "[]", "[]"},
        SuiteCase{"y_array_false", "[false]", "[false]"},
        SuiteCase{"y_array_heterogeneous", "[null, 1, \"1\", {}]", "[null,1,\"1\",{}]"},
        SuiteCase{"y_array_null", "[null]", "[null]"},
        SuiteCase{"y_array_with_1_and_newline", "[1\n]", "[1]"},
        SuiteCase{"y_array_with_leading_space", " [1]", "[1]"},
        SuiteCase{"y_array_with_several_null", "[1,null,null,null,2]", "[1,null,null,null,2]"},
        SuiteCase{"y_array_with_trailing_space", "[2] ", "[2]"},
        SuiteCase{"y_number", "[123e65]", "[1.2300000000000001e+67]"},
        SuiteCase{"y_number_0e+1", "[0e+1]", "[0]"},
        SuiteCase{"y_number_0e1", "[0e1]", "[0]"},
        SuiteCase{"y_number_after_space", "[ 4]", "[4]"},
        SuiteCase{"y_number_double_close_to_zero",
                  "[-0.000000000000000000000000000000000000000000000000000000000000000000000000000001]", "[-1e-78]"},
        SuiteCase{"y_number_int_with_exp", "[20e1]", "[200]"},
        SuiteCase{"y_number_minus_zero", "[-0]", "[0]"},
        SuiteCase{"y_number_negative_int", "[-123]", "[-123]"},
        SuiteCase{"y_number_negative_one", "[-1]", "[-1]"},
        SuiteCase{"y_number_real_capital_e", "[1E22]", "[1e+22]"},
        SuiteCase{"y_number_real_capital_e_neg_exp", "[1E-2]", "[0.01]"},
        SuiteCase{"y_number_real_capital_e_pos_exp", "[1E+2]", "[100]"},
        SuiteCase{"y_number_real_exponent", "[123e45]", "[1.2299999999999999e+47]"},
        SuiteCase{"y_number_real_fraction_exponent", "[123.456e78]", "[1.23456e+80]"},
        SuiteCase{"y_number_real_neg_exp", "[1e-2]", "[0.01]"},
        SuiteCase{"y_number_real_pos_exponent", "[1e+2]", "[100]"},
        SuiteCase{"y_number_simple_int", "[123]", "[123]"},
        SuiteCase{"y_number_simple_real", "[123.456789]", "[123.456789]"},
        SuiteCase{"y_object", "{\"asd\":\"sdf\", \"dfg\":\"fgh\"}", "{\"asd\":\"sdf\",\"dfg\":\"fgh\"}"},
        SuiteCase{"y_object_basic", "{\"asd\":\"sdf\"}", "{\"asd\":\"sdf\"}"},
        SuiteCase{"y_object_duplicated_key", "{\"a\":\"b\",\"a\":\"c\"}", "{\"a\":\"c\"}"},
        SuiteCase{"y_object_duplicated_key_and_value", "{\"a\":\"b\",\"a\":\"b\"}", "{\"a\":\"b\"}"},
        SuiteCase{"y_object_empty", "{}", "{}"},
        SuiteCase{"y_object_empty_key", "{\"\":0}", kRefused},
        SuiteCase{"y_object_escaped_null_in_key", "{\"foo\\u0000bar\": 42}", "{\"foo\\u0000bar\":42}"},
        SuiteCase{"y_object_extreme_numbers", "{ \"min\": -1.0e+28, \"max\": 1.0e+28 }",
                  "{\"max\":9.9999999999999996e+27,\"min\":-9.9999999999999996e+27}"},
        SuiteCase{"y_object_simple", "{\"a\":[]}", "{\"a\":[]}"},
        SuiteCase{"y_object_string_unicode",
                  "{\"title\":\"\\u041f\\u043e\\u043b\\u0442\\u043e\\u0440\\u0430 "
                  "\\u0417\\u0435\\u043c\\u043b\\u0435\\u043a\\u043e\\u043f\\u0430\" }",
                  "{\"title\":\"\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0 "
                  "\xD0\x97\xD0\xB5\xD0\xBC\xD0\xBB\xD0\xB5\xD0\xBA\xD0\xBE\xD0\xBF\xD0\xB0\"}"},
        SuiteCase{"y_object_with_newlines", "{\n\"a\": \"b\"\n}", "{\"a\":\"b\"}"},
        SuiteCase{"y_string_1_2_3_bytes_UTF-8_sequences", "[\"\\u0060\\u012a\\u12AB\"]",
                  "[\"`\xC4\xAA\xE1\x8A\xAB\"]"},
        SuiteCase{"y_string_accepted_surrogate_pair", "[\"\\uD801\\udc37\"]", "[\"\xF0\x90\x90\xB7\"]"},
        SuiteCase{"y_string_accepted_surrogate_pairs", "[\"\\ud83d\\ude39\\ud83d\\udc8d\"]",
                  "[\"\xF0\x9F\x98\xB9\xF0\x9F\x92\x8D\"]"},
        SuiteCase{"y_string_allowed_escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
        SuiteCase{"y_string_backslash_and_u_escaped_zero", "[\"\\\\u0000\"]", "[\"\\\\u0000\"]"},
        SuiteCase{"y_string_backslash_doublequotes", "[\"\\\"\"]", "[\"\\\"\"]"},
        SuiteCase{"y_string_comments", "[\"a/*b*/c/*d//e\"]", "[\"a/*b*/c/*d//e\"]"},
        SuiteCase{"y_string_double_escape_a", "[\"\\\\a\"]", "[\"\\\\a\"]"},
        SuiteCase{"y_string_double_escape_n", "[\"\\\\n\"]", "[\"\\\\n\"]"},
        SuiteCase{"y_string_escaped_control_character", "[\"\\u0012\"]", "[\"\\u0012\"]"},
        SuiteCase{"y_string_escaped_noncharacter", "[\"\\uFFFF\"]", "[\"\xEF\xBF\xBF\"]"},
        SuiteCase{"y_string_in_array", "[\"asd\"]", "[\"asd\"]"},
        SuiteCase{"y_string_in_array_with_leading_space", "[ \"asd\"]", "[\"asd\"]"},
        SuiteCase{"y_string_last_surrogates_1_and_2", "[\"\\uDBFF\\uDFFF\"]", "[\"\xF4\x8F\xBF\xBF\"]"},
        SuiteCase{"y_string_nbsp_uescaped", "[\"new\\u00A0line\"]", "[\"new\xC2\xA0line\"]"},
        SuiteCase{"y_string_nonCharacterInUTF-8_U+10FFFF", "[\"\xF4\x8F\xBF\xBF\"]", "[\"\xF4\x8F\xBF\xBF\"]"},
        SuiteCase{"y_string_null_escape", "[\"\\u0000\"]", "[\"\\u0000\"]"},
        SuiteCase{"y_string_one-byte-utf-8", "[\"\\u002c\"]", "[\",\"]"},
        SuiteCase{"y_string_pi", "[\"\xCF\x80\"]", "[\"\xCF\x80\"]"},
        SuiteCase{"y_string_reservedCharacterInUTF-8_U+1BFFF", "[\"\xF0\x9B\xBF\xBF\"]", "[\"\xF0\x9B\xBF\xBF\"]"},
        SuiteCase{"y_string_simple_ascii", "[\"asd \"]", "[\"asd \"]"},
        SuiteCase{"y_string_space", "\" \"", "\" \""},
        SuiteCase{"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF", "[\"\\uD834\\uDd1e\"]",
                  "[\"\xF0\x9D\x84\x9E\"]"},
        SuiteCase{"y_string_three-byte-utf-8", "[\"\\u0821\"]", "[\"\xE0\xA0\xA1\"]"},
        SuiteCase{"y_string_two-byte-utf-8", "[\"\\u0123\"]", "[\"\xC4\xA3\"]"},
        SuiteCase{"y_string_u+2028_line_sep", "[\"\xE2\x80\xA8\"]", "[\"\xE2\x80\xA8\"]"},
        SuiteCase{"y_string_uEscape", "[\"\\u0061\\u30af\\u30EA\\u30b9\"]",
                  "[\"a\xE3\x82\xAF\xE3\x83\xAA\xE3\x82\xB9\"]"},
        SuiteCase{"y_string_uescaped_newline", "[\"new\\u000Aline\"]", "[\"new\\nline\"]"},
        SuiteCase{"y_string_unescaped_char_delete", "[\"\x7F\"]", "[\"\\u007f\"]"},
        SuiteCase{"y_string_unicodeEscapedBackslash", "[\"\\u005C\"]", "[\"\\\\\"]"},
        SuiteCase{"y_string_unicode_escaped_double_quote", "[\"\\u0022\"]", "[\"\\\"\"]"},
        SuiteCase{"y_string_unicode_U+FFFE_nonchar", "[\"\\uFFFE\"]", "[\"\xEF\xBF\xBE\"]"},
        SuiteCase{"y_string_unicode_U+10FFFE_nonchar", "[\"\\uDBFF\\uDFFE\"]", "[\"\xF4\x8F\xBF\xBE\"]"},
        SuiteCase{"y_string_utf8", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]"},
        SuiteCase{"y_string_with_del_character", "[\"a\x7F" "a\"]", "[\"a\\u007fa\"]"},
        SuiteCase{"y_structure_lonely_false", "false", "false"},
        SuiteCase{"y_structure_lonely_int", "42", "42"},
        SuiteCase{"y_structure_lonely_negative_real", "-0.1", "-0.10000000000000001"},
        SuiteCase{"y_structure_lonely_null", "null", "null"},
        SuiteCase{"y_structure_lonely_string", "\"asd\"", "\"asd\""},
        SuiteCase{"y_structure_lonely_true", "true", "true"},
        SuiteCase{"y_structure_string_empty", "\"\"", "\"\""},
        SuiteCase{"y_structure_trailing_newline", "[\"a\"]\n", "[\"a\"]"},
        SuiteCase{"y_structure_true_in_array", "[true]", "[true]"},
        SuiteCase{"y_structure_whitespace_array", " [] ", "[]"}),
    suiteParamName);

INSTANTIATE_TEST_SUITE_P(
    Refused, JsonTestSuite,
    ::testing::Values(
        SuiteCase{"n_array_1_true_without_comma", "[1 true]", kRefused},
        SuiteCase{"n_array_a_invalid_utf8", "[a\xE5]", kRefused},
        SuiteCase{"n_array_colon_instead_of_comma", "[\"\": 1]", kRefused},
        SuiteCase{"n_array_comma_after_close", "[\"\"],", kRefused},
        SuiteCase{"n_array_comma_and_number", "[,1]", kRefused},
        SuiteCase{"n_array_double_comma", "[1,,2]", kRefused},
        SuiteCase{"n_array_double_extra_comma", "[\"x\",,]", kRefused},
        SuiteCase{"n_array_extra_close", "[\"x\"]]", kRefused},
        SuiteCase{"n_array_extra_comma", "[\"\",]", kRefused},
        SuiteCase{"n_array_incomplete", "[\"x\"", kRefused},
        SuiteCase{"n_array_incomplete_invalid_value", "[x", kRefused},
        SuiteCase{"n_array_inner_array_no_comma", "[3[4]]", kRefused},
        SuiteCase{"n_array_invalid_utf8", "[\xFF]", kRefused},
        SuiteCase{"n_array_items_separated_by_semicolon", "[1:2]", kRefused},
        SuiteCase{"n_array_just_comma", "[,]", kRefused},
        SuiteCase{"n_array_just_minus", "[-]", kRefused},
        SuiteCase{"n_array_missing_value", "[   , \"\"]", kRefused},
        SuiteCase{"n_array_newlines_unclosed", "[\"a\",\n4\n,1,", kRefused},
        SuiteCase{"n_array_number_and_comma", "[1,]", kRefused},
        SuiteCase{"n_array_number_and_several_commas", "[1,,]", kRefused},
        SuiteCase{"n_array_spaces_vertical_tab_formfeed", "[\"\va\"\\f]", kRefused},
        SuiteCase{"n_array_star_inside", "[*]", kRefused},
        SuiteCase{"n_array_unclosed", "[\"\"", kRefused},
        SuiteCase{"n_array_unclosed_trailing_comma", "[1,", kRefused},
        SuiteCase{"n_array_unclosed_with_new_lines", "[1,\n1\n,1", kRefused},
        SuiteCase{"n_array_unclosed_with_object_inside", "[{}", kRefused},
        SuiteCase{"n_incomplete_false", "[fals]", kRefused},
        SuiteCase{"n_incomplete_null", "[nul]", kRefused},
        SuiteCase{"n_incomplete_true", "[tru]", kRefused},
        SuiteCase{"n_multidigit_number_then_00", bytes("123\0"), kRefused},
        SuiteCase{"n_number_++", "[++1234]", kRefused},
        SuiteCase{"n_number_+1", "[+1]", kRefused},
        SuiteCase{"n_number_+Inf", "[+Inf]", kRefused},
        SuiteCase{"n_number_-01", "[-01]", kRefused},
        SuiteCase{"n_number_-1.0.", "[-1.0.]", kRefused},
        SuiteCase{"n_number_-NaN", "[-NaN]", kRefused},
        SuiteCase{"n_number_.-1", "[.-1]", kRefused},
        SuiteCase{"n_number_0.1.2", "[0.1.2]", kRefused},
        SuiteCase{"n_number_0.3e+", "[0.3e+]", kRefused},
        SuiteCase{"n_number_0.3e", "[0.3e]", kRefused},
        SuiteCase{"n_number_0_capital_E+", "[0E+]", kRefused},
        SuiteCase{"n_number_0_capital_E", "[0E]", kRefused},
        SuiteCase{"n_number_0e+", "[0e+]", kRefused},
        SuiteCase{"n_number_0e", "[0e]", kRefused},
        SuiteCase{"n_number_1.0e+", "[1.0e+]", kRefused},
        SuiteCase{"n_number_1.0e-", "[1.0e-]", kRefused},
        SuiteCase{"n_number_1.0e", "[1.0e]", kRefused},
        SuiteCase{"n_number_1_000", "[1 000.0]", kRefused},
        SuiteCase{"n_number_1eE2", "[1eE2]", kRefused},
        SuiteCase{"n_number_9.e+", "[9.e+]", kRefused},
        SuiteCase{"n_number_Inf", "[Inf]", kRefused},
        SuiteCase{"n_number_NaN", "[NaN]", kRefused},
        SuiteCase{"n_number_U+FF11_fullwidth_digit_one", "[\xEF\xBC\x91]", kRefused},
        SuiteCase{"n_number_expression", "[1+2]", kRefused},
        SuiteCase{"n_number_hex_1_digit", "[0x1]", kRefused},
        SuiteCase{"n_number_hex_2_digits", "[0x42]", kRefused},
        SuiteCase{"n_number_infinity", "[Infinity]", kRefused},
        SuiteCase{"n_number_invalid+-", "[0e+-1]", kRefused},
        SuiteCase{"n_number_invalid-negative-real", "[-123.123foo]", kRefused},
        SuiteCase{"n_number_minus_infinity", "[-Infinity]", kRefused},
        SuiteCase{"n_number_minus_sign_with_trailing_garbage", "[-foo]", kRefused},
        SuiteCase{"n_number_minus_space_1", "[- 1]", kRefused},
        SuiteCase{"n_number_neg_int_starting_with_zero", "[-012]", kRefused},
        SuiteCase{"n_number_neg_with_garbage_at_end", "[-1x]", kRefused},
        SuiteCase{"n_number_real_garbage_after_e", "[1ea]", kRefused},
        SuiteCase{"n_number_with_alpha", "[1.2a-3]", kRefused},
        SuiteCase{"n_number_with_alpha_char", "[1.8011670033376514H-308]", kRefused},
        SuiteCase{"n_number_with_leading_zero", "[012]", kRefused},
        SuiteCase{"n_object_bad_value", "[\"x\", truth]", kRefused},
        SuiteCase{"n_object_bracket_key", "{[: \"x\"}\n", kRefused},
        SuiteCase{"n_object_comma_instead_of_colon", "{\"x\", null}", kRefused},
        SuiteCase{"n_object_double_colon", "{\"x\"::\"b\"}", kRefused},
        SuiteCase{"n_object_emoji", "{\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD}", kRefused},
        SuiteCase{"n_object_garbage_at_end", "{\"a\":\"a\" 123}", kRefused},
        SuiteCase{"n_object_key_with_single_quotes", "{key: 'value'}", kRefused},
        SuiteCase{"n_object_missing_colon", "{\"a\" b}", kRefused},
        SuiteCase{"n_object_missing_key", "{:\"b\"}", kRefused},
        SuiteCase{"n_object_missing_semicolon", "{\"a\" \"b\"}", kRefused},
        SuiteCase{"n_object_missing_value", "{\"a\":", kRefused},
        SuiteCase{"n_object_no-colon", "{\"a\"", kRefused},
        SuiteCase{"n_object_non_string_key", "{1:1}", kRefused},
        SuiteCase{"n_object_repeated_null_null", "{null:null,null:null}", kRefused},
        SuiteCase{"n_object_several_trailing_commas", "{\"id\":0,,,,,}", kRefused},
        SuiteCase{"n_object_single_quote", "{'a':0}", kRefused},
        SuiteCase{"n_object_trailing_comma", "{\"id\":0,}", kRefused},
        SuiteCase{"n_object_trailing_comment", "{\"a\":\"b\"}/**/", kRefused},
        SuiteCase{"n_object_trailing_comment_slash_open", "{\"a\":\"b\"}//", kRefused},
        SuiteCase{"n_object_two_commas_in_a_row", "{\"a\":\"b\",,\"c\":\"d\"}", kRefused},
        SuiteCase{"n_object_unquoted_key", "{a: \"b\"}", kRefused},
        SuiteCase{"n_object_unterminated-value", "{\"a\":\"a", kRefused},
        SuiteCase{"n_object_with_single_string", "{ \"foo\" : \"bar\", \"a\" }", kRefused},
        SuiteCase{"n_object_with_trailing_garbage", "{\"a\":\"b\"}#", kRefused},
        SuiteCase{"n_single_space", " ", kRefused},
        SuiteCase{"n_string_1_surrogate_then_escape", "[\"\\uD800\\\"]", kRefused},
        SuiteCase{"n_string_1_surrogate_then_escape_u", "[\"\\uD800\\u\"]", kRefused},
        SuiteCase{"n_string_1_surrogate_then_escape_u1", "[\"\\uD800\\u1\"]", kRefused},
        SuiteCase{"n_string_1_surrogate_then_escape_u1x", "[\"\\uD800\\u1x\"]", kRefused},
        SuiteCase{"n_string_accentuated_char_no_quotes", "[\xC3\xA9]", kRefused},
        SuiteCase{"n_string_backslash_00", bytes("[\"\\\0\"]"), kRefused},
        SuiteCase{"n_string_escape_x", "[\"\\x00\"]", kRefused},
        SuiteCase{"n_string_escaped_backslash_bad", "[\"\\\\\\\"]", kRefused},
        SuiteCase{"n_string_escaped_ctrl_char_tab", "[\"\\\t\"]", kRefused},
        SuiteCase{"n_string_escaped_emoji", "[\"\\\xF0\x9F\x8C\x80\"]", kRefused},
        SuiteCase{"n_string_incomplete_escape", "[\"\\\"]", kRefused},
        SuiteCase{"n_string_incomplete_escaped_character", "[\"\\u00A\"]", kRefused},
        SuiteCase{"n_string_incomplete_surrogate", "[\"\\uD834\\uDd\"]", kRefused},
        SuiteCase{"n_string_incomplete_surrogate_escape_invalid", "[\"\\uD800\\uD800\\x\"]", kRefused},
        SuiteCase{"n_string_invalid-utf-8-in-escape", "[\"\\u\xE5\"]", kRefused},
        SuiteCase{"n_string_invalid_backslash_esc", "[\"\\a\"]", kRefused},
        SuiteCase{"n_string_invalid_unicode_escape", "[\"\\uqqqq\"]", kRefused},
        SuiteCase{"n_string_invalid_utf8_after_escape", "[\"\\\xE5\"]", kRefused},
        SuiteCase{"n_string_leading_uescaped_thinspace", "[\\u0020\"asd\"]", kRefused},
        SuiteCase{"n_string_no_quotes_with_bad_escape", "[\\n]", kRefused},
        SuiteCase{"n_string_single_doublequote", "\"", kRefused},
        SuiteCase{"n_string_single_quote", "['single quote']", kRefused},
        SuiteCase{"n_string_single_string_no_double_quotes", "abc", kRefused},
        SuiteCase{"n_string_start_escape_unclosed", "[\"\\", kRefused},
        SuiteCase{"n_string_unescaped_ctrl_char", bytes("[\"a\0a\"]"), kRefused},
        SuiteCase{"n_string_unicode_CapitalU", "\"\\UA66D\"", kRefused},
        SuiteCase{"n_string_with_trailing_garbage", "\"\"x", kRefused},
        SuiteCase{"n_structure_U+2060_word_joined", "[\xE2\x81\xA0]", kRefused},
        SuiteCase{"n_structure_UTF8_BOM_no_data", "\xEF\xBB\xBF", kRefused},
        SuiteCase{"n_structure_angle_bracket_.", "<.>", kRefused},
        SuiteCase{"n_structure_angle_bracket_null", "[<null>]", kRefused},
        SuiteCase{"n_structure_array_trailing_garbage", "[1]x", kRefused},
        SuiteCase{"n_structure_array_with_extra_array_close", "[1]]", kRefused},
        SuiteCase{"n_structure_array_with_unclosed_string", "[\"asd]", kRefused},
        SuiteCase{"n_structure_ascii-unicode-identifier", "a\xC3\xA5", kRefused},
        SuiteCase{"n_structure_capitalized_True", "[True]", kRefused},
        SuiteCase{"n_structure_close_unopened_array", "1]", kRefused},
        SuiteCase{"n_structure_comma_instead_of_closing_brace", "{\"x\": true,", kRefused},
        SuiteCase{"n_structure_double_array", "[][]", kRefused},
        SuiteCase{"n_structure_end_array", "]", kRefused},
        SuiteCase{"n_structure_incomplete_UTF8_BOM", "\xEF\xBB{}", kRefused},
        SuiteCase{"n_structure_lone-invalid-utf-8", "\xE5", kRefused},
        SuiteCase{"n_structure_lone-open-bracket", "[", kRefused},
        SuiteCase{"n_structure_no_data", "", kRefused},
        SuiteCase{"n_structure_null-byte-outside-string", bytes("[\0]"), kRefused},
        SuiteCase{"n_structure_number_with_trailing_garbage", "2@", kRefused},
        SuiteCase{"n_structure_object_followed_by_closing_object", "{}}", kRefused},
        SuiteCase{"n_structure_object_unclosed_no_value", "{\"\":", kRefused},
        SuiteCase{"n_structure_object_with_comment", "{\"a\":/*comment*/\"b\"}", kRefused},
        SuiteCase{"n_structure_object_with_trailing_garbage", "{\"a\": true} \"x\"", kRefused},
        SuiteCase{"n_structure_open_array_apostrophe", "['", kRefused},
        SuiteCase{"n_structure_open_array_comma", "[,", kRefused},
        SuiteCase{"n_structure_open_array_open_object", "[{", kRefused},
        SuiteCase{"n_structure_open_array_open_string", "[\"a", kRefused},
        SuiteCase{"n_structure_open_array_string", "[\"a\"", kRefused},
        SuiteCase{"n_structure_open_object", "{", kRefused},
        SuiteCase{"n_structure_open_object_close_array", "{]", kRefused},
        SuiteCase{"n_structure_open_object_comma", "{,", kRefused},
        SuiteCase{"n_structure_open_object_open_array", "{[", kRefused},
        SuiteCase{"n_structure_open_object_open_string", "{\"a", kRefused},
        SuiteCase{"n_structure_open_object_string_with_apostrophes", "{'a'", kRefused},
        SuiteCase{"n_structure_open_open", "[\"\\{[\"\\{[\"\\{[\"\\{", kRefused},
        SuiteCase{"n_structure_single_eacute", "\xE9", kRefused},
        SuiteCase{"n_structure_single_star", "*", kRefused},
        SuiteCase{"n_structure_trailing_#", "{\"a\":\"b\"}#{}", kRefused},
        SuiteCase{"n_structure_uescaped_LF_before_string", "[\\u000A\"\"]", kRefused},
        SuiteCase{"n_structure_unclosed_array", "[1", kRefused},
        SuiteCase{"n_structure_unclosed_array_partial_null", "[ false, nul", kRefused},
        SuiteCase{"n_structure_unclosed_array_unfinished_false", "[ true, fals", kRefused},
        SuiteCase{"n_structure_unclosed_array_unfinished_true", "[ false, tru", kRefused},
        SuiteCase{"n_structure_unclosed_object", "{\"asd\":\"asd\"", kRefused},
        SuiteCase{"n_structure_unicode-identifier", "\xC3\xA5", kRefused}),
    suiteParamName);

// These inputs keep their n_ names but must be read. Digits on one side of the point are enough:
// "-2." gives -2 and ".123" gives 0.123. An exponent may follow the bare point, so "2.e+3" is
// 2000. A form feed between the brackets still leaves an empty array. Raw line feeds and tabs
// inside strings are kept and come back as \n and \t, so the written form is strict JSON even when
// the input was not.
INSTANTIATE_TEST_SUITE_P(
    Lenient, JsonTestSuite,
    ::testing::Values(
        SuiteCase{"n_number_-2.", "[-2.]", "[-2]"},
        SuiteCase{"n_number_.2e-3", "[.2e-3]", "[0.00020000000000000001]"},
        SuiteCase{"n_number_0.e1", "[0.e1]", "[0]"},
        SuiteCase{"n_number_2.e+3", "[2.e+3]", "[2000]"},
        SuiteCase{"n_number_2.e-3", "[2.e-3]", "[0.002]"},
        SuiteCase{"n_number_2.e3", "[2.e3]", "[2000]"},
        SuiteCase{"n_number_neg_real_without_int_part", "[-.123]", "[-0.123]"},
        SuiteCase{"n_number_real_without_fractional_part", "[1.]", "[1]"},
        SuiteCase{"n_number_starting_with_dot", "[.123]", "[0.123]"},
        SuiteCase{"n_string_unescaped_newline", "[\"new\nline\"]", "[\"new\\nline\"]"},
        SuiteCase{"n_string_unescaped_tab", "[\"\t\"]", "[\"\\t\"]"},
        SuiteCase{"n_structure_whitespace_formfeed", "[\f]", "[]"}),
    suiteParamName);

INSTANTIATE_TEST_SUITE_P(
    ImplementationDefined, JsonTestSuite,
    ::testing::Values(
        SuiteCase{"i_number_double_huge_neg_exp", "[123.456e-789]", "[0]"},
        SuiteCase{"i_number_real_underflow", "[123e-10000000]", "[0]"},
        // Beyond the double range there is no number to hold.
        SuiteCase{"i_number_neg_int_huge_exp", "[-1e+9999]", kRefused},
        SuiteCase{"i_number_pos_double_huge_exp", "[1.5e+9999]", kRefused},
        SuiteCase{"i_number_real_neg_overflow", "[-123123e100000]", kRefused},
        SuiteCase{"i_number_real_pos_overflow", "[123123e100000]", kRefused},
        // Integers beyond 64 bits are clamped.
        SuiteCase{"i_number_too_big_neg_int", "[-123123123123123123123123123123]", "[-9223372036854775808]"},
        SuiteCase{"i_number_too_big_pos_int", "[100000000000000000000]", "[18446744073709551615]"},
        SuiteCase{"i_number_very_big_negative_int", "[-237462374673276894279832749832423479823246327846]",
                  "[-9223372036854775808]"},
        // Lone surrogate escapes become U+FFFD.
        SuiteCase{"i_object_key_lone_2nd_surrogate", "{\"\\uDFAA\":0}", "{\"\xEF\xBF\xBD\":0}"},
        SuiteCase{"i_string_1st_surrogate_but_2nd_missing", "[\"\\uDADA\"]", "[\"\xEF\xBF\xBD\"]"},
        SuiteCase{"i_string_1st_valid_surrogate_2nd_invalid", "[\"\\uD888\\u1234\"]", "[\"\xEF\xBF\xBD\xE1\x88\xB4\"]"},
        SuiteCase{"i_string_incomplete_surrogate_and_escape_valid", "[\"\\uD800\\n\"]", "[\"\xEF\xBF\xBD\\n\"]"},
        SuiteCase{"i_string_incomplete_surrogate_pair", "[\"\\uDd1ea\"]", "[\"\xEF\xBF\xBD" "a\"]"},
        SuiteCase{"i_string_incomplete_surrogates_escape_valid", "[\"\\uD800\\uD800\\n\"]",
                  "[\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\"]"},
        SuiteCase{"i_string_invalid_lonely_surrogate", "[\"\\ud800\"]", "[\"\xEF\xBF\xBD\"]"},
        SuiteCase{"i_string_invalid_surrogate", "[\"\\ud800abc\"]", "[\"\xEF\xBF\xBD" "abc\"]"},
        SuiteCase{"i_string_inverted_surrogates_U+1D11E", "[\"\\uDd1e\\uD834\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
        SuiteCase{"i_string_lone_second_surrogate", "[\"\\uDFAA\"]", "[\"\xEF\xBF\xBD\"]"},
        // Raw bytes are checked for the shape of a sequence only: lead byte, then continuation bytes.
        SuiteCase{"i_string_UTF8_surrogate_U+D800", "[\"\xED\xA0\x80\"]", "[\"\xED\xA0\x80\"]"},
        SuiteCase{"i_string_not_in_unicode_range", "[\"\xF4\xBF\xBF\xBF\"]", "[\"\xF4\xBF\xBF\xBF\"]"},
        SuiteCase{"i_string_overlong_sequence_2_bytes", "[\"\xC0\xAF\"]", "[\"\xC0\xAF\"]"},
        SuiteCase{"i_string_overlong_sequence_6_bytes", "[\"\xFC\x83\xBF\xBF\xBF\xBF\"]",
                  "[\"\xFC\x83\xBF\xBF\xBF\xBF\"]"},
        SuiteCase{"i_string_overlong_sequence_6_bytes_null", "[\"\xFC\x80\x80\x80\x80\x80\"]",
                  "[\"\xFC\x80\x80\x80\x80\x80\"]"},
        SuiteCase{"i_string_UTF-8_invalid_sequence", "[\"\xE6\x97\xA5\xD1\x88\xFA\"]", kRefused},
        SuiteCase{"i_string_invalid_utf-8", "[\"\xFF\"]", kRefused},
        SuiteCase{"i_string_iso_latin_1", "[\"\xE9\"]", kRefused},
        SuiteCase{"i_string_lone_utf8_continuation_byte", "[\"\x81\"]", kRefused},
        SuiteCase{"i_string_truncated-utf-8", "[\"\xE0\xFF\"]", kRefused},
        SuiteCase{"i_string_UTF-16LE_with_BOM", bytes("\xFF\xFE[\0\"\0\xE9\0\"\0]\0"), kRefused},
        SuiteCase{"i_string_utf16BE_no_BOM", bytes("\0[\0\"\0\xE9\0\"\0]"), kRefused},
        SuiteCase{"i_string_utf16LE_no_BOM", bytes("[\0\"\0\xE9\0\"\0]\0"), kRefused},
        SuiteCase{"i_structure_UTF-8_BOM_empty_object", "\xEF\xBB\xBF{}", "{}"}),
    suiteParamName);

TEST(VrJsonParser, ByteOrderMark) {
    // One mark is skipped at the very start of the text. It is not white space: a second mark, a
    // mark after a blank, or one before or after an inner value makes the text fail.
    EXPECT_EQ(reparse("\xEF\xBB\xBF{\"a\":[1]}"), "{\"a\":[1]}");
    // After the mark, normal white space may follow before the value.
    EXPECT_EQ(reparse("\xEF\xBB\xBF 7 "), "7");
    EXPECT_EQ(reparse("\xEF\xBB\xBF"), "FAIL");
    EXPECT_EQ(reparse("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "FAIL");
    EXPECT_EQ(reparse(" \xEF\xBB\xBF{}"), "FAIL");
    EXPECT_EQ(reparse("{\"a\":\xEF\xBB\xBF 1}"), "FAIL");
    EXPECT_EQ(reparse("[1,\xEF\xBB\xBF 2]"), "FAIL");
    EXPECT_EQ(reparse("[1]\xEF\xBB\xBF"), "FAIL");
    // Two of the three bytes are not skipped as a mark and do not start a value either.
    EXPECT_EQ(reparse("\xEF\xBB"), "FAIL");
    // Inside a string literal the mark is ordinary text.
    EXPECT_EQ(heldString("\"\xEF\xBB\xBF\""), "\xEF\xBB\xBF");
}

// The kind is kept beside the written text because the text does not show it: "5" and "5.0" are
// both written as 5, though one is held as eUInt32 and the other as eDouble.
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
    // Stops here on a refusal, since the checks below need a parsed number, and adds the parser's
    // message to the report.
    ASSERT_EQ(r.getCode(), VrError::eNoError) << c.text << ": " << r.getMessage();
    JsonNumber n(vrint32(0));
    ASSERT_EQ(v.getImpl()->getNumber(n), VrError::eNoError);
    EXPECT_EQ(n.getKind(), c.kind) << c.text;
    // The kind is not preserved by a round trip. "4294967296.0" is a double here but is written
    // without a point, so reading the result again would give eUInt64.
    EXPECT_EQ(compact(v), c.written) << c.text;
}

// An integer without a sign is unsigned and takes 32 bits when it fits: 4294967295 is eUInt32, one
// more is eUInt64. A minus sign makes it signed, even for -0, with the same step to 64 bits at
// -2147483649. A point or an exponent makes a double whatever the value, so 5e0 is eDouble. This
// also decides the sign of zero: -0 is written as 0, but -0.0 as -0. Integers too large for 64
// bits are clamped to the nearest limit and keep their 64-bit kind; they do not become doubles.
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

// The list covers leading zeros, also behind a minus sign, a plus sign in front, an exponent
// without digits or with a fraction, and a point with no digit on either side. The last group
// marks the limit of the leniency shown above: "1." and ".5" are numbers, while "." and "-." are
// not. Words for infinity and not-a-number are no JSON values, though strtod would read them.
TEST(VrJsonParser, MalformedNumbersFail) {
    for (const char* text : {"01", "+1", "1e", "1e+", "1E-", "--1", "-", ".", "-.", ".e1", "-.e1", "1.2.3",
                             "- 1", "0x10", "1..", "00", "-01", "1e5.5", "Infinity", "NaN", "-inf"}) {
        EXPECT_EQ(reparse(text), "FAIL") << text;
    }
}

TEST(VrJsonParser, NumberOverflowingADoubleIsNotANumber) {
    // Infinity could never be written back as JSON; an underflow reads as zero.
    for (const char* text : {"1e400", "-1e400", "[1.8e308]"}) {
        // The third text shows that one number out of range makes the whole document fail, not
        // just that element.
        EXPECT_EQ(reparse(text), "FAIL") << text;
    }
    // Ten to the power of 309 exceeds the largest double, about 1.8e308, without an exponent in
    // the text. The ".5" matters: without it the digits would form an integer, which is clamped to
    // 18446744073709551615 and accepted.
    EXPECT_EQ(reparse(std::string("1") + std::string(309, '0') + ".5"), "FAIL");
    EXPECT_EQ(reparse("1e-400"), "0");
    // The largest finite double is still read, so the refusal begins just above it.
    EXPECT_EQ(reparse("1.7976931348623157e308"), "1.7976931348623157e+308");
}

// The literal includes its quotes and any blanks around them; bytes is the decoded content, or
// "FAIL" where the literal must be refused.
struct EscapeCase {
    std::string literal;
    std::string bytes;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << printable(c.literal); }

class JsonEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Compares the content held by the value, not a written form, so an error in decoding cannot be
// cancelled out by the writer.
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
    // The array has 8 bytes with its terminator. Callers that use sizeof must subtract one,
    // because the terminator counts as text after the value.
    const char text[] = "{\"a\":1}";
    VrJsonValue v;
    EXPECT_EQ(VrJsonParser::parse(text, sizeof(text), v).getCode(), VrError::eBadFormat);  // counts the NUL
    // The same value object is used again after the failed parse and takes the new result.
    EXPECT_EQ(VrJsonParser::parse(text, sizeof(text) - 1, v).getCode(), VrError::eNoError);
}

TEST(VrJsonParser, OnlyTheGivenRangeIsRead) {
    // Valid JSON ends after 5 bytes and unrelated characters follow in the same memory, as in a
    // larger buffer that is parsed in place.
    const char text[] = "[1,2]garbage";
    VrJsonValue v;
    ASSERT_EQ(VrJsonParser::parse(text, 5, v).getCode(), VrError::eNoError);
    EXPECT_EQ(compact(v), "[1,2]");
    // With length 4 the closing bracket is the very next byte in memory, yet the array must count
    // as unclosed.
    EXPECT_EQ(VrJsonParser::parse(text, 4, v).getCode(), VrError::eBadFormat);
}

TEST(VrJsonParser, NullTextIsABadParameter) {
    VrJsonValue v;
    // The pointer is checked even though the length is 0. Empty text behind a valid pointer gives
    // eBadFormat instead, so the two cases can be told apart by code.
    VrResult r = VrJsonParser::parse(NULL, 0, v);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    // The message quotes the condition after macro expansion, and __null is what NULL stands for
    // in GCC and Clang, so the expected text depends on the compiler. As in the refusal test, the
    // number after the colon is left open.
    EXPECT_EQ(std::string(r.getMessage()).rfind("Parameter check \"text != __null\" failed at , vrjsonparser.cpp:", 0),
              0u)
        << r.getMessage();
}

TEST(VrJsonParser, DuplicateKeyKeepsTheLastValue) {
    VrJsonValue v;
    ASSERT_EQ(parse("{\"a\":1,\"a\":2}", v).getCode(), VrError::eNoError);
    VrJsonValue a;
    // Looks the member up instead of comparing written text, so the lookup is shown to find the
    // later value too.
    ASSERT_EQ(v.getMember("a", a).getCode(), VrError::eNoError);
    JsonNumber n(vrint32(0));
    ASSERT_EQ(a.getImpl()->getNumber(n), VrError::eNoError);
    EXPECT_EQ(n.getKind(), JsonNumber::eUInt32);
    EXPECT_EQ(n.getUInt32(), 2u);
}

TEST(VrJsonParser, UploadUrlAnswer) {
    VrJsonValue v;
    // A realistic answer with an address in it: slashes, the question mark and "%2F" must come out
    // untouched, because the parser decodes JSON escapes and no percent encoding.
    ASSERT_EQ(parse("{\"uploadUrl\":\"https://up.example.com/b/x.zip?sig=a%2Fb\",\"expires\":900}", v).getCode(),
              VrError::eNoError);
    VrJsonValue url;
    ASSERT_EQ(v.getMember("uploadUrl", url).getCode(), VrError::eNoError);
    VrString s;
    ASSERT_EQ(url.getString(s).getCode(), VrError::eNoError);
    EXPECT_STREQ(s.c_str(), "https://up.example.com/b/x.zip?sig=a%2Fb");
}

namespace {
// Builds open repeated levels times, then core, then close as often. Two levels of "[" and "]"
// give [[]]. Two levels of {"a": with core 1 give {"a":{"a":1}}; objects need a core because a
// value must follow the innermost colon.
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
    // Every text in this pair and the next is well formed, so depth is the one thing that
    // separates success from failure. The limit counts containers: the number inside 512 objects
    // does not add a level.
    EXPECT_NE(reparse(nested("[", "]", 512)), "FAIL");
    EXPECT_EQ(reparse(nested("[", "]", 513)), "FAIL");
    EXPECT_NE(reparse(nested("{\"a\":", "}", 512, "1")), "FAIL");
    EXPECT_EQ(reparse(nested("{\"a\":", "}", 513, "1")), "FAIL");
    // Arrays and objects share one count: 256 repetitions of an array holding an object make 512
    // levels and are accepted. Separate counters would let this shape go twice as deep.
    EXPECT_NE(reparse(nested("[{\"k\":", "}]", 256, "1")), "FAIL");
    // At the permitted depth the check for text after the value still applies.
    EXPECT_EQ(reparse(nested("[{\"k\":", "}]", 256, "1") + "x"), "FAIL");
    // One more array around the same text makes 513 levels.
    EXPECT_EQ(reparse("[" + nested("[{\"k\":", "}]", 256, "1") + "]"), "FAIL");
    // Far deeper input fails cleanly instead of running out of stack.
    VrJsonValue v;
    EXPECT_EQ(parse(std::string(100000, '['), v).getCode(), VrError::eBadFormat);
    // The text before this one is also unclosed, so it would fail at any depth. These two are
    // complete and can be refused for their depth alone.
    EXPECT_EQ(parse(nested("[", "]", 100000), v).getCode(), VrError::eBadFormat);
    EXPECT_EQ(parse(nested("{\"a\":", "}", 100000, "1"), v).getCode(), VrError::eBadFormat);
}

// Tests the functions that read one item from a range and move the caller's cursor. Unlike
// VrJsonParser::parse they accept text after the item, so a caller can go on reading from the
// cursor and must check for leftovers itself.
TEST(VrJsonParser, ValueAndStringCursors) {
    const std::string text = "  [1, \"two\"]  rest";
    const char* cursor = text.data();
    JsonValue value;
    ASSERT_TRUE(foundation::json::parseJsonValue(cursor, text.data() + text.size(), value));
    // The cursor stops directly behind the closing bracket. Blanks before the value were skipped,
    // those after it were not. Building a string from the cursor works because text.data() ends
    // with a zero byte.
    EXPECT_EQ(std::string(cursor), "  rest");

    // Offset 14 is the letter r: two blanks, ten characters of array and two more blanks come
    // before it.
    const char* bad = text.data() + 14;  // "rest"
    JsonValue untouched("keep");
    EXPECT_FALSE(foundation::json::parseJsonValue(bad, text.data() + text.size(), untouched));
    // A failure leaves both the cursor and the value as they were, so a caller can try another
    // reading from the same place.
    EXPECT_EQ(bad, text.data() + 14);
    std::string s;
    EXPECT_EQ(untouched.getString(s), VrError::eNoError);
    EXPECT_EQ(s, "keep");

    // The text holds a backslash and the letter t, not a tab; the tab appears in the decoded
    // output.
    const std::string lit = " \"a\\tb\":";
    cursor = lit.data();
    std::string out;
    ASSERT_TRUE(foundation::json::parseJsonString(cursor, lit.data() + lit.size(), out));
    EXPECT_EQ(out, "a\tb");
    // Leading white space is skipped and the cursor rests on the character after the closing
    // quote, where a reader of object members would look for the colon.
    EXPECT_EQ(*cursor, ':');
    const char* start = cursor;
    out = "keep";
    // The cursor now points at the colon, so no string starts there. Neither the cursor nor out
    // may change, just as with a failed value above.
    EXPECT_FALSE(foundation::json::parseJsonString(cursor, lit.data() + lit.size(), out));
    EXPECT_EQ(cursor, start);
    EXPECT_EQ(out, "keep");
}
