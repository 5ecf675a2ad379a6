#pragma once
// Opens the connection library's configuration-store nodes below the product's key path, each
// with the product's scope. Filled during the network start-up (when the persistent storage and
// the product configuration are installed) and only read afterwards. Every open answers a new
// node, or an empty pointer while either service is missing or without memory.
#include <memory>
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"

class VrRegEntry;
class VrClearEntry;

namespace sockets {
namespace jinet {

class JInetStorageNodes {
public:
    JInetStorageNodes() {}

    void setStorage(const IJInetPersistentStoragePtr& storage) { _storage = storage; }
    void setProductConfig(const IJInetProductConfigPtr& productConfig) { _productConfig = productConfig; }
    const IJInetPersistentStoragePtr& getStorage() const { return _storage; }
    const IJInetProductConfigPtr& getProductConfig() const { return _productConfig; }

    // productPath
    std::shared_ptr<VrClearEntry> openProductNode();
    // productPath "/AuthInfo", enciphered with the machine-bound key.
    std::shared_ptr<VrRegEntry> openAuthInfoNode();
    // productPath "/ConnectionInfo"
    std::shared_ptr<VrClearEntry> openConnectionInfoNode();
    // oldProductPath "/ConnectionInfo"
    std::shared_ptr<VrClearEntry> openOldConnectionInfoNode();
    // productPath "/ConnectionInfo/Manual"
    std::shared_ptr<VrClearEntry> openManualNode();
    // productPath "/ConnectionInfo/LastGood"
    std::shared_ptr<VrClearEntry> openLastGoodNode();
    // productPath "/ConnectionInfo/LastGood/Proto<protocol>"
    std::shared_ptr<VrClearEntry> openLastGoodProtoNode(vruint32 protocol);
    // productPath "/LinkMonitor"
    std::shared_ptr<VrClearEntry> openLinkMonitorNode();

private:
    std::shared_ptr<VrClearEntry> _openClear(bool oldPath, const char* suffix);

    IJInetPersistentStoragePtr _storage;
    IJInetProductConfigPtr _productConfig;
};

}  // namespace jinet
}  // namespace sockets
