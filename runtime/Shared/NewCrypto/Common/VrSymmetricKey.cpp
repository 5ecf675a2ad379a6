/*
 * Builds key objects by copying bytes from a block or reader; the shorter create overloads end in
 * the one that takes a count.
 */
#include "VrSymmetricKey.h"
#include <new>

namespace wexcrypto {

// Marked before create writes the first key byte.
VrSymmetricKey::VrSymmetricKey() { _keyMaterial.setSensitive(true); }

VrSymmetricKey::~VrSymmetricKey() { (void)_keyMaterial.freeBuffer(); }

VrResult VrSymmetricKey::create(const VrMemBlock& keyBytes, std::shared_ptr<IKey>& out) {
    VrMemReader reader(keyBytes);
    return create(reader, out);
}

VrResult VrSymmetricKey::create(VrMemReader& in, std::shared_ptr<IKey>& out) {
    return create(in, in.getRemaining(), out);
}

VrResult VrSymmetricKey::create(VrMemReader& in, size_t count, std::shared_ptr<IKey>& out) {
    std::shared_ptr<VrSymmetricKey> key;
    try {
        // The constructor is private, which rules out std::make_shared; reset can also throw while
        // allocating its control block.
        key.reset(new VrSymmetricKey());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VrMemWriter writer(key->_keyMaterial);
    VrResultCode code = writer.writeFrom(in, count);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // Assigned last, so a half-filled key never reaches the caller.
    out = key;
    return VrResult(VrError::eNoError);
}

}  // namespace wexcrypto
