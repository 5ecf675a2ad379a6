#pragma once
// The plugin "ServicesManager": components publish service objects under 128-bit ids and find
// them again. It holds services weakly: whoever publishes one keeps it alive.
#include <map>
#include <memory>

#include "CPluginApplication.h"
#include "CPluginHost.h"
#include "IPlugin.h"

class CServicesManagerPlugin : public IPlugin,
                               public IServicesManager,
                               public std::enable_shared_from_this<CServicesManagerPlugin> {
public:
    CServicesManagerPlugin();
    ~CServicesManagerPlugin() override;

    VrResult queryInterface(const ServiceId& iid, std::shared_ptr<void>& out) override;
    VrResult registerService(const ServiceId& id, const std::shared_ptr<void>& service) override;
    VrResult queryService(const ServiceId& id, std::shared_ptr<void>& out) override;

private:
    VrMutex _servicesMutex;
    std::map<ServiceId, std::weak_ptr<void>> _services;
};

class CServicesManagerRegistrant : public CPluginRegistrant<CServicesManagerPlugin> {
public:
    CServicesManagerRegistrant();
    // Instances end through a delete notifier, so the host hears of their end.
    VrResult createPlugin(std::shared_ptr<IPlugin>& out) override;

protected:
    // The instance is freed at its end even though the registrant keeps none.
    bool destroysObjects() const override { return true; }
};

std::shared_ptr<CServicesManagerRegistrant> createServicesManagerRegistrant();

extern const char kServicesManagerName[];

// Finds T through the plugin "ServicesManager" on every call: 2000 with the service, 2002 when
// it has gone; a failing step wrapped.
template <typename T>
class ServicesManagerProvider {
public:
    static VrResult getService(std::shared_ptr<T>& out) {
        std::shared_ptr<IPlugin> plugin;
        VrResult r = getPluginByName(kServicesManagerName, plugin);
        if (r.isError()) return VR_RESULT_WRAP(r);
        std::shared_ptr<IServicesManager> manager;
        r = queryInterface<IServicesManager>(plugin, manager);
        if (r.isError()) return VR_RESULT_WRAP(r);
        r = queryService<T>(*manager, out);
        if (r.isError()) return VR_RESULT_WRAP(r);
        return out ? VrResult(VrError::eNoError) : VrResult(VrError::eNullPointer);
    }
};
