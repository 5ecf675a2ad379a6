/*
 * The tests draw bytes, integers and big integers from the generator that VrRng::create hands out
 * through a shared IRng pointer. Random output has no fixed expected value, so they check sizes,
 * positions, refusals and properties that a working generator misses only with negligible chance.
 * Each test creates its own generator and stops if that fails, because the later lines dereference
 * the pointer.
 */
#include "VrRng.h"
#include <gtest/gtest.h>
#include <set>
#include "VrCryptoTestUtil.h"
#include "VrUTF8String.h"

using namespace wexcrypto;
using namespace wexcrypto::openssl;

namespace {

TEST(VrRng, RandomBytesAtThePosition) {
    std::shared_ptr<IRng> rng;
    ASSERT_EQ(VrError::eNoError, VrRng::create(rng).getCode());
    VrMemBlock out = vrtest::bytesOf("ab");
    // Writing starts behind "ab", and getPosition counts from that start: after 32 random bytes
    // the position is 32 while the block holds 2 + 32 = 34 bytes.
    VrMemWriter writer(out, 2);
    ASSERT_EQ(VrError::eNoError, rng->randomBytes(32, writer).getCode());
    EXPECT_EQ(32u, writer.getPosition());
    EXPECT_EQ(34u, out.getSize());
    EXPECT_EQ('a', out.getData()[0]);
    VrMemBlock again;
    VrMemWriter writer2(again);
    ASSERT_EQ(VrError::eNoError, rng->randomBytes(32, writer2).getCode());
    EXPECT_NE(vrtest::toHex(out.getData() + 2, 32), vrtest::toHex(again));
}

TEST(VrRng, RefusesZeroAndTooMany) {
    std::shared_ptr<IRng> rng;
    ASSERT_EQ(VrError::eNoError, VrRng::create(rng).getCode());
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eBadParameter, rng->randomBytes(0, writer).getCode());
    EXPECT_EQ(VrError::eBadParameter, rng->randomBytes(268435456, writer).getCode());
    // Two refused calls have gone before, so a partial write by either would show here.
    EXPECT_EQ(0u, writer.getPosition());
    EXPECT_EQ(0u, out.getSize());
}

TEST(VrRng, IntegersFillAllTheirBytes) {
    std::shared_ptr<IRng> rng;
    ASSERT_EQ(VrError::eNoError, VrRng::create(rng).getCode());
    // A byte that stays zero in 64 draws is a byte that is not written.
    uint64_t orOf64 = 0;
    uint32_t orOf32 = 0;
    uint16_t orOf16 = 0;
    uint8_t orOf8 = 0;
    for (int i = 0; i < 64; ++i) {
        uint64_t v64 = 0;
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        uint8_t v8 = 0;
        ASSERT_EQ(VrError::eNoError, rng->randomUInt64(v64).getCode());
        ASSERT_EQ(VrError::eNoError, rng->randomUInt32(v32).getCode());
        ASSERT_EQ(VrError::eNoError, rng->randomUInt16(v16).getCode());
        ASSERT_EQ(VrError::eNoError, rng->randomUInt8(v8).getCode());
        orOf64 |= v64;
        orOf32 |= v32;
        orOf16 |= v16;
        orOf8 |= v8;
    }
    // A byte that is written stays zero through all 64 draws with chance 256^-64, or 2^-512.
    for (int b = 0; b < 8; ++b) EXPECT_NE(0u, (orOf64 >> (8 * b)) & 0xff) << b;
    for (int b = 0; b < 4; ++b) EXPECT_NE(0u, (orOf32 >> (8 * b)) & 0xff) << b;
    EXPECT_NE(0u, orOf16 & 0xff);
    EXPECT_NE(0u, orOf16 >> 8);
    EXPECT_NE(0u, orOf8);
}

TEST(VrRng, RandomBigInt) {
    std::shared_ptr<IRng> rng;
    ASSERT_EQ(VrError::eNoError, VrRng::create(rng).getCode());
    std::shared_ptr<IBigInt> n;
    ASSERT_EQ(VrError::eNoError, rng->randomBigInt(64, n).getCode());
    ASSERT_TRUE(n);
    EXPECT_LE(n->sizeBytes(), 64u);
    // Leading zero bytes may shorten the number; 48 bytes or fewer would need 16 of them, a chance
    // of 2^-128.
    EXPECT_GT(n->sizeBytes(), 48u);
    EXPECT_EQ(VrError::eBadParameter, rng->randomBigInt(0, n).getCode());
}

}  // namespace
