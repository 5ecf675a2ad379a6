#pragma once
// Server certificate trust as the system sees it: OpenSSL chain verification against the
// system's trust store (the default paths of X509_STORE_set_default_paths, so SSL_CERT_FILE
// and SSL_CERT_DIR are honoured). The loaded store is kept for the whole process and loaded
// again when those variables or the file and folder they name change; safe on several threads;
// leaves OpenSSL's error queue as it found it, so it may run inside a TLS verify callback.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrplatform {

enum class CertTrustOutcome {
    eTrusted,
    eBadLeaf,           // the leaf's bytes are not a DER certificate
    eNameMismatch,      // the host name is not one the leaf names
    eRootNotTrusted,    // no trusted root: self-signed, unknown or missing issuer
    eExpired,
    eNotYetValid,
    eChainInvalid,      // any other verification failure
    eNoMemory,
    eStoreFailed        // the trust store could not be set up
};

struct CertBytes {
    const uint8_t* data;
    size_t size;
};

struct CertTrustReport {
    CertTrustOutcome outcome;
    // eBadLeaf, eStoreFailed: the OpenSSL reason code; chain failures: the first X509_V_ERR_*
    // code met; otherwise 0.
    int detail;
};

enum class CertTrustPurpose { eBasic, eSslServer };

// leaf: DER bytes. chain: DER certificates in the order the peer sent them; the list ends at
// the first entry that is empty or not a certificate. hostName NULL or empty: no name check;
// an address literal is matched against IP entries, any other name with X509_check_host
// (wildcards only as a whole leftmost label).
CertTrustReport verifyServerCertificate(const CertBytes& leaf, const std::vector<CertBytes>& chain,
                                        const char* hostName, CertTrustPurpose purpose);

// How many times the system store has been loaded so far (tests, diagnostics).
unsigned long systemTrustStoreLoads();

}  // namespace vrplatform
