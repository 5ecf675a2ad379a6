/*
 * Checks the blob format that VrLegacyCrypto produces and how its byte and string calls fail. A
 * blob is a 16-byte IV followed by AES-128-CFB8 ciphertext over the data and a 16-byte MD5 of IV
 * and data, so it is 32 bytes longer than its data. Key text goes through make() to the cipher
 * object, optionally with a FixedRng that pins the IV so that command-line tools can rebuild the
 * same bytes. The string calls add a closing zero and base64 on top of the byte calls. The failure
 * tests fill the output beforehand to see that a refused call leaves it alone.
 */
#include "VrLegacyCrypto.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include "VrCryptoTestUtil.h"
#include "VrTestSupport.h"

using namespace wexcrypto;
using wexcrypto::openssl::VrLegacyCrypto;
using namespace vrtest;

namespace {

// Hands out fixed bytes, so a blob's IV is known.
class FixedRng : public IRng {
public:
    explicit FixedRng(const VrMemBlock& bytes) : _bytes(bytes) {}
    VrResult randomBytes(size_t count, VrMemWriter& out) override {
        // A request of another size is an error instead of a cut or padded answer, so a cipher
        // asking for anything but the 16 IV bytes makes the encryption fail.
        if (count != _bytes.getSize()) return VrResult(VrError::eUnexpected);
        return VrResult(out.write(_bytes.getData(), count));
    }
    VrResult randomBigInt(size_t, std::shared_ptr<IBigInt>&) override { return VrError::eNotImplemented; }
    VrResult randomUInt8(uint8_t&) override { return VrError::eNotImplemented; }
    VrResult randomUInt16(uint16_t&) override { return VrError::eNotImplemented; }
    VrResult randomUInt32(uint32_t&) override { return VrError::eNotImplemented; }
    VrResult randomUInt64(uint64_t&) override { return VrError::eNotImplemented; }

private:
    VrMemBlock _bytes;
};

// Returns all that the command prints, final newline included. A pipe that cannot be opened gives
// the same empty text as a silent command, which is why the callers check the length before they
// cut the result.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // command reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::shared_ptr<VrLegacyCrypto> make(const char* key, const std::shared_ptr<IRng>& rng = nullptr) {
    std::shared_ptr<VrLegacyCrypto> crypto;
    VrResult r = rng ? VrLegacyCrypto::create(VrString(key), rng, crypto) : VrLegacyCrypto::create(VrString(key), crypto);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    return crypto;
}

TEST(VrLegacyCrypto, FixedIvBlobMatchesOpensslAndMd5sum) {
    const std::string ivHex = "00112233445566778899aabbccddeeff";
    const std::string keyText = "Machine-Key \xc3\xa9t\xc3\xa9 001b638445e6";
    const std::string data = "secret proxy password";
    std::shared_ptr<VrLegacyCrypto> crypto =
        make(keyText.c_str(), std::make_shared<FixedRng>(fromHex(ivHex)));
    VrMemBlock blob;
    ASSERT_EQ(VrError::eNoError,
              crypto->encryptBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size(), blob).getCode());
    // CFB8 needs no padding: 21 data bytes give 16 + 21 + 16 = 53.
    ASSERT_EQ(data.size() + 32, blob.getSize());

    // The same blob from the command-line tools: key = MD5 of the key text, then AES-128-CFB8
    // over the data and MD5(IV followed by the data).
    TempDir dir;
    writeFile(dir.file("key"), keyText);
    // The length 16 is given explicitly because the IV starts with a zero byte, which would end a
    // C string at once. The block from fromHex() is a temporary, but it lives until the whole
    // statement is done.
    writeFile(dir.file("signed"), std::string(reinterpret_cast<const char*>(fromHex(ivHex).getData()), 16) + data);
    std::string keyHex = runCommand("md5sum < " + dir.file("key") + " | cut -c1-32");
    std::string digestHex = runCommand("md5sum < " + dir.file("signed") + " | cut -c1-32");
    // 32 hex digits plus the newline that cut prints. A missing tool would give a shorter text and
    // stop the test here.
    ASSERT_EQ(33u, keyHex.size());
    ASSERT_EQ(33u, digestHex.size());
    VrMemBlock digest = fromHex(digestHex.substr(0, 32));
    writeFile(dir.file("plain"), data + std::string(reinterpret_cast<const char*>(digest.getData()), 16));
    // The digest is encrypted together with the data, as one stream. In od, -v keeps repeated rows
    // from being folded into an asterisk, and tr removes the spacing so that the text compares
    // with toHex().
    std::string expected = runCommand("openssl enc -aes-128-cfb8 -K " + keyHex.substr(0, 32) + " -iv " + ivHex +
                                      " -in " + dir.file("plain") + " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(ivHex + expected, toHex(blob));

    VrMemBlock back;
    ASSERT_EQ(VrError::eNoError, crypto->decryptBytes(blob.getData(), blob.getSize(), back).getCode());
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()));
}

TEST(VrLegacyCrypto, EmptyDataGivesA32ByteBlob) {
    std::shared_ptr<VrLegacyCrypto> crypto = make("key");
    VrMemBlock blob;
    ASSERT_EQ(VrError::eNoError, crypto->encryptBytes(NULL, 0, blob).getCode());
    EXPECT_EQ(32u, blob.getSize());
    // Starts with one byte, so a size of 0 afterwards shows that decryption replaced the content.
    VrMemBlock back("x", 1);
    ASSERT_EQ(VrError::eNoError, crypto->decryptBytes(blob.getData(), blob.getSize(), back).getCode());
    EXPECT_EQ(0u, back.getSize());
}

TEST(VrLegacyCrypto, ShortBlobIsRefused) {
    std::shared_ptr<VrLegacyCrypto> crypto = make("key");
    VrMemBlock blob;
    ASSERT_EQ(VrError::eNoError, crypto->encryptBytes(NULL, 0, blob).getCode());
    VrMemBlock out("kept", 4);
    // One byte below the smallest possible blob, which is an IV and a digest around no data.
    VrResult r = crypto->decryptBytes(blob.getData(), 31, out);
    EXPECT_EQ(VrError::eVerifyFailed, r.getCode());
    EXPECT_STREQ("VrLegacyCrypto::decryptBytes() Not enough data: got 31d, expected at least 32", r.getMessage());
    EXPECT_EQ(4u, out.getSize());
}

TEST(VrLegacyCrypto, AnyAlteredByteIsRefusedWithoutDigestsInTheMessage) {
    std::shared_ptr<VrLegacyCrypto> crypto = make("key");
    const char* data = "0123456789";
    VrMemBlock blob;
    ASSERT_EQ(VrError::eNoError,
              crypto->encryptBytes(reinterpret_cast<const uint8_t*>(data), strlen(data), blob).getCode());
    // With 10 data bytes the IV is 0 to 15, the data 16 to 25 and the digest 26 to 41, so the
    // indexes in the loop include both ends of each part.
    ASSERT_EQ(42u, blob.getSize());
    // IV, data part and digest part.
    for (size_t index : {0, 15, 16, 20, 25, 26, 41}) {
        VrMemBlock altered(blob);
        altered.getData()[index] ^= 0x01;
        VrMemBlock out("kept", 4);
        VrResult r = crypto->decryptBytes(altered.getData(), altered.getSize(), out);
        EXPECT_EQ(VrError::eVerifyFailed, r.getCode()) << index;
        EXPECT_STREQ("VrLegacyCrypto::decryptBytes() digest mismatch", r.getMessage());
        EXPECT_EQ(4u, out.getSize());
    }
}

TEST(VrLegacyCrypto, OtherKeysAndFreshIvs) {
    std::shared_ptr<VrLegacyCrypto> lower = make("key");
    std::shared_ptr<VrLegacyCrypto> upper = make("KEY");
    const uint8_t data[] = {1, 2, 3};
    VrMemBlock a, b;
    ASSERT_EQ(VrError::eNoError, lower->encryptBytes(data, 3, a).getCode());
    ASSERT_EQ(VrError::eNoError, lower->encryptBytes(data, 3, b).getCode());
    // Same key and data, yet different blobs, because each call draws its own IV.
    EXPECT_NE(toHex(a), toHex(b));
    VrMemBlock out;
    EXPECT_EQ(VrError::eNoError, lower->decryptBytes(b.getData(), b.getSize(), out).getCode());
    EXPECT_EQ("010203", toHex(out));
    // The key text is case-sensitive. A wrong key shows up as a digest mismatch, since CFB8 itself
    // decrypts any bytes without an error.
    EXPECT_EQ(VrError::eVerifyFailed, upper->decryptBytes(a.getData(), a.getSize(), out).getCode());

    // 64 hex digits make 32 bytes, just enough to pass the length check, so it is the digest that
    // refuses them.
    VrMemBlock stray = fromHex(std::string(64, 'a'));
    EXPECT_EQ(VrError::eVerifyFailed, lower->decryptBytes(stray.getData(), stray.getSize(), out).getCode());
}

TEST(VrLegacyCrypto, Strings) {
    std::shared_ptr<VrLegacyCrypto> crypto = make("key");
    VrString empty;
    VrString text;
    ASSERT_EQ(VrError::eNoError, crypto->encryptString(empty, text).getCode());
    // The closing zero makes 1 data byte, so the blob has 33 bytes and base64 turns them into 33 /
    // 3 * 4 = 44 characters.
    EXPECT_EQ(44u, text.length());
    VrString back("not empty");
    ASSERT_EQ(VrError::eNoError, crypto->decryptString(text, back).getCode());
    EXPECT_EQ(0u, back.length());

    VrString secret("p\xc3\xa4ssw\xc3\xb6rd");
    ASSERT_EQ(VrError::eNoError, crypto->encryptString(secret, text).getCode());
    ASSERT_EQ(VrError::eNoError, crypto->decryptString(text, back).getCode());
    EXPECT_TRUE(back == secret);
    EXPECT_TRUE(back.isSensitive());
}

TEST(VrLegacyCrypto, StringWithoutClosingZeroIsRefused) {
    std::shared_ptr<VrLegacyCrypto> crypto = make("key");
    VrMemBlock blob;
    // The length 3 leaves out the zero after "abc". The blob is valid for decryptBytes(), so only
    // the string call can refuse it.
    ASSERT_EQ(VrError::eNoError, crypto->encryptBytes(reinterpret_cast<const uint8_t*>("abc"), 3, blob).getCode());
    VrString text;
    ASSERT_EQ(VrError::eNoError, blob.toBase64(text).getCode());
    VrString out("kept");
    VrResult r = crypto->decryptString(text, out);
    EXPECT_EQ(VrError::eVerifyFailed, r.getCode());
    // 18 is the length of the quoted prefix; the rest of the message is not pinned.
    EXPECT_EQ(0, strncmp("Error returned at ", r.getMessage(), 18)) << r.getMessage();
    EXPECT_TRUE(out == "kept");
}

TEST(VrLegacyCrypto, EmptyKeyTextIsRefused) {
    std::shared_ptr<VrLegacyCrypto> crypto;
    VrResult r = VrLegacyCrypto::create(VrString(""), crypto);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Parameter check \"keyStr.isEmpty() == VrStatus::eNo\" failed at "));
    EXPECT_FALSE(crypto);
}

}  // namespace
