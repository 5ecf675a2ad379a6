#include <gtest/gtest.h>

#include <cstring>

#include "CServicesManager.h"
#include "PluginTestUtil.h"

using namespace plugintest;

namespace {

struct ServiceA {
    int value = 1;
};

// A stand-in interface id for tests only.
struct TestService {
    int value = 5;
};

ServiceId idWithLast(vruint8 last) {
    ServiceId id = serviceids::kHttpSessionProvider;
    id.bytes[15] = last;
    return id;
}

std::string hex(const ServiceId& id) {
    std::string s;
    char b[4];
    for (vruint8 byte : id.bytes) {
        snprintf(b, sizeof(b), "%02x", byte);
        s += b;
    }
    return s;
}

}  // namespace

template <>
struct ServiceIdOf<TestService> {
    static const ServiceId& get() { return serviceids::kHttpClientSessionProvider; }
};

TEST(CServicesManager, Ids) {
    EXPECT_EQ(hex(serviceids::kServicesManager), "a021a5ff9a764155614aad7865eb2859");
    EXPECT_EQ(hex(serviceids::kHttpSessionProvider), "36dc81dfb1a5f10806f39fb87b2e64e6");
    EXPECT_EQ(hex(serviceids::kHttpClientSessionProvider), "01e43455d9ae567fb397daf3dce37454");
    EXPECT_EQ(hex(serviceids::kLauncher), "c76a02b2273222c3522b302bd9e87488");
    EXPECT_EQ(hex(serviceids::kPluginBroadcastSink), "43bbfd56590e2a5525ba89111c7e1592");
    // Byte order, first byte most significant.
    EXPECT_TRUE(serviceids::kHttpClientSessionProvider < serviceids::kHttpSessionProvider);
    EXPECT_TRUE(idWithLast(1) < idWithLast(2));
    EXPECT_FALSE(idWithLast(2) < idWithLast(2));
}

TEST(CServicesManager, ThroughTheHost) {
    AppScope scope;
    CPluginApplication& app = *scope.app;
    std::shared_ptr<TestService> service;
    // Before the manager is installed.
    VrResult r = ServicesManagerProvider<TestService>::getService(service);
    EXPECT_EQ(r.getCode(), VrError::eNotFound);

    ASSERT_EQ(app.addPluginRegistrant(createServicesManagerRegistrant()).getCode(), VrError::eNoError);
    ASSERT_EQ(app.loadPlugins().getCode(), VrError::eNoError);
    std::shared_ptr<IPlugin> plugin;
    ASSERT_EQ(getPluginByName("ServicesManager", plugin).getCode(), VrError::eNoError);
    std::shared_ptr<IServicesManager> manager;
    ASSERT_EQ(getInterface<IServicesManager>(plugin, manager).getCode(), VrError::eNoError);
    EXPECT_EQ(static_cast<IServicesManager*>(static_cast<CServicesManagerPlugin*>(plugin.get())), manager.get());
    EXPECT_EQ(getInterface<IServicesManager>(nullptr, manager).getCode(), VrError::ePreconditionFailed);
    std::shared_ptr<IServicesManager> viaHelper;
    EXPECT_EQ(PluginHelper::getInterface<IServicesManager>(plugin, viaHelper).getCode(), VrError::eNoError);
    EXPECT_EQ(viaHelper, manager);
    viaHelper.reset();
    std::shared_ptr<void> any;
    EXPECT_EQ(plugin->queryInterface(serviceids::kLauncher, any).getCode(), VrError::eInvalidType);
    EXPECT_FALSE(any);
    EXPECT_EQ(manager->isLocalObject(), VrStatus::eYes);
    EXPECT_EQ(manager->getRemoteProxy(), nullptr);
    EXPECT_LT(plugin->getObjectId(), -1);

    // Registered, not yet registered, gone.
    r = ServicesManagerProvider<TestService>::getService(service);
    EXPECT_EQ(r.getCode(), VrError::eNotFound);
    auto published = std::make_shared<TestService>();
    ASSERT_EQ(manager->registerService(ServiceIdOf<TestService>::get(), published).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->registerService(ServiceIdOf<TestService>::get(), published).getCode(), VrError::eExists);
    ASSERT_EQ(ServicesManagerProvider<TestService>::getService(service).getCode(), VrError::eNoError);
    EXPECT_EQ(service, published);
    service.reset();
    published.reset();
    EXPECT_EQ(ServicesManagerProvider<TestService>::getService(service).getCode(), VrError::eNullPointer);
    EXPECT_EQ(manager->queryService(ServiceIdOf<TestService>::get(), any).getCode(), VrError::eNoError);
    EXPECT_FALSE(any);
    auto other = std::make_shared<ServiceA>();
    EXPECT_EQ(manager->registerService(ServiceIdOf<TestService>::get(), other).getCode(), VrError::eExists);

    // Ids that differ in their last byte are two entries.
    ASSERT_EQ(manager->registerService(idWithLast(1), other).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->registerService(idWithLast(2), other).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->queryService(idWithLast(3), any).getCode(), VrError::eNotFound);

    // The manager lives while the interface pointer is held, and ends through the host after it.
    std::weak_ptr<IPlugin> weak = plugin;
    plugin.reset();
    EXPECT_FALSE(weak.expired());
    manager.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(getPluginByName("ServicesManager", plugin).getCode(), VrError::eNoError);
    ASSERT_EQ(getInterface<IServicesManager>(plugin, manager).getCode(), VrError::eNoError);
    EXPECT_EQ(manager->queryService(idWithLast(1), any).getCode(), VrError::eNotFound);
}
