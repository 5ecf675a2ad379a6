/*
 * Keeps typed values in XML property-list files and changes them so that readers and other writers
 * see whole files only. Each public call on a domain first turns domain, user and host into a
 * path, then checks the ownership and mode of the store folders. Reads load the dictionary without
 * a lock and copy values out of it. Changes run through changeFile, which takes the file's lock,
 * loads the current dictionary, applies the caller's edit and swaps in a new file. The roots are
 * the only state shared between threads, and a mutex guards them.
 */
#include "VrPreferences.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrplatform {

namespace {

const char kUserRootVariable[] = "VR_PREFERENCES_USER_DIR";
const char kSystemRootVariable[] = "VR_PREFERENCES_SYSTEM_DIR";
const char kDefaultSystemRoot[] = "/var/lib/vrpreferences";
const char kStoreFolder[] = "vrpreferences";
// Leaves room for the host id, ".plist", ".lock" and the temporary name's suffix within NAME_MAX.
const size_t kMaxDomainLength = 200;

PrefStatus systemFailure(const char* operation, const std::string& path, int errnum) {
    PrefStatus s;
    s.code = PrefStatus::eSystem;
    s.errnum = errnum;
    s.operation = operation;
    s.path = path;
    return s;
}

PrefStatus failure(PrefStatus::Code code, const std::string& path) {
    PrefStatus s;
    s.code = code;
    s.path = path;
    return s;
}

bool isAbsolute(const char* p) { return p != nullptr && p[0] == '/'; }

// An explicit root is taken as it stands, while XDG_CONFIG_HOME and HOME count only when absolute.
// An empty result means that no home was found; filePath turns it into eNoUserFolder.
std::string environmentUserRoot() {
    const char* explicitRoot = getenv(kUserRootVariable);
    if (explicitRoot != nullptr && explicitRoot[0] != '\0') return explicitRoot;
    std::string config;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (isAbsolute(xdg)) {
        config = xdg;
    } else {
        const char* home = getenv("HOME");
        std::string homeDir;
        if (isAbsolute(home)) {
            homeDir = home;
        } else {
            struct passwd pw;
            struct passwd* found = nullptr;
            // The entry's strings live in this buffer, so the home folder is copied out before the
            // buffer goes.
            std::vector<char> buffer(16384);
            if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
                isAbsolute(found->pw_dir))
                homeDir = found->pw_dir;
            else
                return std::string();  // never a shared folder: another user could plant entries
        }
        config = homeDir + "/.config";
    }
    return config + "/" + kStoreFolder;
}

std::string environmentSystemRoot() {
    const char* explicitRoot = getenv(kSystemRootVariable);
    if (explicitRoot != nullptr && explicitRoot[0] != '\0') return explicitRoot;
    return kDefaultSystemRoot;
}

bool validDomain(const std::string& domain) {
    // A slash would let a domain name a file in another folder, and a NUL would cut the path short
    // when it is passed as a C string.
    return !domain.empty() && domain.size() <= kMaxDomainLength && domain.find('/') == std::string::npos &&
           domain.find('\0') == std::string::npos;
}

std::string folderOf(const std::string& path) {
    // "/a/b.plist" gives "/a", "/b.plist" gives "/", and a bare "b.plist" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p with the given mode for the folders it creates.
PrefStatus makeFolders(const std::string& folder, mode_t mode) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return PrefStatus();
        return systemFailure("mkdir", folder, ENOTDIR);
    }
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". EEXIST is accepted
    // because a parent may be there already or another process may make the folder at the same
    // moment. If a plain file holds the name, the next mkdir or the caller's second folder check
    // reports it.
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return systemFailure("mkdir", part, errno);
    }
    return PrefStatus();
}

// A store folder is ours alone: owned by us (an all-users folder may be root's) and writable by
// nobody else. A folder not there yet is no objection.
PrefStatus checkFolder(const std::string& folder, PrefUser user) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        // Not there yet (or below a file): making it, or reading from it, tells what is wrong.
        if (errno == ENOENT || errno == ENOTDIR) return PrefStatus();
        return systemFailure("stat", folder, errno);
    }
    if (!S_ISDIR(st.st_mode)) return systemFailure("open", folder, ENOTDIR);
    const uid_t me = geteuid();
    // For the all-users store a folder of root's passes as well as one of ours; for the current
    // user only our own does. Mode 0755 is accepted, 0775 is refused for its group write bit.
    const bool ownerOk = st.st_uid == me || (user == PrefUser::eAnyUser && st.st_uid == 0);
    if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return failure(PrefStatus::eUnsafeFolder, folder);
    return PrefStatus();
}

// The store root of a file that filePath made.
std::string rootOf(const std::string& path, PrefHost host) {
    std::string folder = folderOf(path);
    // A current-host file lies one folder deeper: "/r/ByHost/d.id.plist" belongs to root "/r", and
    // so does "/r/d.plist" for any host.
    return host == PrefHost::eCurrentHost ? folderOf(folder) : folder;
}

// The root and, when the file lies below it in a folder of its own (ByHost), that folder too.
PrefStatus checkStoreFolders(const std::string& root, const std::string& path, PrefUser user) {
    PrefStatus s = checkFolder(root, user);
    if (!s.ok()) return s;
    std::string folder = folderOf(path);
    if (folder != root) s = checkFolder(folder, user);
    return s;
}

// The whole file; exists is false when it is missing.
PrefStatus readWholeFile(const std::string& path, std::string& data, bool& exists) {
    data.clear();
    exists = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error: data stays empty and exists false. Other failures, such as a
        // denied open, are reported, so that an unreadable store is not taken for an empty one.
        if (errno == ENOENT) return PrefStatus();
        return systemFailure("open", path, errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return systemFailure("fstat", path, e);
    }
    // Opening a folder for reading succeeds, so the type has to be checked on the descriptor.
    // Anything but a regular file is reported as EISDIR.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return systemFailure("open", path, EISDIR);
    }
    if (static_cast<uint64_t>(st.st_size) > Preferences::kMaxFileSize) {
        close(fd);
        return failure(PrefStatus::eTooLarge, path);
    }
    exists = true;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return systemFailure("read", path, e);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // The size is checked again while reading because the file may grow after fstat. A file of
        // exactly kMaxFileSize bytes is still accepted.
        if (data.size() > Preferences::kMaxFileSize) {
            close(fd);
            return failure(PrefStatus::eTooLarge, path);
        }
    }
    close(fd);
    return PrefStatus();
}

// Owns a plist node.
class PlistHolder {
public:
    PlistHolder() = default;
    ~PlistHolder() {
        if (_node != nullptr) plist_free(_node);
    }
    // Two holders of one node would free it twice. Freeing a dictionary frees its entries too, so
    // nodes looked up in it must not be used after the holder is gone.
    PlistHolder(const PlistHolder&) = delete;
    PlistHolder& operator=(const PlistHolder&) = delete;
    plist_t get() const { return _node; }
    plist_t* out() { return &_node; }
    void reset(plist_t node) {
        if (_node != nullptr) plist_free(_node);
        _node = node;
    }

private:
    plist_t _node = nullptr;
};

// The dictionary of a file's text: a new empty one for an empty text.
PrefStatus parseDictionary(const std::string& data, const std::string& path, PlistHolder& dict) {
    if (data.empty()) {
        dict.reset(plist_new_dict());
        if (dict.get() == nullptr) return failure(PrefStatus::eNoMemory, path);
        return PrefStatus();
    }
    plist_t parsed = nullptr;
    // The length fits in 32 bits because both ways into this function cap the text at
    // kMaxFileSize, 67108864 bytes.
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &parsed);
    // The holder takes the node before its type is checked, so a root that is an array or a string
    // is freed as well when the text is refused.
    dict.reset(parsed);
    if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) return failure(PrefStatus::eCorrupt, path);
    return PrefStatus();
}

// The file's dictionary: a new empty one when the file is missing or empty.
PrefStatus loadDictionary(const std::string& path, PlistHolder& dict) {
    std::string data;
    bool exists = false;
    PrefStatus s = readWholeFile(path, data, exists);
    if (!s.ok()) return s;
    // exists is not needed here: a missing file leaves data empty, which parses as a new
    // dictionary.
    return parseDictionary(data, path, dict);
}

// Calls visit(key, node) for every entry of the dictionary, in file order.
template <typename Visit>
void forEachEntry(plist_t dict, Visit visit) {
    // Each key is allocated by the library and freed right after visit returns, so a visitor that
    // keeps it must copy it. The nodes still belong to the dictionary. A NULL key marks the end,
    // and visit must not add or remove entries.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (it == nullptr) return;
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(dict, it, &key, &node);
        if (key == nullptr) break;
        visit(key, node);
        free(key);
    }
    free(it);
}

// Copies the content out, so the result outlives the dictionary. Node types without a case of
// their own, such as booleans, dates and nested arrays, become eOther and carry no content.
PrefValue valueOfNode(plist_t node) {
    PrefValue v;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            // The pointer form: the copying form asserts on a text holding a NUL.
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) {
                v.kind = PrefValue::eOther;
                break;
            }
            v.kind = PrefValue::eString;
            v.text.assign(text, length);
            break;
        }
        case PLIST_UINT: {
            // Negative numbers are kept as their two's complement.
            uint64_t n = 0;
            plist_get_uint_val(node, &n);
            v.kind = PrefValue::eNumber;
            // A stored 18446744073709551615 comes back as -1; nodeOfValue makes the opposite cast
            // when it writes.
            v.number = static_cast<int64_t>(n);
            break;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            v.kind = PrefValue::eData;
            if (bytes != nullptr) v.bytes.assign(bytes, bytes + length);
            break;
        }
        default:
            v.kind = PrefValue::eOther;
            break;
    }
    return v;
}

// The new node belongs to the caller until plist_dict_set_item takes it. Kinds eNone and eOther
// have no stored form and give NULL, on which the callers stop without writing the file.
plist_t nodeOfValue(const PrefValue& v) {
    switch (v.kind) {
        case PrefValue::eString: return plist_new_string(v.text.c_str());
        case PrefValue::eNumber: return plist_new_uint(static_cast<uint64_t>(v.number));
        case PrefValue::eData:
            return plist_new_data(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        default: return nullptr;
    }
}

PrefStatus writeAll(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        // One write may take only part of the data; the pointer and the remaining size move on by
        // what was taken.
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemFailure("write", path, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return PrefStatus();
}

// Writes the dictionary to a temporary file beside path and renames it over path; the data and
// the rename are on disk when this returns.
PrefStatus replaceFile(const std::string& path, plist_t dict, mode_t mode) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    if (xml == nullptr) return failure(PrefStatus::eNoMemory, path);
    std::string folder = folderOf(path);
    std::string base = path.substr(path.rfind('/') + 1);
    // "/r/d.plist" gets a temporary file like "/r/.d.plist.XXXXXX". It must be in the same folder,
    // since rename is atomic only within one file system. mkostemp writes the real suffix into
    // temp, which the later calls use.
    std::string temp = folder + "/." + base + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        plist_to_xml_free(xml);
        return systemFailure("mkostemp", temp, e);
    }
    PrefStatus s;
    // mkostemp makes the file with mode 0600. Setting the mode here gives an all-users file its
    // 0644 whatever the umask, and does so before the file appears under its final name.
    if (fchmod(fd, mode) != 0) s = systemFailure("fchmod", temp, errno);
    if (s.ok()) s = writeAll(fd, xml, length, temp);
    plist_to_xml_free(xml);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing content.
    if (s.ok() && fsync(fd) != 0) s = systemFailure("fsync", temp, errno);
    // close stands first in the condition so that it runs after an earlier failure too; that
    // earlier failure is the one kept.
    if (close(fd) != 0 && s.ok()) s = systemFailure("close", temp, errno);
    if (s.ok() && rename(temp.c_str(), path.c_str()) != 0) s = systemFailure("rename", path, errno);
    // Up to here the old file is untouched, so removing the temporary file undoes everything.
    if (!s.ok()) {
        unlink(temp.c_str());
        return s;
    }
    // The rename itself is recorded in the folder, which needs its own fsync. A failure from here
    // on is reported although the new file is already in place.
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return systemFailure("open", folder, errno);
    if (fsync(dirFd) != 0) s = systemFailure("fsync", folder, errno);
    close(dirFd);
    return s;
}

// An exclusive flock on "<path>.lock", held while the object lives.
class FileLock {
public:
    PrefStatus acquire(const std::string& path, mode_t mode) {
        // The lock needs a file of its own because each change puts a new file at path: a lock on
        // the old file would not hold off a process that opens the new one. The lock file is left
        // in place for the next change.
        std::string lockPath = path + ".lock";
        _fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (_fd < 0) return systemFailure("open", lockPath, errno);
        // Waits as long as another holder keeps the lock. Each acquire opens the file anew, so two
        // threads of one process exclude each other just as two processes do.
        while (flock(_fd, LOCK_EX) != 0) {
            if (errno != EINTR) return systemFailure("flock", lockPath, errno);
        }
        return PrefStatus();
    }
    ~FileLock() {
        if (_fd >= 0) close(_fd);  // closing the last descriptor drops the lock
    }

private:
    int _fd = -1;
};

// Locks the file, re-reads it, lets change edit the dictionary and writes it back when change
// answers true.
template <typename Change>
PrefStatus changeFile(const std::string& root, const std::string& path, PrefUser user, Change change) {
    mode_t fileMode = user == PrefUser::eCurrentUser ? 0600 : 0644;
    mode_t folderMode = user == PrefUser::eCurrentUser ? 0700 : 0755;
    // Checked before anything is made, so that no folder or lock file is created inside a store
    // that is refused.
    PrefStatus s = checkStoreFolders(root, path, user);
    if (!s.ok()) return s;
    s = makeFolders(folderOf(path), folderMode);
    if (!s.ok()) return s;
    // Also what was just made, or made by someone else in between.
    s = checkStoreFolders(root, path, user);
    if (!s.ok()) return s;
    // Held until this function returns, after replaceFile has finished. Loading before the lock
    // was taken would let two writers start from the same content, and the later one would drop
    // the earlier one's change.
    FileLock lock;
    s = lock.acquire(path, fileMode);
    if (!s.ok()) return s;
    PlistHolder dict;
    s = loadDictionary(path, dict);
    if (!s.ok()) return s;
    bool changed = false;
    s = change(dict.get(), changed);
    // An edit that changed nothing leaves the file as it is, without a rewrite or an fsync.
    if (!s.ok() || !changed) return s;
    return replaceFile(path, dict.get(), fileMode);
}

}  // namespace

PrefValue PrefValue::makeString(const std::string& text) {
    PrefValue v;
    v.kind = eString;
    v.text = text;
    return v;
}

PrefValue PrefValue::makeNumber(int64_t number) {
    PrefValue v;
    v.kind = eNumber;
    v.number = number;
    return v;
}

PrefValue PrefValue::makeData(const void* data, size_t size) {
    PrefValue v;
    v.kind = eData;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (size > 0) v.bytes.assign(p, p + size);
    return v;
}

std::string PrefStatus::describe() const {
    switch (code) {
        case eOk: return "no error";
        case eBadDomain: return "refused preferences domain";
        case eSystem: {
            char buffer[256];
            // The form of strerror_r used here returns the text, which need not be in buffer, so
            // the returned pointer is the one to read.
            const char* reason = strerror_r(errnum, buffer, sizeof(buffer));
            return operation + " " + path + ": " + (reason != nullptr ? reason : "");
        }
        case eCorrupt: return "preferences file " + path + " is not a property list dictionary";
        case eTooLarge: return "preferences file " + path + " is too large";
        case eNoMemory: return "out of memory for preferences file " + path;
        case eNoUserFolder:
            return "no folder for the user's preferences: neither HOME, a password entry, XDG_CONFIG_HOME nor "
                   "VR_PREFERENCES_USER_DIR names one";
        case eUnsafeFolder:
            return "preferences folder " + path + " is owned by another user or writable by others; refused";
    }
    return "unknown preferences failure";
}

PrefStatus parsePreferencesText(const std::string& data, std::vector<std::pair<std::string, PrefValue>>& out) {
    out.clear();
    // Checked before parsing, as parseDictionary relies on the limit when it narrows the length.
    // The statuses carry an empty path because the text has no file here.
    if (data.size() > Preferences::kMaxFileSize) return failure(PrefStatus::eTooLarge, std::string());
    PlistHolder dict;
    PrefStatus s = parseDictionary(data, std::string(), dict);
    if (!s.ok()) return s;
    forEachEntry(dict.get(), [&](const char* key, plist_t node) { out.emplace_back(key, valueOfNode(node)); });
    return PrefStatus();
}

std::string preferencesHostId() {
    // Worked out once per process, so current-host paths stay the same while it runs even if the
    // host name changes.
    static const std::string id = [] {
        std::string data;
        bool exists = false;
        if (readWholeFile("/etc/machine-id", data, exists).ok()) {
            std::string clean;
            for (char c : data) {
                if (c == '\n') break;
                // Only ASCII letters and digits of the first line are kept, since the id becomes
                // part of a file name. An empty result or one over 64 characters falls through to
                // the host name.
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) clean += c;
            }
            if (!clean.empty() && clean.size() <= 64) return clean;
        }
        // A host name that is cut off may come without a terminator; the zeroed last byte, kept
        // out of the size passed, supplies one.
        char name[256] = {0};
        if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0' && strchr(name, '/') == nullptr)
            return std::string(name);
        return std::string("localhost");
    }();
    return id;
}

Preferences::Preferences(const std::string& userRoot, const std::string& systemRoot) {
    setRoots(userRoot, systemRoot);
}

Preferences& Preferences::shared() {
    static Preferences* instance = new Preferences();  // never destroyed: used until exit
    return *instance;
}

void Preferences::setRoots(const std::string& userRoot, const std::string& systemRoot) {
    Roots r;
    // The environment is read before the lock is taken, so the mutex covers just the assignment
    // and other threads see both roots change together.
    r.user = userRoot.empty() ? environmentUserRoot() : userRoot;
    r.system = systemRoot.empty() ? environmentSystemRoot() : systemRoot;
    std::lock_guard<std::mutex> hold(_lock);
    _roots = r;
}

Preferences::Roots Preferences::roots() const {
    std::lock_guard<std::mutex> hold(_lock);
    // Returns a copy, so a caller keeps a matching pair of roots even if setRoots runs meanwhile.
    return _roots;
}

std::string Preferences::userRoot() const { return roots().user; }
std::string Preferences::systemRoot() const { return roots().system; }

PrefStatus Preferences::filePath(const std::string& domain, PrefUser user, PrefHost host, std::string& path) const {
    path.clear();
    if (!validDomain(domain)) return failure(PrefStatus::eBadDomain, domain);
    Roots r = roots();
    // With root "/r", domain "d" and host id "h1" this leads to "/r/d.plist" for any host and
    // "/r/ByHost/d.h1.plist" for the current one. Nothing is created or looked up on disk here.
    const std::string& root = user == PrefUser::eCurrentUser ? r.user : r.system;
    if (root.empty()) return failure(PrefStatus::eNoUserFolder, std::string());
    if (host == PrefHost::eCurrentHost)
        path = root + "/ByHost/" + domain + "." + preferencesHostId() + ".plist";
    else
        path = root + "/" + domain + ".plist";
    return PrefStatus();
}

PrefStatus Preferences::copyValue(const std::string& domain, PrefUser user, PrefHost host, const std::string& key,
                                  PrefValue& out) const {
    out = PrefValue();
    std::string path;
    PrefStatus s = filePath(domain, user, host, path);
    if (!s.ok()) return s;
    // Reading takes no lock: a change arrives by rename, so the open finds either the old file or
    // the new one, complete. The folders are checked first because whoever can write in them
    // decides what is read.
    s = checkStoreFolders(rootOf(path, host), path, user);
    if (!s.ok()) return s;
    PlistHolder dict;
    s = loadDictionary(path, dict);
    if (!s.ok()) return s;
    plist_t node = plist_dict_get_item(dict.get(), key.c_str());
    // The node belongs to dict and is freed with it on return, so its content is copied into out.
    if (node != nullptr) out = valueOfNode(node);
    return PrefStatus();
}

PrefStatus Preferences::setValue(const std::string& domain, PrefUser user, PrefHost host, const std::string& key,
                                 const PrefValue* value) {
    std::string path;
    PrefStatus s = filePath(domain, user, host, path);
    if (!s.ok()) return s;
    if (value == nullptr) {
        // Removing from a domain that has no file creates nothing.
        PrefValue existing;
        s = copyValue(domain, user, host, key, existing);
        if (!s.ok() || existing.kind == PrefValue::eNone) return s;
    }
    return changeFile(rootOf(path, host), path, user, [&](plist_t dict, bool& changed) {
        if (value == nullptr) {
            // Looked up again under the lock, since another process may have removed the key after
            // the unlocked check above. In that case changed stays false and the file is not
            // rewritten.
            if (plist_dict_get_item(dict, key.c_str()) != nullptr) {
                plist_dict_remove_item(dict, key.c_str());
                changed = true;
            }
            return PrefStatus();
        }
        plist_t node = nodeOfValue(*value);
        if (node == nullptr) return failure(PrefStatus::eNoMemory, path);
        plist_dict_set_item(dict, key.c_str(), node);  // takes the node, frees a replaced one
        // Set even when the new value equals the old one, so storing always rewrites the file.
        changed = true;
        return PrefStatus();
    });
}

PrefStatus Preferences::setValues(const std::string& domain, PrefUser user, PrefHost host,
                                  const std::vector<std::pair<std::string, const PrefValue*>>& changes) {
    std::string path;
    PrefStatus s = filePath(domain, user, host, path);
    // The domain is checked even for an empty list, so a refused domain is reported either way.
    if (!s.ok() || changes.empty()) return s;
    return changeFile(rootOf(path, host), path, user, [&](plist_t dict, bool& changed) {
        // A failure returns before the file is replaced: nothing of the change is kept.
        for (const auto& change : changes) {
            const char* key = change.first.c_str();
            if (change.second == nullptr) {
                if (plist_dict_get_item(dict, key) != nullptr) {
                    plist_dict_remove_item(dict, key);
                    changed = true;
                }
                continue;
            }
            plist_t node = nodeOfValue(*change.second);
            if (node == nullptr) return failure(PrefStatus::eNoMemory, path);
            plist_dict_set_item(dict, key, node);
            changed = true;
        }
        return PrefStatus();
    });
}

PrefStatus Preferences::copyKeyList(const std::string& domain, PrefUser user, PrefHost host,
                                    std::vector<std::string>& keys) const {
    keys.clear();
    std::string path;
    PrefStatus s = filePath(domain, user, host, path);
    if (!s.ok()) return s;
    s = checkStoreFolders(rootOf(path, host), path, user);
    if (!s.ok()) return s;
    PlistHolder dict;
    s = loadDictionary(path, dict);
    if (!s.ok()) return s;
    // The list is a snapshot taken without the lock; a key in it may be gone by the time the
    // caller asks for its value.
    forEachEntry(dict.get(), [&](const char* key, plist_t) { keys.emplace_back(key); });
    return PrefStatus();
}

PrefStatus Preferences::removeKeysWithPrefix(const std::string& domain, PrefUser user, PrefHost host,
                                             const std::string& prefix, size_t* removed) {
    if (removed != nullptr) *removed = 0;
    std::string path;
    PrefStatus s = filePath(domain, user, host, path);
    if (!s.ok()) return s;
    std::vector<std::string> keys;
    s = copyKeyList(domain, user, host, keys);
    // Leaves early for an empty or missing domain, so that no folder or lock file is made for it.
    // The keys found here decide nothing else: the edit below lists them again under the lock.
    if (!s.ok() || keys.empty()) return s;
    return changeFile(rootOf(path, host), path, user, [&](plist_t dict, bool& changed) {
        // Collected first: removing while iterating would disturb the iterator.
        std::vector<std::string> doomed;
        forEachEntry(dict, [&](const char* key, plist_t) {
            // Compares only the length of the prefix: "q." matches "q.1" but not "qa". An empty
            // prefix compares nothing and so matches each key.
            if (strncmp(key, prefix.c_str(), prefix.size()) == 0) doomed.emplace_back(key);
        });
        for (const std::string& k : doomed) plist_dict_remove_item(dict, k.c_str());
        changed = !doomed.empty();
        // Counted before the file is replaced, so the number holds only when the call answers eOk.
        if (removed != nullptr) *removed = doomed.size();
        return PrefStatus();
    });
}

}  // namespace vrplatform
