/*
 * Pairs a scheme's factory with the credentials source for the requested kind, and builds and
 * registers the provider that does so. Installation fills the provider completely before the host
 * receives it, because its creators are later read without a lock.
 */
#include "JAuthProvider.h"
#include "JProxyCredentials.h"

#include <new>

#include "JAuthBase.h"
#include "JBasicAuth.h"
#include "JCredentialsStore.h"
#include "JInetConfig.h"
#include "JVrNtlmAuth.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

IAuthFactoryPtr JAuthProvider::createAuthFactory(vruint32 authType, vruint32 credentialKind) {
    for (const IAuthFactoryCreatorPtr& creator : _creators) {
        // The kinds are a mask: asking for logon (1) from a creator that offers only user (2)
        // gives 0 and skips it.
        if (creator->getAuthType() != authType || (creator->getCredentialKinds() & credentialKind) == 0) continue;
        IAuthFactoryPtr factory = creator->createFactory();
        // The cast yields null for an empty factory or one not built on JAuthFactoryBase; either
        // is returned without a source. The search ends here even if creation failed.
        JAuthFactoryBase* base = dynamic_cast<JAuthFactoryBase*>(factory.get());
        if (base != NULL) {
            if (credentialKind == JCredentialKind::eUser)
                base->setCredentialsSource(_credentialsStore);
            else if (credentialKind == JCredentialKind::eLogon)
                base->setCredentialsSource(_systemCredentials);
        }
        return factory;
    }
    return IAuthFactoryPtr();
}

VrResultCode JAuthProviderInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    if (host->getService(JInetServiceId::eAuthProvider)) {
        vrLog(2, NULL, NULL, "Authentication Provider service already installed");
        return VrError::eExists;
    }
    vrLog(1, NULL, NULL, "Installing Authentication Provider service");
    std::shared_ptr<JInetConfig> config =
        std::dynamic_pointer_cast<JInetConfig>(host->getService(JInetServiceId::eConfig));
    // If memory runs out, the half-built provider is released and the host never sees it. The
    // store gets its configuration before it loads.
    JAuthProviderPtr provider;
    try {
        provider = std::make_shared<JAuthProvider>();
        std::shared_ptr<JCredentialsStore> store = std::make_shared<JCredentialsStore>();
        store->setConfig(config.get());
        store->load();
        // Credentials given with a proxy in the environment answer for that proxy first.
        provider->setCredentialsStore(std::make_shared<JEnvironmentCredentialsStore>(store));
        provider->setSystemCredentials(std::make_shared<JSystemCredentials>());
        provider->addCreator(std::make_shared<JVrNtlmAuthFactoryCreator>());
        provider->addCreator(std::make_shared<JBasicAuthFactoryCreator>());
    } catch (const std::bad_alloc&) {
        return VrError::eNoMemory;
    }
    return host->installService(provider);
}

}  // namespace jinet
}  // namespace sockets
