#pragma once
// The one key class: a copy of the key bytes, wiped whenever its buffer is freed.
#include <memory>
#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

class VrSymmetricKey : public IKey, private VrNoncopyable {
public:
    // All bytes of the block.
    static VrResult create(const VrMemBlock& keyBytes, std::shared_ptr<IKey>& out);
    // All remaining bytes of in; in ends at its end.
    static VrResult create(VrMemReader& in, std::shared_ptr<IKey>& out);
    // The next count bytes of in. On failure out keeps what it held.
    static VrResult create(VrMemReader& in, size_t count, std::shared_ptr<IKey>& out);

    ~VrSymmetricKey() override;
    vruint32 type() const override { return IKey::eSymmetric; }
    size_t sizeBytes() const override { return _keyMaterial.getSize(); }
    const VrMemBlock& getKeyMaterial() const { return _keyMaterial; }

private:
    VrSymmetricKey();

    VrMemBlock _keyMaterial;
};

}  // namespace wexcrypto
