#pragma once
// Single DES in ECB mode (8-byte key, parity bits ignored, weak keys accepted), for the NTLM
// responses; optional PKCS#5 padding at the end of each encrypt.
#include <memory>
#include "LibraryMgr.h"
#include "VrCryptoFactories.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {
namespace openssl {

class VrDes56EcbLocalEncryptor : public IEncryptor, private VrNoncopyable {
public:
    // 2005 for a key of another type or length, or an IV with any bytes; 2004 without memory.
    static VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, std::shared_ptr<IEncryptor>& out,
                           bool padding);
    static size_t keyLengthBytesStatic();
    static size_t ivSizeBytesStatic();

    ~VrDes56EcbLocalEncryptor() override;
    // Without padding the trailing n % 8 bytes stay unread in the reader.
    VrResultCode encrypt(VrMemReader& in, VrMemWriter& out) override;
    VrResult reset(VrMemReader& iv) override;
    size_t keyLengthBytes() override { return _keyLength; }
    size_t blockSizeBytes() override { return _blockSize; }
    size_t ivSizeBytes() override { return _ivSize; }

    VrResult _init(const std::shared_ptr<IKey>& key, VrMemReader& iv, bool padding);

private:
    VrDes56EcbLocalEncryptor();
    VrResult _encryptBlock(const vruint8* block, VrMemWriter& out);

    size_t _keyLength;
    size_t _blockSize;
    size_t _ivSize;
    // DES_key_schedule, kept opaque here so that the deprecated DES header stays in one file.
    alignas(8) vruint8 _schedule[128];
    bool _padding;
    std::shared_ptr<IKey> _key;
    std::shared_ptr<LibraryMgr> _libraryMgr;
};

typedef VrEncryptorFactory<VrDes56EcbLocalEncryptor> VrDes56EcbEncryptorFactory;

}  // namespace openssl
}  // namespace wexcrypto
