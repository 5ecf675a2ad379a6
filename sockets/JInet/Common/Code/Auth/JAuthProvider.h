#pragma once
// The authentication provider (service 402): the user-credentials store, the system credentials
// and the factory creators of the supported schemes (NTLM, then Basic). Its creators list is
// filled once at installation and only read afterwards.
#include <list>
#include <memory>
#include "IJInetService.h"
#include "JAuthInterfaces.h"
#include "JCredentials.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

typedef std::list<IAuthFactoryCreatorPtr> TAuthFactoryCreatorList;

class JAuthProvider : public IJInetService, private VrNoncopyable {
public:
    JAuthProvider() {}

    vrint32 getServiceId() override { return JInetServiceId::eAuthProvider; }

    const IUserCredentialsStorePtr& getCredentialsStore() const { return _credentialsStore; }
    const ICredentialsSourcePtr& getSystemCredentials() const { return _systemCredentials; }
    const TAuthFactoryCreatorList& getCreators() const { return _creators; }
    // The factory of the first creator (in registration order) of the type that accepts the kind,
    // with the store (kind 2) or the system credentials (kind 1) as its source; empty when none.
    IAuthFactoryPtr createAuthFactory(vruint32 authType, vruint32 credentialKind);

    // Installation only.
    void setCredentialsStore(const IUserCredentialsStorePtr& store) { _credentialsStore = store; }
    void setSystemCredentials(const ICredentialsSourcePtr& source) { _systemCredentials = source; }
    void addCreator(const IAuthFactoryCreatorPtr& creator) { _creators.push_back(creator); }

private:
    IUserCredentialsStorePtr _credentialsStore;
    ICredentialsSourcePtr _systemCredentials;
    TAuthFactoryCreatorList _creators;
};

typedef std::shared_ptr<JAuthProvider> JAuthProviderPtr;

// Installs the provider with a loaded store over the configuration (service 401): 2009 when one
// is installed already, else the host's answer.
class JAuthProviderInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
