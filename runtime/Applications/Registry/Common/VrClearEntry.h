#pragma once
// The configuration store entry that keeps its values in clear in the preferences store.
//
// The key path is mapped once, at construction: a path beginning (in any case) with
// "software/vantrel/", "software/brandell/" or "software/brandellinc/" names the domain
// "com.brandell.<next element>" and the rest of the path is the key prefix; a path beginning with
// "com.brandell" names its domain up to its first "/"; any other path is the key prefix in the
// domain "com.brandell". The process's accesses are serialised by one recursive mutex, "Mutex to
// protect registry file"; other processes are kept apart by the store's file lock.
#include <list>
#include <vector>
#include "VrNoncopyable.h"
#include "VrPreferences.h"
#include "VrRegEntry.h"

class VrMutex;

class VrClearEntry : public VrRegEntry, private VrNoncopyable {
public:
    VrClearEntry(const VrString& path, vruint32 scope);
    ~VrClearEntry() override;

    VrResult valueExists(const VrString& name) override;
    VrResult subEntryExists(const VrString& name) override;
    VrResult deleteEntry() override;
    VrRegEntry* openSubEntry(const VrString& name) override;
    VrResult getValueType(const VrString& name, vruint32& type) override;
    VrResult getString(const VrString& name, VrString& out, const char* defaultValue) override;
    VrResult getStringList(const VrString& name, std::list<VrString>& out,
                           const std::list<VrString>& defaultValue) override;
    VrResult getInt32(const VrString& name, vrint32& out, vrint32 defaultValue) override;
    VrResult getInt64(const VrString& name, vrint64& out, vrint64 defaultValue) override;
    VrResult getBinary(const VrString& name, VrMemBlock& out, const VrMemBlock& defaultValue) override;
    VrResult setString(const VrString& name, const char* value) override;
    VrResult setStringList(const VrString& name, const std::list<VrString>& value) override;
    VrResult setInt32(const VrString& name, vrint32 value) override;
    VrResult setInt64(const VrString& name, vrint64 value) override;
    VrResult setBinary(const VrString& name, const VrMemBlock& value) override;
    VrResult deleteValue(const VrString& name) override;
    VrResult reserved1() override;
    VrResult reserved2() override;

    const VrString& getPath() const { return _path; }
    const VrString& getDomainText() const { return _domainText; }
    const VrString& getKeyPrefix() const { return _keyPrefix; }
    vruint32 getScope() const { return _scope; }
    // Every key of the entry's domain in its scope, in the order the store keeps them; 2000 with
    // none when the domain holds nothing, a failure when the store cannot be read.
    VrResult copyDomainKeys(std::vector<VrString>& keys);
    // The preferences key of the value named name.
    VrString fullKey(const VrString& name) const;

    // The stored text of a string list: each element and a line feed, then one more line feed.
    static VrString joinStringList(const std::list<VrString>& list);
    // Back into a list; text that does not end with a line feed is no list and leaves out as it was.
    static void splitStringList(const VrString& text, std::list<VrString>& out);

    // One string value of an entry to set to text, or to remove.
    struct StringChange {
        const VrClearEntry* entry;
        VrString name;
        bool remove;
        VrString text;
    };
    // Applies the changes, of entries of one domain and scope, in a single durable change of the
    // store: a reader, or a run ended meanwhile, sees all of them or none. 2005 when the entries
    // differ in domain or scope.
    static VrResult changeStrings(const std::vector<StringChange>& changes);

    // Serialises every access of the process to the preferences store.
    static VrMutex& registryMutex();

protected:
    // The stored value (kind eNone when there is none) under the registry mutex.
    VrResult copyValue(const VrString& name, vrplatform::PrefValue& out);
    // Stores the value (NULL: removes it) and makes it durable, under the registry mutex.
    VrResult setValue(const VrString& name, const vrplatform::PrefValue* value);

private:
    void mapPath();
    // The stored number into out (left as it was on failure): 2008 when there is no value, 2026
    // when it is not a number.
    VrResult copyNumber(const VrString& name, vrint64& out);

    VrString _path;
    VrString _domainText;
    vrplatform::PrefUser _user;
    vrplatform::PrefHost _host;
    vruint32 _scope;
    VrString _keyPrefix;
};
