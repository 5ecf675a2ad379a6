// UTF-16LE conversions of the NTLM messages.
#include <gtest/gtest.h>

#include "VrCryptoTestUtil.h"
#include "VrNtlmUtils.h"

namespace {

using vrtest::fromHex;
using vrtest::toHex;

// The out block starts with two old bytes, so the empty text shows that they are cleared. For
// U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits give D83D and its lower ten DE00,
// stored low byte first as 3d d8 00 de.
TEST(VrNtlmUtils, ToUtf16le) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", ""},
        {"User", "5500730065007200"},
        {"j\xC3\xBCrgen", "6a00fc007200670065006e00"},
        {"\xE2\x82\xAC", "ac20"},                  // U+20AC
        {"\xF0\x9F\x98\x80", "3dd800de"},          // U+1F600 as a surrogate pair
    };
    for (const Case& c : cases) {
        VrMemBlock out(fromHex("ffff"));
        ASSERT_EQ(wexcrypto::ntlmToUtf16le(VrString(c.text), out).getCode(), VrError::eNoError);
        EXPECT_EQ(toHex(out), c.hex) << c.text;
        EXPECT_FALSE(out.isSensitive());
    }
    // The mark passes from the text to its converted copy; without it the password's UTF-16 form
    // would count as ordinary data.
    VrString secret("Password");
    secret.setSensitive(true);
    VrMemBlock out;
    ASSERT_EQ(wexcrypto::ntlmToUtf16le(secret, out).getCode(), VrError::eNoError);
    EXPECT_TRUE(out.isSensitive());
}

TEST(VrNtlmUtils, FromUtf16le) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},
        {"530065007200760065007200", "Server"},
        {"6a00fc00", "j\xC3\xBC"},
        {"3dd800de", "\xF0\x9F\x98\x80"},
        {"3dd84100", "\xEF\xBF\xBD" "A"},      // lone high surrogate
        {"00de", "\xEF\xBF\xBD"},               // lone low surrogate
        {"41000000420000", ""},                 // odd: refused below
    };
    // The bound leaves out the last row, whose odd length cannot succeed; an odd size is tried
    // separately at the end. Each unpaired surrogate becomes U+FFFD, and the A after one is kept.
    for (size_t i = 0; i + 1 < sizeof cases / sizeof cases[0]; ++i) {
        VrMemBlock in = fromHex(cases[i].hex);
        VrString out("old");
        ASSERT_EQ(wexcrypto::ntlmFromUtf16le(in.getData(), static_cast<vruint32>(in.getSize()), out).getCode(),
                  VrError::eNoError);
        EXPECT_STREQ(out.c_str(), cases[i].text) << cases[i].hex;
    }
    // A zero unit is skipped and does not end the text: 41 00, 00 00, 42 00 gives "AB".
    VrMemBlock zeros = fromHex("410000004200");
    VrString out;
    ASSERT_EQ(wexcrypto::ntlmFromUtf16le(zeros.getData(), 6, out).getCode(), VrError::eNoError);
    EXPECT_STREQ(out.c_str(), "AB");
    VrResult r = wexcrypto::ntlmFromUtf16le(zeros.getData(), 5, out);
    EXPECT_EQ(r.getCode(), VrError::eBadParameter);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Parameter check \"cbInput % 2 == 0\" failed at", 0), 0u);
}

TEST(VrNtlmUtils, UpperCaseUnitByUnit) {
    struct Case {
        const char* text;
        const char* upper;
    } cases[] = {
        {"user", "USER"},
        {"j\xC3\xBCrgen", "J\xC3\x9CRGEN"},                              // ü -> Ü
        {"\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x98\xD0\x92\xD0\x90\xD0\x9D"},  // иван -> ИВАН
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},                        // ß has no one-unit capital
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8"},                        // outside the BMP: unchanged
    };
    for (const Case& c : cases) {
        VrMemBlock units, expected;
        ASSERT_EQ(wexcrypto::ntlmToUtf16le(VrString(c.text), units).getCode(), VrError::eNoError);
        ASSERT_EQ(wexcrypto::ntlmToUtf16le(VrString(c.upper), expected).getCode(), VrError::eNoError);
        // Works in place and unit by unit, so the size cannot change. That is why ß, whose capital
        // form is two letters, stays, and why surrogate pairs are left alone.
        wexcrypto::ntlmUpperCaseUtf16le(units);
        EXPECT_EQ(toHex(units), toHex(expected)) << c.text;
    }
}

}  // namespace
