/*
 * Tests the OpenSSL hash wrapper with SHA-1: published digests, messages given in pieces, and
 * refused input. computeHash handles a whole message in one call, while update and finish spread
 * it over several. Both ways leave the object ready for the next message, which the tests use
 * without any reset between digests.
 */
#include "VrOpensslHash.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include "VrCryptoTestUtil.h"

using namespace wexcrypto;
using namespace wexcrypto::openssl;
using namespace vrtest;

namespace {

std::string hashOf(IHash& hash, const VrMemBlock& input) {
    VrMemReader reader(input);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, hash.computeHash(reader, writer));
    EXPECT_EQ(out.getSize(), writer.getPosition());
    return toHex(out);
}

TEST(VrOpensslHash, Sha1Fips180Examples) {
    std::shared_ptr<IHash> sha1;
    ASSERT_EQ(VrError::eNoError, createSha1(sha1).getCode());
    EXPECT_EQ(20u, sha1->digestSizeBytes());
    EXPECT_EQ(64u, sha1->blockSizeBytes());
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hashOf(*sha1, bytesOf("abc")));
    // The repeat would give another digest if anything of the first message were left in the
    // object.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hashOf(*sha1, bytesOf("abc")));
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
              hashOf(*sha1, bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")));
}

TEST(VrOpensslHash, UpdatesAddUpAndFinishTrims) {
    std::shared_ptr<IHash> sha1;
    ASSERT_EQ(VrError::eNoError, createSha1(sha1).getCode());
    VrMemBlock a = bytesOf("a"), bc = bytesOf("bc");
    VrMemReader ra(a), rbc(bc);
    ASSERT_EQ(VrError::eNoError, sha1->update(ra));
    ASSERT_EQ(VrError::eNoError, sha1->update(rbc));
    VrMemBlock out = bytesOf("0123456789012345678901234567890123456789");
    // Starts at 4 in a 40-byte block. The digest takes 20 bytes, and finish cuts the block to 24.
    VrMemWriter writer(out, 4);
    ASSERT_EQ(VrError::eNoError, sha1->finish(writer));
    EXPECT_EQ(24u, out.getSize());
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", toHex(out.getData() + 4, 20));
    // Empty message next.
    VrMemBlock empty;
    // The digest of no data at all, which also shows that finish cleared the earlier updates.
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hashOf(*sha1, empty));
}

TEST(VrOpensslHash, RefusesNoMethodAndHugeInput) {
    std::shared_ptr<IHash> none;
    // Creation without a digest method is refused and leaves the output empty.
    EXPECT_EQ(VrError::eBadParameter, VrOpensslHash::create(NULL, none).getCode());
    EXPECT_FALSE(none);
    std::shared_ptr<IHash> sha1;
    ASSERT_EQ(VrError::eNoError, createSha1(sha1).getCode());
    HugeBlock huge(268435456);
    VrMemReader reader(huge);
    EXPECT_EQ(VrError::eBadParameter, sha1->update(reader));
    // An update of 2^28 bytes is refused before any input is consumed.
    EXPECT_EQ(268435456u, reader.getRemaining());
}

}  // namespace
