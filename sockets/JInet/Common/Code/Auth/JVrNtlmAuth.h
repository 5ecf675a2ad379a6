#pragma once
// NTLM proxy authentication: the runtime's NTLM client computes the messages, the session
// carries them in Base64 after "NTLM ".
#include <memory>
#include "JAuthBase.h"
#include "VrMemBlock.h"

namespace wexcrypto {
class VrNtlmClient;
}

namespace sockets {
namespace jinet {

class JVrNtlmAuthenticator : public JAuthFactoryBase {
public:
    static constexpr const char* kSchemeName = "NTLM";
    const char* getSchemeName() override { return kSchemeName; }
    IAuthSessionPtr createSession() override;
};

// Matches challenges whose first four characters are "NTLM", without regard to case.
class JVrNtlmAuthFactoryCreator : public JAuthFactoryCreatorT<JVrNtlmAuthenticator, JAuthType::eNtlm> {};

class JVrNtlmAuthSession : public JAuthSessionBase {
public:
    // "NTLM <Base64 of a challenge message>" is answered with the authenticate token; a bare
    // "NTLM" means the credentials were refused (2006). The authenticate message goes once: a
    // further challenge after it ends the exchange with 4005.
    void handleChallenge(const VrString& challenge) override;
    VrResult parseChallenge(const VrString&) override { return VrResult(VrError::eNoError); }
    const char* getSchemeName() override { return "NTLM"; }
    const char* getCredentialsName() override { return "NTLM"; }
    VrString getRealm() override { return VrString(); }

protected:
    // The client for these credentials (user, password, domain); tests hand in their own crypto.
    virtual VrResult createClient(const VrString& user, const VrString& password, const VrString& domain,
                                  std::shared_ptr<wexcrypto::VrNtlmClient>& out);

private:
    void onLogonCredentialsAcquired() override;
    void onUserCredentialsAcquired(const UserCredentials& credentials) override;
    void respond(const VrMemBlock& input);

    std::shared_ptr<wexcrypto::VrNtlmClient> _vrNtlmSession;
    bool _authenticateSent = false;
};

}  // namespace jinet
}  // namespace sockets
