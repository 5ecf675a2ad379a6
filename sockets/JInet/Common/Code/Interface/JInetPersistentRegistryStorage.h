#pragma once
// The connection library's access to the configuration store (service 406): it opens clear and
// enciphered entries. Opening never touches the store; failures show on the entry's own reads
// and writes.
#include <memory>
#include "IJInetService.h"
#include "VrNoncopyable.h"
#include "VrString.h"

class VrRegEntry;
class VrClearEntry;

namespace sockets {
namespace jinet {

class IJInetPersistentStorage : public IJInetService {
public:
    // An entry whose values are stored enciphered; an empty keyText selects the store's
    // machine-bound key. Empty without memory.
    virtual std::shared_ptr<VrRegEntry> openEncryptedNode(const VrString& path, const VrString& keyText,
                                                          vruint32 scope) = 0;
    // Empty without memory.
    virtual std::shared_ptr<VrClearEntry> openClearNode(const VrString& path, vruint32 scope) = 0;
};

typedef std::shared_ptr<IJInetPersistentStorage> IJInetPersistentStoragePtr;

class JInetPersistentRegistryStorage : public IJInetPersistentStorage, private VrNoncopyable {
public:
    JInetPersistentRegistryStorage() {}

    vrint32 getServiceId() override { return JInetServiceId::ePersistentStorage; }
    std::shared_ptr<VrRegEntry> openEncryptedNode(const VrString& path, const VrString& keyText,
                                                  vruint32 scope) override;
    std::shared_ptr<VrClearEntry> openClearNode(const VrString& path, vruint32 scope) override;
};

}  // namespace jinet
}  // namespace sockets
