#pragma once
// The process's factory of TLS client connections: one OpenSSL context for TLS 1.2 with the
// fixed suite order, P-256 for ECDHE, the trusted CA certificates handed over, and a verify
// callback accepting a chain that the CA set or the operating system trusts.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <memory>
#include <vector>
#include "LibraryMgr.h"
#include "LinkSecConnection.h"
#include "VrMemBlock.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

namespace linksec {
namespace stream {
namespace openssl {

class CBareConnMgr : public IBareConnMgr, public std::enable_shared_from_this<CBareConnMgr> {
public:
    // mode must be 2 (client): 2005 otherwise. On failure out is untouched.
    static VrResult create(vrint32 mode, const VrMemBlock& sessionIdContext, const VrMemBlock& trustedCerts,
                           bool testMode, bool sessionCaching, std::shared_ptr<IBareConnMgr>& out);

    VrResult createConnection(const VrMemBlock& serverId, const VrString& host,
                              std::shared_ptr<IConnection>& out) override;
    vruint32 getMode() override;
    ~CBareConnMgr() override;

    // Frees ssl (when set) under the manager's mutex and clears it.
    void releaseConnContext(SSL*& ssl);

    // One call per manager; create is the way in. identity NULL: no client identity.
    // cipherIds empty: the default order (12 down to 1).
    VrResult _init(vrint32 mode, const VrMemBlock& sessionIdContext, const VrMemBlock& trustedCerts,
                   const VrMemBlock* identity, bool testMode, bool sessionCaching,
                   const std::vector<vrint32>& cipherIds);

    static int _verifyCallback(X509_STORE_CTX* storeCtx, void* argument);
    static VrResult _verifyWithOs(X509_STORE_CTX* storeCtx);
    static VrResult _certToDer(X509* certificate, VrMemBlock& out);
    static void _logPeerCertificate(X509* certificate);
    static int _passPhraseCallback(char* buffer, int size, int rwflag, void* userData);
    // "name:" per id in order; 2020 for an id outside 1..12.
    static VrResult _buildCipherList(vruint32 mode, const std::vector<vrint32>& ids, std::string& out);
    // The OpenSSL suite name of an id, NULL when there is none.
    static const char* cipherName(vrint32 id);

    // The service-domain suffixes (each "." + domain) checked when a connection has no host.
    static VrString getLiveSuffix();
    static VrString getTestSuffix();
    static void setDomainSuffixes(const char* live, const char* test);

    // Made through create; public for make-shared style wrapping only.
    CBareConnMgr();

private:
    CBareConnMgr(const CBareConnMgr&) = delete;
    CBareConnMgr& operator=(const CBareConnMgr&) = delete;

    VrResult _cleanup();

    std::shared_ptr<wexcrypto::openssl::LibraryMgr> _libraryMgr;
    vruint32 _mode;
    bool _sessionCaching;
    bool _initialized;
    bool _cleanedUp;
    VrThreadMutex _mutex;
    bool _testMode;
    SSL_CTX* _sslCtx;
};

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
