/*
 * Checks a server certificate against the trust store of the operating system and turns the
 * outcome into a VrResult. The verifier maps its policy number to a purpose, gathers the peer's
 * chain and leaves the decision to the platform layer. Outcomes with a text of their own are
 * answered in verify, the others go through a helper that logs the detail first. Only the two
 * policy values fixed at creation are kept, so calls share nothing that changes.
 */
#include "VrCertVerifierOS.h"

#include <openssl/x509.h>

#include <new>

#include "VrLog.h"
#include "VrPlatformCertVerify.h"

namespace certs {
namespace {

// The trust-result number the rejection texts carry: a rejection the user could override
// (untrusted root, dates, chain), as opposed to a malformed certificate.
const int kTrustResultRecoverableFailure = 5;

// Logs the X.509 error text and number, which the returned result doesn't carry, then picks a
// message by outcome. The default branch takes every outcome without a case here, so the answer is
// a rejection whatever the value.
VrResult rejected(const vrplatform::CertTrustReport& report) {
    vrLog(1, NULL, "CertV", "System trust refused the certificate: %s (%d)",
          X509_verify_cert_error_string(report.detail), report.detail);
    const int n = kTrustResultRecoverableFailure;
    switch (report.outcome) {
    case vrplatform::CertTrustOutcome::eRootNotTrusted:
        return VrResult(VrSecurityError::eBadCertificate, "The Root CA is not trusted.SecTrustResult %d.", n);
    case vrplatform::CertTrustOutcome::eExpired:
        return VrResult(VrSecurityError::eBadCertificate, "Certificate is expired.SecTrustResult %d.", n);
    case vrplatform::CertTrustOutcome::eNotYetValid:
        return VrResult(VrSecurityError::eBadCertificate, "Certificate is not yet valid.SecTrustResult %d.", n);
    default:
        return VrResult(VrSecurityError::eBadCertificate, "Certificate chain is invalid.SecTrustResult %d.", n);
    }
}

}  // namespace

// The policy is stored unchecked, so an unsupported number shows up only when verify runs. The
// constructor is private, which rules out std::make_shared here.
VrResult VrCertVerifierOS::create(vruint32 policy, vruint32 secondOption, std::shared_ptr<ICertVerifier>& out) {
    out.reset(new VrCertVerifierOS(policy, secondOption));
    return VrResult(VrError::eNoError);
}

VrResult VrCertVerifierOS::verify(VrMemReader& certificate, const VrString& hostName,
                                  const std::vector<std::shared_ptr<VrMemBlock> >& chain) {
    const uint8_t* leafData = certificate.getCurrent();
    const size_t leafSize = certificate.getRemaining();
    // Tested before the policy, so an empty certificate gives eNullPointer even when the policy is
    // unsupported too.
    if (leafData == NULL || leafSize == 0) {
        VrBoundedString location;
        vrFormatLocation(location, NULL, __FILE__, __LINE__);
        return VR_RESULT_WRAP(VrResult(VrError::eNullPointer, "%s %s : NULL Certificate.", "CertV", location.c_str()));
    }

    // Left unset here because both accepted policies assign it and every other value returns
    // before it is read.
    vrplatform::CertTrustPurpose purpose;
    if (_policy == eBasicX509)
        purpose = vrplatform::CertTrustPurpose::eBasic;
    else if (_policy == eSslServer)
        purpose = vrplatform::CertTrustPurpose::eSslServer;
    else
        return VR_RESULT_WRAP(VrResult(VrError::eNotImplemented, "Policy not implemented."));

    std::vector<vrplatform::CertBytes> peerChain;
    // An empty block ends the list instead of being skipped: from A, empty, B only A is passed on.
    for (const std::shared_ptr<VrMemBlock>& block : chain) {
        // The platform layer ends the list at the first entry that is not a certificate.
        if (!block || block->getData() == NULL || block->getSize() == 0) break;
        peerChain.push_back({block->getData(), block->getSize()});
    }

    const char* host = hostName.isEmpty() == VrStatus::eYes ? NULL : hostName.c_str();
    vrplatform::CertTrustReport report =
        vrplatform::verifyServerCertificate({leafData, leafSize}, peerChain, host, purpose);

    // Only eTrusted gives success. Lack of memory and a store failure have codes of their own, so
    // a caller can tell a local failure from a refused certificate, which is eBadCertificate in
    // every branch. An outcome not named here falls to the default and is refused.
    switch (report.outcome) {
    case vrplatform::CertTrustOutcome::eTrusted:
        return VrResult(VrError::eNoError);
    case vrplatform::CertTrustOutcome::eBadLeaf:
        return VR_RESULT_WRAP(VrResult(VrSecurityError::eBadCertificate,
                                       "BadCertificate. SecCertificateCreateFromData()failed. Error code %d.",
                                       report.detail));
    case vrplatform::CertTrustOutcome::eNameMismatch:
        return VR_RESULT_WRAP(VrResult(VrSecurityError::eBadCertificate, "BadCertificate. Common Name mismatch."));
    case vrplatform::CertTrustOutcome::eNoMemory:
        return VR_RESULT_WRAP(VrResult(VrError::eNoMemory, "Object creation failed."));
    case vrplatform::CertTrustOutcome::eStoreFailed:
        return VrResult(VrError::eUnexpected,
                        "Trust management object creating failed - SecTrustCreateWithCertificates(). Result Code %d.",
                        report.detail);
    default:
        return rejected(report);
    }
}

}  // namespace certs
