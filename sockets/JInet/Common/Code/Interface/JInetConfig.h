#pragma once
// The connection library's configuration (service 401) and its directory of shared services:
// the eight parameters taken from the command line, the slots of services that many parts need
// (each set once), the configuration-store nodes, the proxy-sniffer and script-processor
// creators of detection, the semaphore that limits parallel connects, and the socket creators.
// Takes no lock: slots and parameters are written during start-up and read afterwards.
#include <atomic>
#include <memory>
#include <vector>
#include "IJInetService.h"
#include "IJInetServiceSocketEventMonitor.h"
#include "IProxySnifferCreator.h"
#include "JInetStorageNodes.h"
#include "VrNoncopyable.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class ISslConnectorFactory;
class IAddressResolver;
class JAsyncSemaphore;
class JLinkConnectMonitorBase;
class JTcpSocketCreator;
class JUdpSocketCreator;

class IJInetParam {
public:
    enum EJInetParam : vrint32 {
        eWpadUsage = 0,
        eWpadFreq = 1,
        eForceMultProv = 2,
        eDisablePacWinHttp = 3,
        eDisablePacParsing = 4,
        eAllowPacParsing = 5,
        eAllowPort443 = 6,
        eUseHttp10 = 7,
        eParamCount = 8
    };

    virtual ~IJInetParam() {}
    // "Off" 0, "On" 1 (both exact), else the decimal number the text starts with (0 without one).
    virtual VrResultCode setParameterFromText(EJInetParam index, const char* text) = 0;
    // 2016 for an index outside 0 to 7, 2005 for a value its parameter does not accept.
    virtual VrResultCode setParameter(EJInetParam index, vrint32 value) = 0;
    virtual vrint64 getParameter(EJInetParam index) = 0;
    // The eight names in index order.
    virtual const char* const* getParameterNames() = 0;
};

typedef std::vector<IProxySnifferCreatorPtr> TProxySnifferCreatorList;
typedef std::vector<IScriptProcessorCreatorPtr> TScriptProcessorCreatorList;

class JInetConfig : public IJInetService, public IJInetParam, private VrNoncopyable {
public:
    JInetConfig();
    ~JInetConfig() override;

    vrint32 getServiceId() override { return JInetServiceId::eConfig; }

    VrResultCode setParameterFromText(EJInetParam index, const char* text) override;
    VrResultCode setParameter(EJInetParam index, vrint32 value) override;
    // 0 for an index outside 0 to 7.
    vrint64 getParameter(EJInetParam index) override;
    const char* const* getParameterNames() override;

    // Service slots: a setter answers 2009 when the slot is already set (the held service stays),
    // else 2000; a getter answers a copy, empty while unset.
    VrResultCode setSocketEventMonitor(const IJInetServiceSocketEventMonitorPtr& service);
    IJInetServiceSocketEventMonitorPtr getSocketEventMonitor() const { return _socketEventMonitor; }
    VrResultCode setFakeSslConnectorFactory(const std::shared_ptr<ISslConnectorFactory>& service);
    bool hasFakeSslConnectorFactory() const { return _fakeSslConnectorFactory != nullptr; }
    std::shared_ptr<ISslConnectorFactory> getFakeSslConnectorFactory() const { return _fakeSslConnectorFactory; }
    VrResultCode setSslConnectorFactory(const std::shared_ptr<ISslConnectorFactory>& service);
    bool hasSslConnectorFactory() const { return _sslConnectorFactory != nullptr; }
    std::shared_ptr<ISslConnectorFactory> getSslConnectorFactory() const { return _sslConnectorFactory; }
    // Also handed to the storage nodes.
    VrResultCode setPersistentStorage(const IJInetPersistentStoragePtr& service);
    IJInetPersistentStoragePtr getPersistentStorage() const { return _persistentStorage; }
    // Also handed to the storage nodes.
    VrResultCode setProductConfig(const IJInetProductConfigPtr& service);
    IJInetProductConfigPtr getProductConfig() const { return _productConfig; }
    // Hands the monitor this configuration (it reads its switch) before keeping it.
    VrResultCode setLinkConnectMonitor(const std::shared_ptr<JLinkConnectMonitorBase>& service);
    bool hasLinkConnectMonitor() const { return _linkConnectMonitor != nullptr; }
    std::shared_ptr<JLinkConnectMonitorBase> getLinkConnectMonitor() const { return _linkConnectMonitor; }
    VrResultCode setAddressResolver(const std::shared_ptr<IAddressResolver>& service);
    std::shared_ptr<IAddressResolver> getAddressResolver() const { return _addressResolver; }

    // A new creator of stream sockets (SO_REUSEPORT when reusePort) or datagram sockets, with
    // the socket event monitor service; empty without memory.
    std::shared_ptr<JTcpSocketCreator> createTcpSocketCreator(bool reusePort);
    std::shared_ptr<JUdpSocketCreator> createUdpSocketCreator();

    JInetStorageNodes& getStorageNodes() { return _storageNodes; }
    // The product configuration's all-users flag, its TLS-on-other-ports switch and its URL;
    // false, false and empty without one.
    bool getProductOption1();
    bool useSslOnOtherPorts();
    VrString getProductUrl();
    // "." followed by the domain of the service's own servers.
    VrString getDomainSuffix();

    std::shared_ptr<TProxySnifferCreatorList> getSniffers() const { return _sniffers; }
    TScriptProcessorCreatorList& getScriptProcessorCreators() { return _scriptProcessors; }
    // Count 2; empty when it could not be made.
    std::shared_ptr<JAsyncSemaphore>& getConnectSemaphore() { return _connectSemaphore; }

private:
    void createSniffers();

    IJInetServiceSocketEventMonitorPtr _socketEventMonitor;
    std::shared_ptr<ISslConnectorFactory> _fakeSslConnectorFactory;
    std::shared_ptr<ISslConnectorFactory> _sslConnectorFactory;
    IJInetPersistentStoragePtr _persistentStorage;
    IJInetProductConfigPtr _productConfig;
    std::shared_ptr<JLinkConnectMonitorBase> _linkConnectMonitor;
    std::shared_ptr<IAddressResolver> _addressResolver;
    JInetStorageNodes _storageNodes;
    std::shared_ptr<TProxySnifferCreatorList> _sniffers;
    TScriptProcessorCreatorList _scriptProcessors;
    // Written at start-up, and possibly later while scheduler threads read them.
    std::atomic<vrint64> _params[eParamCount];
    std::shared_ptr<JAsyncSemaphore> _connectSemaphore;
};

typedef std::shared_ptr<JInetConfig> JInetConfigPtr;

// Installs a new configuration under "JInet Configuration" unless the host has one.
class JInetConfigInstaller : public JInetInstallableServiceBase {
public:
    VrResultCode install(IJInetServiceHost* host) override;
};

}  // namespace jinet
}  // namespace sockets
