/*
 * Supplies random bytes, integers and big integers from OpenSSL's RAND_bytes. Every request ends
 * in _fill(), which checks the library again on each call and turns OpenSSL's return code into a
 * VrResult. randomBytes() adds the size limit and the writer handling, and randomBigInt() builds
 * its number from the bytes that randomBytes() delivers. The object has no random state of its
 * own, only a shared hold on the library manager.
 */
#include "VrRng.h"
#include <cstring>
#include <new>
#include <openssl/rand.h>
#include "VrBigInt.h"
#include "VrCryptoCommon.h"
#include "VrLog.h"

namespace wexcrypto {
namespace openssl {

namespace {
void warnWhenUnseeded() {
    // This only warns; whether the request fails is decided by the return code of RAND_bytes.
    if (RAND_status() != 1) vrLog(2, NULL, "WexCrypto", "OpenSSL PRNG has not been seeded with enough data");
}
}  // namespace

VrRng::VrRng(const std::shared_ptr<LibraryMgr>& libraryMgr) : _libraryMgr(libraryMgr) {}

VrResult VrRng::create(std::shared_ptr<IRng>& out) {
    std::shared_ptr<LibraryMgr> mgr = LibraryMgr::getInstance();
    if (!mgr || !mgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    out.reset(new VrRng(mgr));
    return VrResult(VrError::eNoError);
}

VrResult VrRng::_fill(void* data, size_t size) {
    if (!_libraryMgr || !_libraryMgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    warnWhenUnseeded();
    int rc = RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(size));
    VrResult result = checkOpenSslReturn(rc);
    if (result.isError()) return WEX_OCCURRED(result);
    return result;
}

VrResult VrRng::randomBytes(size_t count, VrMemWriter& out) {
    if (!_libraryMgr || !_libraryMgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // The limit also keeps count within the int that _fill() casts it to: 268,435,455 is well
    // below 2,147,483,647.
    if (count > kMaxInputBytes) {
        VrResult tooMany(VrError::eBadParameter,
                         "Too many random bytes requested. Max allowed <%zu>.  Actual <%zu>. ", kMaxInputBytes, count);
        return VrResult(WEX_FAIL_CODE(tooMany));
    }
    VrResultCode code = out.reserve(count);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // Zero bytes is an error, not an empty success, so randomBigInt(0) fails as well.
    if (count == 0) return VrResult(WEX_FAIL_CODE(VrResult(VrError::eBadParameter)));
    memset(out.getCurrent(), 0, count);
    VrResult result = _fill(out.getCurrent(), count);
    if (result.isError()) return result;
    code = out.skip(count, false);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

VrResult VrRng::randomBigInt(size_t numBytes, std::shared_ptr<IBigInt>& out) {
    VrMemBlock bytes;
    // Marked before the first random byte is written, so the number's raw bytes are covered from
    // the start.
    bytes.setSensitive(true);
    VrMemWriter writer(bytes);
    VrResult result = randomBytes(numBytes, writer);
    if (result.isError()) return VR_RESULT_WRAP(result);
    std::shared_ptr<IBigIntFactory> factory;
    result = VrBigIntFactory::create(factory);
    if (result.isError()) return VR_RESULT_WRAP(result);
    VrMemReader reader(bytes);
    result = factory->createFromBytes(reader, out);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

// The bytes of the integer are filled directly, so its whole range can occur, here 0 to 255.
VrResult VrRng::randomUInt8(uint8_t& out) { return _fill(&out, sizeof(out)); }
VrResult VrRng::randomUInt16(uint16_t& out) { return _fill(&out, sizeof(out)); }
VrResult VrRng::randomUInt32(uint32_t& out) { return _fill(&out, sizeof(out)); }
VrResult VrRng::randomUInt64(uint64_t& out) { return _fill(&out, sizeof(out)); }

}  // namespace openssl
}  // namespace wexcrypto
