#pragma once
// The plugin interfaces of the plugin host framework.
#include <memory>

#include "ServiceId.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

// Remote-call base of plugins: the five common operations of VrObjectId come first.
class CPluginRpcBase : public VrObjectId<void> {};

class IPlugin : public CPluginRpcBase {
public:
    // 2000 with the object viewed as the interface of iid; 2026 for an interface it lacks.
    virtual VrResult queryInterface(const ServiceId& iid, std::shared_ptr<void>& out) = 0;
};

// Remote-call base of the services manager: only the first two common operations.
class CServicesManagerRpcBase {
public:
    virtual ~CServicesManagerRpcBase() {}
    virtual void* getRemoteProxy() const { return NULL; }
    virtual VrResultCode isLocalObject() const { return VrStatus::eYes; }
};

class IServicesManager : public CServicesManagerRpcBase {
public:
    // 2009 when the id is taken (even by a service that has gone).
    virtual VrResult registerService(const ServiceId& id, const std::shared_ptr<void>& service) = 0;
    // 2008 for an unknown id; 2000 with an empty pointer when the service has gone.
    virtual VrResult queryService(const ServiceId& id, std::shared_ptr<void>& out) = 0;
};

template <>
struct ServiceIdOf<IServicesManager> {
    static const ServiceId& get() { return serviceids::kServicesManager; }
};

// Plugins that take the host's broadcasts.
class IPluginBroadcastSink : public CPluginRpcBase {
public:
    virtual VrResult onBroadcast(const VrString& text, vruint32 value) = 0;
};

template <>
struct ServiceIdOf<IPluginBroadcastSink> {
    static const ServiceId& get() { return serviceids::kPluginBroadcastSink; }
};

// Asks a plugin for T; a failure is passed up wrapped.
template <typename T>
VrResult queryInterface(const std::shared_ptr<IPlugin>& plugin, std::shared_ptr<T>& out) {
    std::shared_ptr<void> any;
    VrResult r = plugin->queryInterface(ServiceIdOf<T>::get(), any);
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = std::static_pointer_cast<T>(any);
    return r;
}

// As queryInterface, and a null plugin gives 2021.
template <typename T>
VrResult getInterface(const std::shared_ptr<IPlugin>& plugin, std::shared_ptr<T>& out) {
    if (!plugin) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrResult r = queryInterface<T>(plugin, out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// The same, as the application's plugin helper offers it.
struct PluginHelper {
    template <typename T>
    static VrResult getInterface(const std::shared_ptr<IPlugin>& plugin, std::shared_ptr<T>& out) {
        return ::getInterface<T>(plugin, out);
    }
};

template <typename T>
VrResult queryService(IServicesManager& manager, std::shared_ptr<T>& out) {
    std::shared_ptr<void> any;
    VrResult r = manager.queryService(ServiceIdOf<T>::get(), any);
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = std::static_pointer_cast<T>(any);
    return r;
}
