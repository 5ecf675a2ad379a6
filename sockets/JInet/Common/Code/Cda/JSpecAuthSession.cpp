/*
 * Turns a spec's proxy-authentication record into a configured factory: the provider picks it by
 * type and kind, then it receives its target and status.
 */
#include "JSpecAuthSession.h"

#include "JAuthBase.h"

namespace sockets {
namespace jinet {

IAuthFactoryPtr createSpecAuthSession(const SpecAuthInfo& auth, const JAuthProviderPtr& provider,
                                      const VrString& proxyText) {
    if (auth.status == 0 || !provider) return IAuthFactoryPtr();
    IAuthFactoryPtr factory = provider->createAuthFactory(auth.authType, auth.credentialKind);
    std::shared_ptr<JAuthFactoryBase> base = std::dynamic_pointer_cast<JAuthFactoryBase>(factory);
    // A factory that isn't a JAuthFactoryBase is returned as it was made.
    if (base) {
        base->setTarget(proxyText, auth.challenge);
        base->setAuthStatus(auth.status);
    }
    return factory;
}

}  // namespace jinet
}  // namespace sockets
