#pragma once
// Proxy authentication: a creator per scheme, an authenticator (factory) per connection plan that
// needs one, and a session per authentication exchange, which turns a proxy's challenges into
// "Proxy-Authorization" values for its listener.
#include <memory>
#include "JConnectionSpec.h"
#include "JCredentials.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {
class IScheduler;
}

namespace jinet {

// The numbering connection specs carry in their proxy-authentication part.
namespace JAuthType {
enum : vruint32 { eBasic = 1, eDigest = 2, eNtlm = 3, eKerberos = 4, eNegotiate = 5 };
}
// JCredentialKind and authTypeName (the credentials name of a type) come with the connection
// spec's tables.

// An authentication type's name in log texts ("Basic", "Digest", "NTLM", "Kerberos", "Negotiate", else "").
const char* authTypeLogName(vruint32 authType);
// "logon", "user" or "unknown".
const char* credentialKindName(vruint32 credentialKind);

class IAuthListener {
public:
    virtual ~IAuthListener() {}
    virtual void onAuthFailed(const VrResult& result) = 0;
    virtual void onAuthAborted() = 0;
    // The header value, scheme word included.
    virtual void onAuthToken(const VrString& token) = 0;
    virtual void onAuthTimeout() = 0;
};

class IAuthSession {
public:
    virtual ~IAuthSession() {}
    virtual VrResult init(const VrString& proxy, const VrString& challenge) = 0;
    // Not owned: the listener outlives the session's exchange.
    virtual void setListener(IAuthListener* listener) = 0;
    virtual void requestCredentials(jscheduler::IScheduler* scheduler, vruint32 timeoutMs, void* context) = 0;
    virtual void handleChallenge(const VrString& challenge) = 0;
    virtual void cancelCredentials() = 0;
};

typedef std::shared_ptr<IAuthSession> IAuthSessionPtr;

class IAuthFactory {
public:
    virtual ~IAuthFactory() {}
    // 407 for a proxy, 401 for a server.
    virtual vruint32 getAuthStatus() = 0;
    virtual const char* getSchemeName() = 0;
    virtual bool supportsScheme(const VrString& challenge) = 0;
    // Empty when the session cannot start.
    virtual IAuthSessionPtr createSession() = 0;
};

typedef std::shared_ptr<IAuthFactory> IAuthFactoryPtr;

class IAuthFactoryCreator {
public:
    virtual ~IAuthFactoryCreator() {}
    virtual vruint32 getAuthType() = 0;
    // A mask of credential kinds.
    virtual vruint32 getCredentialKinds() = 0;
    virtual bool matchesChallenge(const VrString& challenge) = 0;
    virtual IAuthFactoryPtr createFactory() = 0;
};

typedef std::shared_ptr<IAuthFactoryCreator> IAuthFactoryCreatorPtr;

}  // namespace jinet
}  // namespace sockets
