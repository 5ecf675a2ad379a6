/*
 * Prepares one shared SSL_CTX and hands out connections built on it. create makes a client manager
 * and has _init fix protocol, ciphers, trusted certificates and callbacks; createConnection then
 * derives an SSL per connection, picks the name checker and passes both to the connection, which
 * later returns the SSL for freeing. During a handshake OpenSSL calls the verify callback here,
 * which asks the embedded certificates and the operating system and accepts the chain if one of
 * them does. The domain suffixes are process-wide and have their own mutex.
 */
#include "CBareConnMgr.h"
#include <openssl/err.h>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include "CBareConn.h"
#include "CLibraryUtils.h"
#include "FunctionTracer.h"
#include "LinkSecText.h"
#include "VrCertVerifierOS.h"
#include "VrLog.h"

namespace linksec {
namespace stream {
namespace openssl {

namespace {

// The suites in id order; the default order is the reverse (ECDHE first, strongest first).
const std::map<vrint32, const char*> kCipherTable = {
    {1, "AES128-SHA"},
    {2, "AES256-SHA"},
    {3, "AES128-SHA256"},
    {4, "AES256-SHA256"},
    {5, "AES128-GCM-SHA256"},
    {6, "AES256-GCM-SHA384"},
    {7, "ECDHE-RSA-AES128-SHA"},
    {8, "ECDHE-RSA-AES256-SHA"},
    {9, "ECDHE-RSA-AES128-SHA256"},
    {10, "ECDHE-RSA-AES256-SHA384"},
    {11, "ECDHE-RSA-AES128-GCM-SHA256"},
    {12, "ECDHE-RSA-AES256-GCM-SHA384"},
};

// TLS 1.2 only, at security level 2 (all twelve suites pass it; 1024-bit keys do not).
const int kSecurityLevel = 2;
const long kSessionTimeoutSeconds = 3600;

// Guards the two suffixes below. Their leading dot is part of the rule: the suffix matcher
// compares the end of a name and depends on it for the label boundary.
std::mutex g_suffixMutex;
std::string g_liveSuffix = ".brandell.com";
std::string g_testSuffix = ".brandell.com";

}  // namespace

// Obtains the library manager but no SSL_CTX yet; createConnection refuses to work until _init has
// succeeded.
CBareConnMgr::CBareConnMgr()
    : _libraryMgr(wexcrypto::openssl::LibraryMgr::getInstance()),
      _mode(0),
      _sessionCaching(false),
      _initialized(false),
      _cleanedUp(false),
      _testMode(false),
      _sslCtx(NULL) {
    FunctionTracer tracer("%s", "linksec::stream::openssl::CBareConnMgr::CBareConnMgr()");
}

CBareConnMgr::~CBareConnMgr() {
    FunctionTracer tracer("%s", "virtual linksec::stream::openssl::CBareConnMgr::~CBareConnMgr()");
    // The context goes first, so the library manager is still referenced while SSL_CTX_free runs.
    _cleanup();
    _libraryMgr.reset();
}

// Accepts client mode only and gives _init no identity and no cipher ids, so the default suite
// order applies. The manager has to live in a shared_ptr because createConnection calls
// shared_from_this. out is written on success alone.
VrResult CBareConnMgr::create(vrint32 mode, const VrMemBlock& sessionIdContext, const VrMemBlock& trustedCerts,
                              bool testMode, bool sessionCaching, std::shared_ptr<IBareConnMgr>& out) {
    if (mode != 2) return VR_RESULT_NEW(VrError::eBadParameter);
    CBareConnMgr* raw = new (std::nothrow) CBareConnMgr();
    if (raw == NULL) return LINKSEC_RESULT(VrError::eNoMemory);
    std::shared_ptr<CBareConnMgr> manager(raw);
    VrResult result =
        manager->_init(mode, sessionIdContext, trustedCerts, NULL, testMode, sessionCaching, std::vector<vrint32>());
    if (result.isError()) return LINKSEC_WRAP(result);
    out = manager;
    return result;
}

// Allows one setup per object: a failure inside the block below ends in _cleanup, which sets
// _cleanedUp, and later calls are refused. Mode 2 is client, 1 server.
VrResult CBareConnMgr::_init(vrint32 mode, const VrMemBlock& sessionIdContext, const VrMemBlock& trustedCerts,
                             const VrMemBlock* identity, bool testMode, bool sessionCaching,
                             const std::vector<vrint32>& cipherIds) {
    if (!_libraryMgr || !_libraryMgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (CLibraryUtils::initLibrary().getCode() != VrError::eNoError)
        return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrScopedLock hold(_mutex);
    if (_initialized || _cleanedUp || (mode != 1 && mode != 2)) return VR_RESULT_NEW(VrError::ePreconditionFailed);

    VrResult result(VrError::eNoError);
    std::string cipherList;
    do {
        ERR_clear_error();
        _sslCtx = SSL_CTX_new(mode == 2 ? TLS_client_method() : TLS_server_method());
        if (_sslCtx == NULL) {
            result = LINKSEC_RESULT_SSL(VrError::eSomeError);
            break;
        }
        // SSL_CTX_set_cipher_list governs suites up to TLS 1.2, so with the version pinned from
        // both sides the list built below covers everything that can be negotiated.
        if (SSL_CTX_set_min_proto_version(_sslCtx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(_sslCtx, TLS1_2_VERSION) != 1) {
            result = LINKSEC_RESULT_SSL(VrError::eUnexpected);
            break;
        }
        SSL_CTX_set_security_level(_sslCtx, kSecurityLevel);
        result = _buildCipherList((vruint32)mode, cipherIds, cipherList);
        if (result.isError()) {
            result = LINKSEC_WRAP(result);
            break;
        }
        // Ephemeral ECDH on P-256 only.
        (void)SSL_CTX_set1_groups_list(_sslCtx, "P-256");
        if (SSL_CTX_set_cipher_list(_sslCtx, cipherList.c_str()) != 1) {
            result = LINKSEC_RESULT_SSL(VrError::eUnexpected);
            break;
        }
        SSL_CTX_set_options(_sslCtx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
        // SSL_write may now return after part of the data; the connection's protect loops on the
        // count it gets.
        SSL_CTX_set_mode(_sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE);
        // Without a callback OpenSSL would ask for an encrypted key's pass phrase on the terminal.
        SSL_CTX_set_default_passwd_cb(_sslCtx, &CBareConnMgr::_passPhraseCallback);
        // A client aborts when the callback rejects the chain. In server mode the client is asked
        // for a certificate but may send none, which the connection's peer check allows.
        SSL_CTX_set_verify(_sslCtx, SSL_VERIFY_PEER, NULL);
        // Replaces OpenSSL's whole chain check, not just its per-certificate hook, so
        // _verifyCallback has to call X509_verify_cert itself.
        SSL_CTX_set_cert_verify_callback(_sslCtx, &CBareConnMgr::_verifyCallback, NULL);
        if (sessionCaching) {
            // OpenSSL refuses a session id context longer than 32 bytes, which ends here as
            // eBadParameter.
            if (SSL_CTX_set_session_id_context(_sslCtx, sessionIdContext.getData(),
                                               (unsigned int)sessionIdContext.getSize()) != 1) {
                result = LINKSEC_RESULT_SSL(VrError::eBadParameter);
                break;
            }
            SSL_CTX_set_timeout(_sslCtx, kSessionTimeoutSeconds);
        }
        // The embedded set goes into the context, whose store X509_verify_cert consults in
        // _verifyCallback.
        result = CLibraryUtils::addTrustedCerts(trustedCerts, _sslCtx);
        if (result.isError()) {
            result = LINKSEC_WRAP(result);
            break;
        }
        if (identity != NULL) {
            vrLog(0, NULL, NULL, "%s %s", kLinkSecLogPrefix, "Added identity...");
            result = CLibraryUtils::installIdentity(*identity, mode == 2, _sslCtx);
            if (result.isError()) {
                result = LINKSEC_WRAP(result);
                break;
            }
        }
    } while (false);

    if (result.isError()) {
        // Frees the half-built context. _cleanup locks _mutex a second time on this thread, so the
        // mutex must be recursive.
        _cleanup();
        return result;
    }
    // Set after the last step that can fail, so createConnection never works with a partly
    // configured context.
    _initialized = true;
    _mode = (vruint32)mode;
    _sessionCaching = sessionCaching;
    _testMode = testMode;
    if (testMode)
        vrLog(2, NULL, NULL, "%s %s", kLinkSecLogPrefix,
              "LinkSec TEST MODE: Certificate common name checking turned off...");
    return VrResult(VrError::eNoError);
}

VrResult CBareConnMgr::_cleanup() {
    FunctionTracer tracer("%s", "VrResult linksec::stream::openssl::CBareConnMgr::_cleanup()");
    VrScopedLock hold(_mutex);
    // SSL_CTX_free drops one reference; an SSL made from the context holds its own. _cleanedUp is
    // never reset, so the manager cannot be initialised again.
    if (_sslCtx != NULL) SSL_CTX_free(_sslCtx);
    _sslCtx = NULL;
    _cleanedUp = true;
    return VrResult(VrError::eNoError);
}

vruint32 CBareConnMgr::getMode() {
    VrScopedLock hold(_mutex);
    return _mode;
}

// Clears the caller's pointer as well, so a repeated release does nothing. A connection calls this
// while holding its own mutex.
void CBareConnMgr::releaseConnContext(SSL*& ssl) {
    VrScopedLock hold(_mutex);
    if (ssl != NULL) SSL_free(ssl);
    ssl = NULL;
}

VrResult CBareConnMgr::createConnection(const VrMemBlock& serverId, const VrString& host,
                                        std::shared_ptr<IConnection>& out) {
    // The manager's mutex covers the context only: a connection takes its own mutex first and
    // the manager's second (when it frees its SSL), so it must not be taken the other way round.
    SSL* ssl = NULL;
    vruint32 mode = 0;
    bool testMode = false;
    {
        VrScopedLock hold(_mutex);
        if (!_initialized || _cleanedUp) return VR_RESULT_NEW(VrError::ePreconditionFailed);
        // The new SSL inherits the context's settings, so the version limits, ciphers and verify
        // callback from _init apply to each connection.
        ssl = SSL_new(_sslCtx);
        if (ssl == NULL) return LINKSEC_RESULT_SSL(VrError::eNoMemory);
        // Copied out under the lock, as the rest of the work runs without it.
        mode = _mode;
        testMode = _testMode;
    }
    std::shared_ptr<CBareConnMgr> self = shared_from_this();

    VrResult result(VrError::eNoError);
    std::shared_ptr<CBareConn> connection(new (std::nothrow) CBareConn());
    std::shared_ptr<CBareConn::ICertNameChecker> checker;
    vrint32 role = 0;
    do {
        if (!connection) {
            result = LINKSEC_RESULT(VrError::eNoMemory);
            break;
        }
        if (mode == 2) {
            role = 2;
        } else if (mode == 1) {
            role = 1;
        } else {
            result = LINKSEC_RESULT(VrError::eUnexpected);
            break;
        }
        VrAsciiString name;
        // The choice of checker also decides SNI: the suffix checker reports an empty host name,
        // so the handshake sends none.
        if (host.isEmpty() == VrStatus::eYes) {
            VrString suffix = testMode ? getTestSuffix() : getLiveSuffix();
            result = name.assign(suffix);
            if (result.isError()) {
                result = LINKSEC_WRAP(result);
                break;
            }
            checker.reset(new (std::nothrow) CBareConn::DefaultNameChecker(name));
        } else {
            result = name.assign(host);
            if (result.isError()) {
                result = LINKSEC_WRAP(result);
                break;
            }
            checker.reset(new (std::nothrow) CBareConn::HostNameChecker(name));
        }
        if (!checker) {
            result = LINKSEC_RESULT(VrError::eNoMemory);
            break;
        }
        // Once this succeeds the connection owns the SSL and returns it through
        // releaseConnContext.
        result = connection->_init(self, serverId, role, checker, ssl);
        if (result.isError()) {
            result = LINKSEC_WRAP(result);
            break;
        }
    } while (false);
    if (result.isError()) {
        // Here ssl still belongs to this function, because a failed _init does not keep it. The
        // connection, if it was made, outlives this call, and with it the callback the SSL's BIO
        // may refer to.
        releaseConnContext(ssl);
        return result;
    }
    out = connection;
    return VrResult(VrError::eNoError);
}

// Runs both checks each time and accepts if either passes; when both fail it returns 0 and OpenSSL
// ends the handshake.
int CBareConnMgr::_verifyCallback(X509_STORE_CTX* storeCtx, void*) {
    int embedded = X509_verify_cert(storeCtx);
    int embeddedError = X509_STORE_CTX_get_error(storeCtx);
    VrResult osResult = _verifyWithOs(storeCtx);
    // Codes below eSomeError count as a pass here, not just eNoError.
    bool osPassed = osResult.getCode() < VrError::eSomeError;
    bool embeddedPassed = embedded == 1;

    if (!osPassed) {
        wexcrypto::openssl::addOpenSslErrors(VrResult(VrSecurityError::eBadCertificate)).log(1, NULL);
        osResult.log(1, "Certificate verification using OS Certificate Store failed with error.  "
                        "Logging peer certificate....");
    }
    if (!embeddedPassed) {
        VrResult failed = wexcrypto::openssl::addOpenSslErrors(VrResult(VrSecurityError::eBadCertificate));
        failed.appendFormat("X509 verify error %d: %s", embeddedError, X509_verify_cert_error_string(embeddedError));
        failed.log(1, NULL);
        vrLog(1, NULL, NULL, "%s",
              "Certificate verification using Local Certificate Store failed with error.  "
              "Logging peer certificate....");
        if (osPassed) {
            // The embedded check left its error in the store context, and OpenSSL takes the
            // connection's verify result from there. Without the reset, _checkPeer would refuse a
            // chain the operating system accepted.
            X509_STORE_CTX_set_error(storeCtx, X509_V_OK);
        } else {
            vrLog(1, NULL, NULL, "%s", "-------------------- Begin Peer Certificate ----------------------");
            _logPeerCertificate(X509_STORE_CTX_get0_cert(storeCtx));
            vrLog(1, NULL, NULL, "%s", "-------------------- End Peer Certificate ------------------------");
        }
    }
    // "EmbCert-OSCert 0 1" stands for a chain the embedded set refused and the system route
    // accepted.
    vrLog(5, NULL, NULL, "EmbCert-OSCert %d %d", embedded, osPassed ? 1 : 0);
    return (embeddedPassed || osPassed) ? 1 : 0;
}

namespace {

// The security level's floor for keys and signatures, as OpenSSL's own chain check applies it;
// the system store route would otherwise let a 1024-bit key or a SHA-1 signature through.
bool chainMeetsSecurityLevel(X509_STORE_CTX* storeCtx) {
    // The level comes from the SSL being verified; the constant serves when the store context
    // carries no SSL.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    int level = ssl != NULL ? SSL_get_security_level(ssl) : kSecurityLevel;
    static const int kMinimumBits[] = {0, 80, 112, 128, 192, 256};
    if (level <= 0) return true;
    // Level 2 asks for 112 bits: a 2048-bit RSA key reaches exactly that, a 1024-bit one has 80
    // and fails. Levels above 5 use the last entry instead of reading past the table.
    int minimum = kMinimumBits[level > 5 ? 5 : level];
    std::vector<X509*> certificates;
    certificates.push_back(X509_STORE_CTX_get0_cert(storeCtx));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(storeCtx);
    // Starts at 1 because entry 0 of this stack is the peer's leaf, which was added above.
    for (int i = 1; chain != NULL && i < sk_X509_num(chain); ++i) certificates.push_back(sk_X509_value(chain, i));
    for (X509* certificate : certificates) {
        if (certificate == NULL) continue;
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (key == NULL || EVP_PKEY_get_security_bits(key) < minimum) return false;
        // A root's own signature does not count.
        if (X509_self_signed(certificate, 0) == 1) continue;
        int signatureBits = 0;
        // A signature whose strength OpenSSL cannot tell is treated like one that is too weak.
        if (X509_get_signature_info(certificate, NULL, NULL, &signatureBits, NULL) != 1 || signatureBits < minimum)
            return false;
    }
    return true;
}

}  // namespace

// Tests the security level first, so a chain below the floor never reaches the system verifier,
// then converts the leaf and the intermediates to DER for it.
VrResult CBareConnMgr::_verifyWithOs(X509_STORE_CTX* storeCtx) {
    if (storeCtx == NULL) return LINKSEC_RESULT_SSL(VrError::eNullPointer);
    if (!chainMeetsSecurityLevel(storeCtx))
        return VrResult(VrSecurityError::eBadCertificate, "%s %s", kLinkSecLogPrefix,
                        "Certificate key or signature below the security level.");
    VrMemBlock leaf;
    VrResult result = _certToDer(X509_STORE_CTX_get0_cert(storeCtx), leaf);
    if (result.isError()) return LINKSEC_WRAP(result);

    std::vector<std::shared_ptr<VrMemBlock> > intermediates;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(storeCtx);
    int count = chain != NULL ? sk_X509_num(chain) : 0;
    for (int i = 1; i < count; ++i) {
        X509* certificate = sk_X509_value(chain, i);
        if (certificate == NULL) continue;
        std::shared_ptr<VrMemBlock> block(new (std::nothrow) VrMemBlock());
        if (!block) continue;
        // An intermediate that cannot be encoded is left out instead of failing the check; the
        // verdict is then up to the verifier.
        if (_certToDer(certificate, *block).getCode() == VrError::eNoError) intermediates.push_back(block);
    }

    std::shared_ptr<certs::ICertVerifier> verifier;
    VrResult created = certs::VrCertVerifierOS::create(certs::VrCertVerifierOS::eSslServer, 2, verifier);
    // A creation error is just logged; whether a verifier came back decides if the check goes on.
    if (created.isError()) created.log(0, NULL);
    if (!verifier) return LINKSEC_RESULT(VrError::eNoMemory);
    VrMemReader reader(leaf);
    // The OS judges the chain only; names are judged after the handshake.
    return verifier->verify(reader, VrString(), intermediates);
}

VrResult CBareConnMgr::_certToDer(X509* certificate, VrMemBlock& out) {
    if (certificate == NULL) return LINKSEC_RESULT_SSL(VrError::eNullPointer);
    // Works in two passes: with a NULL target i2d_X509 returns just the length, then the block is
    // sized and filled. The second call moves the pointer it is given past the data, so it gets
    // the separate cursor.
    int length = i2d_X509(certificate, NULL);
    if (length <= 0) return LINKSEC_RESULT_SSL(VrError::eUnexpected);
    VrResultCode code = out.resize((size_t)length);
    if (VR_FAILED(code)) return LINKSEC_RESULT(code);
    unsigned char* cursor = out.getData();
    if (i2d_X509(certificate, &cursor) <= 0) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
    return VrResult(VrError::eNoError);
}

// Purely diagnostic: a certificate that cannot be rendered has its error logged, and the
// verification result does not depend on it.
void CBareConnMgr::_logPeerCertificate(X509* certificate) {
    if (certificate == NULL) {
        vrLog(1, NULL, NULL, "%s", "******** nullptr Certificate ********");
        return;
    }
    VrString text;
    VrResult result = CLibraryUtils::getCertificateText(certificate, text);
    if (result.isError()) {
        result.log(1, NULL);
        return;
    }
    vrLog(1, NULL, NULL, "%s", text.c_str());
}

// Returns the length without a terminator, as OpenSSL expects, and 0 when no phrase was
// registered. With size 8 and a phrase of 10 characters n drops from 11 to 8, so 7 characters are
// copied and 7 is returned.
int CBareConnMgr::_passPhraseCallback(char* buffer, int size, int, void* userData) {
    if (size <= 0 || userData == NULL || buffer == NULL) return 0;
    const char* passPhrase = static_cast<const char*>(userData);
    size_t n = strlen(passPhrase) + 1;
    if ((size_t)size < n) n = (size_t)size;
    memcpy(buffer, passPhrase, n - 1);
    return (int)(n - 1);
}

// Writes the suites in order of preference, each followed by a colon: ids 11 and 9 give
// "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:". OpenSSL accepts the trailing colon. One
// id outside 1 to 12 refuses the whole list before out is touched.
VrResult CBareConnMgr::_buildCipherList(vruint32 mode, const std::vector<vrint32>& ids, std::string& out) {
    for (vrint32 id : ids)
        if (id < 1 || id > 12) return VrResult(VrError::eUnexpected);
    std::vector<vrint32> order = ids;
    // A client without ids gets 12 down to 1; a server without ids ends up with an empty list.
    if (mode == 2 && order.empty())
        for (vrint32 id = 12; id >= 1; --id) order.push_back(id);
    out.clear();
    for (vrint32 id : order) {
        const char* name = cipherName(id);
        if (name != NULL) out.append(name).append(":");
    }
    return VrResult(VrError::eNoError);
}

// The result points to a string literal and needs no freeing; an unknown id gives NULL.
const char* CBareConnMgr::cipherName(vrint32 id) {
    std::map<vrint32, const char*>::const_iterator found = kCipherTable.find(id);
    return found == kCipherTable.end() ? NULL : found->second;
}

// Builds the VrString while the lock is held, so setDomainSuffixes cannot change the characters
// during the conversion.
VrString CBareConnMgr::getLiveSuffix() {
    std::lock_guard<std::mutex> hold(g_suffixMutex);
    return VrString(g_liveSuffix.c_str());
}

VrString CBareConnMgr::getTestSuffix() {
    std::lock_guard<std::mutex> hold(g_suffixMutex);
    return VrString(g_testSuffix.c_str());
}

// NULL leaves that suffix as it is. A change reaches connections created afterwards with an empty
// host; existing ones keep the name checker they were given. Each value needs its leading dot.
void CBareConnMgr::setDomainSuffixes(const char* live, const char* test) {
    std::lock_guard<std::mutex> hold(g_suffixMutex);
    if (live != NULL) g_liveSuffix = live;
    if (test != NULL) g_testSuffix = test;
}

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
