/*
 * Keeps the registered address lists as entries and hands out their addresses one at a time. A
 * caller first selects, which puts the cursor on a free address, and then takes, which marks that
 * address used and returns it with its entry's key. Taking leaves the cursor where it is, so
 * another selection is needed before the next take. Adding and removing count the uses of an
 * entry, and removal also repairs the cursor. The public instance methods lock the mutex, while
 * the private helpers rely on their caller holding it.
 */
#include "TargetAddressList.h"

#include <new>

#include "VrOpensslHash.h"

namespace sockets {
namespace jinet {

namespace {
// Two separate JAddress objects match when their host texts are equal. A null address matches only
// another null, so null items can still be found and removed.
bool sameAddress(const JAddressPtr& a, const JAddressPtr& b) {
    if (!a || !b) return a == b;
    return !(a->getHostText() != b->getHostText());
}
}  // namespace

TargetAddressList::TargetAddressList() : _cursorEntry(0), _cursorAddress(0) {}

// Needs no lock, as it reads only its argument. An empty pointer comes back when the block cannot
// be created, sized or written; a failed digest alone only leads to the fallback below.
std::shared_ptr<VrMemBlock> TargetAddressList::makeKey(const JAddressList& addresses) {
    std::shared_ptr<VrMemBlock> key;
    try {
        key = std::make_shared<VrMemBlock>();
    } catch (const std::bad_alloc&) {
        return key;
    }
    // Six addresses reserve 24 bytes, more than the 20 bytes of a SHA-1 digest; with five or fewer
    // the digest fills the whole reserved size.
    if (key->resize(4 * addresses.size()) != VrError::eNoError) return std::shared_ptr<VrMemBlock>();
    VrMemBlock records;
    VrMemWriter writer(records, 0, 0);
    for (const JAddressPtr& address : addresses) {
        // A null address still writes a record, that of an empty string, so the addresses behind
        // it keep their position in the hashed data.
        if (writer.writeString(address ? address->getHostText() : VrString()) != VrError::eNoError)
            return std::shared_ptr<VrMemBlock>();
    }
    std::shared_ptr<wexcrypto::IHash> sha1;
    VrResult created = wexcrypto::openssl::createSha1(sha1);
    if (created.isSuccess() && sha1) {
        VrMemReader in(records);
        VrMemBlock digest;
        VrMemWriter out(digest, 0, 0);
        // Over the front of the key: a longer key keeps its zero tail.
        if (sha1->computeHash(in, out) == VrError::eNoError && digest.getSize() > 0 &&
            key->write(digest.getData(), digest.getSize(), 0).isSuccess())
            return key;
    }
    // No digest: the records themselves (never shorter than 4 bytes per address).
    if (key->write(records.getData(), records.getSize(), 0).isError()) return std::shared_ptr<VrMemBlock>();
    return key;
}

vruint32 TargetAddressList::getAddressCount() {
    VrScopedLock hold(_mutex);
    size_t count = 0;
    for (const TargetAddressEntry& entry : _entries) count += entry.addresses.size();
    return static_cast<vruint32>(count);
}

// Order and length count: {a, b} does not match {b, a} or {a}. The entry count serves as the "not
// found" index, so callers must compare the result with the size before using it.
size_t TargetAddressList::_findEntry(const JAddressList& addresses) const {
    for (size_t i = 0; i < _entries.size(); ++i) {
        const TargetAddressEntry& entry = _entries[i];
        if (entry.addresses.size() != addresses.size()) continue;
        bool match = true;
        for (size_t k = 0; k < addresses.size() && match; ++k)
            match = sameAddress(entry.addresses[k].address, addresses[k]);
        if (match) return i;
    }
    return _entries.size();
}

size_t TargetAddressList::findEntry(const JAddressList& addresses) {
    VrScopedLock hold(_mutex);
    return _findEntry(addresses);
}

// A repeated list only raises the use count; its used marks, its key and the cursor stay as they
// are. A new entry goes to the end, so existing indexes and the cursor remain valid.
void TargetAddressList::addAddresses(const JAddressList& addresses) {
    VrScopedLock hold(_mutex);
    if (_entries.empty()) {
        _cursorEntry = 0;
        _cursorAddress = 0;
    }
    size_t index = _findEntry(addresses);
    if (index < _entries.size()) {
        ++_entries[index].useCount;
        return;
    }
    TargetAddressEntry entry;
    entry.useCount = 1;
    for (const JAddressPtr& address : addresses) entry.addresses.push_back(TargetAddressItem{address, false});
    // The key can be empty if makeKey fails; the entry is registered all the same.
    entry.key = makeKey(addresses);
    _entries.push_back(entry);
}

void TargetAddressList::removeAddresses(const JAddressList& addresses) {
    VrScopedLock hold(_mutex);
    size_t index = _findEntry(addresses);
    if (index >= _entries.size()) return;
    if (--_entries[index].useCount > 0) return;
    bool reselect = false;
    // Keeps the cursor on the same entry although the indexes shift. With entries A, B, C and the
    // cursor on C (2), removing A makes it 1, which is C again. If the cursor's own entry goes,
    // the follower slides into its index; removing the last entry wraps the cursor to 0. This must
    // be settled before the erase, while index and size still describe the old vector.
    if (_cursorEntry > index) {
        --_cursorEntry;
    } else if (_cursorEntry == index) {
        reselect = true;
        if (index == _entries.size() - 1) _cursorEntry = 0;
    }
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(index));
    if (_entries.empty()) {
        _cursorEntry = 0;
        _cursorAddress = 0;
        return;
    }
    // The address index still comes from the erased entry and may be too large for its successor.
    // The selection then stays there if that address is free, or moves on to a free one, without
    // clearing any marks.
    if (reselect) {
        if (_cursorEntry < _entries.size() && _cursorAddress >= _entries[_cursorEntry].addresses.size())
            _cursorAddress = 0;
        (void)_selectNext(false);
    }
}

bool TargetAddressList::selectNextAddress(bool restartWhenExhausted) {
    VrScopedLock hold(_mutex);
    return _selectNext(restartWhenExhausted);
}

bool TargetAddressList::_selectNext(bool restartWhenExhausted) {
    if (_entries.empty()) return false;
    // A free address under the cursor is kept, so selecting twice without a take in between does
    // not skip an address.
    if (_cursorEntry < _entries.size() && _cursorAddress < _entries[_cursorEntry].addresses.size() &&
        !_entries[_cursorEntry].addresses[_cursorAddress].used)
        return true;
    // Example with two entries of three addresses and the cursor on a used (0,1): the search
    // visits (1,2), (1,0), (1,1), then (0,2), (0,0), (0,1). The modulo also brings a cursor entry
    // beyond the end back into range.
    const size_t count = _entries.size();
    const size_t e0 = _cursorEntry;
    size_t a0 = _cursorAddress;
    // Entries after e0 first, e0 last; in each, the addresses after a0 first, a0 last. a0
    // carries over from entry to entry.
    for (size_t step = 1; step <= count; ++step) {
        const size_t e = (e0 + step) % count;
        _cursorEntry = e;
        std::vector<TargetAddressItem>& items = _entries[e].addresses;
        const size_t n = items.size();
        if (n == 0) continue;
        // An entry too short for the carried index resets it for the remaining entries too. The
        // search here then begins at address 1, or at 0 if there is only one.
        if (a0 >= n) {
            a0 = 0;
            _cursorAddress = 0;
        }
        for (size_t k = 1; k <= n; ++k) {
            const size_t a = (a0 + k) % n;
            _cursorAddress = a;
            if (!items[a].used) return true;
        }
    }
    // The cursor may have moved even though nothing was found: from (0,2), with three addresses in
    // entry 0 and one in entry 1, it ends on (0,0).
    if (!restartWhenExhausted) return false;
    _clearMarks();
    _cursorEntry = 0;
    _cursorAddress = 0;
    return true;
}

void TargetAddressList::_clearMarks() {
    for (TargetAddressEntry& entry : _entries)
        for (TargetAddressItem& item : entry.addresses) item.used = false;
}

void TargetAddressList::clearUsedMarks() {
    VrScopedLock hold(_mutex);
    _clearMarks();
    _cursorEntry = 0;
    _cursorAddress = 0;
}

// Does not look at the used mark, so taking twice without selecting returns the same address
// again. On false both output arguments are left untouched.
bool TargetAddressList::takeCurrentAddress(JAddressPtr& address, std::shared_ptr<VrMemBlock>& key) {
    VrScopedLock hold(_mutex);
    if (_cursorEntry >= _entries.size()) return false;
    TargetAddressEntry& entry = _entries[_cursorEntry];
    if (_cursorAddress >= entry.addresses.size()) return false;
    entry.addresses[_cursorAddress].used = true;
    address = entry.addresses[_cursorAddress].address;
    key = entry.key;
    return true;
}

bool TargetAddressList::findAddress(const JAddressPtr& address, std::shared_ptr<VrMemBlock>& key) {
    VrScopedLock hold(_mutex);
    for (const TargetAddressEntry& entry : _entries) {
        for (const TargetAddressItem& item : entry.addresses) {
            if (sameAddress(item.address, address)) {
                key = entry.key;
                return true;
            }
        }
    }
    return false;
}

// Marks are cleared only after a match is found. The chosen address itself stays free, so the next
// selection keeps it and the next take returns it.
bool TargetAddressList::selectAddress(const JAddressPtr& address) {
    VrScopedLock hold(_mutex);
    for (size_t e = 0; e < _entries.size(); ++e) {
        for (size_t a = 0; a < _entries[e].addresses.size(); ++a) {
            if (sameAddress(_entries[e].addresses[a].address, address)) {
                _clearMarks();
                _cursorEntry = e;
                _cursorAddress = a;
                return true;
            }
        }
    }
    return false;
}

size_t TargetAddressList::getEntryCount() {
    VrScopedLock hold(_mutex);
    return _entries.size();
}

void TargetAddressList::getCursor(size_t& entry, size_t& address) {
    VrScopedLock hold(_mutex);
    entry = _cursorEntry;
    address = _cursorAddress;
}

// No range check here; taking from a position outside the entries returns false, and the next
// selection wraps it back.
void TargetAddressList::setCursor(size_t entry, size_t address) {
    VrScopedLock hold(_mutex);
    _cursorEntry = entry;
    _cursorAddress = address;
}

bool TargetAddressList::isUsed(size_t entry, size_t address) {
    VrScopedLock hold(_mutex);
    if (entry >= _entries.size() || address >= _entries[entry].addresses.size()) return false;
    return _entries[entry].addresses[address].used;
}

vruint32 TargetAddressList::getUseCount(size_t entry) {
    VrScopedLock hold(_mutex);
    // A registered entry has at least one use, so 0 means the index is outside the entries.
    return entry < _entries.size() ? _entries[entry].useCount : 0;
}

std::shared_ptr<VrMemBlock> TargetAddressList::getKey(size_t entry) {
    VrScopedLock hold(_mutex);
    return entry < _entries.size() ? _entries[entry].key : std::shared_ptr<VrMemBlock>();
}

}  // namespace jinet
}  // namespace sockets
