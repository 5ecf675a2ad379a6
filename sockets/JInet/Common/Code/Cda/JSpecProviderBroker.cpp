/*
 * Hands out connection-spec providers by two paths. The first, under the mutex, reuses or fills a
 * per-protocol slot, or builds a separate provider when configuration forces it; what it builds is
 * already started. The second builds a provider for one caller and leaves it unstarted. JEDI and
 * HTTPS requests fall back to the second path when the first yields nothing, while UDP and cached
 * requests go straight to it. New providers receive the current configuration, spec store and
 * authentication provider, so the setters have to run before the first request.
 */
#include "JSpecProviderBroker.h"

#include "JInetConfig.h"
#include "VrClearEntry.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

JSpecProviderBroker::JSpecProviderBroker() : _config(NULL), _specStore(NULL) {}

// Releases the references without calling stop(); an owner that needs the shared providers stopped
// calls reset() first.
JSpecProviderBroker::~JSpecProviderBroker() {
    _creators.clear();
    _jediProvider.reset();
    _httpsProvider.reset();
    _authProvider.reset();
}

VrResultCode JSpecProviderBroker::addCreator(vrint32 number, const IConnectionSpecProviderCreatorPtr& creator) {
    if (number < JInetServiceId::eSpecProviderJedi || number > JInetServiceId::eSpecProviderHttpsDirect)
        return VrError::eNotImplemented;
    if (!creator) return VrError::eBadParameter;
    // Tested before the assignment below, which would otherwise replace the held creator.
    if (_creators.count(number)) return VrError::eExists;
    _creators[number] = creator;
    return VrError::eNoError;
}

IConnectionSpecProviderCreatorPtr JSpecProviderBroker::getCreator(vrint32 number) {
    auto it = _creators.find(number);
    return it == _creators.end() ? IConnectionSpecProviderCreatorPtr() : it->second;
}

VrResultCode JSpecProviderBroker::getJediProvider(const JAddressList& addresses, const PortList& ports,
                                                  IConnectionSpecProviderPtr& provider, bool& shared) {
    // The signature is taken here so that the common code logs the name of the public method.
    return _getDetectingProvider(JInetServiceId::eSpecProviderJedi, JInetServiceId::eSpecProviderJediDirect,
                                 _jediProvider, __PRETTY_FUNCTION__, addresses, ports, provider, shared);
}

VrResultCode JSpecProviderBroker::getHttpsProvider(const JAddressList& addresses, const PortList& ports,
                                                   IConnectionSpecProviderPtr& provider, bool& shared) {
    return _getDetectingProvider(JInetServiceId::eSpecProviderHttps, JInetServiceId::eSpecProviderHttpsDirect,
                                 _httpsProvider, __PRETTY_FUNCTION__, addresses, ports, provider, shared);
}

VrResultCode JSpecProviderBroker::_getDetectingProvider(vrint32 sharedNumber, vrint32 directNumber,
                                                        IConnectionSpecProviderPtr& slot, const char* signature,
                                                        const JAddressList& addresses, const PortList& ports,
                                                        IConnectionSpecProviderPtr& provider, bool& shared) {
    provider.reset();
    shared = false;
    IConnectionSpecProviderCreatorPtr creator = getCreator(sharedNumber);
    if (!creator) return VrError::eNotImplemented;
    // Null means that the slot serves another port set or that the creator made nothing; both lead
    // to the direct provider.
    IConnectionSpecProviderPtr found = _sharedProvider(creator, slot, signature, addresses, ports, shared);
    if (found) {
        provider = found;
        return VrError::eNoError;
    }
    shared = false;
    vrLog(1, NULL, NULL, "%s: Port mismatch - returning direct connection spec provider", signature);
    return _directProvider(directNumber, addresses, ports, provider);
}

IConnectionSpecProviderPtr JSpecProviderBroker::_sharedProvider(const IConnectionSpecProviderCreatorPtr& creator,
                                                                IConnectionSpecProviderPtr& slot, const char* signature,
                                                                const JAddressList& addresses, const PortList& ports,
                                                                bool& shared) {
    // Held through creation and start, so two simultaneous first requests can't both fill the
    // slot.
    VrScopedLock hold(_mutex);
    // Has to run before the slot is read: slot refers to one of the members this call may empty,
    // and the request then creates a fresh provider below.
    _checkForCleanup();
    vrint32 forceVerify = 0;
    if (_config != NULL) {
        std::shared_ptr<VrClearEntry> node = _config->getStorageNodes().openConnectionInfoNode();
        if (node && node->getInt32("ForceVerify", forceVerify, 0).getCode() != VrError::eNoError) forceVerify = 0;
    }
    bool forceMultiple = _config != NULL && _config->getParameter(IJInetParam::eForceMultProv) != 0;
    // The forced provider bypasses the slot: shared stays false, and a provider already in the
    // slot remains there for later requests.
    if (forceMultiple || forceVerify != 0) {
        vrLog(1, NULL, NULL, "%s: Creating new connection spec provider", signature);
        return _create(creator, addresses, ports);
    }
    if (slot) {
        if (!samePortSet(ports, slot->getPorts())) return IConnectionSpecProviderPtr();
        vrLog(1, NULL, NULL, "%s: Matched the singleton connection spec provider", signature);
        slot->addTargetAddresses(addresses);
        shared = true;
        return slot;
    }
    vrLog(1, NULL, NULL, "%s: Creating the singleton connection spec provider", signature);
    slot = _create(creator, addresses, ports);
    // When the creator fails, the slot stays empty and the next request tries to create again.
    shared = slot != nullptr;
    return slot;
}

// The caller holds _mutex, because both slots may change here. One rescan value serves both
// protocols, so an HTTPS request that finds it also drops the JEDI provider.
void JSpecProviderBroker::_checkForCleanup() {
    if (_config == NULL) return;
    std::shared_ptr<VrClearEntry> node = _config->getStorageNodes().openConnectionInfoNode();
    if (!node) return;
    vrint32 rescan = 0;
    if (node->getInt32("ForceRescan", rescan, 0).getCode() != VrError::eNoError) rescan = 0;
    if (rescan != 0) {
        vrLog(1, NULL, NULL, "JSpecProviderBroker::_checkForCleanup: Resetting the singleton connection spec provider");
        _dropShared();
    }
    // A rescan request is consumed by the request that finds it.
    node->deleteValue("ForceRescan");
}

void JSpecProviderBroker::_dropShared() {
    // The slots are emptied before stop() runs, so they no longer offer a provider that is being
    // stopped. The local references keep both objects alive through the calls.
    IConnectionSpecProviderPtr jedi, https;
    jedi.swap(_jediProvider);
    https.swap(_httpsProvider);
    if (jedi) jedi->stop();
    if (https) https->stop();
}

IConnectionSpecProviderPtr JSpecProviderBroker::_create(const IConnectionSpecProviderCreatorPtr& creator,
                                                        const JAddressList& addresses, const PortList& ports) {
    IConnectionSpecProviderPtr made = creator->createProvider();
    if (!made) return made;
    made->setConfig(_config);
    made->setSpecStore(_specStore);
    made->setAuthProvider(_authProvider);
    made->setPorts(ports);
    made->addTargetAddresses(addresses);
    // Started last, once configuration, ports and addresses are in place.
    made->start();
    return made;
}

// Applies the same settings as _create() but leaves out start(). The output is written only on
// success, so callers clear it beforehand.
VrResultCode JSpecProviderBroker::_directProvider(vrint32 number, const JAddressList& addresses,
                                                  const PortList& ports, IConnectionSpecProviderPtr& provider) {
    IConnectionSpecProviderCreatorPtr creator = getCreator(number);
    if (!creator) return VrError::eNotImplemented;
    IConnectionSpecProviderPtr made = creator->createProvider();
    if (!made) return VrError::eNotFound;
    made->setConfig(_config);
    made->setSpecStore(_specStore);
    made->setAuthProvider(_authProvider);
    made->setPorts(ports);
    made->addTargetAddresses(addresses);
    provider = made;
    return VrError::eNoError;
}

VrResultCode JSpecProviderBroker::getUdpProvider(const JAddressList& addresses, const PortList& ports,
                                                 IConnectionSpecProviderPtr& provider, bool& shared) {
    provider.reset();
    shared = false;
    return _directProvider(JInetServiceId::eSpecProviderUdp, addresses, ports, provider);
}

VrResultCode JSpecProviderBroker::getCachedProvider(const JAddressPtr& address, const PortList& ports,
                                                    IConnectionSpecProviderPtr& provider) {
    provider.reset();
    JAddressList one;
    // A null address gives an empty list, not a list with a null entry.
    if (address) one.push_back(address);
    return _directProvider(JInetServiceId::eSpecProviderJediCached, one, ports, provider);
}

void JSpecProviderBroker::reset() {
    VrScopedLock hold(_mutex);
    // The providers are stopped while the configuration and store are still set. The creators and
    // the authentication provider survive a reset, but setConfig() and setSpecStore() are needed
    // again before new requests can pass those on.
    _dropShared();
    _config = NULL;
    _specStore = NULL;
}

}  // namespace jinet
}  // namespace sockets
