/*
 * Runs one TLS session over memory: a call lends the caller's reader or writer to the BIO
 * callback, lets OpenSSL work on it, and takes it back before returning. The connection moves from
 * _init through repeated handshake rounds to data transfer, and ends closed, failed or released. A
 * finished handshake counts only after the peer's certificate names have passed the name checker,
 * which hands each name to the host or suffix matcher. One mutex per connection serialises the
 * calls, and the state it guards decides which calls are allowed.
 */
#include "CBareConn.h"
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <cstring>
#include <string>
#include <vector>
#include "CBareConnMgr.h"
#include "CLibraryUtils.h"
#include "LinkSecText.h"
#include "VrAssert.h"
#include "VrLog.h"

namespace linksec {
namespace stream {
namespace openssl {

namespace {

const size_t kMaxCommonName = 1000;
const int kReadBufferSize = 32768;

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// strncasecmp stops at a NUL, so the matchers below reject certificate names containing one first;
// otherwise the bytes behind it would go uncompared.
bool equalIgnoreCase(const char* a, const char* b, size_t n) { return n == 0 || strncasecmp(a, b, n) == 0; }

// inet_pton needs a terminated string, hence the copy. The limit of 63 leaves room for the
// terminator in text, and no address inet_pton accepts is that long. An IPv6 result fills all 16
// bytes of address.
bool isAddressLiteral(const char* host, size_t length) {
    if (length == 0 || length > 63) return false;
    char text[64];
    memcpy(text, host, length);
    text[length] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// "*.label.label...": the star is the whole first label, at least two dots follow, labels are
// letters, digits and inner hyphens.
bool isFullLabelWildcard(const char* name, size_t length) {
    if (length < 2 || name[0] != '*' || name[1] != '.') return false;
    int dots = 0;
    bool labelStart = true;
    bool lastHyphen = false;
    for (size_t i = 1; i < length; ++i) {
        char c = name[i];
        if (c == '.') {
            // The dot straight after the star (i == 1) has no label before it and is exempt. At
            // later dots an empty label or one ending in a hyphen is refused, so "*.a..com" and
            // "*.a-.com" both fail.
            if (i > 1 && (labelStart || lastHyphen)) return false;
            ++dots;
            labelStart = true;
            lastHyphen = false;
        } else if (c == '-') {
            if (labelStart) return false;
            lastHyphen = true;
        } else if (isLetterOrDigit(c)) {
            labelStart = false;
            lastHyphen = false;
        } else {
            return false;
        }
    }
    // "*.example.com" has two dots and passes, "*.com" has one and fails. A trailing dot leaves
    // labelStart set and fails too.
    return dots >= 2 && !labelStart && !lastHyphen;
}

bool hasNul(const char* text, size_t length) { return memchr(text, '\0', length) != NULL; }

}  // namespace

bool certNameMatchesHost(const char* name, size_t nameLength, const char* host, size_t hostLength) {
    if (name == NULL || host == NULL || nameLength == 0 || hostLength == 0) return false;
    if (hasNul(name, nameLength) || hasNul(host, hostLength)) return false;
    // With stars barred from the host, a name such as "w*.example.com", which is no full-label
    // wildcard, cannot match through the plain comparison at the end either.
    if (host[0] == '.' || memchr(host, '*', hostLength) != NULL) return false;
    if (isFullLabelWildcard(name, nameLength)) {
        if (isAddressLiteral(host, hostLength)) return false;
        const char* suffix = name + 1;
        size_t suffixLength = nameLength - 1;
        if (hostLength <= suffixLength) return false;
        size_t labelLength = hostLength - suffixLength;
        if (!equalIgnoreCase(host + labelLength, suffix, suffixLength)) return false;
        for (size_t i = 0; i < labelLength; ++i)
            if (!isLetterOrDigit(host[i]) && host[i] != '-') return false;
        return true;
    }
    return nameLength == hostLength && equalIgnoreCase(name, host, nameLength);
}

bool certNameMatchesSuffix(const char* name, size_t nameLength, const char* suffix, size_t suffixLength) {
    if (name == NULL || suffix == NULL || nameLength == 0 || suffixLength == 0) return false;
    if (hasNul(name, nameLength)) return false;
    if (nameLength < suffixLength) return false;
    return equalIgnoreCase(name + nameLength - suffixLength, suffix, suffixLength);
}

VrResult CBareConn::DefaultNameChecker::check(const VrAsciiString& certificateName) {
    if (certNameMatchesSuffix(certificateName.c_str(), certificateName.getNumBytesUsed(), _suffix.c_str(),
                              _suffix.getNumBytesUsed()))
        return VrResult(VrError::eNoError);
    return VrResult(VrSecurityError::eBadCertificate);
}

VrResult CBareConn::HostNameChecker::check(const VrAsciiString& certificateName) {
    if (certNameMatchesHost(certificateName.c_str(), certificateName.getNumBytesUsed(), _host.c_str(),
                            _host.getNumBytesUsed()))
        return VrResult(VrError::eNoError);
    return VrResult(VrSecurityError::eBadCertificate);
}

// Starts unusable: the state bars handshake and transfer until _init has supplied an SSL.
CBareConn::CBareConn()
    : _connState(eNotInit), _connContext(NULL), _peerVerified(false), _role(0) {}

// The body runs before the members are destroyed, so _manager and _ioCallback still exist while
// the SSL, whose BIO was attached with the callback's address, is being freed.
CBareConn::~CBareConn() { _release(); }

// releaseConnContext takes the pointer by reference and sets it to NULL, so a second call frees
// nothing. Locks are taken in the order connection, then manager.
void CBareConn::_release() {
    VrScopedLock hold(_mutex);
    if (_manager && _connContext != NULL) _manager->releaseConnContext(_connContext);
    _connState = eReleased;
}

// Takes ownership of connContext only when it succeeds; after a failure the caller still has to
// free it. Works once per object, since the state must be eNotInit.
VrResult CBareConn::_init(const std::shared_ptr<CBareConnMgr>& mgr, const VrMemBlock& serverId, vrint32 role,
                          const std::shared_ptr<ICertNameChecker>& checker, SSL* connContext) {
    if (connContext == NULL) return vrParameterCheckFailed(VrError::eBadParameter, "connContext", __FILE__, __LINE__);
    if (!mgr) return vrParameterCheckFailed(VrError::eBadParameter, "mgr", __FILE__, __LINE__);
    VrScopedLock hold(_mutex);
    if (_connState != eNotInit)
        return vrParameterCheckFailed(VrError::eBadState, "_connState == eNotInit", __FILE__, __LINE__);
    if (!CLibraryUtils::attachBio(connContext, &_ioCallback)) {
        VrResult result = LINKSEC_RESULT_SSL(VrError::eUnexpected);
        // _connContext is not set yet, so this frees nothing and just marks the object released,
        // leaving the SSL to the caller. _release locks _mutex again on the same thread, which
        // needs a recursive mutex.
        _release();
        return result;
    }
    _connContext = connContext;
    _connState = eHandshake;
    _nameChecker = checker;
    _role = (vruint32)role;
    _serverId = serverId;
    // Holding the manager keeps it alive until the SSL has been handed back through it.
    // createConnection stores no reference to the connection, so no ownership cycle arises.
    _manager = mgr;
    return VrResult(VrError::eNoError);
}

// Performs one round of the handshake. While the result is 2013 the caller delivers what was
// written to output and calls again with fresh input; the SSL remembers the point reached between
// rounds.
VrResult CBareConn::handshake(VrMemReader& input, VrMemWriter& output) {
    VrScopedLock hold(_mutex);
    if (_connState != eHandshake) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // From here the callback holds pointers to the caller's objects. No return statement stands
    // between this and the clear() further down, so they do not outlast the call.
    _ioCallback.setSource(&input);
    _ioCallback.setSink(&output);
    _ioCallback._progress = false;

    VrResult result(VrError::eNoError);
    int rc = 0;
    bool ran = true;
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make a plain wait for input look like a failure.
    ERR_clear_error();
    if (_role == 2) {
        VrAsciiString host = _nameChecker ? _nameChecker->getHostName() : VrAsciiString();
        // No server name for an address literal (RFC 6066 allows host names only).
        if (host.isEmpty() == VrStatus::eNo && !isAddressLiteral(host.c_str(), host.getNumBytesUsed())) {
            vrLog(0, NULL, NULL, "setting SNI host name to %s", host.c_str());
            // Has to precede the first SSL_connect, which writes the ClientHello carrying the
            // name; setting it again in later rounds changes nothing.
            SSL_set_tlsext_host_name(_connContext, host.c_str());
        }
        rc = SSL_connect(_connContext);
    } else if (_role == 1) {
        rc = SSL_accept(_connContext);
    } else {
        result = LINKSEC_RESULT(VrError::eUnexpected);
        ran = false;
    }
    if (ran) {
        if (rc >= 1) {
            // OpenSSL being done is not enough: the state moves to eDataTransfer only once the
            // peer's names are accepted too.
            result = _checkPeer();
            if (result.isSuccess()) {
                _connState = eDataTransfer;
                result = VrResult(VrError::eNoError);
            } else {
                result = LINKSEC_WRAP(result);
            }
        } else {
            int error = SSL_get_error(_connContext, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // Both waits ask the same of the caller, to deliver output and bring more input,
                // and the state stays eHandshake.
                result = VrResult(VrError::eIncomplete);
            } else if (error == SSL_ERROR_ZERO_RETURN) {
                result = LINKSEC_RESULT_SSL(VrError::eEnd);
            } else {
                unsigned long oldest = ERR_peek_error();
                // A refused chain gets its own code, so the caller can tell it from a protocol
                // failure. This branch adds no OpenSSL text and empties the queue itself.
                if (ERR_GET_LIB(oldest) == ERR_LIB_SSL && ERR_GET_REASON(oldest) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
                    result = LINKSEC_RESULT(VrSecurityError::eBadCertificate);
                    ERR_clear_error();
                } else {
                    // SSL_ERROR_SYSCALL too: it only follows a failed BIO callback, never a wait.
                    result = LINKSEC_RESULT_SSL(VrError::eSomeError);
                }
            }
        }
    }
    _ioCallback.clear();
    // 2000 and 2013 leave the state as it stands. Any other code is final: later handshake and
    // transfer calls get ePreconditionFailed.
    if (result.getCode() == VrError::eEnd)
        _connState = eClosed;
    else if (result.getCode() != VrError::eNoError && result.getCode() != VrError::eIncomplete)
        _connState = eFailed;
    return result;
}

// Judges the peer after OpenSSL has finished. _peerVerified is cleared first and set only on a
// name match, so a client accepted without a certificate leaves it false.
VrResult CBareConn::_checkPeer() {
    _peerVerified = false;
    // X509_V_OK is also what OpenSSL reports when the peer sent no certificate, hence the separate
    // NULL test below.
    long verified = SSL_get_verify_result(_connContext);
    if (verified != X509_V_OK) return LINKSEC_RESULT_SSL(VrSecurityError::eBadCertificate);
    // get1 adds a reference, so each path that has a certificate must reach X509_free; the
    // do-while(false) lets failures break to it.
    X509* cert = SSL_get1_peer_certificate(_connContext);
    if (cert == NULL) {
        if (_role != 2) return VrResult(VrError::eNoError);
        VrBoundedString location;
        vrFormatLocation(location, NULL, __FILE__, __LINE__);
        return VrResult(VrSecurityError::eBadCertificate, "%s %s : Server did not present a certificate.",
                        kLinkSecLogPrefix, location.c_str());
    }

    VrResult result(VrSecurityError::eBadCertificate);
    std::string commonName;
    do {
        X509_NAME* subject = X509_get_subject_name(cert);
        if (subject == NULL) {
            result = LINKSEC_RESULT_SSL(VrSecurityError::eBadCertificate);
            break;
        }
        // The common names, in order; the first is quoted in the failure text.
        std::vector<std::string> commonNames;
        for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
             index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
            ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            unsigned char* utf8 = NULL;
            int length = ASN1_STRING_to_UTF8(&utf8, data);
            if (length < 0) continue;
            // Built with an explicit length, so a NUL inside the name survives and can be detected
            // later. The utf8 buffer is OpenSSL's allocation and has to be released after the
            // copy.
            commonNames.push_back(std::string(reinterpret_cast<char*>(utf8), (size_t)length));
            OPENSSL_free(utf8);
        }
        if (!commonNames.empty()) commonName = commonNames.front();
        if (commonName.size() > kMaxCommonName) {
            result = LINKSEC_RESULT(VrError::eUnexpected);
            break;
        }

        // DNS alternative names when there are any, else the common names.
        bool haveDnsNames = false;
        GENERAL_NAMES* altNames =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL));
        int count = altNames != NULL ? sk_GENERAL_NAME_num(altNames) : 0;
        for (int i = 0; i < count && result.getCode() != VrError::eNoError; ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(altNames, i);
            if (entry == NULL || entry->type != GEN_DNS) continue;
            // Set before the content is examined: even an empty DNS entry, or one with a NUL,
            // rules out the common names. Other entry types do not, so a certificate listing just
            // IP addresses is judged by its common names.
            haveDnsNames = true;
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns));
            size_t length = (size_t)ASN1_STRING_length(dns);
            if (data == NULL || length == 0 || hasNul(data, length)) continue;
            result = _nameChecker->check(VrAsciiString(data, length));
        }
        if (altNames != NULL) sk_GENERAL_NAME_pop_free(altNames, GENERAL_NAME_free);
        if (!haveDnsNames) {
            for (const std::string& name : commonNames) {
                if (name.empty() || hasNul(name.data(), name.size())) continue;
                result = _nameChecker->check(VrAsciiString(name.data(), name.size()));
                if (result.getCode() == VrError::eNoError) break;
            }
        }
        if (result.getCode() == VrError::eNoError) {
            _peerVerified = true;
            break;
        }
        // "%s" would end at a NUL, so each one is shown as a question mark to keep the whole name
        // visible.
        std::string printable = commonName;
        for (char& c : printable)
            if (c == '\0') c = '?';
        result = VrResult(VrSecurityError::eBadCertificate, "Invalid certificate common name <%s>.", printable.c_str());
        result = LINKSEC_WRAP(result);
    } while (false);
    X509_free(cert);
    return result;
}

// Runs with _mutex held by protect or process. eNoError keeps the connection in eDataTransfer;
// after any failure the next transfer call gets ePreconditionFailed.
VrResultCode CBareConn::_endTransfer(VrResultCode code) {
    _ioCallback.clear();
    if (code == VrError::eEnd)
        _connState = eClosed;
    else if (VR_FAILED(code))
        _connState = eFailed;
    return code;
}

// Empty plaintext produces no record and returns eNoError. After a failure the reader stands
// behind the bytes already taken, and records may hold output for them.
VrResultCode CBareConn::protect(VrMemReader& plaintext, VrMemWriter& records) {
    VrScopedLock hold(_mutex);
    if (_connState != eDataTransfer) return VrError::ePreconditionFailed;
    _ioCallback.setSink(&records);
    VrResultCode code = VrError::eNoError;
    ERR_clear_error();
    while (plaintext.getRemaining() > 0) {
        _ioCallback._progress = false;
        size_t remaining = plaintext.getRemaining();
        // SSL_write takes an int length, so a larger remainder is cut to INT32_MAX and the loop
        // takes the rest.
        int chunk = remaining > (size_t)INT32_MAX ? INT32_MAX : (int)remaining;
        int n = SSL_write(_connContext, plaintext.getCurrent(), chunk);
        if (n < 1) {
            int error = SSL_get_error(_connContext, n);
            VrResult failed = LINKSEC_RESULT_SSL(error == SSL_ERROR_ZERO_RETURN ? VrError::eEnd : VrError::eUnexpected);
            failed.log(2, NULL);
            code = failed.getCode();
            break;
        }
        // The manager enables partial writes, so n may be less than chunk: 40000 bytes can go out
        // as 16384, 16384 and 7232, with the reader advanced after each.
        VrResultCode moved = plaintext.skip((size_t)n);
        if (VR_FAILED(moved)) {
            LINKSEC_RESULT(moved).log(2, NULL);
            code = moved;
            break;
        }
    }
    return _endTransfer(code);
}

// Reads until OpenSSL has nothing more to give. A record that arrived in part stays in the SSL and
// is finished by a later call, so the caller may cut the stream anywhere.
VrResultCode CBareConn::process(VrMemReader& records, VrMemWriter& plaintext) {
    VrScopedLock hold(_mutex);
    if (_connState != eDataTransfer) return VrError::ePreconditionFailed;
    _ioCallback.setSource(&records);
    VrResultCode code = VrError::eNoError;
    uint8_t buffer[kReadBufferSize];
    // Only the part of the buffer plaintext ever reached is wiped: a whole 32 KiB per call cost
    // more than the decryption of a small read.
    size_t used = 0;
    ERR_clear_error();
    for (;;) {
        // Cleared before each read, so a flag set after WANT_READ stems from this read and makes
        // another try worthwhile; a clear one ends the loop with eNoError.
        _ioCallback._progress = false;
        int n = SSL_read(_connContext, buffer, kReadBufferSize);
        if (n >= 1) {
            // Keeps a high-water mark: reads of 100 and then 20 bytes leave 80 bytes of the first
            // in the buffer, and wiping just the last length would miss them.
            if ((size_t)n > used) used = (size_t)n;
            VrResultCode written = plaintext.write(buffer, (size_t)n);
            if (VR_FAILED(written)) {
                LINKSEC_RESULT(written).log(2, NULL);
                code = written;
                break;
            }
            continue;
        }
        int error = SSL_get_error(_connContext, n);
        if (error == SSL_ERROR_WANT_READ) {
            if (_ioCallback._progress) continue;
            break;
        }
        // The peer's close-notify is an ordinary end, reported as eEnd without a log line; data
        // decrypted before it is already in plaintext.
        VrResult failed = LINKSEC_RESULT_SSL(error == SSL_ERROR_ZERO_RETURN ? VrError::eEnd : VrError::eUnexpected);
        if (error != SSL_ERROR_ZERO_RETURN) failed.log(2, NULL);
        code = failed.getCode();
        break;
    }
    // A memset could be dropped by the compiler because the buffer is not read again;
    // OPENSSL_cleanse is not. Each break above leads here.
    if (used > 0) OPENSSL_cleanse(buffer, used);
    return _endTransfer(code);
}

VrResult CBareConn::shutdown(VrMemWriter& output) {
    VrScopedLock hold(_mutex);
    if (_connState != eHandshake && _connState != eDataTransfer && _connState != eClosed)
        return vrParameterCheckFailed(VrError::eBadState,
                                      "_connState == eHandshake || _connState == eDataTransfer || _connState == eClosed",
                                      __FILE__, __LINE__);
    VrResult result(VrError::eNoError);
    if (_connState != eClosed) {
        _ioCallback.setSink(&output);
        ERR_clear_error();
        // 0 means the alert was written and the peer's has not arrived, the expected outcome as no
        // input is supplied. In an unfinished handshake OpenSSL returns -1, so the result is
        // eUnexpected, yet the state still becomes eClosed.
        int rc = SSL_shutdown(_connContext);
        if (rc != 0) result = VrResult(VrError::eUnexpected);
        ERR_clear_error();
        _ioCallback.clear();
    }
    _connState = eClosed;
    return result;
}

VrResult CBareConn::isPeerVerified(bool& out) {
    VrScopedLock hold(_mutex);
    // The flag has no meaning before the handshake is done, so out is left untouched then.
    if (_connState != eDataTransfer) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    out = _peerVerified;
    return VrResult(VrError::eNoError);
}

VrResult CBareConn::isSessionReused() {
    VrScopedLock hold(_mutex);
    if (_connState != eDataTransfer) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    return VrResult(SSL_session_reused(_connContext) != 0 ? VrStatus::eYes : VrStatus::eNo);
}

VrResult CBareConn::getProtocolVersion(vruint32& out) {
    VrScopedLock hold(_mutex);
    if (_connState != eDataTransfer) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    out = 0;
    const char* version = SSL_get_version(_connContext);
    if (version == NULL) return VrResult(VrError::eUnexpected);
    // Matching by prefix makes "TLSv1.2", the one version the manager allows, yield 31.
    if (strncmp(version, "SSLv2", 5) == 0) {
        out = 20;
    } else if (strncmp(version, "SSLv3", 5) == 0) {
        out = 30;
    } else if (strncmp(version, "TLSv1", 5) == 0) {
        out = 31;
    } else if (strncmp(version, "unknown", 7) == 0) {
        return VrResult(VrError::eNotFound);
    } else {
        return VrResult(VrError::eUnexpected);
    }
    return VrResult(VrError::eNoError);
}

// 0 before _init, afterwards the role that picks SSL_connect or SSL_accept in handshake.
vruint32 CBareConn::getMode() {
    VrScopedLock hold(_mutex);
    return _role;
}

vruint32 CBareConn::getState() {
    VrScopedLock hold(_mutex);
    return _connState;
}

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
