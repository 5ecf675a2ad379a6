/*
 * Checks MD4 and MD5 with one parameterized suite whose tests run once for each algorithm through
 * the IHash interface. The parameter carries the function that creates the hash and a flag that
 * picks the expected digest from tables listing both. Known messages are fed whole and in pieces
 * around the block and padding limits. One hash object is reused from message to message, which
 * works because a successful finish starts the next digest afresh. Oversized input and a writer
 * without enough room are tested as well, since neither may disturb the running state.
 */
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "VrCryptoTestUtil.h"
#include "VrMd4Local.h"
#include "VrMd5Local.h"
#include "VrCryptoCommon.h"

using wexcrypto::IHash;
using namespace vrtest;

namespace {

struct Vector {
    std::string message;
    const char* md4;
    const char* md5;
};

// Eight runs of ten digits give 80 bytes, which is more than one 64-byte block.
std::string digits80() {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "1234567890";
    return s;
}

// RFC 1320 and RFC 1321 test suites.
const Vector kRfcSuite[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {digits80(), "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

// Messages of byte (7i + 3) mod 256 around the padding boundary; digests from openssl dgst and
// Python's hashlib.
struct SizedVector {
    size_t size;
    const char* md4;
    const char* md5;
};
// Padding adds one marker byte and an 8-byte length. With 55 bytes that makes 55 + 1 + 8 = 64 and
// fits one block; with 56 it no longer fits and a second block is needed.
const SizedVector kBoundaries[] = {
    {55, "04d44dc3dbdcf7604f259009de6e352f", "52c0e574e1198de5fe3f8f11440dcb1b"},
    {56, "cdbc435e37e7a468d04702cf9eba65bb", "46c9907fc908ee68b1e7b8e71286a518"},
    {63, "45a8744e99878276c47927b0164921f4", "a62f6d59e837867693f042f5b8f5a236"},
    {64, "87733dbe6c3fc125ee30897c751bd9d6", "7160b8fb5e9e4023d549c3971fbaeead"},
    {65, "82dd3042d4378ef1b420f15c61975b8b", "70bd662e7aefbda85a0f7244167b7897"},
    {1000, "9a27d966bf4984d8597862b1c33bfbba", "10046f077f2082ac19676b8079f1cb1a"},
};

std::string patterned(size_t n) {
    std::string s(n, '\0');
    // The values wrap at 256: index 36 gives 255, and index 37 gives 262, which is stored as 6.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

typedef std::function<VrResult(std::shared_ptr<IHash>&)> Creator;

struct Algorithm {
    // Also used as the suffix of the test name, so it may contain only letters, digits and
    // underscores.
    const char* name;
    Creator create;
    bool md5;
};

class MdHashTest : public ::testing::TestWithParam<Algorithm> {
protected:
    // A failed create is recorded here, and the caller may then receive a null pointer.
    std::shared_ptr<IHash> make() {
        std::shared_ptr<IHash> hash;
        VrResult r = GetParam().create(hash);
        EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        return hash;
    }
    const char* expected(const Vector& v) { return GetParam().md5 ? v.md5 : v.md4; }
    const char* expected(const SizedVector& v) { return GetParam().md5 ? v.md5 : v.md4; }

    // Digest of message fed in pieces of chunk bytes (0: one update).
    std::string digest(IHash& hash, const std::string& message, size_t chunk) {
        VrMemBlock input = bytesOf(message);
        // For an empty message the step becomes 1 so that it is not zero. The loop then makes no
        // update, and finish alone gives the digest.
        if (chunk == 0) chunk = message.size() ? message.size() : 1;
        for (size_t pos = 0; pos < message.size(); pos += chunk) {
            // The last piece may be shorter: 65 bytes in chunks of 64 are read as 0 to 64 and 64
            // to 65.
            size_t end = std::min(message.size(), pos + chunk);
            VrMemReader reader(input, pos, end);
            EXPECT_EQ(VrError::eNoError, hash.update(reader));
            EXPECT_EQ(0u, reader.getRemaining());
        }
        VrMemBlock out;
        VrMemWriter writer(out);
        EXPECT_EQ(VrError::eNoError, hash.finish(writer));
        EXPECT_EQ(16u, writer.getPosition());
        return toHex(out);
    }
};

TEST_P(MdHashTest, RfcSuiteInAnySplit) {
    std::shared_ptr<IHash> hash = make();
    ASSERT_TRUE(hash);
    for (const Vector& v : kRfcSuite) {
        // The chunks stress the block buffer: single bytes, one byte short of a block, exactly a
        // block, and one byte beyond it.
        for (size_t chunk : {0, 1, 63, 64, 65}) {
            EXPECT_EQ(expected(v), digest(*hash, v.message, chunk)) << v.message << " chunk " << chunk;
        }
    }
}

TEST_P(MdHashTest, PaddingBoundaries) {
    std::shared_ptr<IHash> hash = make();
    for (const SizedVector& v : kBoundaries) {
        for (size_t chunk : {0, 1, 63, 64, 65}) {
            EXPECT_EQ(expected(v), digest(*hash, patterned(v.size), chunk)) << v.size << " chunk " << chunk;
        }
    }
}

TEST_P(MdHashTest, FinishAloneGivesTheEmptyDigestAndTrims) {
    std::shared_ptr<IHash> hash = make();
    EXPECT_EQ(16u, hash->digestSizeBytes());
    EXPECT_EQ(64u, hash->blockSizeBytes());
    VrMemBlock out("0123456789abcdefghijklmnopqrstuvwxyz", 36);
    // The writer starts at position 2, so the digest ends at 2 + 16 = 18 and the other 18 of the
    // 36 bytes are cut off.
    VrMemWriter writer(out, 2);
    ASSERT_EQ(VrError::eNoError, hash->finish(writer));
    // Written at the position, and the block trimmed after the digest.
    EXPECT_EQ(18u, out.getSize());
    EXPECT_EQ('0', out.getData()[0]);
    EXPECT_EQ(expected(kRfcSuite[0]), toHex(out.getData() + 2, 16));
}

TEST_P(MdHashTest, ComputeHashRepeatsIndependently) {
    std::shared_ptr<IHash> hash = make();
    VrMemBlock input = bytesOf("abc");
    // Input left over from the first round would make the second the digest of "abcabc".
    for (int i = 0; i < 2; ++i) {
        VrMemReader reader(input);
        VrMemBlock out;
        VrMemWriter writer(out);
        ASSERT_EQ(VrError::eNoError, hash->computeHash(reader, writer));
        EXPECT_EQ(expected(kRfcSuite[2]), toHex(out));
    }
}

TEST_P(MdHashTest, InputLimit) {
    std::shared_ptr<IHash> hash = make();
    // Refused before a byte is read, so the block only claims its size.
    HugeBlock over(268435456);
    VrMemReader reader(over);
    EXPECT_EQ(VrError::eBadParameter, hash->update(reader));
    EXPECT_EQ(268435456u, reader.getRemaining());
    VrMemBlock out;
    VrMemWriter writer(out);
    // The same reader serves again, because the refused update took nothing from it.
    EXPECT_EQ(VrError::eBadParameter, hash->computeHash(reader, writer));
    EXPECT_EQ(0u, out.getSize());
    // Nothing was added: the next digest is of the empty message.
    EXPECT_EQ(expected(kRfcSuite[0]), digest(*hash, "", 0));
}

TEST_P(MdHashTest, WriterWithoutRoomKeepsTheDigestRunning) {
    std::shared_ptr<IHash> hash = make();
    VrMemBlock input = bytesOf("abc");
    VrMemReader reader(input);
    ASSERT_EQ(VrError::eNoError, hash->update(reader));
    VrMemBlock small;
    // There is room for 8 bytes, and the digest needs 16.
    VrMemWriter tooSmall(small, 0, 8);
    // The room has to be checked before the digest is closed. The second finish can then still
    // give the digest of "abc" without another update.
    EXPECT_EQ(VrError::eEnd, hash->finish(tooSmall));
    VrMemBlock out;
    VrMemWriter writer(out);
    ASSERT_EQ(VrError::eNoError, hash->finish(writer));
    EXPECT_EQ(expected(kRfcSuite[2]), toHex(out));
}

// The last argument names the instances, so a failure is reported under MD4 or MD5 and not under
// an index.
INSTANTIATE_TEST_SUITE_P(Digests, MdHashTest,
                         ::testing::Values(Algorithm{"MD4", wexcrypto::VrMd4Local::create, false},
                                           Algorithm{"MD5", wexcrypto::VrMd5Local::create, true}),
                         [](const ::testing::TestParamInfo<Algorithm>& info) { return std::string(info.param.name); });

TEST(VrMdHashLocal, LimitPassesAtExactly268435455) {
    // Checked on the helper behind every hash so that no test needs 256 MiB.
    EXPECT_EQ(VrError::eNoError, wexcrypto::checkInputSize(268435455).getCode());
    // One byte over the limit is refused, and the message states both the limit and the actual
    // size.
    VrResult over = wexcrypto::checkInputSize(268435456);
    EXPECT_EQ(VrError::eBadParameter, over.getCode());
    EXPECT_STREQ("Input is too large: Max allowed <268435455>. Actual <268435456>.", over.getMessage());
}

}  // namespace
