#pragma once
// The DES and HMAC-MD5 steps of the NTLM responses, over the factories the client is given.
#include <memory>

#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "VrResult.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

class VrNtlmCrypto : private VrNoncopyable {
public:
    VrNtlmCrypto(const std::shared_ptr<IEncryptorFactory>& des, const std::shared_ptr<ISignerFactory>& hmacMd5)
        : _des(des), _hmacMd5(hmacMd5) {}

    // DES-ECB under the 8-byte key of all remaining bytes of in, written at out's position.
    VrResult desEncrypt(const VrMemBlock& key8, VrMemReader& in, VrMemWriter& out);
    // 7 bytes of key material spread over 8 bytes, seven bits each, parity bits 0.
    VrResult expandDesKey(const VrMemBlock& keyMatl, VrMemBlock& key8);
    // DESL: the 16-byte key padded to 21 bytes, cut into three DES keys, each encrypting the
    // 8-byte plaintext; out becomes the 24 bytes.
    VrResult desl(const VrMemBlock& keyMatl, const VrMemBlock& plaintext, VrMemBlock& out);
    // out becomes HMAC-MD5(key, data); a new signer for every call.
    VrResult hmacMd5(const VrMemBlock& key, const VrMemBlock& data, VrMemBlock& out);

private:
    std::shared_ptr<IEncryptorFactory> _des;
    std::shared_ptr<ISignerFactory> _hmacMd5;
};

}  // namespace wexcrypto
