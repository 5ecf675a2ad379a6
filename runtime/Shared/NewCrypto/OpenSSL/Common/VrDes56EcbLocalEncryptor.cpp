// DES_set_key_unchecked and DES_ecb_encrypt are deprecated in OpenSSL 3 but still exported; they
// run without the legacy provider, which EVP would need for DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "VrDes56EcbLocalEncryptor.h"
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include "VrAssert.h"
#include "VrCryptoCommon.h"
#include "VrSymmetricKey.h"

namespace wexcrypto {
namespace openssl {

// The header reserves 128 raw bytes for the schedule, 16 rounds of 8 bytes. If OpenSSL's type had
// another size, DES_set_key_unchecked would write past that storage or the header's size would be
// stale, so the build stops here.
static_assert(sizeof(DES_key_schedule) == 128, "DES key schedule size");

namespace {
// The cast relies on the storage being aligned to 8 bytes, which the header's alignas gives.
DES_key_schedule* scheduleOf(vruint8* storage) { return reinterpret_cast<DES_key_schedule*>(storage); }

void requireLibrary(const std::shared_ptr<LibraryMgr>& mgr) { VR_REQUIRE(mgr && mgr->isInitialized()); }
}  // namespace

// The sizes stay 0 until _init reads them from the cipher, so an object is usable only after _init
// has succeeded; create sees to that.
VrDes56EcbLocalEncryptor::VrDes56EcbLocalEncryptor()
    : _keyLength(0), _blockSize(0), _ivSize(0), _padding(false), _libraryMgr(LibraryMgr::getInstance()) {
    memset(_schedule, 0, sizeof(_schedule));
    requireLibrary(_libraryMgr);
}

VrDes56EcbLocalEncryptor::~VrDes56EcbLocalEncryptor() {
    // The schedule is as secret as the key. OPENSSL_cleanse is used because a plain memset just
    // before the storage dies may be optimised away.
    OPENSSL_cleanse(_schedule, sizeof(_schedule));
    _key.reset();
    _libraryMgr.reset();
}

// Only asks the cipher description for its key length, 8 bytes; no EVP operation is started, so
// the legacy provider is not needed.
size_t VrDes56EcbLocalEncryptor::keyLengthBytesStatic() {
    requireLibrary(LibraryMgr::getInstance());
    return static_cast<size_t>(EVP_CIPHER_key_length(EVP_des_ecb()));
}

// ECB takes no IV, so this answers 0.
size_t VrDes56EcbLocalEncryptor::ivSizeBytesStatic() {
    requireLibrary(LibraryMgr::getInstance());
    return static_cast<size_t>(EVP_CIPHER_iv_length(EVP_des_ecb()));
}

VrResult VrDes56EcbLocalEncryptor::create(const std::shared_ptr<IKey>& key, VrMemReader& iv,
                                          std::shared_ptr<IEncryptor>& out, bool padding) {
    std::shared_ptr<VrDes56EcbLocalEncryptor> des;
    try {
        des.reset(new (std::nothrow) VrDes56EcbLocalEncryptor());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (!des) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult result = des->_init(key, iv, padding);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // Reached only when _init accepted the key and IV, so on failure the caller's out keeps what
    // it had.
    out = des;
    return VrResult(VrError::eNoError);
}

VrResult VrDes56EcbLocalEncryptor::_init(const std::shared_ptr<IKey>& key, VrMemReader& iv, bool padding) {
    requireLibrary(_libraryMgr);
    const EVP_CIPHER* cipher = EVP_des_ecb();
    // These must be set before the checks below, because keyLengthBytes() and the IV check read
    // them.
    _keyLength = static_cast<size_t>(EVP_CIPHER_key_length(cipher));
    _blockSize = static_cast<size_t>(EVP_CIPHER_block_size(cipher));
    _ivSize = static_cast<size_t>(EVP_CIPHER_iv_length(cipher));
    if (!key) return vrParameterCheckFailed(VrError::eBadParameter, "key", __FILE__, __LINE__);
    // The static_cast to VrSymmetricKey further down has no check of its own and depends on this
    // one.
    if (key->type() != IKey::eSymmetric) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(key->type() == IKey::eSymmetric)",
                                "Invalid key type: Expected <%u>. Actual <%u>.", IKey::eSymmetric, key->type());
    }
    if (key->sizeBytes() != keyLengthBytes()) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(key->sizeBytes() == keyLengthBytes())",
                                "Invalid key size: Expected <%zu>. Actual <%zu>.", keyLengthBytes(),
                                key->sizeBytes());
    }
    // With _ivSize at 0, the only IV that passes is an empty reader.
    if (iv.getRemaining() != _ivSize) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(iv.getAvailable() == _ivSizeBytes)",
                                "Invalid iv size: Expected <%zu>. Actual <%zu>.", _ivSize, iv.getRemaining());
    }
    _key = key;
    _padding = padding;
    DES_cblock keyBytes;
    // Copies exactly 8 bytes, which the size check above makes valid. The unchecked key set-up
    // takes any parity and weak keys too. Once the schedule is built the stack copy is wiped.
    memcpy(keyBytes, static_cast<const VrSymmetricKey&>(*key).getKeyMaterial().getData(), sizeof(keyBytes));
    DES_set_key_unchecked(&keyBytes, scheduleOf(_schedule));
    OPENSSL_cleanse(keyBytes, sizeof(keyBytes));
    return VrResult(VrError::eNoError);
}

// ECB blocks do not depend on each other, so there is no chaining state to restart; only the IV's
// length is checked.
VrResult VrDes56EcbLocalEncryptor::reset(VrMemReader& iv) {
    if (iv.getRemaining() != _ivSize) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(iv.getAvailable() == _ivSizeBytes)",
                                "Invalid iv size: Expected <%zu>. Actual <%zu>.", _ivSize, iv.getRemaining());
    }
    return VrResult(VrError::eNoError);
}

// Encrypts exactly 8 bytes from block. The caller must have reserved the room in out already; too
// little is reported as eUnexpected. Only the plaintext copy is wiped, as output is what the
// caller receives anyway.
VrResult VrDes56EcbLocalEncryptor::_encryptBlock(const vruint8* block, VrMemWriter& out) {
    DES_cblock input;
    DES_cblock output;
    memcpy(input, block, sizeof(input));
    DES_ecb_encrypt(&input, &output, scheduleOf(_schedule), DES_ENCRYPT);
    OPENSSL_cleanse(input, sizeof(input));
    if (out.getRemaining() < sizeof(output)) return VR_RESULT_NEW(VrError::eUnexpected);
    VrResultCode code = out.write(output, sizeof(output));
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

// With padding, 20 bytes give two whole blocks plus one made of the last 4 bytes and four bytes of
// 04, so 24 in all. Without padding the same input gives 16 bytes.
VrResultCode VrDes56EcbLocalEncryptor::encrypt(VrMemReader& in, VrMemWriter& out) {
    requireLibrary(_libraryMgr);
    size_t n = in.getRemaining();
    VrResult limit = checkInputSize(n);
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    const size_t kBlock = 8;
    // Padding adds at most one block, so n + 8 covers both modes: 20 bytes of input reserve 28.
    VrResultCode code = out.reserve(n + kBlock);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    vruint8 block[kBlock];
    for (size_t i = 0; i < n / kBlock; ++i) {
        memset(block, 0, sizeof(block));
        code = in.read(block, kBlock);
        if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
        VrResult result = _encryptBlock(block, out);
        if (result.isError()) {
            OPENSSL_cleanse(block, sizeof(block));
            return WEX_FAIL_CODE(result);
        }
    }
    if (_padding) {
        size_t rest = n % kBlock;
        // The whole block is filled with the padding value first, then the read overwrites its
        // front. When n is a multiple of 8, rest is 0 and a full block of 08 bytes is added, so a
        // reader can always tell padding from data.
        memset(block, static_cast<int>(kBlock - rest), sizeof(block));
        if (rest) {
            code = in.read(block, rest);
            if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
        }
        VrResult result = _encryptBlock(block, out);
        OPENSSL_cleanse(block, sizeof(block));
        if (result.isError()) return WEX_FAIL_CODE(result);
    }
    OPENSSL_cleanse(block, sizeof(block));
    code = out.skip(0, true);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    return VrError::eNoError;
}

}  // namespace openssl
}  // namespace wexcrypto
