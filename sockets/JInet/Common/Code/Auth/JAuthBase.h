#pragma once
// The shared halves of every scheme's authenticator and session: the factory keeps the proxy,
// its stored challenge, the HTTP status and the credentials source; the session asks the source
// for the credentials bound to its proxy and forwards the source's other answers to its listener.
#include <new>
#include "JAuthInterfaces.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

// The challenge's first strlen(scheme) characters are the scheme name, without regard to case
// (a longer word that starts with it matches too).
bool authChallengeHasScheme(const VrString& challenge, const char* scheme);

// A scheme's creator: user credentials only; Authenticator names its scheme in kSchemeName.
template <class Authenticator, vruint32 kAuthType>
class JAuthFactoryCreatorT : public IAuthFactoryCreator {
public:
    vruint32 getAuthType() override { return kAuthType; }
    vruint32 getCredentialKinds() override { return JCredentialKind::eUser; }
    bool matchesChallenge(const VrString& challenge) override {
        return authChallengeHasScheme(challenge, Authenticator::kSchemeName);
    }
    IAuthFactoryPtr createFactory() override {
        try {
            return std::make_shared<Authenticator>();
        } catch (const std::bad_alloc&) {
            return IAuthFactoryPtr();
        }
    }
};

class JAuthFactoryBase : public IAuthFactory, private VrNoncopyable {
public:
    JAuthFactoryBase() : _authStatus(0) {}

    void setTarget(const VrString& proxy, const VrString& challenge) {
        _proxy = proxy;
        _challenge = challenge;
    }
    void setAuthStatus(vruint32 status) { _authStatus = status; }
    void setCredentialsSource(const ICredentialsSourcePtr& source) { _credentialsSource = source; }
    const ICredentialsSourcePtr& getCredentialsSource() const { return _credentialsSource; }

    vruint32 getAuthStatus() override { return _authStatus; }
    // The challenge starts with the scheme name, compared without regard to case.
    bool supportsScheme(const VrString& challenge) override;

protected:
    // A new session of the scheme with this factory's source, initialised with its proxy and
    // challenge; empty unless init answers 2000.
    template <class Session>
    IAuthSessionPtr createSessionOf();

    VrString _proxy;
    VrString _challenge;
    ICredentialsSourcePtr _credentialsSource;
    vruint32 _authStatus;
};

class JAuthSessionBase : public IAuthSession, private IAcquireCredentialsListener, private VrNoncopyable {
public:
    JAuthSessionBase() : _listener(NULL), _context(NULL), _scheduler(NULL) {}

    void setCredentialsSource(const ICredentialsSourcePtr& source) { _credentialsSource = source; }

    // 2025 "%s auth not supported" when the challenge is of another scheme, else parseChallenge.
    VrResult init(const VrString& proxy, const VrString& challenge) override;
    void setListener(IAuthListener* listener) override { _listener = listener; }
    // The answer comes before this returns: user credentials produce the first token.
    void requestCredentials(jscheduler::IScheduler* scheduler, vruint32 timeoutMs, void* context) override;
    void cancelCredentials() override;

    virtual VrResult parseChallenge(const VrString& challenge) = 0;
    virtual const char* getSchemeName() = 0;
    virtual const char* getCredentialsName() = 0;
    virtual VrString getRealm() = 0;

    // {credentials name, realm} and {credentials name, proxy text}.
    CredentialsKey realmKey();
    CredentialsKey proxyKey();

protected:
    void onCredentialsCancelled() override;
    void onCredentialsFailed(const VrResult& result) override;
    void handleCredentialsTimeout() override;

    // The proxy refused the credentials: they are forgotten, and the listener hears 2006.
    void rejectCredentials();
    IAcquireCredentialsListener* asCredentialsListener() { return this; }

    ICredentialsSourcePtr _credentialsSource;
    VrString _proxy;
    IAuthListener* _listener;
    void* _context;
    jscheduler::IScheduler* _scheduler;
};

template <class Session>
IAuthSessionPtr JAuthFactoryBase::createSessionOf() {
    std::shared_ptr<Session> session;
    try {
        session = std::make_shared<Session>();
    } catch (const std::bad_alloc&) {
        return IAuthSessionPtr();
    }
    session->setCredentialsSource(_credentialsSource);
    if (session->init(_proxy, _challenge).getCode() != VrError::eNoError) return IAuthSessionPtr();
    return session;
}

}  // namespace jinet
}  // namespace sockets
