#pragma once
// The authenticator a connection spec asks for, from its proxy-authentication record.
#include "JAuthInterfaces.h"
#include "JAuthProvider.h"
#include "JConnectionSpec.h"

namespace sockets {
namespace jinet {

// Empty when the record's status is 0 or the provider has no creator for its type and kind;
// otherwise the provider's factory aimed at proxyText with the record's challenge and status.
IAuthFactoryPtr createSpecAuthSession(const SpecAuthInfo& auth, const JAuthProviderPtr& provider,
                                      const VrString& proxyText);

}  // namespace jinet
}  // namespace sockets
