/*
 * Runs OpenSSL EVP ciphers behind the encryptor and decryptor interfaces. One base class does the
 * work for both directions, and a flag fixed at construction tells OpenSSL which one. An object is
 * created, then _init checks the key and IV and starts the context, and each _transform processes
 * one complete message through to its final block. _reset starts the context again with the stored
 * key and a new IV. The AES-128-CFB8 classes only supply the cipher.
 */
#include "VrOpensslCipher.h"
#include <new>
#include <openssl/evp.h>
#include "VrAssert.h"
#include "VrCryptoCommon.h"
#include "VrSymmetricKey.h"

namespace wexcrypto {
namespace openssl {

namespace {
// For places that cannot return a VrResult. Where one can be returned, libraryReady is used and
// the caller gets ePreconditionFailed.
void requireLibrary(const std::shared_ptr<LibraryMgr>& mgr) { VR_REQUIRE(mgr && mgr->isInitialized()); }

bool libraryReady(const std::shared_ptr<LibraryMgr>& mgr) { return mgr && mgr->isInitialized(); }
}  // namespace

VrOpensslCipherBase::VrOpensslCipherBase(bool encrypting)
    : _keyLength(0),
      _blockSize(0),
      _ivSizeBytes(0),
      _libraryMgr(LibraryMgr::getInstance()),
      _context(NULL),
      _cipher(NULL),
      _padding(false),
      _encrypting(encrypting) {
    requireLibrary(_libraryMgr);
    _context = EVP_CIPHER_CTX_new();
    // A constructor has no result to return, so a missing context is thrown; _create turns it into
    // eNoMemory.
    if (!_context) throw std::bad_alloc();
}

VrOpensslCipherBase::~VrOpensslCipherBase() {
    // Frees the key schedule wiped; no requirement here, a destructor must not throw.
    if (_context) EVP_CIPHER_CTX_free(_context);
}

// The caller's file and line are passed in so that the report points at _init or _reset rather
// than here. Only the wording of the message depends on the direction.
VrResult VrOpensslCipherBase::_checkIv(const VrMemReader& iv, const char* file, vrint32 line) const {
    if (iv.getRemaining() == _ivSizeBytes) return VrResult(VrError::eNoError);
    return paramCheckFailed(VrError::eBadParameter, "(iv.getAvailable() == _ivSizeBytes)", file, line,
                            _encrypting ? "Invalid iv size: Expected <%zu>. Actual <%zu>."
                                        : "Invalid IV size: Expected <%zu>. Actual <%zu>.",
                            _ivSizeBytes, iv.getRemaining());
}

// Expects _key, _cipher and _padding to be set and iv to have been length-checked, since OpenSSL
// receives bare pointers without sizes. The cast holds because _init accepts symmetric keys only.
VrResult VrOpensslCipherBase::_start(const vruint8* iv) {
    const VrMemBlock& key = static_cast<const VrSymmetricKey&>(*_key).getKeyMaterial();
    int rc = EVP_CipherInit_ex(_context, _cipher, NULL, key.getData(), iv, _encrypting ? 1 : 0);
    // Padding is set after the init call, and only if that succeeded, so rc carries the first
    // failure to the check below.
    if (rc == 1) rc = EVP_CIPHER_CTX_set_padding(_context, _padding ? 1 : 0);
    VrResult result = checkOpenSslReturn(rc);
    if (result.isError()) return WEX_OCCURRED(result);
    return result;
}

VrResult VrOpensslCipherBase::_init(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                                    bool padding) {
    if (!libraryReady(_libraryMgr)) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (!cipher) return vrParameterCheckFailed(VrError::eBadParameter, "cipher", __FILE__, __LINE__);
    // Taken from the cipher before the key and IV are looked at, because both checks compare
    // against these fields.
    _keyLength = static_cast<size_t>(EVP_CIPHER_key_length(cipher));
    _blockSize = static_cast<size_t>(EVP_CIPHER_block_size(cipher));
    _ivSizeBytes = static_cast<size_t>(EVP_CIPHER_iv_length(cipher));
    _cipher = cipher;
    if (!key) return vrParameterCheckFailed(VrError::eBadParameter, "key", __FILE__, __LINE__);
    if (key->type() != IKey::eSymmetric) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(key->type() == IKey::eSymmetric)",
                                "Invalid key type: Expected <%u>. Actual <%u>.", IKey::eSymmetric, key->type());
    }
    if (key->sizeBytes() != _keyLength) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "(key->sizeBytes() == keyLengthBytes())",
                                "Invalid key size: Expected <%zu>. Actual <%zu>.", _keyLength, key->sizeBytes());
    }
    VrResult result = _checkIv(iv, __FILE__, __LINE__);
    if (result.isError()) return result;
    // Stored only after every check has passed, so a non-empty _key tells _reset that there is
    // something valid to start from.
    _key = key;
    _padding = padding;
    return _start(iv.getCurrent());
}

VrResult VrOpensslCipherBase::_reset(VrMemReader& iv) {
    if (!libraryReady(_libraryMgr)) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrResult result = _checkIv(iv, __FILE__, __LINE__);
    if (result.isError()) return result;
    // Before _init the expected IV size is still 0, so an empty IV passes the check above and an
    // object without a key is stopped here.
    if (!_key) return VR_RESULT_NEW(VrError::eBadState);
    result = checkOpenSslReturn(EVP_CIPHER_CTX_reset(_context));
    if (result.isError()) return WEX_OCCURRED(result);
    // The reset context forgets the padding choice, so _start sets it again.
    return _start(iv.getCurrent());
}

// Handles all remaining input as one message. With a 16-byte block cipher and padding, encrypting
// 20 bytes writes 16 in the update and 16 in the final step. CFB8 has a block size of 1, so the
// update writes all 20 and the final step nothing.
VrResultCode VrOpensslCipherBase::_transform(VrMemReader& in, VrMemWriter& out) {
    requireLibrary(_libraryMgr);
    size_t n = in.getRemaining();
    // Must come before the length is cast to int for OpenSSL.
    VrResult limit = checkInputSize(n);
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    // OpenSSL may write up to a whole block more than it was given.
    size_t room = n + _blockSize;
    VrResultCode code = out.reserve(room);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    int written = 0;
    // Empty input skips the update but not the final step: a padding block cipher still produces
    // one full block when encrypting nothing.
    if (n) {
        int rc = EVP_CipherUpdate(_context, out.getCurrent(), &written, in.getCurrent(), static_cast<int>(n));
        // Any non-positive answer is passed on as 0, which checkOpenSslReturn turns into 2001 with
        // the queued errors.
        if (rc <= 0) return WEX_FAIL_CODE(checkOpenSslReturn(0));
    }
    VR_ASSERT_MSG(static_cast<size_t>(written) <= room, "%s", "Too many bytes written by openssl to output buffer");
    code = out.skip(static_cast<size_t>(written), false);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    (void)in.skip(n);

    // The final step may write a whole block at the new position, so room for it is secured again
    // and getCurrent is read afresh.
    code = out.reserve(_blockSize);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    int last = 0;
    int rc = EVP_CipherFinal_ex(_context, out.getCurrent(), &last);
    // When decrypting with padding, this is where wrong padding shows up. The bytes from the
    // update are already in out by then, so its content counts only if the whole call succeeds.
    if (rc != 1) return WEX_FAIL_CODE(checkOpenSslReturn(rc));
    VR_ASSERT_MSG(static_cast<size_t>(last) <= _blockSize, "%s", "Too many bytes written by openssl to output buffer");
    code = out.skip(static_cast<size_t>(last), true);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    return VrError::eNoError;
}

// Being a template defined in this source file, it can serve only the create methods here. It is
// shared so that both directions treat memory failures and out alike.
template <typename Cipher, typename Interface>
VrResult VrOpensslCipherBase::_create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                                      bool padding, std::shared_ptr<Interface>& out) {
    std::shared_ptr<Cipher> object;
    try {
        // Plain new is enough, because the catch also has to cover the context allocation in the
        // constructor and the shared pointer's control block.
        object.reset(new Cipher());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VrResult result = object->_init(key, iv, cipher, padding);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // Assigned last, so a failed _init leaves the caller's out unchanged and frees the object.
    out = object;
    return VrResult(VrError::eNoError);
}

// ---- the two directions ----

VrOpensslEncryptor::VrOpensslEncryptor() : VrOpensslCipherBase(true) {}
VrOpensslEncryptor::~VrOpensslEncryptor() {}

VrResult VrOpensslEncryptor::create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                                    bool padding, std::shared_ptr<IEncryptor>& out) {
    return _create<VrOpensslEncryptor>(key, iv, cipher, padding, out);
}

VrOpensslDecryptor::VrOpensslDecryptor() : VrOpensslCipherBase(false) {}
VrOpensslDecryptor::~VrOpensslDecryptor() {}

VrResult VrOpensslDecryptor::create(const std::shared_ptr<IKey>& key, VrMemReader& iv, const EVP_CIPHER* cipher,
                                    bool padding, std::shared_ptr<IDecryptor>& out) {
    return _create<VrOpensslDecryptor>(key, iv, cipher, padding, out);
}

// ---- AES-128-CFB8 ----

VrResult VrAes128Cfb8Encryptor::create(const std::shared_ptr<IKey>& key, VrMemReader& iv,
                                       std::shared_ptr<IEncryptor>& out, bool padding) {
    // Checked here first because the base constructor would meet an unready library with
    // VR_REQUIRE; this way the caller gets a result instead.
    if (!libraryReady(LibraryMgr::getInstance())) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrResult result = VrOpensslEncryptor::create(key, iv, EVP_aes_128_cfb8(), padding, out);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

// Gives 16, one AES block, although the cipher's own block size in this mode is 1.
size_t VrAes128Cfb8Encryptor::ivSizeBytes() {
    requireLibrary(LibraryMgr::getInstance());
    return static_cast<size_t>(EVP_CIPHER_iv_length(EVP_aes_128_cfb8()));
}

VrResult VrAes128Cfb8Decryptor::create(const std::shared_ptr<IKey>& key, VrMemReader& iv,
                                       std::shared_ptr<IDecryptor>& out, bool padding) {
    if (!libraryReady(LibraryMgr::getInstance())) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // Decryption needs the same cipher, key and IV as encryption; only the direction flag set by
    // VrOpensslDecryptor differs.
    VrResult result = VrOpensslDecryptor::create(key, iv, EVP_aes_128_cfb8(), padding, out);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

size_t VrAes128Cfb8Decryptor::ivSizeBytes() {
    requireLibrary(LibraryMgr::getInstance());
    return static_cast<size_t>(EVP_CIPHER_iv_length(EVP_aes_128_cfb8()));
}

}  // namespace openssl
}  // namespace wexcrypto
