#include "JConnSpecHelper.h"

#include "JAuthInterfaces.h"

namespace sockets {
namespace jinet {

namespace {

// Takes the answer of a store lookup, which comes before getCredentials returns.
class CredentialsCatcher : public IAcquireCredentialsListener {
public:
    CredentialsCatcher() : found(false) {}
    void onLogonCredentialsAcquired() override {}
    void onUserCredentialsAcquired(const UserCredentials& c) override {
        credentials = c;
        found = true;
    }
    void onCredentialsCancelled() override {}
    void onCredentialsFailed(const VrResult&) override {}
    void handleCredentialsTimeout() override {}

    UserCredentials credentials;
    bool found;
};

}  // namespace

JConnSpecHelper::JConnSpecHelper(const JConnectionSpecPtr& spec) : _spec(spec), _hasCredentials(false) {}

bool JConnSpecHelper::acquireCredentials(const JAuthProviderPtr& provider) {
    if (_hasCredentials) return true;
    if (!_spec || _spec->auth.credentialKind != JCredentialKind::eUser) return false;
    if (!provider || !provider->getCredentialsStore()) return false;
    VrString name(authTypeName(_spec->auth.authType));
    VrString realm;
    if (_spec->auth.authType == JAuthType::eBasic) parseRealm(_spec->auth.challenge, realm);
    CredentialsKey realmKey(name, realm);
    CredentialsKey proxyKey(name, _spec->proxy.toDisplayString());
    CredentialsCatcher catcher;
    provider->getCredentialsStore()->getCredentials(realmKey, proxyKey, &catcher);
    if (!catcher.found) return false;
    _credentials = catcher.credentials;
    _hasCredentials = true;
    return true;
}

}  // namespace jinet
}  // namespace sockets
