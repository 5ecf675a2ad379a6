#pragma once
// The registered target-address lists of a connection-spec provider, each with a use count and
// a key block built from its addresses, and a cursor that walks the addresses in rotation,
// marking each one used when it is taken. Lists and addresses are matched by getHostText.
// Shared between schedulers: every operation holds the list's mutex.
#include <cstddef>
#include <memory>
#include <vector>

#include "JAddress.h"
#include "VrMemBlock.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

struct TargetAddressItem {
    JAddressPtr address;
    bool used;
};

struct TargetAddressEntry {
    vruint32 useCount;
    std::vector<TargetAddressItem> addresses;
    std::shared_ptr<VrMemBlock> key;
};

class TargetAddressList : private VrNoncopyable {
public:
    TargetAddressList();

    // Addresses over all entries.
    vruint32 getAddressCount();
    // Registers the list: a matching entry counts one more use, otherwise a new entry (every
    // address free) is appended.
    void addAddresses(const JAddressList& addresses);
    // Index of the first entry whose addresses match the list, else getEntryCount().
    size_t findEntry(const JAddressList& addresses);
    // Counts one use less; the entry goes with its last use. An unknown list is ignored.
    void removeAddresses(const JAddressList& addresses);
    // Moves the cursor to a free address; with every address used, false, or with
    // restartWhenExhausted every mark cleared and the cursor at the first address.
    bool selectNextAddress(bool restartWhenExhausted);
    void clearUsedMarks();
    // The address under the cursor, marked used, and its entry's key; false when the cursor is
    // past the entries.
    bool takeCurrentAddress(JAddressPtr& address, std::shared_ptr<VrMemBlock>& key);
    // The key of the first entry that holds a matching address.
    bool findAddress(const JAddressPtr& address, std::shared_ptr<VrMemBlock>& key);
    // Clears every mark and puts the cursor on the first matching address; false (nothing
    // changed) when there is none.
    bool selectAddress(const JAddressPtr& address);

    // Diagnostics and tests.
    size_t getEntryCount();
    void getCursor(size_t& entry, size_t& address);
    // Puts the cursor anywhere, marks unchanged.
    void setCursor(size_t entry, size_t address);
    // False outside the entries.
    bool isUsed(size_t entry, size_t address);
    vruint32 getUseCount(size_t entry);
    std::shared_ptr<VrMemBlock> getKey(size_t entry);

    // The key of a list: the SHA-1 digest of its host texts (each as a string record) in a
    // block of at least 4 bytes per address; the records themselves when no digest can be made.
    static std::shared_ptr<VrMemBlock> makeKey(const JAddressList& addresses);

private:
    size_t _findEntry(const JAddressList& addresses) const;
    bool _selectNext(bool restartWhenExhausted);
    void _clearMarks();

    std::vector<TargetAddressEntry> _entries;
    size_t _cursorEntry;
    size_t _cursorAddress;
    VrThreadMutex _mutex;
};

}  // namespace jinet
}  // namespace sockets
