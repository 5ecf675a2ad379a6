#pragma once
// One TLS connection whose records travel through the caller's memory: handshake, protect and
// process move bytes between the caller's readers and writers and OpenSSL via the LinkSec BIO.
// After the handshake the server's names are checked by the name checker the manager chose.
#include <openssl/ssl.h>
#include <memory>
#include "LinkSecConnection.h"
#include "LinkSecIOCallback.h"
#include "VrAsciiString.h"
#include "VrMemBlock.h"
#include "VrMutex.h"
#include "VrResult.h"

namespace linksec {
namespace stream {
namespace openssl {

class CBareConnMgr;

// A certificate name (DNS alternative name or common name, raw bytes) against a host, as
// X509_check_host does without partial wildcards: "*" only as the whole left-most label of a
// name with at least three labels, standing for one label; ASCII case ignored; a NUL never
// matches; a host that is an address literal or starts with "." matches no wildcard.
bool certNameMatchesHost(const char* name, size_t nameLength, const char* host, size_t hostLength);
// A certificate name below a domain: suffix is "." + domain; the name ends with it.
bool certNameMatchesSuffix(const char* name, size_t nameLength, const char* suffix, size_t suffixLength);

class CBareConn : public IConnection {
public:
    enum State : vruint32 { eNotInit = 0, eHandshake = 1, eDataTransfer = 2, eClosed = 3, eFailed = 4, eReleased = 5 };

    class ICertNameChecker {
    public:
        virtual ~ICertNameChecker() {}
        // 2000 match, 9000 no match.
        virtual VrResult check(const VrAsciiString& certificateName) = 0;
        virtual VrAsciiString getHostName() = 0;
    };
    class DefaultNameChecker : public ICertNameChecker {
    public:
        explicit DefaultNameChecker(const VrAsciiString& suffix) : _suffix(suffix) {}
        VrResult check(const VrAsciiString& certificateName) override;
        VrAsciiString getHostName() override { return VrAsciiString(); }

    private:
        VrAsciiString _suffix;
    };
    class HostNameChecker : public ICertNameChecker {
    public:
        explicit HostNameChecker(const VrAsciiString& host) : _host(host) {}
        VrResult check(const VrAsciiString& certificateName) override;
        VrAsciiString getHostName() override { return _host; }

    private:
        VrAsciiString _host;
    };

    CBareConn();
    ~CBareConn() override;

    VrResult _init(const std::shared_ptr<CBareConnMgr>& mgr, const VrMemBlock& serverId, vrint32 role,
                   const std::shared_ptr<ICertNameChecker>& checker, SSL* connContext);

    VrResultCode protect(VrMemReader& plaintext, VrMemWriter& records) override;
    VrResultCode process(VrMemReader& records, VrMemWriter& plaintext) override;
    VrResult handshake(VrMemReader& input, VrMemWriter& output) override;
    VrResult shutdown(VrMemWriter& output) override;
    VrResult isPeerVerified(bool& out) override;
    VrResult isSessionReused() override;
    VrResult getProtocolVersion(vruint32& out) override;
    vruint32 getMode() override;

    vruint32 getState();

private:
    CBareConn(const CBareConn&) = delete;
    CBareConn& operator=(const CBareConn&) = delete;

    VrResult _checkPeer();
    void _release();
    // Ends a protect or process call: lets go of the caller's buffers and settles the state
    // (the peer's close closes, any other failure fails); answers code.
    VrResultCode _endTransfer(VrResultCode code);

    vruint32 _connState;
    VrThreadMutex _mutex;
    std::shared_ptr<ICertNameChecker> _nameChecker;
    SSL* _connContext;
    CIOCallback _ioCallback;
    bool _peerVerified;
    vruint32 _role;
    VrMemBlock _serverId;
    std::shared_ptr<CBareConnMgr> _manager;
};

}  // namespace openssl
}  // namespace stream
}  // namespace linksec
