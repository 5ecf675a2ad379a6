/*
 * Builds the library's shared configuration object, filling in the parameter defaults and the
 * lists of proxy-detection creators while it is constructed, and publishes it through a service
 * host. Later calls fill empty service slots and overwrite parameters after a range check, and the
 * socket creators and product getters read whatever those slots hold when called. A socket creator
 * made before the event monitor is set is therefore given an empty one. The storage nodes receive
 * the storage and the product configuration in the same calls that fill those two slots.
 */
#include "JInetConfig.h"

#include <cstdlib>
#include <new>
#include "CBareConnMgr.h"
#include "JAsyncSemaphore.h"
#include "JLinkConnectMonitorBase.h"
#include "JProxySnifferCreators.h"
#include "JSocketCreator.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

// Indexed by EJInetParam, so the order must follow the enum. Raising eParamCount without adding a
// name here would leave a null pointer at the end.
const char* const kParameterNames[IJInetParam::eParamCount] = {
    "customParam_WpadUsage",         "customParam_WpadFreq",        "customParam_ForceMultProv",
    "customParam_DisablePacWinHttp", "customParam_DisablePacParsing", "wizardParam_AllowPACparsing",
    "wizardParam_AllowPort443",      "customParam_UseHTTP10"};

// Same index order as the names. The constructor stores these without going through setParameter,
// so each must already lie in its range, as 60 does for eWpadFreq (at least 5).
const vrint64 kParameterDefaults[IJInetParam::eParamCount] = {1, 60, 0, 0, 0, 1, 1, 0};

// An empty service is accepted too: the slot stays empty, the answer is eNoError, and a later call
// can still fill it.
template <typename T>
VrResultCode setOnce(std::shared_ptr<T>& slot, const std::shared_ptr<T>& service) {
    if (slot) return VrError::eExists;
    slot = service;
    return VrError::eNoError;
}

}  // namespace

JInetConfig::JInetConfig() : _sniffers(std::make_shared<TProxySnifferCreatorList>()) {
    // A failed allocation leaves the pointer empty and construction goes on, so users of the
    // semaphore must test it.
    _connectSemaphore.reset(new (std::nothrow) JAsyncSemaphore(2));
    vrLog(1, NULL, NULL, "%s-IOSPROXY; Creating JInetConfig object.", __PRETTY_FUNCTION__);
    for (int i = 0; i < eParamCount; ++i) _params[i] = kParameterDefaults[i];
    createSniffers();
    // The creators get a plain pointer because no shared pointer owns this object yet during
    // construction.
    _scriptProcessors.push_back(std::make_shared<JScriptParserCreator>(this));
    if (isPlatformPacAvailable()) _scriptProcessors.push_back(std::make_shared<JPacProcessorCreator>(this));
}

JInetConfig::~JInetConfig() {}

void JInetConfig::createSniffers() {
    vrLog(1, NULL, NULL, "%s-IOSPROXY; Creating Safari Sniffers.", __PRETTY_FUNCTION__);
    IProxySnifferCreatorPtr safari = std::make_shared<JDirectSnifferSafariCreator>();
    IProxySnifferCreatorPtr safariScript = std::make_shared<JScriptSnifferSafariCreator>();
    vrLog(1, NULL, NULL, "%s-IOSPROXY; Pushing onto sniffer list.", __PRETTY_FUNCTION__);
    // Insertion order is kept: a walk from the front meets the Safari creators, then the Firefox
    // ones, and the registry creator last.
    _sniffers->push_back(safari);
    _sniffers->push_back(safariScript);
    _sniffers->push_back(std::make_shared<JDirectSnifferFirefoxCreator>());
    _sniffers->push_back(std::make_shared<JScriptSnifferFirefoxCreator>());
    _sniffers->push_back(std::make_shared<JRegistrySnifferCreator>(this));
}

VrResultCode JInetConfig::setParameter(EJInetParam index, vrint32 value) {
    if (index < 0 || index >= eParamCount) return VrError::eBadIndex;
    bool accepted;
    if (index == eWpadUsage) {
        // The unsigned cast rejects negatives with the same comparison: -1 becomes 4294967295, so
        // only 0, 1 and 2 pass.
        accepted = static_cast<vruint32>(value) < 3;
    } else if (index == eWpadFreq) {
        // There is a lower bound only; 4 is refused, while 5 and anything larger is stored.
        accepted = value >= 5;
    } else {
        accepted = static_cast<vruint32>(value) < 2;
    }
    // A refused value is logged and the previous one stays in force.
    if (!accepted) {
        vrLog(0, NULL, NULL, "%s: %d=%d", __PRETTY_FUNCTION__, static_cast<int>(index), static_cast<int>(value));
        return VrError::eBadParameter;
    }
    _params[index] = value;
    return VrError::eNoError;
}

VrResultCode JInetConfig::setParameterFromText(EJInetParam index, const char* text) {
    if (text == NULL) return VrError::eBadParameter;
    vrint32 value;
    if (strcmp(text, "Off") == 0) {
        value = 0;
    } else if (strcmp(text, "On") == 0) {
        value = 1;
    } else {
        // Digits after optional blanks and a sign; whatever follows them is not looked at.
        value = static_cast<vrint32>(strtoll(text, NULL, 10));
    }
    // The range check applies to text as well: "12abc" is read as 12, which eWpadFreq accepts and
    // the on/off parameters refuse.
    return setParameter(index, value);
}

vrint64 JInetConfig::getParameter(EJInetParam index) {
    // The 0 for a bad index looks the same as a stored 0, so callers cannot detect the error from
    // the result.
    if (index < 0 || index >= eParamCount) return 0;
    return _params[index];
}

const char* const* JInetConfig::getParameterNames() { return kParameterNames; }

VrResultCode JInetConfig::setSocketEventMonitor(const IJInetServiceSocketEventMonitorPtr& service) {
    return setOnce(_socketEventMonitor, service);
}

VrResultCode JInetConfig::setFakeSslConnectorFactory(const std::shared_ptr<ISslConnectorFactory>& service) {
    return setOnce(_fakeSslConnectorFactory, service);
}

VrResultCode JInetConfig::setSslConnectorFactory(const std::shared_ptr<ISslConnectorFactory>& service) {
    return setOnce(_sslConnectorFactory, service);
}

VrResultCode JInetConfig::setPersistentStorage(const IJInetPersistentStoragePtr& service) {
    VrResultCode code = setOnce(_persistentStorage, service);
    // Forwarded only when the slot took the service, so a refused second storage never reaches the
    // nodes and both keep using the first.
    if (code == VrError::eNoError) _storageNodes.setStorage(service);
    return code;
}

VrResultCode JInetConfig::setProductConfig(const IJInetProductConfigPtr& service) {
    VrResultCode code = setOnce(_productConfig, service);
    if (code == VrError::eNoError) _storageNodes.setProductConfig(service);
    return code;
}

VrResultCode JInetConfig::setLinkConnectMonitor(const std::shared_ptr<JLinkConnectMonitorBase>& service) {
    if (_linkConnectMonitor) return VrError::eExists;
    // Done after the slot check and before the monitor is stored, so a refused monitor is left
    // untouched and getLinkConnectMonitor never returns one that lacks its configuration.
    if (service) service->setConfig(this);
    _linkConnectMonitor = service;
    return VrError::eNoError;
}

VrResultCode JInetConfig::setAddressResolver(const std::shared_ptr<IAddressResolver>& service) {
    return setOnce(_addressResolver, service);
}

std::shared_ptr<JTcpSocketCreator> JInetConfig::createTcpSocketCreator(bool reusePort) {
    std::shared_ptr<JTcpSocketCreator> creator(new (std::nothrow) JTcpSocketCreator(reusePort));
    if (creator) creator->setEventMonitor(_socketEventMonitor);
    return creator;
}

std::shared_ptr<JUdpSocketCreator> JInetConfig::createUdpSocketCreator() {
    std::shared_ptr<JUdpSocketCreator> creator(new (std::nothrow) JUdpSocketCreator());
    if (creator) creator->setEventMonitor(_socketEventMonitor);
    return creator;
}

bool JInetConfig::getProductOption1() { return _productConfig && _productConfig->getAllUsers(); }

bool JInetConfig::useSslOnOtherPorts() { return _productConfig && _productConfig->getUseSslOnOtherPorts(); }

VrString JInetConfig::getProductUrl() { return _productConfig ? _productConfig->getProductUrl() : VrString(); }

VrString JInetConfig::getDomainSuffix() { return linksec::stream::openssl::CBareConnMgr::getLiveSuffix(); }

VrResultCode JInetConfigInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    // A repeated install succeeds and keeps the existing configuration with the slots and
    // parameters already set in it.
    if (host->getService(JInetServiceId::eConfig)) return VrError::eNoError;
    std::shared_ptr<JInetConfig> config(new (std::nothrow) JInetConfig());
    if (!config) return VrError::eNoMemory;
    VrResultCode code = installNamedService(host, config, "JInet Configuration");
    // Failure codes pass through unchanged; every other code is reduced to eNoError.
    return VR_FAILED(code) ? code : static_cast<VrResultCode>(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
