#pragma once
// A node of the configuration store, named by a registry-style key path ("Software/BrandellInc/
// Quorvane/Upload/YEM"). Each value of the node is one preferences key: the node's key prefix,
// "/" and the value's name. Values are read with a default (2008 when nothing is stored, 2026
// when something of another kind is) and every write or deletion is on disk when it returns.
#include <list>
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrTypes.h"

namespace VrRegValueType {
enum : vruint32 { eNone = 0, eString = 1, eStringList = 2, eNumber = 3, eBinary = 4 };
}

// Scopes: 0 all users on this host, 2 all users on any host, 1 and every other value the
// current user on this host.
namespace VrRegScope {
enum : vruint32 { eAllUsersThisHost = 0, eCurrentUser = 1, eAllUsersAnyHost = 2 };
}

class VrRegEntry {
public:
    virtual ~VrRegEntry() {}

    // 1001 when a value of any kind is stored under the name, else 1000.
    virtual VrResult valueExists(const VrString& name) = 0;
    // 1001 when some key lies below <prefix>/<name>/, else 1000.
    virtual VrResult subEntryExists(const VrString& name) = 0;
    // Removes every value and sub-entry of this node.
    virtual VrResult deleteEntry() = 0;
    // A new entry for the node below this one, owned by the caller.
    virtual VrRegEntry* openSubEntry(const VrString& name) = 0;
    virtual VrResult getValueType(const VrString& name, vruint32& type) = 0;
    virtual VrResult getString(const VrString& name, VrString& out, const char* defaultValue) = 0;
    virtual VrResult getStringList(const VrString& name, std::list<VrString>& out,
                                   const std::list<VrString>& defaultValue) = 0;
    virtual VrResult getInt32(const VrString& name, vrint32& out, vrint32 defaultValue) = 0;
    virtual VrResult getInt64(const VrString& name, vrint64& out, vrint64 defaultValue) = 0;
    virtual VrResult getBinary(const VrString& name, VrMemBlock& out, const VrMemBlock& defaultValue) = 0;
    virtual VrResult setString(const VrString& name, const char* value) = 0;
    virtual VrResult setStringList(const VrString& name, const std::list<VrString>& value) = 0;
    virtual VrResult setInt32(const VrString& name, vrint32 value) = 0;
    virtual VrResult setInt64(const VrString& name, vrint64 value) = 0;
    virtual VrResult setBinary(const VrString& name, const VrMemBlock& value) = 0;
    // Removes the value; 2000 whether or not one was stored.
    virtual VrResult deleteValue(const VrString& name) = 0;
    // Kept for later use: 2018.
    virtual VrResult reserved1() = 0;
    virtual VrResult reserved2() = 0;
};
