#pragma once
// Basic proxy authentication: "Basic " and the Base64 of "user:password".
#include "JAuthBase.h"

namespace sockets {
namespace jinet {

class JBasicAuthenticator : public JAuthFactoryBase {
public:
    static constexpr const char* kSchemeName = "Basic";
    const char* getSchemeName() override { return kSchemeName; }
    IAuthSessionPtr createSession() override;
};

// Matches challenges whose first five characters are "Basic", without regard to case.
class JBasicAuthFactoryCreator : public JAuthFactoryCreatorT<JBasicAuthenticator, JAuthType::eBasic> {};

class JBasicAuthSession : public JAuthSessionBase {
public:
    // Any challenge after the token: the proxy refused the credentials (2006).
    void handleChallenge(const VrString& challenge) override;
    // The realm of a quoted, non-empty realm parameter, else "unspecified realm"; 2025 "Basic
    // auth not supported" for another scheme.
    VrResult parseChallenge(const VrString& challenge) override;
    const char* getSchemeName() override { return "Basic"; }
    const char* getCredentialsName() override { return "Basic"; }
    VrString getRealm() override { return _realm; }

private:
    void onLogonCredentialsAcquired() override;
    void onUserCredentialsAcquired(const UserCredentials& credentials) override;

    VrString _realm;
};

}  // namespace jinet
}  // namespace sockets
