/*
 * Computes and checks HMACs over a hash object passed in from outside. A signer is built only
 * through create, which checks the key, prepares the outer pad and primes the hash with the inner
 * pad. Each sign or verify then feeds the message through _update, and _finish hashes the inner
 * digest again behind the outer pad and primes the hash for the next message. The hash carries
 * this state between calls, so it must belong to one signer alone, and calls must not overlap.
 */
#include "VrHmacLocal.h"
#include <new>
#include <openssl/crypto.h>
#include "VrAssert.h"
#include "VrCryptoCommon.h"
#include "VrMd5Local.h"
#include "VrSymmetricKey.h"

namespace wexcrypto {

namespace {
const vruint8 kInnerFill = 0x36;
const vruint8 kOuterFill = 0x5c;

// A B-byte pad: fill XOR the key bytes at its start.
VrResult makePad(VrMemBlock& pad, const VrMemBlock& key, size_t blockSize, vruint8 fill) {
    // Marked before it is sized, because the pad is the key under a fixed XOR and gives the key
    // away.
    pad.setSensitive(true);
    VrResultCode code = pad.resize(blockSize);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    vruint8* p = pad.getData();
    const vruint8* k = key.getData();
    // Positions past the key take the bare fill: a 16-byte key in a 64-byte block leaves 48 bytes
    // of plain fill. Key bytes past blockSize would be ignored, which is why _init shortens long
    // keys first.
    for (size_t i = 0; i < blockSize; ++i) p[i] = static_cast<vruint8>(fill ^ (i < key.getSize() ? k[i] : 0));
    return VrResult(VrError::eNoError);
}
}  // namespace

VrHmacLocal::VrHmacLocal(const std::shared_ptr<IHash>& hash)
    : _hash(hash), _digestSize(0), _blockSize(0), _paramSize(0), _primed(false) {
    _key.setSensitive(true);
    _outerPad.setSensitive(true);
}

VrHmacLocal::~VrHmacLocal() {
    (void)_key.freeBuffer();
    (void)_outerPad.freeBuffer();
    _hash.reset();
}

VrResult VrHmacLocal::create(const std::shared_ptr<IKey>& key, const std::shared_ptr<IHash>& hash,
                             size_t minKeySizeBytes, std::shared_ptr<ISigner>& out) {
    std::shared_ptr<VrHmacLocal> hmac;
    try {
        // The nothrow new reports failure as NULL, but the shared_ptr still allocates its control
        // block and can throw, hence both checks.
        hmac.reset(new (std::nothrow) VrHmacLocal(hash));
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (!hmac) return VR_RESULT_NEW(VrError::eNoMemory);
    // The object reaches out only once it is keyed and primed.
    VrResult result = hmac->_init(key, minKeySizeBytes);
    if (result.isError()) return VR_RESULT_WRAP(result);
    out = hmac;
    return VrResult(VrError::eNoError);
}

// Meant to run once, on a hash with no digest in progress: bytes already fed to the hash would
// stand in front of the inner pad and change every MAC.
VrResult VrHmacLocal::_init(const std::shared_ptr<IKey>& key, size_t minKeySizeBytes) {
    VR_REQUIRE(_hash);
    if (!key) return vrParameterCheckFailed(VrError::eBadParameter, "key", __FILE__, __LINE__);
    if (key->type() != IKey::eSymmetric) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "key->type() == IKey::eSymmetric",
                                "Invalid key type: Expected <%u>. Actual <%u>.", IKey::eSymmetric, key->type());
    }
    if (key->sizeBytes() < minKeySizeBytes) {
        return WEX_PARAM_FAILED(VrError::eBadParameter, "key->sizeBytes() >= minKeySizeBytes",
                                "Key size does not meet minimum size: Expected <%zu>. Actual <%zu>.",
                                minKeySizeBytes, key->sizeBytes());
    }
    _paramSize = minKeySizeBytes;
    _digestSize = _hash->digestSizeBytes();
    _blockSize = _hash->blockSizeBytes();
    // The downcast relies on the type check above.
    const VrMemBlock& material = static_cast<const VrSymmetricKey&>(*key).getKeyMaterial();
    VrResult copied = _key.assign(material.getData(), material.getSize());
    if (copied.isError()) return VR_RESULT_NEW(VrError::eNoMemory);

    if (_key.getSize() > _blockSize) {
        // A long key is replaced by its digest.
        VrMemBlock longKey(_key);
        longKey.setSensitive(true);
        VrMemReader reader(longKey);
        VrMemWriter writer(_key);
        VrResultCode code = _hash->computeHash(reader, writer);
        if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    }
    // The outer pad is kept for the object's life, while the inner pad is rebuilt from _key by
    // each _prime.
    VrResult result = makePad(_outerPad, _key, _blockSize, kOuterFill);
    if (result.isError()) return VR_RESULT_WRAP(result);
    result = _prime();
    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

VrResult VrHmacLocal::_prime() {
    // Cleared first, so that after a failure here _update and _finish refuse to run instead of
    // producing a digest without the key.
    _primed = false;
    VrMemBlock innerPad;
    VrResult result = makePad(innerPad, _key, _blockSize, kInnerFill);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemReader reader(innerPad);
    VrResultCode code = _hash->update(reader);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    _primed = true;
    return VrResult(VrError::eNoError);
}

VrResult VrHmacLocal::_update(VrMemReader& in) {
    if (!_primed) return VR_RESULT_NEW(VrError::eBadState);
    VrResultCode code = _hash->update(in);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

// Computes H(outer pad, H(inner pad, message)) with the single hash object: the inner digest must
// be taken out before the outer pad goes in.
VrResult VrHmacLocal::_finish(VrMemWriter& out) {
    if (!_primed) return VR_RESULT_NEW(VrError::eBadState);
    VrMemBlock inner;
    inner.setSensitive(true);
    VrMemWriter innerWriter(inner);
    VrResultCode code = _hash->finish(innerWriter);
    if (VR_FAILED(code)) {
        // Whatever the failure left in the hash must not leak into the next MAC.
        VrMemBlock scratch;
        VrMemWriter scratchWriter(scratch);
        (void)_hash->finish(scratchWriter);
        (void)_prime();
        return VR_RESULT_NEW(code);
    }
    VrMemReader outerReader(_outerPad);
    VrMemReader innerReader(inner);
    code = _hash->update(outerReader);
    if (!VR_FAILED(code)) code = _hash->update(innerReader);
    if (!VR_FAILED(code)) code = _hash->finish(out);
    // A finish that could not write may leave the digest running, as VrMdHashLocal does, so it is
    // drained into a scratch block before the inner pad is fed again.
    if (VR_FAILED(code)) {
        VrMemBlock scratch;
        VrMemWriter scratchWriter(scratch);
        (void)_hash->finish(scratchWriter);
    }
    // Runs after a failure too, so one failed output does not block later messages.
    VrResult primed = _prime();
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // At this point out already holds the finished MAC, yet the call still reports the priming
    // error.
    if (primed.isError()) return VR_RESULT_WRAP(primed);
    return VrResult(VrError::eNoError);
}

VrResultCode VrHmacLocal::sign(VrMemReader& in, VrMemWriter& out) {
    // Checked before any byte reaches the hash, so a refused input leaves the signer primed.
    VrResult limit = checkInputSize(in.getRemaining());
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    VrResult result = _update(in);
    if (result.isError()) return WEX_FAIL_CODE(result);
    result = _finish(out);
    if (result.isError()) return WEX_FAIL_CODE(result);
    return VrError::eNoError;
}

VrResultCode VrHmacLocal::verify(VrMemReader& data, VrMemReader& mac) {
    VrResult limit = checkInputSize(data.getRemaining());
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    // A MAC of the wrong length is refused before data is read, so neither reader moves.
    if (mac.getRemaining() != _digestSize) return WEX_FAIL_CODE(VrResult(VrError::eBadParameter));
    VrMemBlock computed;
    computed.setSensitive(true);
    VrMemWriter writer(computed);
    VrResult result = _update(data);
    if (result.isError()) return WEX_FAIL_CODE(result);
    result = _finish(writer);
    if (result.isError()) return WEX_FAIL_CODE(result);
    // The pointer is taken before the skip moves the reader past the MAC. The reader advances
    // whether or not the MAC matches.
    const vruint8* expected = mac.getCurrent();
    (void)mac.skip(_digestSize);
    // Constant time, so the comparison tells an attacker nothing about where bytes differ.
    if (computed.getSize() != _digestSize || CRYPTO_memcmp(computed.getData(), expected, _digestSize) != 0)
        return WEX_FAIL_CODE(VrResult(VrError::eVerifyFailed));
    return VrError::eNoError;
}

// Each signer gets a new MD5 object, because the hash holds the primed state of its one owner.
VrResult VrHmacMd5Local::create(const std::shared_ptr<IKey>& key, std::shared_ptr<ISigner>& out) {
    std::shared_ptr<IHash> md5;
    VrResult result = VrMd5Local::create(md5);
    if (result.isError()) return VR_RESULT_WRAP(result);
    result = VrHmacLocal::create(key, md5, kMinKeySizeBytes, out);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

}  // namespace wexcrypto
