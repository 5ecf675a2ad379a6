#pragma once
// The cipher of the encrypted configuration entries. Key: MD5 of the key text's UTF-8 bytes.
// Blob of n data bytes (a stored format, n + 32 bytes):
//   [0, 16)        IV, random, in clear
//   [16, 16 + n)   AES-128-CFB8 of the data
//   [16 + n, +16)  the same stream continued over MD5(IV followed by the data)
// The text form is the Base64 of the blob of the text's UTF-8 bytes and one zero byte.
#include <memory>
#include "VrNoncopyable.h"
#include "VrString.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {
namespace openssl {

class VrLegacyCrypto : private VrNoncopyable {
public:
    // 2005 for an empty key text; out keeps what it held on failure.
    static VrResult create(const VrString& keyStr, std::shared_ptr<VrLegacyCrypto>& out);
    // The same with the random source of the IVs given (tests fix the IV this way).
    static VrResult create(const VrString& keyStr, const std::shared_ptr<IRng>& rng,
                           std::shared_ptr<VrLegacyCrypto>& out);

    VrResult encryptBytes(const vruint8* data, size_t size, VrMemBlock& out);
    // 2022 for a blob under 32 bytes or one whose digest does not match; out untouched then.
    VrResult decryptBytes(const vruint8* data, size_t size, VrMemBlock& out);
    VrResult encryptString(const VrString& plain, VrString& out);
    VrResult decryptString(const VrString& text, VrString& out);

    VrResult _init(const VrString& keyStr, const std::shared_ptr<IRng>& rng);

private:
    VrLegacyCrypto() {}

    std::shared_ptr<IKey> _key;
    std::shared_ptr<IRng> _rng;
};

}  // namespace openssl
}  // namespace wexcrypto
