/*
 * Keeps the services of one connection session and the container that maps session ids to such
 * instances. Installation sorts each service by its number: an installer is given the instance
 * itself, some numbers are handed on to the configuration, others fill a member of their own,
 * socket-provider creators go into a map, and what remains goes to the broker. Several services
 * receive plain pointers to others at the moment they are installed, so the order of installation
 * matters, and the destructor takes things down in a matching order. The container guards its map
 * with a mutex but destroys instances outside it.
 */
#include "JInetInstance.h"

#include <new>
#include "IJInetConnSpecMonitor.h"
#include "JAddressResolver.h"
#include "JConnectionSpecStore.h"
#include "JInetConfig.h"
#include "JLinkConnectMonitorBase.h"
#include "JSslConnectorFactory.h"

namespace sockets {
namespace jinet {

namespace {

// Lets the credentials store ask the user through the embedding application's dialog.
class JCredUiAdapter : public ICredentialsUI {
public:
    explicit JCredUiAdapter(const std::shared_ptr<IJInetCredentialsDialog>& dialog) : _dialog(dialog) {}

    // The store gets the dialog's return value; the local out only satisfies the dialog's
    // signature. Marking runs whatever the answer was, so strings the dialog left behind on a
    // cancel are marked as well.
    VrResult acquireCredentials(const CredentialsKey& key, UserCredentials& credentials, bool& remember) override {
        VrResult out;
        VrResult answer = _dialog->acquireCredentials(out, key.name.c_str(), key.scope.c_str(), &credentials.userName,
                                                      &credentials.password, &credentials.domain, &remember);
        credentials.markSensitive();
        return answer;
    }

    void cancelAcquisition() override { _dialog->cancelAcquisition(); }

private:
    // Shared ownership keeps the dialog alive as long as the adapter exists, even after the
    // instance has dropped its own reference.
    std::shared_ptr<IJInetCredentialsDialog> _dialog;
};

// A service's number is only what the object reports, so its class is checked here. The result is
// empty for an object of another class and otherwise shares ownership with service.
template <class T>
std::shared_ptr<T> as(const IJInetServicePtr& service) {
    return std::dynamic_pointer_cast<T>(service);
}

// Must stay in step with the switches in _installConfigService and getService. Both treat their
// default branch as the address resolver, so a number added only here would be handled as one.
bool keptByConfig(vrint32 number) {
    switch (number) {
        case JInetServiceId::eFakeSslConnectorFactory:
        case JInetServiceId::eSslConnectorFactory:
        case JInetServiceId::eProductConfig:
        case JInetServiceId::eSocketEventMonitor:
        case JInetServiceId::ePersistentStorage:
        case JInetServiceId::eLinkMonitor:
        case JInetServiceId::eAddressResolver:
            return true;
        default:
            return false;
    }
}

}  // namespace

JInetInstance::JInetInstance() {}

// The order matters because plain pointers cross between the members. The broker is reset first,
// as it was given bare pointers to the configuration and the spec store; both are released near
// the end.
JInetInstance::~JInetInstance() {
    _broker.reset();
    if (_authProvider) {
        // The store is shut down explicitly because the provider is shared with the broker and the
        // creators, so dropping this reference need not destroy it.
        const IUserCredentialsStorePtr& store = _authProvider->getCredentialsStore();
        if (store) store->shutdown();
        _authProvider.reset();
    }
    // The monitor host keeps a plain pointer to the monitor.
    if (_specMonitorHost) _specMonitorHost->setMonitor(NULL);
    // Creators were handed bare pointers to the configuration and the broker, so they are released
    // while both still exist. Swapping into a local map first means _creators is already empty
    // while the services are being destroyed.
    std::map<vrint32, IJInetServicePtr> creators;
    creators.swap(_creators);
    creators.clear();
    _specMonitor.reset();
    _specMonitorHost.reset();
    _credentialsDialog.reset();
    _service400.reset();
    _service403.reset();
    _specStore.reset();
    _config.reset();
}

// Expects _config to be set and number to have passed keptByConfig; installService checks both. A
// service of the wrong class gives eBadParameter, otherwise the setter's own answer is returned.
// The casts give both arms of each conditional the same type.
VrResultCode JInetInstance::_installConfigService(vrint32 number, const IJInetServicePtr& service) {
    switch (number) {
        case JInetServiceId::eFakeSslConnectorFactory: {
            ISslConnectorFactoryPtr factory = as<ISslConnectorFactory>(service);
            return factory ? _config->setFakeSslConnectorFactory(factory) : (VrResultCode)VrError::eBadParameter;
        }
        case JInetServiceId::eSslConnectorFactory: {
            ISslConnectorFactoryPtr factory = as<ISslConnectorFactory>(service);
            return factory ? _config->setSslConnectorFactory(factory) : (VrResultCode)VrError::eBadParameter;
        }
        case JInetServiceId::eProductConfig: {
            IJInetProductConfigPtr product = as<IJInetProductConfig>(service);
            return product ? _config->setProductConfig(product) : (VrResultCode)VrError::eBadParameter;
        }
        case JInetServiceId::eSocketEventMonitor: {
            IJInetServiceSocketEventMonitorPtr monitor = as<IJInetServiceSocketEventMonitor>(service);
            return monitor ? _config->setSocketEventMonitor(monitor) : (VrResultCode)VrError::eBadParameter;
        }
        case JInetServiceId::ePersistentStorage: {
            IJInetPersistentStoragePtr storage = as<IJInetPersistentStorage>(service);
            return storage ? _config->setPersistentStorage(storage) : (VrResultCode)VrError::eBadParameter;
        }
        case JInetServiceId::eLinkMonitor: {
            std::shared_ptr<JLinkConnectMonitorBase> monitor = as<JLinkConnectMonitorBase>(service);
            return monitor ? _config->setLinkConnectMonitor(monitor) : (VrResultCode)VrError::eBadParameter;
        }
        default: {
            std::shared_ptr<IAddressResolver> resolver = as<IAddressResolver>(service);
            return resolver ? _config->setAddressResolver(resolver) : (VrResultCode)VrError::eBadParameter;
        }
    }
}

// Called after either the provider or the dialog is installed, and does nothing until both are
// there. The two may therefore arrive in either order, and the second one makes the connection.
void JInetInstance::_connectCredentialsDialog() {
    if (!_authProvider || !_credentialsDialog) return;
    std::shared_ptr<IJInetCredentialsDialog> dialog = as<IJInetCredentialsDialog>(_credentialsDialog);
    const IUserCredentialsStorePtr& store = _authProvider->getCredentialsStore();
    if (!dialog || !store) return;
    std::shared_ptr<JCredUiAdapter> adapter(new (std::nothrow) JCredUiAdapter(dialog));
    if (adapter) store->setCredentialsUI(adapter);
}

VrResultCode JInetInstance::installService(const IJInetServicePtr& service) {
    if (!service) return VrError::eNullPointer;
    vrint32 number = service->getServiceId();
    // The installer receives this host and can call back into installService, so nothing may be
    // half changed at this point.
    if (number == JInetServiceId::eInstaller) {
        std::shared_ptr<IJInetInstallableService> installer = as<IJInetInstallableService>(service);
        if (!installer) return VrError::eBadParameter;
        return installer->install(this);
    }
    if (keptByConfig(number)) {
        if (!_config) return VrError::eNotFound;
        return _installConfigService(number, service);
    }
    switch (number) {
        case JInetServiceId::eConfig: {
            // Refusing a second configuration also protects the plain pointers to the first one
            // that the broker and the creators hold. The spec store below is guarded for the same
            // reason.
            if (_config) return VrError::eExists;
            std::shared_ptr<JInetConfig> config = as<JInetConfig>(service);
            if (!config) return VrError::eBadParameter;
            _config = config;
            _broker.setConfig(_config.get());
            return VrError::eNoError;
        }
        case JInetServiceId::eAuthProvider: {
            if (_authProvider) return VrError::eExists;
            JAuthProviderPtr provider = as<JAuthProvider>(service);
            if (!provider) return VrError::eBadParameter;
            _authProvider = provider;
            // The dialog is connected before the broker learns of the provider, so a dialog
            // installed earlier is already in the credentials store by then.
            _connectCredentialsDialog();
            _broker.setAuthProvider(_authProvider);
            return VrError::eNoError;
        }
        case JInetServiceId::eConnSpecStore: {
            if (_specStore) return VrError::eExists;
            std::shared_ptr<JConnectionSpecStore> store = as<JConnectionSpecStore>(service);
            if (!store) return VrError::eBadParameter;
            _specStore = store;
            _broker.setSpecStore(_specStore.get());
            return VrError::eNoError;
        }
        case JInetServiceId::eCredentialsUI:
            if (_credentialsDialog) return VrError::eExists;
            _credentialsDialog = service;
            _connectCredentialsDialog();
            return VrError::eNoError;
        case JInetServiceId::eConnSpecMonitor: {
            if (_specMonitor) return VrError::eExists;
            // The host has to be installed before the monitor, since it is the host that receives
            // the monitor's pointer.
            if (!_specMonitorHost) return VrError::eNotFound;
            std::shared_ptr<IJInetConnSpecMonitor> monitor = as<IJInetConnSpecMonitor>(service);
            if (!monitor) return VrError::eBadParameter;
            // This reference is what keeps the monitor alive: the host gets only a bare pointer,
            // which the destructor clears before releasing the monitor.
            _specMonitor = service;
            _specMonitorHost->setMonitor(monitor.get());
            return VrError::eNoError;
        }
        // Services 400 and 403 are only held and handed back by getService; they are neither
        // checked for class nor wired to anything.
        case 400:
            if (_service400) return VrError::eExists;
            _service400 = service;
            return VrError::eNoError;
        case 403:
            if (_service403) return VrError::eExists;
            _service403 = service;
            return VrError::eNoError;
        case JInetServiceId::eConnSpecMonitorHost: {
            if (_specMonitorHost) return VrError::eExists;
            std::shared_ptr<JConnSpecMonitorHost> host = as<JConnSpecMonitorHost>(service);
            if (!host) return VrError::eBadParameter;
            _specMonitorHost = host;
            return VrError::eNoError;
        }
        default:
            break;
    }
    // Socket-provider creators share one map. For example, 114 is within the wired part, so it
    // must be a creator and receives its collaborators, while 117 lies above
    // eSocketProviderWebSocket and is stored without a class check.
    if (number >= JInetServiceId::eSocketProviderJedi && number <= 119) {
        auto found = _creators.find(number);
        if (found != _creators.end() && found->second) return VrError::eExists;
        if (number <= JInetServiceId::eSocketProviderWebSocket) {
            IJInetConnectionProviderCreatorInitPtr creator = as<IJInetConnectionProviderCreatorInit>(service);
            if (!creator) return VrError::eBadParameter;
            _creators[number] = service;
            // The creator gets what is installed at this moment. A configuration or authentication
            // provider that arrives later is not passed on to creators already in the map, so both
            // belong before them. The broker is a member and can be passed at any time.
            creator->setConfig(_config.get());
            creator->setAuthProvider(_authProvider);
            creator->setSpecProviderBroker(&_broker);
            return VrError::eNoError;
        }
        // No service of this system uses 116 to 119; they are kept as they come.
        _creators[number] = service;
        return VrError::eNoError;
    }
    // Numbers not handled above are left to the broker, whose answer is returned. A service that
    // is no spec-provider creator reaches it as an empty pointer.
    return _broker.addCreator(number, as<IConnectionSpecProviderCreator>(service));
}

// Looks in the same places installService fills: the configuration, the single members, the
// creator map and finally the broker. Without a configuration, the numbers it keeps give an empty
// pointer.
IJInetServicePtr JInetInstance::getService(vrint32 number) {
    if (keptByConfig(number)) {
        if (!_config) return IJInetServicePtr();
        switch (number) {
            case JInetServiceId::eFakeSslConnectorFactory:
                return _config->getFakeSslConnectorFactory();
            case JInetServiceId::eSslConnectorFactory:
                return _config->getSslConnectorFactory();
            case JInetServiceId::eProductConfig:
                return _config->getProductConfig();
            case JInetServiceId::eSocketEventMonitor:
                return _config->getSocketEventMonitor();
            case JInetServiceId::ePersistentStorage:
                return _config->getPersistentStorage();
            case JInetServiceId::eLinkMonitor:
                return _config->getLinkConnectMonitor();
            default:
                return _config->getAddressResolver();
        }
    }
    switch (number) {
        case JInetServiceId::eCredentialsUI:
            return _credentialsDialog;
        case JInetServiceId::eConnSpecMonitor:
            return _specMonitor;
        case 400:
            return _service400;
        case JInetServiceId::eConfig:
            return _config;
        case JInetServiceId::eAuthProvider:
            return _authProvider;
        case 403:
            return _service403;
        case JInetServiceId::eConnSpecStore:
            return _specStore;
        case JInetServiceId::eConnSpecMonitorHost:
            return _specMonitorHost;
        default:
            break;
    }
    auto found = _creators.find(number);
    if (found != _creators.end() && found->second) return found->second;
    return _broker.getCreator(number);
}

IJInetParam* JInetInstance::getParamInterface() { return _config.get(); }

// Looks the creator up on each call. A missing creator and one that cannot make HTTPS providers
// both give eNotImplemented, and out is left untouched in these cases.
VrResultCode JInetInstance::createHttpsSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                                      const jscheduler::TAddressList& hostNames,
                                                      const jscheduler::TPortList& ports,
                                                      IHttpsSocketProviderPtr& out) {
    auto found = _creators.find(JInetServiceId::eSocketProviderHttps);
    if (found == _creators.end() || !found->second) return VrError::eNotImplemented;
    IHttpsSocketProviderCreatorPtr creator = as<IHttpsSocketProviderCreator>(found->second);
    if (!creator) return VrError::eNotImplemented;
    return creator->createHttpsSocketProvider(ipv4Addresses, hostNames, ports, out);
}

// ---- JInetSessionContainer ----

JInetSessionContainer::JInetSessionContainer() {}

JInetSessionContainer::~JInetSessionContainer() {
    // Instances go one by one, newest first, outside the mutex.
    std::map<vrint32, JInetInstancePtr> instances;
    // The map is ordered by id, so erasing from the end destroys ids 0, 3 and 7 as 7, 3, 0. An
    // instance that a caller still shares lives on until that caller lets go.
    takeInstances(instances);
    while (!instances.empty()) instances.erase(std::prev(instances.end()));
}

// A false result has two meanings: with out filled the instance already existed, with out empty
// there is none. Callers must therefore test out rather than the result.
bool JInetSessionContainer::getOrCreateInstance(vrint32 sessionId, JInetInstancePtr& out) {
    out.reset();
    if (sessionId < 0) return false;
    VrScopedLock hold(_mutex);
    auto found = _instances.find(sessionId);
    if (found != _instances.end()) {
        out = found->second;
        return false;
    }
    // Made while the mutex is held, so two threads asking for the same new id cannot each create
    // an instance.
    JInetInstancePtr made(new (std::nothrow) JInetInstance());
    if (!made) return false;
    _instances[sessionId] = made;
    out = made;
    return true;
}

bool JInetSessionContainer::findInstance(vrint32 sessionId, JInetInstancePtr& out) {
    VrScopedLock hold(_mutex);
    auto found = _instances.find(sessionId);
    if (found == _instances.end()) {
        out.reset();
        return false;
    }
    out = found->second;
    return true;
}

// The swap hands over the whole map in one step, keeping the lock short. Anything out held before
// lands in _instances and is destroyed by the clear under the mutex, so callers should pass an
// empty map.
void JInetSessionContainer::takeInstances(std::map<vrint32, JInetInstancePtr>& out) {
    VrScopedLock hold(_mutex);
    out.swap(_instances);
    _instances.clear();
}

}  // namespace jinet
}  // namespace sockets
