#pragma once
// HMAC (RFC 2104) over any IHash, as signer and verifier; HMAC-MD5 with a 16-byte minimum key.
#include <memory>
#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

class VrHmacLocal : public ISigner, public IVerifier, private VrNoncopyable {
public:
    // 2005 for a key of another type or below minKeySizeBytes; out keeps what it held on failure.
    static VrResult create(const std::shared_ptr<IKey>& key, const std::shared_ptr<IHash>& hash,
                           size_t minKeySizeBytes, std::shared_ptr<ISigner>& out);

    ~VrHmacLocal() override;
    VrResultCode sign(VrMemReader& in, VrMemWriter& out) override;
    // mac must hold exactly digestSizeBytes bytes: 2000 equal, 2022 different, 2005 other lengths.
    VrResultCode verify(VrMemReader& data, VrMemReader& mac) override;
    // The minimum key length the signer was created with.
    size_t paramSizeBytes() override { return _paramSize; }
    size_t digestSizeBytes() override { return _digestSize; }
    size_t blockSizeBytes() override { return _blockSize; }

    VrResult _init(const std::shared_ptr<IKey>& key, size_t minKeySizeBytes);

private:
    explicit VrHmacLocal(const std::shared_ptr<IHash>& hash);
    VrResult _update(VrMemReader& in);
    VrResult _finish(VrMemWriter& out);
    // Feeds K XOR ipad to the hash, so the next message starts a MAC.
    VrResult _prime();

    std::shared_ptr<IHash> _hash;
    VrMemBlock _key;
    size_t _digestSize;
    size_t _blockSize;
    size_t _paramSize;
    bool _primed;
    VrMemBlock _outerPad;
};

class VrHmacMd5Local {
public:
    static const size_t kMinKeySizeBytes = 16;
    static VrResult create(const std::shared_ptr<IKey>& key, std::shared_ptr<ISigner>& out);
};

}  // namespace wexcrypto
