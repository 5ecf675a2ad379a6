/*
 * Exercises the OpenSSL big number through its factory and the IBigInt interface: conversions,
 * arithmetic, refusals and the reuse of output pointers. The fixture makes a new factory for each
 * test. Its helpers turn text into numbers and numbers back into text, so most expectations
 * compare strings and depend on the exact output form. Two tests walk tables whose rows use the
 * structs declared ahead of the vectors include. A stub number class near the end stands for an
 * operand or output that the arithmetic has to refuse.
 */
#include "VrBigInt.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "VrCryptoTestUtil.h"
#include "VrUTF8String.h"

using namespace wexcrypto;
using wexcrypto::openssl::VrBigInt;
using wexcrypto::openssl::VrBigIntFactory;
using vrtest::toHex;

namespace {

// Operands and expected results are all decimal text. The results are compared as strings, so they
// need the exact form toDecimal gives, without leading zeros or a plus sign.
struct ArithmeticRow {
    const char* a;
    const char* b;
    const char* product;
    const char* sum;
    const char* difference;
    const char* quotient;
    // Checked against both the remainder from divide and the result of modulo.
    const char* remainder;
};
// All four are hex text. The result has to match toHex digit for digit, with the leading zero that
// fills the first byte: 256 is 0100, not 100.
struct ModExpRow {
    const char* base;
    const char* exponent;
    const char* modulus;
    const char* result;
};
#include "VrBigInt_vectors.inc"

class VrBigIntTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the factory
    // without a null check.
    void SetUp() override { ASSERT_EQ(VrError::eNoError, VrBigIntFactory::create(factory).getCode()); }

    // Uses EXPECT because gtest's fatal assertions need a function returning void. After a failed
    // conversion the test therefore goes on, with whatever the factory left in n.
    std::shared_ptr<IBigInt> dec(const char* text) {
        std::shared_ptr<IBigInt> n;
        VrResult r = factory->createFromDecimal(VrUTF8String(text), n);
        EXPECT_EQ(VrError::eNoError, r.getCode()) << text << r.getMessage();
        return n;
    }
    std::shared_ptr<IBigInt> hex(const char* text) {
        std::shared_ptr<IBigInt> n;
        VrResult r = factory->createFromHex(VrUTF8String(text), n);
        EXPECT_EQ(VrError::eNoError, r.getCode()) << text << r.getMessage();
        return n;
    }
    // Needs a number that is not null. The result is copied into a std::string, so it outlives the
    // local text buffer.
    static std::string decimalOf(const std::shared_ptr<IBigInt>& n) {
        VrUTF8String text;
        EXPECT_EQ(VrError::eNoError, n->toDecimal(text).getCode());
        return text.c_str();
    }
    static std::string hexOf(const std::shared_ptr<IBigInt>& n) {
        VrUTF8String text;
        EXPECT_EQ(VrError::eNoError, n->toHex(text).getCode());
        return text.c_str();
    }
    // Writes from position 0 of an empty block, so the returned hex is exactly what toBytes
    // produced.
    static std::string bytesOf(const std::shared_ptr<IBigInt>& n) {
        VrMemBlock out;
        VrMemWriter writer(out);
        EXPECT_EQ(VrError::eNoError, n->toBytes(writer).getCode());
        return toHex(out);
    }

    std::shared_ptr<IBigIntFactory> factory;
};

TEST_F(VrBigIntTest, ZeroInEveryForm) {
    std::shared_ptr<IBigInt> zero;
    ASSERT_EQ(VrError::eNoError, factory->create(zero).getCode());
    EXPECT_TRUE(zero->isZero());
    EXPECT_FALSE(zero->isOne());
    // Zero counts as 0 bytes here, yet toBytes writes one byte. A caller that sizes a buffer from
    // sizeBytes has to allow for that.
    EXPECT_EQ(0u, zero->sizeBytes());
    // A number is sensitive from creation until setSensitive(false) is called.
    EXPECT_TRUE(zero->isSensitive());
    EXPECT_EQ("00", bytesOf(zero));
    EXPECT_EQ("00", hexOf(zero));
    EXPECT_EQ("0", decimalOf(zero));
    VrUTF8String base64;
    ASSERT_EQ(VrError::eNoError, zero->toBase64(base64).getCode());
    // This is the Base64 form of a single zero byte, in line with toBytes.
    EXPECT_STREQ("AA==", base64.c_str());
}

TEST_F(VrBigIntTest, Conversions) {
    // An odd number of digits is accepted and read as if a zero stood in front, so F and 0f both
    // give 15.
    EXPECT_EQ("15", decimalOf(hex("F")));
    EXPECT_EQ("15", decimalOf(hex("0f")));
    // Hex output comes in whole bytes: 256 is 100 in hex and gains a leading zero.
    EXPECT_EQ("0100", hexOf(dec("256")));

    // Leading zero bytes are consumed but not kept: three bytes go in, the reader ends with none
    // left, and the number is one byte long.
    VrMemBlock bytes = vrtest::fromHex("000001");
    VrMemReader reader(bytes);
    std::shared_ptr<IBigInt> one;
    ASSERT_EQ(VrError::eNoError, factory->createFromBytes(reader, one).getCode());
    EXPECT_EQ(0u, reader.getRemaining());
    EXPECT_EQ("01", bytesOf(one));
    EXPECT_TRUE(one->isOne());
    EXPECT_EQ(1u, one->sizeBytes());

    // Byte output carries the magnitude only, so -5 becomes 05 and would come back as 5. Decimal
    // text keeps the sign.
    std::shared_ptr<IBigInt> minus5 = dec("-5");
    EXPECT_EQ("05", bytesOf(minus5));
    EXPECT_EQ("-5", decimalOf(minus5));
    // isOne looks at the sign as well as the magnitude.
    EXPECT_FALSE(dec("-1")->isOne());

    std::shared_ptr<IBigInt> fromBase64;
    // AQAB decodes to the bytes 01 00 01, which is 65536 + 1, most significant byte first.
    ASSERT_EQ(VrError::eNoError, factory->createFromBase64(VrUTF8String("AQAB"), fromBase64).getCode());
    EXPECT_EQ("65537", decimalOf(fromBase64));
    VrUTF8String back;
    ASSERT_EQ(VrError::eNoError, fromBase64->toBase64(back).getCode());
    EXPECT_STREQ("AQAB", back.c_str());

    // Decimal reading stops at the first other character.
    EXPECT_EQ("123", decimalOf(dec("123abc")));
}

TEST_F(VrBigIntTest, ToBytesWritesAtThePosition) {
    std::shared_ptr<IBigInt> n = dec("65537");
    VrMemBlock out = vrtest::bytesOf("xxxxxxxx");
    VrMemWriter writer(out, 2);
    ASSERT_EQ(VrError::eNoError, n->toBytes(writer).getCode());
    EXPECT_EQ(3u, writer.getPosition());
    // The two bytes ahead of the start position survive as 78 78, then come 01 00 01. The old
    // bytes behind them are cut off, so 8 bytes shrink to 5.
    EXPECT_EQ("7878010001", toHex(out));

    // Zero moves the writer on by one and leaves the block's length alone.
    std::shared_ptr<IBigInt> zero = dec("0");
    VrMemBlock out2 = vrtest::bytesOf("xxxx");
    VrMemWriter writer2(out2, 1);
    ASSERT_EQ(VrError::eNoError, zero->toBytes(writer2).getCode());
    EXPECT_EQ(1u, writer2.getPosition());
    // Only the byte at offset 1 is replaced; unlike the case above, the two bytes after it stay.
    EXPECT_EQ("78007878", toHex(out2));
}

// Hex text is refused as a bad parameter when a wrong digit stands anywhere in it. Decimal text
// fails, with a different code, when it has no digit to start with; 123abc is still read as 123.
// Each call gets its own empty pointer, so no earlier result can affect it.
TEST_F(VrBigIntTest, BadText) {
    std::shared_ptr<IBigInt> n;
    EXPECT_EQ(VrError::eBadParameter, factory->createFromHex(VrUTF8String("12G4"), n).getCode());
    std::shared_ptr<IBigInt> m;
    EXPECT_EQ(VrError::eSomeError, factory->createFromDecimal(VrUTF8String("x12"), m).getCode());
    std::shared_ptr<IBigInt> k;
    EXPECT_EQ(VrError::eSomeError, factory->createFromDecimal(VrUTF8String(""), k).getCode());
}

// The expected quotients have to be truncated toward zero. Python's own // and % round down
// instead, so -7 // 2 gives -4 there where this class gives -3. A row with b equal to zero cannot
// be used, since divide would fail.
TEST_F(VrBigIntTest, ArithmeticAgainstPython) {
    for (const ArithmeticRow& row : kArithmetic) {
        std::shared_ptr<IBigInt> a = dec(row.a);
        std::shared_ptr<IBigInt> b = dec(row.b);
        std::shared_ptr<IBigInt> product, sum, difference, quotient, remainder, mod;
        // ASSERT guards the calls because the outputs start out null and are dereferenced below.
        // The comparisons use EXPECT, so one wrong result does not hide the others in the row.
        ASSERT_EQ(VrError::eNoError, a->multiply(b, product).getCode());
        ASSERT_EQ(VrError::eNoError, a->add(b, sum).getCode());
        ASSERT_EQ(VrError::eNoError, a->subtract(b, difference).getCode());
        ASSERT_EQ(VrError::eNoError, a->divide(b, quotient, remainder).getCode());
        ASSERT_EQ(VrError::eNoError, a->modulo(b, mod).getCode());
        EXPECT_EQ(row.product, decimalOf(product));
        EXPECT_EQ(row.sum, decimalOf(sum));
        EXPECT_EQ(row.difference, decimalOf(difference));
        EXPECT_EQ(row.quotient, decimalOf(quotient));
        EXPECT_EQ(row.remainder, decimalOf(remainder));
        EXPECT_EQ(row.remainder, decimalOf(mod));
    }
}

TEST_F(VrBigIntTest, ModExp) {
    std::shared_ptr<IBigInt> result;
    // 4^13 is 67108864, and 497 * 135027 = 67108419, which leaves 445.
    ASSERT_EQ(VrError::eNoError, dec("4")->modExp(dec("13"), dec("497"), result).getCode());
    EXPECT_EQ("445", decimalOf(result));
    for (const ModExpRow& row : kModExp) {
        std::shared_ptr<IBigInt> r;
        ASSERT_EQ(VrError::eNoError, hex(row.base)->modExp(hex(row.exponent), hex(row.modulus), r).getCode());
        EXPECT_EQ(row.result, hexOf(r));
    }
}

TEST_F(VrBigIntTest, TruncatingDivision) {
    std::shared_ptr<IBigInt> q, r, m;
    // The quotient drops its fraction, so -3.5 becomes -3, and the remainder takes the sign of the
    // dividend: -3 * 2 + -1 = -7.
    ASSERT_EQ(VrError::eNoError, dec("-7")->divide(dec("2"), q, r).getCode());
    EXPECT_EQ("-3", decimalOf(q));
    EXPECT_EQ("-1", decimalOf(r));
    // modulo agrees with divide and can be negative; it does not move the result into the range 0
    // to 1.
    ASSERT_EQ(VrError::eNoError, dec("-7")->modulo(dec("2"), m).getCode());
    EXPECT_EQ("-1", decimalOf(m));
}

TEST_F(VrBigIntTest, DivisionByZeroFails) {
    std::shared_ptr<IBigInt> q, r, m;
    VrResult d = dec("7")->divide(dec("0"), q, r);
    EXPECT_EQ(VrError::eSomeError, d.getCode());
    // Only the fixed part of the message is compared; the number that follows it is left open.
    EXPECT_NE(nullptr, strstr(d.getMessage(), "OpenSSL error code ")) << d.getMessage();
    EXPECT_EQ(VrError::eSomeError, dec("7")->modulo(dec("0"), m).getCode());
}

TEST_F(VrBigIntTest, OutputsAreCreatedOnceThenWrittenInPlace) {
    std::shared_ptr<IBigInt> a = dec("2"), b = dec("3");
    std::shared_ptr<IBigInt> result;
    ASSERT_EQ(VrError::eNoError, a->add(b, result).getCode());
    // The raw pointer is kept to show that the second operation writes into the same object and
    // does not replace it.
    IBigInt* first = result.get();
    EXPECT_EQ("5", decimalOf(result));
    ASSERT_EQ(VrError::eNoError, a->multiply(b, result).getCode());
    EXPECT_EQ(first, result.get());
    EXPECT_EQ("6", decimalOf(result));
    // An output may be an operand.
    ASSERT_EQ(VrError::eNoError, a->add(b, a).getCode());
    EXPECT_EQ("5", decimalOf(a));
    // a serves as base and exponent, and b as modulus and output, so the modulus must not be
    // overwritten while it is still needed.
    ASSERT_EQ(VrError::eNoError, a->modExp(a, b, b).getCode());
    EXPECT_EQ("2", decimalOf(b));  // 5^5 mod 3

    // create keeps a number out already holds; createFrom* overwrite its value.
    std::shared_ptr<IBigInt> kept = result;
    // kept and result share one object, so storing 42 through kept changes what result shows too.
    // Code that shares a number has to expect this when it passes the pointer as an output.
    ASSERT_EQ(VrError::eNoError, factory->createFromDecimal(VrUTF8String("42"), kept).getCode());
    EXPECT_EQ(result.get(), kept.get());
    EXPECT_EQ("42", decimalOf(result));
}

// An IBigInt that is not a VrBigInt, used only to be refused as an operand or an output. It holds
// no value, and its return values are fillers that no expectation reads.
class ForeignBigInt : public IBigInt {
public:
    VrResult toBytes(VrMemWriter&) override { return VrError::eNotImplemented; }
    VrResult toHex(VrUTF8String&) override { return VrError::eNotImplemented; }
    VrResult toDecimal(VrUTF8String&) override { return VrError::eNotImplemented; }
    VrResult toBase64(VrUTF8String&) override { return VrError::eNotImplemented; }
    VrResult fromBytes(VrMemReader&) override { return VrError::eNotImplemented; }
    VrResult fromHex(const VrUTF8String&) override { return VrError::eNotImplemented; }
    VrResult fromDecimal(const VrUTF8String&) override { return VrError::eNotImplemented; }
    VrResult fromBase64(const VrUTF8String&) override { return VrError::eNotImplemented; }
    size_t sizeBytes() override { return 0; }
    VrResult multiply(const std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&) override { return 0; }
    VrResult divide(const std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&) override {
        return 0;
    }
    VrResult add(const std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&) override { return 0; }
    VrResult subtract(const std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&) override { return 0; }
    VrResult modulo(const std::shared_ptr<IBigInt>&, std::shared_ptr<IBigInt>&) override { return 0; }
    VrResult modExp(const std::shared_ptr<IBigInt>&, const std::shared_ptr<IBigInt>&,
                    std::shared_ptr<IBigInt>&) override {
        return 0;
    }
    bool equals(const std::shared_ptr<IBigInt>&) override { return false; }
    bool isZero() override { return true; }
    bool isOne() override { return false; }
    void setSensitive(bool) override {}
    bool isSensitive() override { return false; }
};

TEST_F(VrBigIntTest, RefusesNullForeignAndAliasedArguments) {
    std::shared_ptr<IBigInt> a = dec("7"), none, result;
    struct Case {
        VrResult r;
        const char* text;
    };
    std::shared_ptr<IBigInt> foreign = std::make_shared<ForeignBigInt>();
    // Holds a value, so that the aliasing case below has a real number that must stay unchanged.
    std::shared_ptr<IBigInt> q = dec("1");
    std::shared_ptr<IBigInt> foreignOut = foreign;
    // The initialisers run from first to last before the loop starts, so the checks after the loop
    // cover the effects of all these calls. In the divide case with a null divisor both outputs
    // are also the same pointer; the expected text shows that the null check comes first.
    Case cases[] = {
        {a->multiply(none, result), "The first BigInt parameter cannot be NULL"},
        {a->add(none, result), "The first parameter cannot be NULL"},
        {a->subtract(none, result), "The first BigInt parameter cannot be NULL"},
        {a->modulo(none, result), "The first BigInt parameter cannot be NULL"},
        {a->divide(none, result, result), "The first BigInt parameter cannot be NULL"},
        {a->modExp(none, a, result), "The exponent may not be NULL"},
        {a->modExp(a, none, result), "The modulus may not be NULL"},
        {a->add(foreign, result), "another implementation"},
        {a->add(a, foreignOut), "another implementation"},
        {a->divide(a, q, q), "Quotient and remainder must be different numbers"},
        {a->divide(a, none, none), "Quotient and remainder must be different numbers"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VrError::eBadParameter, c.r.getCode()) << c.text;
        // The message holds more than the reason, such as where the error was returned, so a
        // substring is looked for.
        EXPECT_NE(nullptr, strstr(c.r.getMessage(), c.text)) << c.r.getMessage();
        EXPECT_NE(nullptr, strstr(c.r.getMessage(), "Error returned at ")) << c.r.getMessage();
    }
    // Refused calls must not create or change an output: the empty pointers stay empty and q is
    // still 1.
    EXPECT_FALSE(result);
    EXPECT_FALSE(none);
    EXPECT_EQ("1", decimalOf(q));
    // equals returns a bool and has no room for an error code, so it throws for a null or foreign
    // argument.
    EXPECT_THROW(a->equals(none), std::exception);
    EXPECT_THROW(a->equals(foreign), std::exception);
}

TEST_F(VrBigIntTest, EqualsAndSensitivity) {
    // The same value read from decimal and from hex; the leading zero in the hex text makes no
    // difference.
    EXPECT_TRUE(dec("123456789012345678901234567890")->equals(hex("018EE90FF6C373E0EE4E3F0AD2")));
    EXPECT_FALSE(dec("-5")->equals(dec("5")));
    std::shared_ptr<IBigInt> n = dec("9");
    // Clearing the flag leaves the value alone, which the hex output then confirms.
    n->setSensitive(false);
    EXPECT_FALSE(n->isSensitive());
    EXPECT_EQ("09", hexOf(n));
}

}  // namespace
