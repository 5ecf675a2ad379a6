#pragma once
// Linux stand-in for the platform preferences system: one XML property-list file per domain and
// scope, read fresh by every call and replaced atomically by every change, so that several
// processes can share a domain (one adds values while another removes them).
//
// Files: <root>/<domain>.plist for any host, <root>/ByHost/<domain>.<host id>.plist for the
// current host. The current user's root is $VR_PREFERENCES_USER_DIR, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/vrpreferences, $HOME falling back to the password entry's
// home and to nothing else (files mode 0600); the all-users root is
// $VR_PREFERENCES_SYSTEM_DIR, else /var/lib/vrpreferences (files mode 0644, readable by every
// user). A change takes an flock on "<file>.lock", re-reads the file, writes a temporary file,
// fsyncs it, renames it over the file and fsyncs the folder before it returns. A file that does
// not parse is reported and never replaced.
//
// Whoever can write in a store's folders decides what it holds (the uploader uploads and deletes
// what its queue there names): a root or its ByHost folder owned by another user (for the
// all-users root: by neither root nor us), or writable by group or others, is refused.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vrplatform {

enum class PrefUser { eAnyUser, eCurrentUser };
enum class PrefHost { eAnyHost, eCurrentHost };

// One stored value. Numbers are kept as signed 64-bit values whatever width wrote them.
struct PrefValue {
    enum Kind { eNone, eString, eNumber, eData, eOther };
    Kind kind = eNone;
    std::string text;            // eString: UTF-8 as stored (a file may hold a NUL in it)
    int64_t number = 0;          // eNumber
    std::vector<uint8_t> bytes;  // eData

    static PrefValue makeString(const std::string& text);
    static PrefValue makeNumber(int64_t number);
    static PrefValue makeData(const void* data, size_t size);
};

struct PrefStatus {
    enum Code {
        eOk,
        eBadDomain,  // empty, too long, or holding "/" or a NUL
        eSystem,     // a system call failed: errnum, operation and path tell which
        eCorrupt,    // the file is not a property list whose top is a dictionary
        eTooLarge,   // the file is larger than the store reads
        eNoMemory,
        eNoUserFolder,  // no folder for the user's store: no HOME, password entry or setting
        eUnsafeFolder   // a store folder others can write to (path tells which)
    };
    Code code = eOk;
    int errnum = 0;
    std::string operation;
    std::string path;

    bool ok() const { return code == eOk; }
    // "<operation> <path>: <reason>" for log lines and result messages.
    std::string describe() const;
};

class Preferences {
public:
    static const size_t kMaxFileSize = 64u << 20;

    // Empty roots come from the environment, then the defaults above.
    explicit Preferences(const std::string& userRoot = std::string(),
                         const std::string& systemRoot = std::string());
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // The store of the process, with its roots taken from the environment at first use.
    static Preferences& shared();

    // Points the store at other roots (empty: environment, then default), for tests and tools.
    // The user's root stays empty when nothing names a home; every user-scope call then fails
    // with eNoUserFolder.
    void setRoots(const std::string& userRoot, const std::string& systemRoot);
    std::string userRoot() const;
    std::string systemRoot() const;

    // The file of a domain and scope (empty with eBadDomain for a refused domain, with
    // eNoUserFolder when the user's store has no root).
    PrefStatus filePath(const std::string& domain, PrefUser user, PrefHost host, std::string& path) const;

    // kind eNone when the file or the key is missing.
    PrefStatus copyValue(const std::string& domain, PrefUser user, PrefHost host, const std::string& key,
                         PrefValue& out) const;
    // Stores the value, or removes the key when value is NULL, and makes it durable.
    PrefStatus setValue(const std::string& domain, PrefUser user, PrefHost host, const std::string& key,
                        const PrefValue* value);
    // Several keys stored (or removed, for a NULL value) in one durable change of the file: a
    // reader sees all of them or none, and a run ended in between leaves none.
    PrefStatus setValues(const std::string& domain, PrefUser user, PrefHost host,
                         const std::vector<std::pair<std::string, const PrefValue*>>& changes);
    // Every key of the domain in file order; empty when there is no file.
    PrefStatus copyKeyList(const std::string& domain, PrefUser user, PrefHost host,
                           std::vector<std::string>& keys) const;
    // Removes, in one change, every key that begins with prefix (every key for an empty prefix).
    PrefStatus removeKeysWithPrefix(const std::string& domain, PrefUser user, PrefHost host,
                                    const std::string& prefix, size_t* removed);

private:
    struct Roots {
        std::string user;
        std::string system;
    };
    Roots roots() const;

    mutable std::mutex _lock;  // guards the roots only; files are guarded by flock
    Roots _roots;
};

// The keys and values of a preferences file's text, in file order (eCorrupt when it is no
// property-list dictionary).
PrefStatus parsePreferencesText(const std::string& data, std::vector<std::pair<std::string, PrefValue>>& out);

// The id that names current-host files: /etc/machine-id, else the host name.
std::string preferencesHostId();

}  // namespace vrplatform
