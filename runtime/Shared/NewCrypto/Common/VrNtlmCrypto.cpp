/*
 * Provides the keyed primitives behind the NTLM responses, using cipher and signer factories
 * handed in at construction. desl cuts a 16-byte key into three parts, widens each with
 * expandDesKey and encrypts the same plaintext with each through desEncrypt. No state is kept
 * between calls beyond the two factories.
 */
#include "VrNtlmCrypto.h"

#include <cstring>

#include "VrAssert.h"
#include "VrSymmetricKey.h"

namespace wexcrypto {

VrResult VrNtlmCrypto::desEncrypt(const VrMemBlock& key8, VrMemReader& in, VrMemWriter& out) {
    std::shared_ptr<IKey> key;
    VR_RETURN_IF_FAILED(VrSymmetricKey::create(key8, key));
    // ECB takes no initialization vector, so the factory gets a reader over an empty block.
    VrMemBlock noIv;
    VrMemReader iv(noIv);
    std::shared_ptr<IEncryptor> encryptor;
    VR_RETURN_IF_FAILED(_des->create(key, iv, encryptor, false));
    VrResultCode code = encryptor->encrypt(in, out);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmCrypto::expandDesKey(const VrMemBlock& keyMatl, VrMemBlock& key8) {
    VR_CHECK_PARAM(keyMatl.getSize() == 7);
    const uint8_t* k = keyMatl.getData();
    uint8_t bytes[8];
    // Byte i takes bits 7i .. 7i+6 of the 56-bit big-endian key in its seven high bits.
    for (int i = 0; i < 8; ++i) {
        const int bit = 7 * i;
        const int byte = bit / 8, shift = bit % 8;
        // For i = 1 the shift is 7, so the byte takes the last bit of k[0] and the top six of
        // k[1]. For i = 7 the window starts at k[6], the last byte, and the check below keeps the
        // read inside the key.
        vruint32 window = static_cast<vruint32>(k[byte]) << 8;
        if (byte + 1 < 7) window |= k[byte + 1];
        bytes[i] = static_cast<uint8_t>((window << shift) >> 8) & 0xFE;
    }
    key8.setSensitive(true);
    VrResult r = key8.assign(bytes, sizeof bytes);
    vrWipeMemory(bytes, sizeof bytes);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// The plaintext must not be the same block as out, which is emptied before the plaintext is read.
VrResult VrNtlmCrypto::desl(const VrMemBlock& keyMatl, const VrMemBlock& plaintext, VrMemBlock& out) {
    VR_CHECK_PARAM(keyMatl.getSize() == 16);
    VR_CHECK_PARAM(plaintext.getSize() == 8);
    // The third DES key is made of key bytes 14 and 15 and five zero bytes.
    uint8_t padded[21] = {0};
    std::memcpy(padded, keyMatl.getData(), 16);
    VrResultCode code = out.resize(0);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // One writer serves all three passes, so their 8-byte results follow each other.
    VrMemWriter writer(out);
    VrResult r(VrError::eNoError);
    // Errors end the loop through r rather than by returning, so the padded key is still wiped
    // below.
    for (int i = 0; i < 3 && r.isSuccess(); ++i) {
        VrMemBlock key7;
        key7.setSensitive(true);
        VrMemBlock key8;
        key8.setSensitive(true);
        r = key7.assign(padded + 7 * i, 7);
        if (r.isSuccess()) r = expandDesKey(key7, key8);
        if (r.isSuccess()) {
            VrMemReader in(plaintext);
            r = desEncrypt(key8, in, writer);
        }
    }
    vrWipeMemory(padded, sizeof padded);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// data and out must be different blocks, because out is emptied before data is read.
VrResult VrNtlmCrypto::hmacMd5(const VrMemBlock& keyBytes, const VrMemBlock& data, VrMemBlock& out) {
    std::shared_ptr<IKey> key;
    VR_RETURN_IF_FAILED(VrSymmetricKey::create(keyBytes, key));
    std::shared_ptr<ISigner> signer;
    VR_RETURN_IF_FAILED(_hmacMd5->create(key, signer));
    VrResultCode code = out.resize(0);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemReader in(data);
    VrMemWriter writer(out);
    code = signer->sign(in, writer);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

}  // namespace wexcrypto
