/*
 * Implements the process-wide entry points on top of one shared session container. The global
 * mutex covers only the container pointer and the call count; each call copies the pointer, finds
 * its session's instance and then works on that instance without the global lock. initialize has
 * to come first, since without a container look-ups come back empty and createSession does
 * nothing.
 */
#include "JInetInterface.h"

#include <new>
#include "JAddressResolver.h"
#include "JAuthProvider.h"
#include "JConnectionSpecStore.h"
#include "JInetConfig.h"
#include "JInetInstance.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JLinkConnectMonitorApple.h"
#include "VrMutex.h"

namespace sockets {
namespace jinet {
namespace JInetInterface {

namespace {

VrThreadMutex g_mutex;
std::shared_ptr<JInetSessionContainer> g_container;
vrint32 g_initializeCount = 0;

// Returns a copy, so a container in use stays alive even if shutdown drops the global pointer
// meanwhile.
std::shared_ptr<JInetSessionContainer> container() {
    VrScopedLock hold(g_mutex);
    return g_container;
}

// The returned reference keeps the instance alive for the caller's whole operation, even when
// shutdown removes it from the container.
JInetInstancePtr findSession(vrint32 sessionId) {
    JInetInstancePtr instance;
    std::shared_ptr<JInetSessionContainer> current = container();
    if (current) current->findInstance(sessionId, instance);
    return instance;
}

template <class T, class... Args>
IJInetServicePtr make(Args&&... args) {
    return IJInetServicePtr(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace

void initialize() {
    VrScopedLock hold(g_mutex);
    if (!g_container) g_container.reset(new (std::nothrow) JInetSessionContainer());
    ++g_initializeCount;
}

// The count does not delay anything: after three initialize calls a single shutdown still destroys
// all sessions and sets the count to 0. A second shutdown finds no container and returns.
void shutdown() {
    std::shared_ptr<JInetSessionContainer> current;
    {
        VrScopedLock hold(g_mutex);
        current.swap(g_container);
        g_initializeCount = 0;
    }
    if (!current) return;
    // The instances stop their threads outside the global mutex, newest session first.
    std::map<vrint32, JInetInstancePtr> instances;
    current->takeInstances(instances);
    while (!instances.empty()) instances.erase(std::prev(instances.end()));
    current.reset();
}

vrint32 getInitializeCount() {
    VrScopedLock hold(g_mutex);
    return g_initializeCount;
}

void createDefaultServices(IJInetSimpleServiceInstallerPtr& out) {
    std::shared_ptr<JSimpleServiceInstaller> installer(new (std::nothrow) JSimpleServiceInstaller());
    out = installer;
    if (!installer) return;
    // The configuration leads because an instance refuses the persistent storage and the product
    // configuration with eNotFound until it has one.
    installer->addService(make<JInetConfigInstaller>());
    installer->addService(make<JInetPersistentRegistryStorage>());
    // Both scopes are 1; the closing flags mean not for all users, and TLS also on ports other
    // than 443.
    installer->addService(make<JInetProductConfig>(1u, 1u, VrString("Software/Vantrel/TestProduct"),
                                                   VrString("Software/Vantrel/TestProduct_old"),
                                                   VrString("https://www.vantrel.com"), false, true));
    installer->addService(make<JConnSpecStoreInstaller>());
    installer->addService(make<JAuthProviderInstaller>());
    installer->addService(make<JConnSpecMonitorInstaller>());
    installer->addService(make<JAddressResolverInstaller>());
    installer->addService(make<JLinkConnectMonitorAppleInstaller>());
}

void createSession(vrint32 sessionId, const IJInetServicePtr& service) {
    std::shared_ptr<JInetSessionContainer> current = container();
    if (!current) return;
    JInetInstancePtr instance;
    // The result is ignored because false also stands for a session that already existed; the
    // filled pointer decides.
    if (sessionId >= 0)
        current->getOrCreateInstance(sessionId, instance);
    else
        current->findInstance(sessionId, instance);
    if (instance) instance->installService(service);
}

VrResultCode installService(vrint32 sessionId, const IJInetServicePtr& service) {
    JInetInstancePtr instance = findSession(sessionId);
    if (!instance) return VrError::eNotInitialized;
    return instance->installService(service);
}

IJInetServicePtr getService(vrint32 sessionId, vrint32 number) {
    JInetInstancePtr instance = findSession(sessionId);
    return instance ? instance->getService(number) : IJInetServicePtr();
}

// The pointer does not keep the session alive, so it must not be used once the session's
// configuration is gone, for instance after shutdown.
IJInetParam* getParamInterface(vrint32 sessionId) {
    JInetInstancePtr instance = findSession(sessionId);
    return instance ? instance->getParamInterface() : NULL;
}

VrResultCode createHttpsSocketProvider(vrint32 sessionId, const jscheduler::TAddressList& ipv4Addresses,
                                       const jscheduler::TAddressList& hostNames, const jscheduler::TPortList& ports,
                                       IHttpsSocketProviderPtr& out) {
    JInetInstancePtr instance = findSession(sessionId);
    if (!instance) return VrError::eNotInitialized;
    return instance->createHttpsSocketProvider(ipv4Addresses, hostNames, ports, out);
}

IJInetServicePtr createHttpsInstaller() { return make<JHttpsInstaller>(); }
IJInetServicePtr createJediInstaller(bool preferFakeSsl) { return make<JJediInstaller>(preferFakeSsl); }
IJInetServicePtr createSslInstaller() { return make<JSslInstaller>(); }
IJInetServicePtr createUdpInstaller() { return make<JUdpInstaller>(); }

}  // namespace JInetInterface
}  // namespace jinet
}  // namespace sockets
