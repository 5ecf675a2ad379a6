/*
 * Enciphers and deciphers byte blocks and texts with an AES key derived from a key text. create
 * runs _init, which sets up the key and the random source, and only then hands the object out, so
 * the other methods can rely on both. The string methods are a layer over the byte methods: they
 * add or check the closing zero byte and convert to and from Base64. Decryption releases data only
 * after the digest carried inside the enciphered stream has matched.
 */
#include "VrLegacyCrypto.h"
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include "VrAssert.h"
#include "VrBase64.h"
#include "VrLog.h"
#include "VrMd5Local.h"
#include "VrOpensslCipher.h"
#include "VrRng.h"
#include "VrSymmetricKey.h"
#include "VrUTF8String.h"

namespace wexcrypto {
namespace openssl {

namespace {
const size_t kDigestSize = 16;
}  // namespace

VrResult VrLegacyCrypto::create(const VrString& keyStr, std::shared_ptr<VrLegacyCrypto>& out) {
    return create(keyStr, std::shared_ptr<IRng>(), out);
}

VrResult VrLegacyCrypto::create(const VrString& keyStr, const std::shared_ptr<IRng>& rng,
                                std::shared_ptr<VrLegacyCrypto>& out) {
    VR_CHECK_PARAM(keyStr.isEmpty() == VrStatus::eNo);
    std::shared_ptr<VrLegacyCrypto> crypto(new VrLegacyCrypto());
    VrResult result = crypto->_init(keyStr, rng);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // Assigned only once _init has succeeded, so a caller never receives an object without a key.
    out = crypto;
    return VrResult(VrError::eNoError);
}

VrResult VrLegacyCrypto::_init(const VrString& keyStr, const std::shared_ptr<IRng>& rng) {
    VrUTF8String text;
    text.setSensitive(true);
    VrResult result = text.assign(keyStr);
    if (result.isError()) return VR_RESULT_WRAP(result);
    text.setSensitive(true);
    std::shared_ptr<IHash> md5;
    result = VrMd5Local::create(md5);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // strlen ends the key text at its first zero byte, and the zero byte itself is not hashed. The
    // MD5 digest has 16 bytes, which is the key length of AES-128.
    VrMemBlock keyText(text.c_str(), strlen(text.c_str()));
    keyText.setSensitive(true);
    VrMemBlock digest;
    digest.setSensitive(true);
    VrMemReader reader(keyText);
    VrMemWriter writer(digest);
    VrResultCode code = md5->computeHash(reader, writer);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    result = VrSymmetricKey::create(digest, _key);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // A given random source is shared with the caller; without one the object creates its own.
    if (rng) {
        _rng = rng;
    } else {
        result = VrRng::create(_rng);
        if (result.isError()) return VR_RESULT_WRAP(result);
    }
    return VrResult(VrError::eNoError);
}

VrResult VrLegacyCrypto::encryptBytes(const vruint8* data, size_t size, VrMemBlock& out) {
    size_t ivSize = VrAes128Cfb8Encryptor::ivSizeBytes();
    VrMemBlock iv;
    VrMemWriter ivWriter(iv);
    VrResult result = _rng->randomBytes(ivSize, ivWriter);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // decryptBytes cuts the blob at a fixed offset, so an IV of another length would shift
    // everything after it.
    if (iv.getSize() != ivSize) return VR_RESULT_NEW(VrError::eUnexpected);

    // T: the data, then MD5(IV followed by the data).
    VrMemBlock plain;
    plain.setSensitive(true);
    VrMemWriter plainWriter(plain);
    VrResultCode code = plainWriter.write(data, size);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // The IV is hashed in front of the data, which ties the digest to this IV as well as to the
    // content. The digest is then appended to plain through plainWriter, so it is enciphered in
    // one run with the data: 5 data bytes give 21 bytes to encipher and a blob of 37.
    VrMemBlock signedPart;
    signedPart.setSensitive(true);
    VrMemWriter signedWriter(signedPart);
    code = signedWriter.write(iv.getData(), ivSize);
    if (!VR_FAILED(code)) code = signedWriter.write(data, size);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    std::shared_ptr<IHash> md5;
    result = VrMd5Local::create(md5);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemReader signedReader(signedPart);
    code = md5->computeHash(signedReader, plainWriter);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);

    // The IV goes out first and in clear because decryption needs it before anything else. The
    // result is written straight to out, so a failure from here on can leave part of a blob there.
    VrMemWriter outWriter(out);
    code = outWriter.write(iv.getData(), ivSize);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemReader ivReader(iv);
    std::shared_ptr<IEncryptor> encryptor;
    result = VrAes128Cfb8Encryptor::create(_key, ivReader, encryptor, true);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemReader plainReader(plain);
    code = encryptor->encrypt(plainReader, outWriter);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

VrResult VrLegacyCrypto::decryptBytes(const vruint8* data, size_t size, VrMemBlock& out) {
    std::shared_ptr<IHash> md5;
    VrResult result = VrMd5Local::create(md5);
    if (result.isError()) return VR_RESULT_WRAP(result);
    size_t ivSize = VrAes128Cfb8Decryptor::ivSizeBytes();
    // This must come before the subtractions below, which are unsigned and would wrap around for a
    // short blob. A blob of exactly 32 bytes passes and stands for empty data.
    if (size < ivSize + kDigestSize) {
        return VrResult(VrError::eVerifyFailed, "VrLegacyCrypto::decryptBytes() Not enough data: got %zud, expected at least %zu",
                        size, ivSize + kDigestSize);
    }
    VrMemBlock iv(data, ivSize);
    VrMemBlock cipherText(data + ivSize, size - ivSize);
    if (iv.getSize() != ivSize || cipherText.getSize() != size - ivSize) return VR_RESULT_NEW(VrError::eNoMemory);

    VrMemReader ivReader(iv);
    std::shared_ptr<IDecryptor> decryptor;
    result = VrAes128Cfb8Decryptor::create(_key, ivReader, decryptor, true);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemBlock plain;
    plain.setSensitive(true);
    VrMemReader cipherReader(cipherText);
    VrMemWriter plainWriter(plain);
    VrResultCode code = decryptor->decrypt(cipherReader, plainWriter);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // CFB8 works byte by byte without padding, so the deciphered length has to equal the
    // enciphered one; the offset of the digest below depends on that.
    if (plain.getSize() != size - ivSize) return VR_RESULT_NEW(VrError::eUnexpected);

    // For a blob of 40 bytes, 24 are deciphered: dataSize is 8 and the carried digest starts at
    // plain + 8.
    size_t dataSize = size - ivSize - kDigestSize;
    const vruint8* carried = plain.getData() + dataSize;
    VrMemBlock signedPart;
    signedPart.setSensitive(true);
    VrMemWriter signedWriter(signedPart);
    code = signedWriter.write(iv.getData(), ivSize);
    if (!VR_FAILED(code)) code = signedWriter.write(plain.getData(), dataSize);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemBlock computed;
    computed.setSensitive(true);
    VrMemReader signedReader(signedPart);
    VrMemWriter computedWriter(computed);
    code = md5->computeHash(signedReader, computedWriter);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);

    // CRYPTO_memcmp takes the same time wherever the first difference lies. The size is checked
    // first so that it does not read past a short digest. A wrong key also ends here, since it
    // deciphers to other bytes.
    if (computed.getSize() != kDigestSize || CRYPTO_memcmp(computed.getData(), carried, kDigestSize) != 0) {
        // The digests stay out of the log and the message: they are the MD5 of the plaintext.
        vrLog(0, NULL, NULL, "VrLegacyCrypto::decryptBytes() digest mismatch");
        return VrResult(VrError::eVerifyFailed, "VrLegacyCrypto::decryptBytes() digest mismatch");
    }
    // The data is copied without the digest into a block of its own, and out is replaced as the
    // last step.
    VrMemBlock message(plain.getData(), dataSize);
    if (message.getSize() != dataSize) return VR_RESULT_NEW(VrError::eNoMemory);
    message.setSensitive(true);
    out = message;
    return VrResult(VrError::eNoError);
}

// The text is converted to UTF-8 and enciphered together with its terminator: "ab" is 3 data bytes
// and a blob of 35. An empty text is still one data byte, so it can be told from an empty blob.
VrResult VrLegacyCrypto::encryptString(const VrString& plain, VrString& out) {
    VrUTF8String text;
    VrResult result = text.assign(plain);
    text.setSensitive(true);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemBlock blob;
    // The closing zero byte is part of the enciphered data.
    result = encryptBytes(reinterpret_cast<const vruint8*>(text.c_str()), strlen(text.c_str()) + 1, blob);
    if (result.isError()) return VR_RESULT_WRAP(result);
    result = VrBase64::encode(out, blob.getData(), blob.getSize(), 0);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

VrResult VrLegacyCrypto::decryptString(const VrString& text, VrString& out) {
    VrMemBlock blob;
    VrResult result = VrBase64::decode(blob, text);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemBlock plain;
    result = decryptBytes(blob.getData(), blob.getSize(), plain);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // A matching digest does not prove that the blob holds text, since encryptBytes accepts any
    // bytes. The last byte must be zero because the assignment below reads up to a terminator and
    // would otherwise run past the block.
    if (plain.getSize() == 0 || plain.getData()[plain.getSize() - 1] != 0)
        return VrResult(VrError::eVerifyFailed, "Error returned", __FILE__, __LINE__, NULL);
    VrString value;
    value.setSensitive(true);
    result = value.assign(reinterpret_cast<const char*>(plain.getData()));
    if (result.isError()) return VR_RESULT_WRAP(result);
    out = value;
    return VrResult(VrError::eNoError);
}

}  // namespace openssl
}  // namespace wexcrypto
