/*
 * Checks JSON text output at three depths: the handle-based serialize, which fills a string object
 * and reports a VrResult; writeJson, which appends to a std::string and returns a bool; and
 * JsonFormatter, driven call by call. Values are built in memory or parsed from text, written out,
 * and compared byte for byte with literals or with printf. Failure cases also check that the
 * output keeps its earlier content. The tests share no data, but the locale test changes
 * process-wide state and has to restore it before it ends.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include "JsonFormatter.h"
#include "JsonValue.h"
#include "VrJsonParser.h"
#include "VrJsonSerializer.h"
#include "VrJsonValue.h"
#include "VrString.h"
#include "VrUTF8String.h"

using foundation::json::JsonFormatter;
using foundation::json::JsonValue;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
// serialize the caller therefore still gets whatever out holds, and its own comparison runs too.
std::string serialized(const JsonValue& v) {
    VrJsonValue handle(std::make_shared<JsonValue>(v.getData()));
    VrString out;
    VrResult r = VrJsonSerializer::serialize(handle, out);
    EXPECT_EQ(r.getCode(), VrError::eNoError) << r.getMessage();
    return out.c_str();
}

// Reference text from the C library. Seventeen significant digits identify any IEEE double, and
// the longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer has ample
// room. snprintf follows the process locale, so comparisons against it need a decimal point there.
std::string printfG17(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// Formats one bare number with no array or object around it. The outcome of real() is not looked
// at, so pass finite values here; refusal of the others is tested through writeJson.
std::string formatReal(double v) {
    std::string out;
    JsonFormatter f(&out);
    f.real(v);
    return out;
}

}  // namespace

TEST(VrJsonSerializer, UploadRequestBody) {
    VrJsonValue body(VrJsonValue::kEmptyObject);
    ASSERT_EQ(body.setMember("filename", "x.zip").getCode(), VrError::eNoError);
    ASSERT_EQ(body.setMember("contentType", "application/zip").getCode(), VrError::eNoError);

    VrString text;
    ASSERT_EQ(VrJsonSerializer::serialize(body, text).getCode(), VrError::eNoError);
    // filename was set first but is expected last: members come out in key order, not in the order
    // they were set.
    EXPECT_STREQ(text.c_str(), "{\"contentType\":\"application/zip\",\"filename\":\"x.zip\"}");

    VrUTF8String utf8;
    ASSERT_EQ(VrJsonSerializer::serialize(body, utf8).getCode(), VrError::eNoError);
    // Building the string from the byte count, not up to a terminator, also checks
    // getNumBytesUsed: a count that included a trailing NUL would make the comparison fail.
    EXPECT_EQ(std::string(utf8.c_str(), utf8.getNumBytesUsed()),
              "{\"contentType\":\"application/zip\",\"filename\":\"x.zip\"}");
}

TEST(VrJsonSerializer, Structures) {
    JsonValue emptyObject{JsonValue::ObjectTag()};
    JsonValue emptyArray{JsonValue::ArrayTag()};
    EXPECT_EQ(serialized(emptyObject), "{}");
    EXPECT_EQ(serialized(emptyArray), "[]");
    EXPECT_EQ(serialized(JsonValue()), "null");
    EXPECT_EQ(serialized(JsonValue(true)), "true");
    EXPECT_EQ(serialized(JsonValue("s")), "\"s\"");

    JsonValue a{JsonValue::ArrayTag()};
    ASSERT_EQ(a.append(JsonValue(vruint32(1))), VrError::eNoError);
    ASSERT_EQ(a.append(JsonValue(vruint32(2))), VrError::eNoError);
    JsonValue o{JsonValue::ObjectTag()};
    ASSERT_EQ(o.setMember("a", a), VrError::eNoError);
    EXPECT_EQ(serialized(o), "{\"a\":[1,2]}");

    // Empty containers are followed by siblings here, so a separator lost or doubled after a bare
    // [] or {} would show up.
    JsonValue mixed{JsonValue::ArrayTag()};
    ASSERT_EQ(mixed.append(emptyArray), VrError::eNoError);
    ASSERT_EQ(mixed.append(emptyObject), VrError::eNoError);
    ASSERT_EQ(mixed.append(o), VrError::eNoError);
    ASSERT_EQ(mixed.append(JsonValue()), VrError::eNoError);
    JsonValue outer{JsonValue::ObjectTag()};
    ASSERT_EQ(outer.setMember("z", mixed), VrError::eNoError);
    ASSERT_EQ(outer.setMember("b", emptyObject), VrError::eNoError);
    ASSERT_EQ(outer.setMember("c", JsonValue(false)), VrError::eNoError);
    EXPECT_EQ(serialized(outer), "{\"b\":{},\"c\":false,\"z\":[[],{},{\"a\":[1,2]},null]}");
}

TEST(VrJsonSerializer, Escaping) {
    struct Case {
        // std::string rather than a char pointer, because one case starts with a NUL byte and
        // needs its explicit length of 4.
        std::string bytes;
        std::string written;
    };
    const Case cases[] = {
        {"\t\"\x01", "\"\\t\\\"\\u0001\""},
        {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
        {std::string("\0\x1b\x1f\x7f", 4), "\"\\u0000\\u001b\\u001f\\u007f\""},
        {"/ \x20~", "\"/ \x20~\""},
        {"\xC3\xA9\x80\xFF", "\"\xC3\xA9\x80\xFF\""},
        // Bytes that are not UTF-8 pass through as they are, even a lead byte before the quote.
        {"\xE2", "\"\xE2\""},
        {"a\xF0\x9F", "\"a\xF0\x9F\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serialized(JsonValue(c.bytes)), c.written);
        // Keys are escaped alike.
        JsonValue o{JsonValue::ObjectTag()};
        if (c.bytes.empty()) continue;
        ASSERT_EQ(o.setMember(c.bytes, JsonValue()), VrError::eNoError);
        EXPECT_EQ(serialized(o), "{" + c.written + ":null}");
    }
}

// Every byte value, alone in a string, against the escape table.
TEST(VrJsonSerializer, EveryByteValue) {
    // The counter has to be wider than a byte: an unsigned char would wrap from 255 to 0 and the
    // loop would not end.
    for (int b = 0; b < 256; ++b) {
        std::string expected;
        switch (b) {
        case 0x08: expected = "\\b"; break;
        case 0x09: expected = "\\t"; break;
        case 0x0A: expected = "\\n"; break;
        case 0x0C: expected = "\\f"; break;
        case 0x0D: expected = "\\r"; break;
        case 0x22: expected = "\\\""; break;
        case 0x5C: expected = "\\\\"; break;
        default:
            if (b < 0x20 || b == 0x7F) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u00%02x", b);
                expected = buf;
            } else {
                expected = std::string(1, static_cast<char>(b));
            }
        }
        // The count-and-character constructor keeps byte 0 as a string of length 1; going through
        // a C string would make it empty.
        std::string text(1, static_cast<char>(b));
        std::string out;
        ASSERT_TRUE(foundation::json::writeJson(JsonValue(text), &out));
        EXPECT_EQ(out, "\"" + expected + "\"") << "byte " << b;
    }
    // The six characters of the escape of 0x1B, spelled out.
    std::string out;
    ASSERT_TRUE(foundation::json::writeJson(JsonValue("\x1b"), &out));
    // The leading std::string makes each + append a character; adding the char literals to each
    // other first would sum their integer codes.
    EXPECT_EQ(out, std::string("\"") + '\\' + 'u' + '0' + '0' + '1' + 'b' + '"');
}

// The extremes catch a detour through another type. As a double in 17 digits, 9223372036854775807
// would become 9.2233720368547758e+18, and the largest unsigned value does not fit a signed 64-bit
// integer.
TEST(VrJsonSerializer, Integers) {
    EXPECT_EQ(serialized(JsonValue(vrint32(-5))), "-5");
    EXPECT_EQ(serialized(JsonValue(vrint32(std::numeric_limits<vrint32>::min()))), "-2147483648");
    EXPECT_EQ(serialized(JsonValue(vruint32(std::numeric_limits<vruint32>::max()))), "4294967295");
    EXPECT_EQ(serialized(JsonValue(vrint64(std::numeric_limits<vrint64>::min()))), "-9223372036854775808");
    EXPECT_EQ(serialized(JsonValue(vrint64(std::numeric_limits<vrint64>::max()))), "9223372036854775807");
    EXPECT_EQ(serialized(JsonValue(vruint64(std::numeric_limits<vruint64>::max()))), "18446744073709551615");
    EXPECT_EQ(serialized(JsonValue(vruint64(0))), "0");
}

TEST(VrJsonSerializer, ParsedNumbersKeepTheirForm) {
    // Each entry is input and expected output split at the first bar. In "5.0|5" the bar is at
    // index 3, giving "5.0" and "5": the value survives, but a zero fraction is not written back.
    for (const char* pair : {"5|5", "-5|-5", "5.0|5", "[1.5,-0.25]|[1.5,-0.25]"}) {
        std::string s(pair);
        std::string in = s.substr(0, s.find('|'));
        std::string want = s.substr(s.find('|') + 1);
        VrJsonValue v;
        ASSERT_EQ(VrJsonParser::parse(in.data(), in.size(), v).getCode(), VrError::eNoError) << in;
        VrString out;
        ASSERT_EQ(VrJsonSerializer::serialize(v, out).getCode(), VrError::eNoError);
        EXPECT_STREQ(out.c_str(), want.c_str());
    }
}

TEST(VrJsonSerializer, DoublesAsPercent17g) {
    struct Case {
        double value;
        const char* written;
    };
    // The rows sit around the points where %.17g changes shape. 1e16 has 17 digits and stays
    // plain, while 1e17 would need 18 and turns to exponent form; 1e-5 is below the 1e-4 limit for
    // plain fractions. Negative zero keeps its sign, and 5e-324 is the smallest subnormal.
    const Case cases[] = {
        {0.1, "0.10000000000000001"}, {1.0, "1"}, {1e21, "1e+21"}, {2.5, "2.5"}, {-0.0, "-0"},
        {0.0, "0"}, {1e-7, "9.9999999999999995e-08"}, {1e16, "10000000000000000"}, {1e17, "1e+17"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {DBL_MAX, "1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"}, {5e-324, "4.9406564584124654e-324"},
        {-122.3959, "-122.3959"}, {2.0 / 3.0, "0.66666666666666663"}, {1e-5, "1.0000000000000001e-05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatReal(c.value), c.written);
        // Checking the literal against printf too tells a wrong table entry apart from a wrong
        // formatter.
        EXPECT_EQ(printfG17(c.value), c.written);
    }
}

TEST(VrJsonSerializer, DoublesMatchPrintfForRandomBitPatterns) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> unit(-1e6, 1e6);
    for (int i = 0; i < 200000; ++i) {
        double v;
        // Odd rounds reinterpret 64 random bits, which reaches extreme exponents and both signs;
        // even rounds draw ordinary values within a million of zero, which raw bits would seldom
        // produce.
        if (i % 2) {
            vruint64 bits = rng();
            memcpy(&v, &bits, sizeof(v));
            // About one pattern in 2048 has all exponent bits set and is NaN or infinity, so
            // roughly 49 of the 100000 odd rounds are dropped.
            if (!std::isfinite(v)) continue;
        } else {
            v = unit(rng);
        }
        ASSERT_EQ(formatReal(v), printfG17(v)) << "bits of " << v;
    }
}

TEST(VrJsonSerializer, DoublesIgnoreTheProcessLocale) {
    const char* previous = setlocale(LC_NUMERIC, NULL);
    // Copied at once, because a later setlocale call may overwrite the buffer behind the returned
    // pointer.
    std::string saved = previous ? previous : "C";
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    bool set = false;
    for (const char* n : names) {
        if (setlocale(LC_NUMERIC, n)) {
            set = true;
            break;
        }
    }
    // Skipping here leaves nothing to restore, since a setlocale call that fails does not change
    // the locale.
    if (!set) GTEST_SKIP() << "no locale with a decimal comma installed";
    std::string written = formatReal(2.5);
    VrJsonValue v;
    bool parsed = VrJsonParser::parse("[2.5]", 5, v).getCode() == VrError::eNoError;
    // Restored before the expectations, with both results held in variables and no early return in
    // between, so later tests do not run with a decimal comma.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(written, "2.5");
    EXPECT_TRUE(parsed);
}

TEST(VrJsonSerializer, NonFiniteDoublesFail) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        JsonValue o{JsonValue::ObjectTag()};
        // Storing a non-finite number succeeds; the refusal comes at writing. Nesting it in an
        // object puts the failure after the opening brace and key, so an unchanged output proves
        // that no partial text leaks out.
        ASSERT_EQ(o.setMember("v", JsonValue(bad)), VrError::eNoError);
        VrJsonValue handle(std::make_shared<JsonValue>(o.getData()));
        VrString out("unchanged");
        VrResult r = VrJsonSerializer::serialize(handle, out);
        EXPECT_EQ(r.getCode(), VrError::eBadFormat);
        EXPECT_STREQ(out.c_str(), "unchanged");

        // The engine leaves what the output held before.
        std::string text = "prefix";
        EXPECT_FALSE(foundation::json::writeJson(o, &text));
        EXPECT_EQ(text, "prefix");
    }
}

TEST(VrJsonSerializer, WriteJsonAppends) {
    std::string text = "body=";
    ASSERT_TRUE(foundation::json::writeJson(JsonValue(vruint32(7)), &text));
    EXPECT_EQ(text, "body=7");
}

TEST(VrJsonSerializer, EmptyHandleIsABadState) {
    // Braces matter: with parentheses this line would declare a function instead of a variable.
    VrJsonValue empty{std::shared_ptr<JsonValue>()};
    VrUTF8String out;
    VrResult r = VrJsonSerializer::serialize(empty, out);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    // rfind with position 0 can match just at the start, so this is a prefix test that leaves the
    // text after the colon open. The expected __null is what NULL expands to under GCC and Clang.
    EXPECT_EQ(std::string(r.getMessage())
                  .rfind("Parameter check \"value._impl.get() != __null\" failed at , vrjsonserializer.cpp:", 0),
              0u)
        << r.getMessage();
    VrString s;
    r = VrJsonSerializer::serialize(empty, s);
    EXPECT_EQ(r.getCode(), VrError::eBadState);
    // The text form passes the failure upward with one more line.
    std::string message = r.getMessage();
    size_t check = message.find(".\n\tError returned at , vrjsonserializer.cpp:");
    ASSERT_NE(check, std::string::npos) << message;
    EXPECT_EQ(message.rfind("Parameter check \"value._impl.get() != __null\" failed at , vrjsonserializer.cpp:", 0), 0u)
        << message;
    // check is the index of the full stop, so the first newline must directly follow it: the
    // parameter-check text stays on a single line.
    EXPECT_EQ(message.find('\n'), check + 1) << message;
}

TEST(VrJsonSerializer, NestingIsBoundedLikeTheParser) {
    // Returns an array nested to the given number of levels, counting the empty innermost one:
    // build(3) is [[[]]]. Each pass wraps the current value and swaps the wrapper into v.
    auto build = [](int levels) {
        JsonValue v{JsonValue::ArrayTag()};
        for (int i = 1; i < levels; ++i) {
            JsonValue outer{JsonValue::ArrayTag()};
            EXPECT_EQ(outer.append(v), VrError::eNoError);
            v.swap(outer);
        }
        return v;
    };
    std::string text;
    // 512 levels are the last accepted depth and 513 the first refused, so the empty innermost
    // array counts towards the limit.
    EXPECT_TRUE(foundation::json::writeJson(build(512), &text));
    EXPECT_EQ(text, std::string(512, '[') + std::string(512, ']'));
    text.clear();
    EXPECT_FALSE(foundation::json::writeJson(build(513), &text));
    EXPECT_EQ(text, "");

    // An object that holds itself is refused instead of recursing for ever.
    JsonValue self{JsonValue::ObjectTag()};
    // getData hands over the shared data, not a copy, so the new member refers back to the very
    // object that holds it.
    ASSERT_EQ(self.setMember("me", JsonValue(self.getData())), VrError::eNoError);
    EXPECT_FALSE(foundation::json::writeJson(self, &text));
    std::shared_ptr<foundation::json::JsonObject> members;
    ASSERT_EQ(self.asObject(members), VrError::eNoError);
    members->clear();  // breaks the cycle so the value can be freed
}

TEST(VrJsonSerializer, FormatterSeparators) {
    // Driven by hand: commas only between siblings, none after an opening or before a closing bracket.
    std::string out;
    JsonFormatter f(&out);
    f.startObject();
    f.key("a");
    f.startArray();
    f.int32(1);
    // A nested container is a sibling like any other: it gets a comma after the 1, but the bracket
    // that closes it gets none.
    f.startArray();
    f.endArray();
    f.startObject();
    f.endObject();
    f.string("x");
    f.endArray();
    f.key("b");
    f.null();
    f.endObject();
    EXPECT_EQ(out, "{\"a\":[1,[],{},\"x\"],\"b\":null}");
}

TEST(VrJsonSerializer, RoundTripIsStable) {
    // Covers an escaped NUL as a key, an escaped surrogate pair, a lone surrogate, and a four-byte
    // character given as raw UTF-8.
    const std::string docs[] = {
        "{\"uploadUrl\":\"https://h/p?q=1&r=2\",\"n\":[1,-2,3.5,true,false,null,{\"\\u0000\":\"\\u001f\"}]}",
        "[\"\\ud83d\\ude00\",\"\\ud83d\",\"\xF0\x9F\x98\x80\"]",
    };
    for (const std::string& doc : docs) {
        VrJsonValue v;
        ASSERT_EQ(VrJsonParser::parse(doc.data(), doc.size(), v).getCode(), VrError::eNoError) << doc;
        VrString once;
        ASSERT_EQ(VrJsonSerializer::serialize(v, once).getCode(), VrError::eNoError);
        VrJsonValue again;
        ASSERT_EQ(VrJsonParser::parse(once.c_str(), once.length(), again).getCode(), VrError::eNoError)
            << once.c_str();
        VrString twice;
        ASSERT_EQ(VrJsonSerializer::serialize(again, twice).getCode(), VrError::eNoError);
        // Compares the two outputs, not the output with the document, because the first pass may
        // respell escapes. Control characters are written as escapes, so no raw NUL can cut this
        // C-string comparison short.
        EXPECT_STREQ(once.c_str(), twice.c_str());
    }
}
