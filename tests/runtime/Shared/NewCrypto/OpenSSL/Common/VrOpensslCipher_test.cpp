/*
 * Tests AES-128 in CFB8 mode through its own encryptor and decryptor classes, and AES-128-CBC
 * through the generic classes that take an OpenSSL cipher. Helpers create objects on one test key
 * and IV, and a shared runner passes a whole message through a reader and a writer. Both modes
 * chain, so a test that puts a second message through the same object resets it with the IV first.
 * The remaining tests cover wrong sizes, broken cipher text and oversized input.
 */
#include "VrOpensslCipher.h"
#include <gtest/gtest.h>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include "VrCryptoTestUtil.h"
#include "VrSymmetricKey.h"

using namespace wexcrypto;
using namespace wexcrypto::openssl;
using namespace vrtest;

namespace {

// SP 800-38A F.3.7 and F.3.8, CFB8-AES128.
const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kIv = "000102030405060708090a0b0c0d0e0f";
// 18 bytes, which is no multiple of the 16-byte AES block, so it also shows that CFB8 takes any
// length and adds nothing.
const char* kPlain = "6bc1bee22e409f96e93d7e117393172aae2d";
const char* kCipher = "3b79424c9c0dd436bace9e0ed4586a4f32b9";

std::shared_ptr<IKey> keyOf(const std::string& hex) {
    std::shared_ptr<IKey> key;
    EXPECT_EQ(VrError::eNoError, VrSymmetricKey::create(fromHex(hex), key).getCode());
    return key;
}

// The IV block and its reader are local and gone when the encryptor is used, so the encryptor must
// not depend on them after create.
std::shared_ptr<IEncryptor> encryptor(const std::string& keyHex = kKey, const std::string& ivHex = kIv) {
    VrMemBlock iv = fromHex(ivHex);
    VrMemReader ivReader(iv);
    std::shared_ptr<IEncryptor> out;
    VrResult r = VrAes128Cfb8Encryptor::create(keyOf(keyHex), ivReader, out, true);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    // create takes the IV without moving the reader, so the caller finds all 16 bytes still there.
    EXPECT_EQ(16u, ivReader.getRemaining());
    return out;
}

std::shared_ptr<IDecryptor> decryptor() {
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    std::shared_ptr<IDecryptor> out;
    VrResult r = VrAes128Cfb8Decryptor::create(keyOf(kKey), ivReader, out, true);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    return out;
}

// The transform takes a reader and a writer and returns an error code. Besides success, a message
// must be read to its end, and the block must end exactly where the writer stands.
template <typename F>
std::string run(F transform, const VrMemBlock& input) {
    VrMemReader reader(input);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, transform(reader, writer));
    EXPECT_EQ(0u, reader.getRemaining());
    EXPECT_EQ(out.getSize(), writer.getPosition());
    return toHex(out);
}

std::string encrypt(IEncryptor& enc, const VrMemBlock& input) {
    // The two interfaces name their operation differently, so a small lambda adapts each of them
    // to the common runner.
    return run([&](VrMemReader& i, VrMemWriter& o) { return enc.encrypt(i, o); }, input);
}

std::string decrypt(IDecryptor& dec, const VrMemBlock& input) {
    return run([&](VrMemReader& i, VrMemWriter& o) { return dec.decrypt(i, o); }, input);
}

// AES-128-CBC through the generic OpenSSL cipher (VrOpensslEncryptor or VrOpensslDecryptor), on
// the test key and IV.
template <class Cipher, class Interface>
std::shared_ptr<Interface> cbc(bool padding) {
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    std::shared_ptr<Interface> out;
    // Interface has to be the one that Cipher::create hands back, since out is passed to it
    // directly.
    VrResult r = Cipher::create(keyOf(kKey), ivReader, EVP_aes_128_cbc(), padding, out);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    return out;
}
std::shared_ptr<IEncryptor> cbcEncryptor(bool padding) { return cbc<VrOpensslEncryptor, IEncryptor>(padding); }
// Padding is on here, so the input must end in valid padding.
std::shared_ptr<IDecryptor> cbcDecryptor() { return cbc<VrOpensslDecryptor, IDecryptor>(true); }

TEST(VrAes128Cfb8, Sp80038aBothWays) {
    std::shared_ptr<IEncryptor> enc = encryptor();
    EXPECT_EQ(16u, enc->keyLengthBytes());
    // CFB8 works byte by byte, so the block size is 1 although AES itself works on 16 bytes.
    EXPECT_EQ(1u, enc->blockSizeBytes());
    EXPECT_EQ(16u, enc->ivSizeBytes());
    EXPECT_EQ(16u, VrAes128Cfb8Encryptor::ivSizeBytes());
    EXPECT_EQ(16u, VrAes128Cfb8Decryptor::ivSizeBytes());
    EXPECT_EQ(kCipher, encrypt(*enc, fromHex(kPlain)));
    std::shared_ptr<IDecryptor> dec = decryptor();
    EXPECT_EQ(kPlain, decrypt(*dec, fromHex(kCipher)));
}

TEST(VrAes128Cfb8, ResetStartsTheSameStreamAgain) {
    std::shared_ptr<IEncryptor> enc = encryptor();
    VrMemBlock five = bytesOf("hello");
    std::string first = encrypt(*enc, five);
    // 5 bytes give 5 bytes, or 10 hex digits, even though the encryptor was created with padding
    // on.
    EXPECT_EQ(10u, first.size());
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    // CFB8 feeds earlier cipher text into the next bytes. Going back to the IV is what makes the
    // second run equal the first.
    ASSERT_EQ(VrError::eNoError, enc->reset(ivReader).getCode());
    EXPECT_EQ(16u, ivReader.getRemaining());
    EXPECT_EQ(first, encrypt(*enc, five));

    std::shared_ptr<IDecryptor> dec = decryptor();
    EXPECT_EQ(toHex(five), decrypt(*dec, fromHex(first)));
    VrMemBlock shortIv = fromHex("0001");
    VrMemReader shortReader(shortIv);
    VrResult r = dec->reset(shortReader);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid IV size: Expected <16>. Actual <2>.")) << r.getMessage();
}

TEST(VrAes128Cfb8, RefusesBadKeysAndIvs) {
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    std::shared_ptr<IEncryptor> out;
    // Cutting two hex digits removes one byte, which leaves a 15-byte key next to a valid IV.
    VrResult r = VrAes128Cfb8Encryptor::create(keyOf(std::string(kKey).substr(2)), ivReader, out, true);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Parameter check \"(key->sizeBytes() == keyLengthBytes())\" failed"));
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid key size: Expected <16>. Actual <15>."));
    EXPECT_FALSE(out);

    VrMemBlock shortIv = fromHex(std::string(kIv).substr(2));
    VrMemReader shortReader(shortIv);
    r = VrAes128Cfb8Encryptor::create(keyOf(kKey), shortReader, out, true);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid iv size: Expected <16>. Actual <15>.")) << r.getMessage();

    std::shared_ptr<IDecryptor> dec;
    VrMemReader shortReader2(shortIv);
    r = VrAes128Cfb8Decryptor::create(keyOf(kKey), shortReader2, dec, true);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    // The search is case-sensitive: the decryptor writes IV in capitals, the encryptor iv in small
    // letters.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Invalid IV size: Expected <16>. Actual <15>.")) << r.getMessage();
}

TEST(VrOpensslCipher, PaddedBlockCipherNeedsAWholeExtraBlock) {
    // AES-128-CBC with padding: 16 bytes in give 32 bytes out, all written in one call.
    std::shared_ptr<IEncryptor> enc = cbcEncryptor(true);
    ASSERT_TRUE(enc);
    VrMemBlock plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
    std::string cipher = encrypt(*enc, plain);
    // 64 hex digits are 32 bytes: the 16 of plain text and a full block of padding, each byte
    // 0x10.
    EXPECT_EQ(64u, cipher.size());
    // SP 800-38A F.2.1 first block.
    EXPECT_EQ("7649abac8119b246cee98e9b12e9197d", cipher.substr(0, 32));

    std::shared_ptr<IDecryptor> dec = cbcDecryptor();
    ASSERT_TRUE(dec);
    // Decrypting takes the padding off again, so only the original 16 bytes come back.
    EXPECT_EQ(toHex(plain), decrypt(*dec, fromHex(cipher)));

    // After reset the padding choice still holds: the same 32 bytes decrypt to 16 again.
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    ASSERT_EQ(VrError::eNoError, dec->reset(ivReader).getCode());
    EXPECT_EQ(toHex(plain), decrypt(*dec, fromHex(cipher)));
}

TEST(VrOpensslCipher, PaddingOffIsKeptAfterReset) {
    std::shared_ptr<IEncryptor> enc = cbcEncryptor(false);
    ASSERT_TRUE(enc);
    VrMemBlock plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
    // Without padding, 16 bytes stay 16 bytes, or 32 hex digits.
    EXPECT_EQ(32u, encrypt(*enc, plain).size());
    VrMemBlock iv = fromHex(kIv);
    VrMemReader ivReader(iv);
    ASSERT_EQ(VrError::eNoError, enc->reset(ivReader).getCode());
    // If reset turned padding back on, the output would be 64 digits long and not match.
    EXPECT_EQ("7649abac8119b246cee98e9b12e9197d",
              encrypt(*enc, plain));
}

TEST(VrOpensslCipher, BadCipherTextFailsWithOpenSslErrors) {
    std::shared_ptr<IDecryptor> dec = cbcDecryptor();
    ASSERT_TRUE(dec);
    // One whole block, so its length is acceptable. It fails because what it decrypts to does not
    // end in valid padding. Key and IV are fixed, so the outcome is the same on every run.
    VrMemBlock garbage = fromHex("000102030405060708090a0b0c0d0e0f");
    VrMemReader reader(garbage);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eSomeError, dec->decrypt(reader, writer));
}

TEST(VrAes128Cfb8, InputLimit) {
    std::shared_ptr<IEncryptor> enc = encryptor();
    HugeBlock huge(268435456);
    VrMemReader reader(huge);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eBadParameter, enc->encrypt(reader, writer));
    // The refused call has consumed nothing, so the same reader can go to the decryptor next.
    EXPECT_EQ(268435456u, reader.getRemaining());
    std::shared_ptr<IDecryptor> dec = decryptor();
    EXPECT_EQ(VrError::eBadParameter, dec->decrypt(reader, writer));
    // Covers both refusals, since they share the output block.
    EXPECT_EQ(0u, out.getSize());
}

}  // namespace
