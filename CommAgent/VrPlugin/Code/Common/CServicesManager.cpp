/*
 * Publishes and finds services by id in a map of weak references, as a plugin whose own instance
 * is also only weakly held by the host. The map belongs to the instance, so a new instance starts
 * with no registrations.
 */
#include "CServicesManager.h"

#include <new>

const char kServicesManagerName[] = "ServicesManager";

CServicesManagerPlugin::CServicesManagerPlugin() : _servicesMutex("CServicesManagerPlugin::_servicesMutex") {}

// doomed is declared before the lock and so is destroyed after it: the weak references are dropped
// with the mutex released.
CServicesManagerPlugin::~CServicesManagerPlugin() {
    std::map<ServiceId, std::weak_ptr<void>> doomed;
    VrScopedLock lock(_servicesMutex);
    doomed.swap(_services);
}

VrResult CServicesManagerPlugin::queryInterface(const ServiceId& iid, std::shared_ptr<void>& out) {
    if (iid != serviceids::kServicesManager) return VrResult(VrError::eInvalidType);
    std::shared_ptr<CServicesManagerPlugin> self = weak_from_this().lock();
    if (!self) return VrResult(VrError::eInvalidType);
    // The pointer is adjusted to IServicesManager before it becomes void, because the caller casts
    // the void pointer straight back to that type.
    out = std::shared_ptr<IServicesManager>(self, static_cast<IServicesManager*>(self.get()));
    return VrResult(VrError::eNoError);
}

// The service must be passed as a pointer to the interface its id names, since queryService<T>
// casts it back from void without a check.
VrResult CServicesManagerPlugin::registerService(const ServiceId& id, const std::shared_ptr<void>& service) {
    VrScopedLock lock(_servicesMutex);
    // Looks only for the key, so an id whose service has ended stays taken.
    if (_services.count(id)) return VrResult(VrError::eExists);
    _services[id] = service;
    return VrResult(VrError::eNoError);
}

VrResult CServicesManagerPlugin::queryService(const ServiceId& id, std::shared_ptr<void>& out) {
    VrScopedLock lock(_servicesMutex);
    auto it = _services.find(id);
    if (it == _services.end()) return VrResult(VrError::eNotFound);
    // For a service that has ended this stores an empty pointer and still reports success, so
    // callers must test the pointer as well as the result.
    out = it->second.lock();
    return VrResult(VrError::eNoError);
}

CServicesManagerRegistrant::CServicesManagerRegistrant()
    : CPluginRegistrant<CServicesManagerPlugin>(kServicesManagerName, false, false) {}

// Uses the notifier although _deleteObject is false, and leaves _plugin empty. Someone else must
// therefore hold the instance, or it ends along with its registrations.
VrResult CServicesManagerRegistrant::createPlugin(std::shared_ptr<IPlugin>& out) {
    CServicesManagerPlugin* object = new (std::nothrow) CServicesManagerPlugin();
    if (!object) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<IDeleter> self(shared_from_this(), static_cast<IDeleter*>(this));
    out = std::shared_ptr<CServicesManagerPlugin>(object, CDeleteNotifier<std::shared_ptr<IDeleter>>(self));
    return VrResult(VrError::eNoError);
}

std::shared_ptr<CServicesManagerRegistrant> createServicesManagerRegistrant() {
    return std::make_shared<CServicesManagerRegistrant>();
}
