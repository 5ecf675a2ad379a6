/*
 * Picks the live or the test CA set by policy and copies its PEM text into a memory block. load
 * takes the process-wide policy, or a live one when none is set; loadWithPolicy turns the policy's
 * answer into a set for _load, which remembers it on success. reload repeats that set without
 * asking the policy again.
 */
#include "CertificateLoader.h"
#include <cstring>
#include <mutex>
#include "CTrustedCerts.h"
#include "LinkSecText.h"
#include "VrLog.h"

namespace comm {
namespace crypto {

namespace {

struct GlobalPolicy {
    std::mutex mutex;
    std::shared_ptr<ICertificatePolicy> policy;
};

// Made during static initialisation, released by the at-exit destructors.
GlobalPolicy& globalPolicy() {
    // A local static is built on the first call, so an earlier static initialiser in another file
    // can already use it.
    static GlobalPolicy global;
    return global;
}
const bool g_globalPolicyReady = (globalPolicy(), true);

}  // namespace

VrResult SimpleCertificatePolicy::isLive() const { return VrResult(_live ? VrStatus::eYes : VrStatus::eNo); }

std::shared_ptr<ICertificatePolicy> getGlobalCertificatePolicy() {
    GlobalPolicy& global = globalPolicy();
    std::lock_guard<std::mutex> hold(global.mutex);
    // The copy is made under the lock and keeps the policy alive for the caller even if another
    // thread replaces it.
    return global.policy;
}

void setGlobalCertificatePolicy(const std::shared_ptr<ICertificatePolicy>& policy) {
    GlobalPolicy& global = globalPolicy();
    std::lock_guard<std::mutex> hold(global.mutex);
    global.policy = policy;
}

VrResult CTrustedCerts::copy(const char* text, VrMemBlock& out) {
    // The text must not be null and ends at its first NUL.
    size_t n = strlen(text);
    VrResultCode code = out.resize(n);
    if (VR_FAILED(code)) return LINKSEC_RESULT(code);
    if (n != 0) memcpy(out.getData(), text, n);
    return VrResult(VrError::eNoError);
}

VrResult AbstractCertificateLoader::loadWithPolicy(const ICertificatePolicy& policy) {
    VrResult live = policy.isLive();
    if (live.isError()) return VR_RESULT_WRAP(live);
    // An answer that is no error and not eYes selects the test set.
    VrResult result = _load(live.getCode() == VrStatus::eYes ? eLive : eTest);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

VrResult AbstractCertificateLoader::reload() { return _load(_loaded); }

VrResult AbstractCertificateLoader::_load(vruint32 set) {
    // With _loaded at eNone, reload ends here before any buffer is touched.
    if (set == eNone) return VR_RESULT_NEW(VrError::eBadStatus);
    const char* name = set == eLive ? "live" : "test";
    VrResult result = set == eLive ? _loadLive() : _loadTest();
    if (result.isError()) {
        vrLog(3, NULL, NULL, "AbstractCertificateLoader::_load: failed to load %s certificates", name);
        return VrResult(result.getCode());
    }
    // Set only after success: if live is loaded and a switch to test fails, reload still asks for
    // live.
    _loaded = set;
    vrLog(1, NULL, NULL, "AbstractCertificateLoader::_load: loaded %s certificates", name);
    return VrResult(VrError::eNoError);
}

EmbeddedCertificateLoader::~EmbeddedCertificateLoader() {
    _trustedCerts.freeBuffer();
    _secondBlock.freeBuffer();
}

VrResult EmbeddedCertificateLoader::load() {
    std::shared_ptr<ICertificatePolicy> policy = getGlobalCertificatePolicy();
    // The temporary live policy lasts until the whole statement ends, so the reference stays valid
    // throughout the call.
    VrResult result = policy ? loadWithPolicy(*policy) : loadWithPolicy(SimpleCertificatePolicy(true));
    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

VrResult EmbeddedCertificateLoader::_loadLive() {
    VrResult result = CTrustedCerts::copy(CTrustedCerts::kLive, _trustedCerts);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

VrResult EmbeddedCertificateLoader::_loadTest() {
    VrResult result = CTrustedCerts::copy(CTrustedCerts::kTest, _trustedCerts);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

}  // namespace crypto
}  // namespace comm
