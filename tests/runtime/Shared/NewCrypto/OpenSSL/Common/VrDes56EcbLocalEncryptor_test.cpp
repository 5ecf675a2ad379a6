/*
 * Checks single DES encryption in ECB mode against known answers, and checks its handling of
 * padding, sizes, positions and bad arguments. An encryptor is created from a key, an empty IV and
 * a padding flag, then reads input through a reader and writes cipher text through a writer. The
 * flag decides what happens to a tail shorter than 8 bytes: it is left unread or padded to a full
 * block. Blocks do not depend on each other, so tests may encrypt several inputs with one object
 * and no reset.
 */
#include "VrDes56EcbLocalEncryptor.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "VrCryptoTestUtil.h"
#include "VrSymmetricKey.h"

using namespace wexcrypto;
using wexcrypto::openssl::VrDes56EcbLocalEncryptor;
using namespace vrtest;

namespace {

// Returns des even when creation failed, because EXPECT does not stop the helper. The callers
// dereference the result.
std::shared_ptr<IEncryptor> makeDes(const std::string& keyHex, bool padding) {
    std::shared_ptr<IKey> key;
    EXPECT_EQ(VrError::eNoError, VrSymmetricKey::create(fromHex(keyHex), key).getCode());
    VrMemBlock none;
    // ECB uses no IV, but create still wants a reader, so it gets one over an empty block.
    VrMemReader iv(none);
    std::shared_ptr<IEncryptor> des;
    VrResult r = VrDes56EcbLocalEncryptor::create(key, iv, des, padding);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    return des;
}

// Returns the cipher text as hex. Pass left to learn how many input bytes were not consumed;
// without padding that can be more than zero.
std::string encrypt(IEncryptor& des, const VrMemBlock& input, size_t* left = nullptr) {
    VrMemReader reader(input);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, des.encrypt(reader, writer));
    if (left) *left = reader.getRemaining();
    return toHex(out);
}

TEST(VrDes56Ecb, KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        // The textbook example.
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        // FIPS 81, ECB mode: "Now is the time for all ".
        {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    };
    for (const Case& c : cases) {
        // Padding is off, so the cipher text is as long as the plain text: 8 bytes in the first
        // case, 24 in the second.
        std::shared_ptr<IEncryptor> des = makeDes(c.key, false);
        ASSERT_TRUE(des);
        EXPECT_EQ(c.cipher, encrypt(*des, fromHex(c.plain))) << c.key;
    }
}

TEST(VrDes56Ecb, SizesAndReset) {
    std::shared_ptr<IEncryptor> des = makeDes("133457799bbcdff1", false);
    EXPECT_EQ(8u, des->keyLengthBytes());
    EXPECT_EQ(8u, des->blockSizeBytes());
    EXPECT_EQ(0u, des->ivSizeBytes());
    EXPECT_EQ(8u, VrDes56EcbLocalEncryptor::keyLengthBytesStatic());
    EXPECT_EQ(0u, VrDes56EcbLocalEncryptor::ivSizeBytesStatic());
    VrMemBlock none;
    VrMemReader emptyIv(none);
    EXPECT_EQ(VrError::eNoError, des->reset(emptyIv).getCode());
    VrMemBlock one("x", 1);
    VrMemReader oneIv(one);
    VrResult r = des->reset(oneIv);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid iv size: Expected <0>. Actual <1>."));
    // The refused IV byte has not been consumed.
    EXPECT_EQ(1u, oneIv.getRemaining());
}

TEST(VrDes56Ecb, ParityBitsAreIgnored) {
    // Every low bit flipped.
    std::shared_ptr<IEncryptor> a = makeDes("133457799bbcdff1", false);
    // Each key byte differs from the first key only in its lowest bit: 13 becomes 12, 34 becomes
    // 35. DES leaves that bit out of its 56 key bits, and create accepts a key with wrong parity.
    std::shared_ptr<IEncryptor> b = makeDes("123556789abddef0", false);
    VrMemBlock plain = fromHex("0123456789abcdef");
    EXPECT_EQ(encrypt(*a, plain), encrypt(*b, plain));
}

TEST(VrDes56Ecb, PaddingAndPartialBlocks) {
    // Expected values from openssl enc -des-ecb (PKCS#5 padding on).
    std::shared_ptr<IEncryptor> plainDes = makeDes("133457799bbcdff1", false);
    std::shared_ptr<IEncryptor> padded = makeDes("133457799bbcdff1", true);
    VrMemBlock empty;
    // Without padding an empty input gives no output. With padding it gives one block made of
    // padding alone.
    EXPECT_EQ("", encrypt(*plainDes, empty));
    EXPECT_EQ("fdf2e174492922f8", encrypt(*padded, empty));

    VrMemBlock twelve = bytesOf("ABCDEFGHIJKL");
    size_t left = 0;
    // Of 12 bytes only the first 8 form a block; the other 4 stay in the reader for the caller to
    // deal with.
    EXPECT_EQ("0ee11bd2808ef0a1", encrypt(*plainDes, twelve, &left));
    EXPECT_EQ(4u, left);
    // The 4 remaining bytes are filled up with four 04 bytes, so 16 bytes come out and the first
    // block is unchanged.
    EXPECT_EQ("0ee11bd2808ef0a1cedaa9e3b1892d92", encrypt(*padded, twelve, &left));
    EXPECT_EQ(0u, left);

    // A whole-block input gains a block of eight 0x08 bytes.
    VrMemBlock eight = bytesOf("ABCDEFGH");
    // The second block equals the result for the padded empty input, since both encrypt the same
    // padding block.
    EXPECT_EQ("0ee11bd2808ef0a1fdf2e174492922f8", encrypt(*padded, eight));
}

TEST(VrDes56Ecb, SameBlockSameCipherText) {
    std::shared_ptr<IEncryptor> des = makeDes("0123456789abcdef", false);
    // Three blocks, of which the first and third are equal. One block is 16 hex digits, so they
    // start at 0, 16 and 32 in the output.
    std::string out = encrypt(*des, fromHex("00112233445566778899aabbccddeeff0011223344556677"));
    EXPECT_EQ(out.substr(0, 16), out.substr(32, 16));
    EXPECT_NE(out.substr(0, 16), out.substr(16, 16));
}

TEST(VrDes56Ecb, WritesAtThePositionAndTrims) {
    std::shared_ptr<IEncryptor> des = makeDes("133457799bbcdff1", false);
    VrMemBlock plain = fromHex("0123456789abcdef");
    VrMemReader reader(plain);
    VrMemBlock out = bytesOf("xyzzyxyzzyxyzzy");
    // Starts at 3 in a 15-byte block. The first three bytes stay, 8 are written, and the last 4
    // are cut off, which leaves 11.
    VrMemWriter writer(out, 3);
    ASSERT_EQ(VrError::eNoError, des->encrypt(reader, writer));
    EXPECT_EQ(11u, out.getSize());
    EXPECT_EQ("78797a85e813540f0ab405", toHex(out));
}

TEST(VrDes56Ecb, RefusesBadKeysAndIvs) {
    struct Case {
        size_t keySize;
        size_t ivSize;
        const char* text;
    } cases[] = {
        {7, 0, "Invalid key size: Expected <8>. Actual <7>."},
        {9, 0, "Invalid key size: Expected <8>. Actual <9>."},
        {8, 1, "Invalid iv size: Expected <0>. Actual <1>."},
    };
    // Each row has just one wrong size, so the message shows which check refused it. The key
    // object itself accepts 7 or 9 bytes; the length is checked when the encryptor is created.
    for (const Case& c : cases) {
        std::shared_ptr<IKey> key;
        ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(bytesOf(std::string(c.keySize, 'k')), key).getCode());
        VrMemBlock ivBytes = bytesOf(std::string(c.ivSize, 'i'));
        VrMemReader iv(ivBytes);
        std::shared_ptr<IEncryptor> des;
        VrResult r = VrDes56EcbLocalEncryptor::create(key, iv, des, true);
        EXPECT_EQ(VrError::eBadParameter, r.getCode());
        EXPECT_NE(nullptr, strstr(r.getMessage(), c.text)) << r.getMessage();
        EXPECT_FALSE(des);
    }
}

TEST(VrDes56Ecb, InputLimit) {
    std::shared_ptr<IEncryptor> des = makeDes("133457799bbcdff1", true);
    // 268435456 is 2^28 bytes. An input of this size is refused as a whole: nothing is read and
    // nothing is written.
    vrtest::HugeBlock huge(268435456);
    VrMemReader reader(huge);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eBadParameter, des->encrypt(reader, writer));
    EXPECT_EQ(268435456u, reader.getRemaining());
    EXPECT_EQ(0u, out.getSize());
}

TEST(VrDes56Ecb, Factory) {
    std::shared_ptr<IEncryptorFactory> factory;
    ASSERT_EQ(VrError::eNoError, openssl::VrDes56EcbEncryptorFactory::createFactory(factory).getCode());
    EXPECT_EQ(8u, factory->keyLengthBytes());
    EXPECT_EQ(0u, factory->ivSizeBytes());
    std::shared_ptr<IKey> key;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(fromHex("133457799bbcdff1"), key).getCode());
    VrMemBlock none;
    VrMemReader iv(none);
    std::shared_ptr<IEncryptor> des;
    ASSERT_EQ(VrError::eNoError, factory->create(key, iv, des, false).getCode());
    // The factory's encryptor has to give the same answer as one created directly. With padding
    // off there is no second block.
    EXPECT_EQ("85e813540f0ab405", encrypt(*des, fromHex("0123456789abcdef")));
}

}  // namespace
