#pragma once
// What the TLS connection manager and connections build on: the OpenSSL set-up, trusted CA
// certificates and a client identity installed into a context, block search in PEM texts, and
// the LinkSec BIO through which OpenSSL moves TLS records in memory.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include "LinkSecIOCallback.h"
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace linksec {
namespace stream {
namespace openssl {

// Marker lines of the texts handled here.
extern const char* const kPemCertBegin;       // "-----BEGIN CERTIFICATE-----"
extern const char* const kPemCertEnd;         // "-----END CERTIFICATE-----"
extern const char* const kClientCertBegin;    // "===BEGIN CLIENT CERTIFICATE==="
extern const char* const kClientCertEnd;      // "===END CLIENT CERTIFICATE==="
extern const char* const kRsaKeyBegin;        // "-----BEGIN RSA PRIVATE KEY-----"
extern const char* const kRsaKeyEnd;          // "-----END RSA PRIVATE KEY-----"

// BIO control command that attaches an ILinkSecIOCallback (the pointer argument).
const int kLinkSecBioAttach = 150;

class CLibraryUtils {
public:
    // The TLS library switch (0 at start): non-zero makes the runtime initialiser set OpenSSL up.
    static void setLibrarySwitch(vrint32 value);
    static vrint32 getLibrarySwitch();
    // True once onRuntimeInit is registered with the runtime's initialisers.
    static bool isRuntimeInitRegistered();

    // OpenSSL's SSL set-up with error texts, and a seeded random generator. Harmless when repeated.
    // 2021 when the library manager is not initialised, 2020 when OpenSSL refuses.
    static VrResult initLibrary();
    // 2000 with the switch at 0, else initLibrary.
    static VrResult onRuntimeInit();

    // "Subject Name:<...>\nIssuer Name:<...>\n" followed by the certificate's PEM.
    static VrResult getCertificateText(X509* certificate, VrString& out);
    // Every PEM certificate of the text into the context's store; certificates outside their
    // validity are logged and skipped. 2008 when none was installed.
    static VrResult addTrustedCerts(const VrMemBlock& pemText, SSL_CTX* context);
    // The first block from begin (or offset when NULL) through end (or the text's end when NULL;
    // with lastEnd through the last end); the search stops at a NUL byte in the text.
    static VrResult findBlock(const VrMemBlock& text, vruint32 offset, const char* begin, const char* end,
                              bool lastEnd, vruint32& start, vruint32& length);
    static VrResult addTrustedCert(const VrMemBlock& text, vruint32 start, vruint32 length, SSL_CTX* context);
    static VrResult makeMemoryBio(const uint8_t* data, vruint32 length, BIO*& out);
    // expired: outside the validity period (not yet valid counts as expired).
    static VrResult checkValidity(X509* certificate, bool& expired);
    // Pass-phrase line, certificate (client block or PEM) with its chain, and the PKCS #1 key.
    static VrResult installIdentity(const VrMemBlock& identity, bool client, SSL_CTX* context);
    // A new LinkSec BIO on the callback, for both directions of ssl (which owns it).
    static bool attachBio(SSL* ssl, ILinkSecIOCallback* callback);

    // The LinkSec BIO method, made once; NULL when OpenSSL could not make it.
    static const BIO_METHOD* getBioMethod();
};

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
