/*
 * Opens clear and enciphered configuration-store entries and hands them out as shared pointers,
 * turning a failed allocation into an empty pointer that callers must test for.
 */
#include "JInetPersistentRegistryStorage.h"

#include <new>

#include "VrClearEntry.h"
#include "VrEncryptedEntry.h"

namespace sockets {
namespace jinet {

std::shared_ptr<VrRegEntry> JInetPersistentRegistryStorage::openEncryptedNode(const VrString& path,
                                                                            const VrString& keyText,
                                                                            vruint32 scope) {
    // No exception may leave the library: a failed allocation is an empty node.
    try {
        return std::shared_ptr<VrRegEntry>(VrEncryptedEntry::create(path, keyText, scope));
    } catch (const std::bad_alloc&) {
        return std::shared_ptr<VrRegEntry>();
    }
}

std::shared_ptr<VrClearEntry> JInetPersistentRegistryStorage::openClearNode(const VrString& path, vruint32 scope) {
    try {
        // nothrow covers only the entry's own memory. The catch is still needed for allocations
        // inside the constructor and for the shared pointer's control block.
        VrClearEntry* entry = new (std::nothrow) VrClearEntry(path, scope);
        return std::shared_ptr<VrClearEntry>(entry);
    } catch (const std::bad_alloc&) {
        return std::shared_ptr<VrClearEntry>();
    }
}

}  // namespace jinet
}  // namespace sockets
