/*
 * Computes message digests by streaming input through one EVP_MD_CTX. An object is handed out only
 * after create() has run _init(), which picks the digest and starts the context. Input then goes
 * in through any number of update() calls, and finish() writes the digest and starts the context
 * again with the same method, so one object can hash one message after another. The running state
 * lives in the context, so two messages interleaved on one object would be mixed into one digest.
 */
#include "VrOpensslHash.h"
#include <new>
#include <openssl/evp.h>
#include "VrAssert.h"
#include "VrCryptoCommon.h"
#include "VrLog.h"

namespace wexcrypto {
namespace openssl {

namespace {
void requireLibrary(const std::shared_ptr<LibraryMgr>& mgr) { VR_REQUIRE(mgr && mgr->isInitialized()); }

// The size queries before _init(): logged at the caller's line, answered with 0.
bool methodSet(const EVP_MD* method, vrint32 line) {
    if (method) return true;
    VrBoundedString location;
    vrFormatLocation(location, NULL, __FILE__, line);
    vrLog(3, NULL, NULL, "%s. Internal Error.  This method should not be callable until after _init() is done.",
          location.c_str());
    return false;
}
}  // namespace

VrOpensslHash::VrOpensslHash() : _libraryMgr(LibraryMgr::getInstance()), _context(NULL), hashMethod(NULL) {
    requireLibrary(_libraryMgr);
    _context = EVP_MD_CTX_new();
    // The destructor does not run after a throw here, and none is needed because no context exists
    // yet. create() turns the exception into eNoMemory.
    if (!_context) throw std::bad_alloc();
}

VrOpensslHash::~VrOpensslHash() {
    if (_context) EVP_MD_CTX_free(_context);
}

VrResult VrOpensslHash::create(const EVP_MD* method, std::shared_ptr<IHash>& out) {
    std::shared_ptr<VrOpensslHash> object;
    try {
        object.reset(new VrOpensslHash());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    VrResult result = object->_init(method);
    if (result.isError()) return VR_RESULT_WRAP(result);
    // Set only after _init() succeeds, so on failure the caller's pointer keeps what it held.
    out = object;
    return VrResult(VrError::eNoError);
}

VrResult VrOpensslHash::_init(const EVP_MD* method) {
    if (!_libraryMgr || !_libraryMgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (!method) return vrParameterCheckFailed(VrError::eBadParameter, "hashMethod", __FILE__, __LINE__);
    // From here on a non-null hashMethod is what update(), finish() and the size queries take as
    // the sign that a digest was chosen.
    hashMethod = method;
    VrResult result = checkOpenSslReturn(EVP_DigestInit_ex(_context, hashMethod, NULL));
    if (result.isError()) return VrResult(WEX_FAIL_CODE(result));
    return result;
}

VrResultCode VrOpensslHash::update(VrMemReader& in) {
    requireLibrary(_libraryMgr);
    if (!hashMethod) return WEX_FAIL_CODE(VrResult(VrError::eBadState));
    size_t n = in.getRemaining();
    VrResult limit = checkInputSize(n);
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    // Empty input leaves the digest as it is and succeeds without passing the reader's pointer to
    // OpenSSL.
    if (n) {
        VrResult result = checkOpenSslReturn(EVP_DigestUpdate(_context, in.getCurrent(), n));
        if (result.isError()) return WEX_FAIL_CODE(result);
        (void)in.skip(n);
    }
    return VrError::eNoError;
}

VrResultCode VrOpensslHash::finish(VrMemWriter& out) {
    requireLibrary(_libraryMgr);
    if (!hashMethod) return WEX_FAIL_CODE(VrResult(VrError::eBadState));
    size_t size = digestSizeBytes();
    // Room is reserved before the digest is finalised: if the writer cannot take it, the context
    // has not been touched and still holds the running state.
    VrResultCode code = out.reserve(size);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    unsigned int written = 0;
    VrResult result = checkOpenSslReturn(EVP_DigestFinal_ex(_context, out.getCurrent(), &written));
    if (result.isError()) return WEX_FAIL_CODE(result);
    // Ready for the next digest.
    result = checkOpenSslReturn(EVP_DigestInit_ex(_context, hashMethod, NULL));
    if (result.isError()) return WEX_FAIL_CODE(result);
    code = out.skip(size, true);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    return VrError::eNoError;
}

VrResultCode VrOpensslHash::computeHash(VrMemReader& in, VrMemWriter& out) {
    // The context is not restarted first, so bytes from update() calls made since the last
    // finish() are part of this digest too.
    VrResultCode code = update(in);
    if (!VR_FAILED(code)) code = finish(out);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    return VrError::eNoError;
}

size_t VrOpensslHash::digestSizeBytes() {
    requireLibrary(_libraryMgr);
    if (!methodSet(hashMethod, __LINE__)) return 0;
    return static_cast<size_t>(EVP_MD_size(hashMethod));
}

size_t VrOpensslHash::blockSizeBytes() {
    requireLibrary(_libraryMgr);
    if (!methodSet(hashMethod, __LINE__)) return 0;
    return static_cast<size_t>(EVP_MD_block_size(hashMethod));
}

VrResult createSha1(std::shared_ptr<IHash>& out) {
    std::shared_ptr<LibraryMgr> mgr = LibraryMgr::getInstance();
    if (!mgr || !mgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // SHA-1 makes digestSizeBytes() answer 20 and blockSizeBytes() 64.
    VrResult result = VrOpensslHash::create(EVP_sha1(), out);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

}  // namespace openssl
}  // namespace wexcrypto
