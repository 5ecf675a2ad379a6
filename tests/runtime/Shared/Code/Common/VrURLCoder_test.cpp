/*
 * Tests URL encoding and decoding through tables, then a round trip, in-place use and the passing
 * on of the sensitive flag. The two helpers check the result code and return the text, so a table
 * row needs only input and expected output.
 */
#include "VrURLCoder.h"

#include <gtest/gtest.h>

#include <string>

#include "VrString.h"

namespace {

std::string encode(const char* text, bool spaceAsPlus) {
    // Starting from "stale" proves that the output is replaced and not appended to.
    VrString out("stale");
    EXPECT_EQ(VrError::eNoError, VrURLCoder::encode(out, VrString(text), spaceAsPlus).getCode());
    return out.c_str();
}

std::string decode(const char* text) {
    VrString out("stale");
    EXPECT_EQ(VrError::eNoError, VrURLCoder::decode(out, VrString(text)).getCode());
    return out.c_str();
}

TEST(VrURLCoder, Encode) {
    struct Case {
        const char* in;
        bool spaceAsPlus;
        const char* out;
    };
    // Escapes use lower-case hex and work byte by byte, so the two UTF-8 bytes C3 A9 become two
    // escapes. With spaceAsPlus a space turns into "+", and a real plus is escaped in either mode,
    // which keeps the two apart when decoding.
    const Case cases[] = {
        {"a b~\xC3\xA9", false, "a%20b%7e%c3%a9"},
        {"a b~\xC3\xA9", true, "a+b%7e%c3%a9"},
        {"!'()*-._", false, "!'()*-._"},
        {"AZaz09", false, "AZaz09"},
        {"%&=+/?#:", false, "%25%26%3d%2b%2f%3f%23%3a"},
        // The RFC 3986 delimiters: all escaped but the marks ! ' ( ) *, which pass.
        {":/?#[]@", false, "%3a%2f%3f%23%5b%5d%40"},
        {"!$&'()*+,;=", false, "!%24%26'()*%2b%2c%3b%3d"},
        {" ", true, "+"},
        {"+", true, "%2b"},
        {"\x01\x7F\xFF", false, "%01%7f%ff"},
        {"", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, encode(c.in, c.spaceAsPlus)) << c.in;
}

// A "%" without two hex digits after it is copied as it is; nothing past the end is read.
TEST(VrURLCoder, Decode) {
    struct Case {
        const char* in;
        std::string out;
    };
    // Decoding is a single pass. In "%%41" the first "%" is followed by "%4", which is not hex, so
    // it is copied and the scan moves on one character to find %41, giving "%A". In "x%00y" the
    // helper sees only "x", because the C string it reads ends at the decoded zero byte.
    const Case cases[] = {
        {"a+b%41%2f", "a bA/"},
        {"%4a%4A", "JJ"},
        {"%7E%7e~", "~~~"},
        {"%2B+", "+ "},
        {"x%00y", "x"},
        {"%", "%"},
        {"%z", "%z"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%c3%a9", "\xC3\xA9"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, decode(c.in)) << c.in;
}

TEST(VrURLCoder, RoundTripAndSameString) {
    std::string all;
    // Starts at 1 because a zero byte would end the C string that text is built from.
    for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
    VrString text(all.c_str());
    VrString coded;
    ASSERT_EQ(VrError::eNoError, VrURLCoder::encode(coded, text, true).getCode());
    VrString back;
    ASSERT_EQ(VrError::eNoError, VrURLCoder::decode(back, coded).getCode());
    EXPECT_EQ(all, back.c_str());

    // Input and output are the same object, so the coder must not clear its output before it has
    // read the input.
    VrString inPlace("a b");
    ASSERT_EQ(VrError::eNoError, VrURLCoder::encode(inPlace, inPlace, false).getCode());
    EXPECT_STREQ("a%20b", inPlace.c_str());
    ASSERT_EQ(VrError::eNoError, VrURLCoder::decode(inPlace, inPlace).getCode());
    EXPECT_STREQ("a b", inPlace.c_str());
}

TEST(VrURLCoder, SensitiveInputGivesSensitiveOutput) {
    VrString secret("p w");
    secret.setSensitive(true);
    VrString coded;
    ASSERT_EQ(VrError::eNoError, VrURLCoder::encode(coded, secret, false).getCode());
    EXPECT_TRUE(coded.isSensitive());
    // The flag is taken from coded, which got it from secret, so it survives both steps.
    VrString decoded;
    ASSERT_EQ(VrError::eNoError, VrURLCoder::decode(decoded, coded).getCode());
    EXPECT_TRUE(decoded.isSensitive());
}

}  // namespace
