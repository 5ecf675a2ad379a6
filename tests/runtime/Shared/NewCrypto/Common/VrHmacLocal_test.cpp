/*
 * Tests the MD5-based HMAC signer against known MACs and checks how it treats bad keys, oversized
 * input and failed output. Keys are built from byte blocks and a signer is created from a key; the
 * message then goes in through a reader, and the MAC comes out through a writer to be compared as
 * hex. One object can both sign and verify. It is used again after successes and failures, because
 * a call must leave it ready for the next message under the same key.
 */
#include "VrHmacLocal.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "VrCryptoFactories.h"
#include "VrCryptoTestUtil.h"
#include "VrMd5Local.h"
#include "VrSymmetricKey.h"

using namespace wexcrypto;
using namespace vrtest;

namespace {

// The check is an EXPECT because ASSERT macros need a function that returns void. After a failure
// the caller gets whatever the pointer holds.
std::shared_ptr<IKey> keyOf(const VrMemBlock& bytes) {
    std::shared_ptr<IKey> key;
    EXPECT_EQ(VrError::eNoError, VrSymmetricKey::create(bytes, key).getCode());
    return key;
}

// A successful sign must consume the whole message. The block starts empty and grows with the
// writer, so the hex text is the MAC and nothing else.
std::string sign(ISigner& signer, const VrMemBlock& message) {
    VrMemReader reader(message);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, signer.sign(reader, writer));
    EXPECT_EQ(0u, reader.getRemaining());
    return toHex(out);
}

VrMemBlock repeated(uint8_t byte, size_t n) {
    VrMemBlock b;
    (void)b.resize(n);
    memset(b.getData(), byte, n);
    return b;
}

// The sum is cut to a byte. counting(1, 25) runs from 01 to 19 in hex, and counting(0, 65) ends
// with 40.
VrMemBlock counting(uint8_t first, size_t n) {
    VrMemBlock b;
    (void)b.resize(n);
    for (size_t i = 0; i < n; ++i) b.getData()[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct Rfc2202Case {
    int number;
    VrMemBlock key;
    VrMemBlock data;
    // Compared with the std::string from sign, so the characters are compared and not the
    // pointers.
    const char* mac;
};

TEST(VrHmacMd5, Rfc2202Cases) {
    // Case 2 has a 4-byte key, below the 16-byte minimum; see RefusesShortKeys.
    const Rfc2202Case cases[] = {
        {1, repeated(0x0b, 16), bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {3, repeated(0xaa, 16), repeated(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {4, counting(1, 25), repeated(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {5, repeated(0x0c, 16), bytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {6, repeated(0xaa, 80), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {7, repeated(0xaa, 80),
         bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    // Keys of 16 and 25 bytes are padded to the 64-byte block. The 80-byte keys of cases 6 and 7
    // exceed it and are first hashed to 16 bytes.
    for (const Rfc2202Case& c : cases) {
        std::shared_ptr<ISigner> signer;
        ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(c.key), signer).getCode()) << c.number;
        EXPECT_EQ(c.mac, sign(*signer, c.data)) << "case " << c.number;
        // Primed again: the same message gives the same MAC.
        EXPECT_EQ(c.mac, sign(*signer, c.data)) << "case " << c.number;
    }
}

TEST(VrHmacMd5, RefusesShortKeys) {
    // 15 is the largest size refused; 16 is accepted further down.
    for (size_t size : {4, 15}) {
        std::shared_ptr<ISigner> signer;
        VrResult r = VrHmacMd5Local::create(keyOf(bytesOf(std::string(size, 'k'))), signer);
        EXPECT_EQ(VrError::eBadParameter, r.getCode());
        EXPECT_FALSE(signer);
        std::string message = r.getMessage();
        // The message is searched in two parts because a source position stands between them.
        EXPECT_NE(std::string::npos, message.find("Parameter check \"key->sizeBytes() >= minKeySizeBytes\" failed at "))
            << message;
        EXPECT_NE(std::string::npos, message.find("\n\tKey size does not meet minimum size: Expected <16>. Actual <" +
                                                  std::to_string(size) + ">."))
            << message;
    }
    std::shared_ptr<ISigner> signer;
    EXPECT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(repeated(1, 16)), signer).getCode());
    EXPECT_EQ(16u, signer->digestSizeBytes());
    EXPECT_EQ(64u, signer->blockSizeBytes());
}

TEST(VrHmacMd5, BlockSizedKeysAreUsedAsIsLongerOnesHashed) {
    // Python: hmac.new(key, b"msg", hashlib.md5) for keys 00..3f and 00..40.
    std::shared_ptr<ISigner> signer;
    // A key of exactly 64 bytes fills the block and goes in unhashed, while 65 bytes are hashed
    // first. Hashing already at 64 would change this MAC.
    ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(counting(0, 64)), signer).getCode());
    EXPECT_EQ("dec49748b3874425e1360c3375236da7", sign(*signer, bytesOf("msg")));
    ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(counting(0, 65)), signer).getCode());
    EXPECT_EQ("d7fd219d8c8d2f286d3abd5592fee480", sign(*signer, bytesOf("msg")));
}

TEST(VrHmacMd5, Verify) {
    std::shared_ptr<ISigner> signer;
    ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(repeated(0x0b, 16)), signer).getCode());
    // The signer's class also implements IVerifier. The cast gives a second pointer to the same
    // object, so key and state are shared by both.
    std::shared_ptr<IVerifier> verifier = std::dynamic_pointer_cast<IVerifier>(signer);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(16u, verifier->digestSizeBytes());
    VrMemBlock data = bytesOf("Hi There");
    VrMemBlock mac = fromHex("9294727a3638bb1c13f48ef8158bfc9d");

    VrMemReader good(data), goodMac(mac);
    EXPECT_EQ(VrError::eNoError, verifier->verify(good, goodMac));
    EXPECT_EQ(0u, goodMac.getRemaining());

    VrMemBlock altered(mac);
    // Only the lowest bit of the last byte changes, 9d to 9c, so a comparison that stopped early
    // would miss it.
    altered.getData()[15] ^= 1;
    VrMemReader data2(data), badMac(altered);
    EXPECT_EQ(VrError::eVerifyFailed, verifier->verify(data2, badMac));

    // The reader covers bytes 0 to 14. A MAC of the wrong length is a bad parameter, which callers
    // can tell from a MAC that does not match.
    VrMemReader data3(data), shortMac(mac, 0, 15);
    EXPECT_EQ(VrError::eBadParameter, verifier->verify(data3, shortMac));
    VrMemBlock longer(mac);
    (void)longer.resize(17);
    VrMemReader data4(data), longMac(longer);
    EXPECT_EQ(VrError::eBadParameter, verifier->verify(data4, longMac));

    // Still primed after the failures.
    VrMemReader data5(data), again(mac);
    EXPECT_EQ(VrError::eNoError, verifier->verify(data5, again));
}

TEST(VrHmacMd5, InputLimitConsumesNothing) {
    std::shared_ptr<ISigner> signer;
    ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(repeated(0x0b, 16)), signer).getCode());
    // One byte above the largest accepted input, which is 268435455 bytes.
    HugeBlock huge(268435456);
    VrMemReader reader(huge);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eBadParameter, signer->sign(reader, writer));
    // The refusal comes before reading: the reader has not moved, the output is empty, and the
    // signer still gives the right MAC below.
    EXPECT_EQ(268435456u, reader.getRemaining());
    EXPECT_EQ(0u, out.getSize());
    EXPECT_EQ("9294727a3638bb1c13f48ef8158bfc9d", sign(*signer, bytesOf("Hi There")));
}

TEST(VrHmacMd5, FailedOutputDoesNotSpoilTheNextMac) {
    std::shared_ptr<ISigner> signer;
    ASSERT_EQ(VrError::eNoError, VrHmacMd5Local::create(keyOf(repeated(0x0b, 16)), signer).getCode());
    VrMemBlock data = bytesOf("Hi There");
    VrMemReader reader(data);
    VrMemBlock small;
    // The writer has room for 4 of the 16 bytes. The message may already be hashed when the output
    // fails, and none of it may remain in the next MAC.
    VrMemWriter tooSmall(small, 0, 4);
    EXPECT_NE(VrError::eNoError, signer->sign(reader, tooSmall));
    EXPECT_EQ("9294727a3638bb1c13f48ef8158bfc9d", sign(*signer, data));
}

TEST(VrHmacMd5, RefusesOtherKeyTypes) {
    // It claims 16 bytes, which is long enough, so the refusal can only come from its type.
    class OtherKey : public IKey {
    public:
        vruint32 type() const override { return 7; }
        size_t sizeBytes() const override { return 16; }
    };
    std::shared_ptr<ISigner> signer;
    VrResult r = VrHmacMd5Local::create(std::make_shared<OtherKey>(), signer);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid key type: Expected <0>. Actual <7>."));
}

TEST(VrHmacMd5, SignerFactory) {
    std::shared_ptr<ISignerFactory> factory;
    ASSERT_EQ(VrError::eNoError,
              openssl::VrSignerFactory<VrHmacMd5Local>::createFactory(factory).getCode());
    std::shared_ptr<ISigner> signer;
    ASSERT_EQ(VrError::eNoError, factory->create(keyOf(repeated(0x0c, 16)), signer).getCode());
    EXPECT_EQ("56461ef2342edc00f9bab995690efd4c", sign(*signer, bytesOf("Test With Truncation")));
    std::shared_ptr<ISigner> refused;
    // The factory passes on the refusal of the 4-byte key and leaves the output pointer null.
    VrResult r = factory->create(keyOf(bytesOf("Jefe")), refused);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_FALSE(refused);
}

}  // namespace
