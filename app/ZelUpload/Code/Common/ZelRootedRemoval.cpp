/*
 * Deletes files and folder trees below a root by walking down from the root's descriptor rather
 * than by using the full path. The two path functions at the end turn a path into elements under
 * the root, open a RootedFolder on them and let it remove the entry or itself. Resolving the path
 * only yields those elements; the walk opens each one afresh and refuses links, so a folder
 * changed in between makes it fail. The root must already be a real path, because it is compared
 * as text with realpath results. A RootedFolder removes nothing until its open has succeeded.
 */
#include "ZelRootedRemoval.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace zelremoval {

namespace {

// Deeper trees are left where they are: each level holds one descriptor.
const int kMaxDepth = 64;
// O_NOFOLLOW guards just the last element of a path, which is why callers open one element at a
// time with these flags.
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An empty string gives no elements and succeeds, which stands for the root itself. "a/b" gives
// "a" and "b", while "/a", "a//b" and "a/" fail because each contains an empty element. On
// failure, elements may already hold the ones before the bad one.
bool splitElements(const std::string& relative, std::vector<std::string>& elements) {
    size_t pos = 0;
    while (pos <= relative.size() && !relative.empty()) {
        size_t end = relative.find('/', pos);
        if (end == std::string::npos) end = relative.size();
        std::string element = relative.substr(pos, end - pos);
        if (!plainName(element)) return false;
        elements.push_back(element);
        pos = end + 1;
    }
    return true;
}

VrResult fromErrno(int err, const char* what, const std::string& name) {
    VrResultCode code = VrError::eIOError;
    // With kDirFlags a link may be reported as ELOOP or as ENOTDIR depending on the system, so
    // both map to the same code.
    if (err == ENOENT) code = VrError::eNotFound;
    else if (err == ELOOP || err == ENOTDIR) code = VrError::eNoAccess;
    return VrResult(code, "%s '%s': %s", what, name.c_str(), strerror(err));
}

bool realPath(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == NULL) return false;
    out = buffer;
    return true;
}

// The slash added to the root makes the match end at an element: "/a/bc" is not below "/a/b",
// though the text starts alike. A root of "/" already ends in one. rest is empty for the root
// itself and is left untouched when the result is false.
bool below(const std::string& resolved, const std::string& realRoot, std::string& rest) {
    if (resolved == realRoot) {
        rest.clear();
        return true;
    }
    std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
    if (resolved.compare(0, prefix.size(), prefix) != 0) return false;
    rest = resolved.substr(prefix.size());
    return true;
}

// Removes what dirfd holds, depth first; false when something stayed.
bool removeContents(int dirfd, int depth) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dirfd
    // stays usable for the calls below. dirfd itself remains the caller's to close.
    int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* dir = fdopendir(dup);
    if (dir == NULL) {
        ::close(dup);
        return false;
    }
    // The names are gathered before anything is removed, because deleting entries while readdir
    // runs may change what it returns. It also frees the listing's descriptor before the recursion
    // goes deeper.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);

    bool all = true;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that is already gone counts as removed; other failures are noted and the
            // loop goes on with the next name.
            if (errno != ENOENT) all = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A folder swapped in meanwhile fails with EISDIR and stays.
            if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) all = false;
            continue;
        }
        // The first call passes depth 1, so folders found inside the 64th level are not entered
        // and the result becomes false.
        if (depth >= kMaxDepth) {
            all = false;
            continue;
        }
        int sub = openat(dirfd, name.c_str(), kDirFlags);
        if (sub < 0) {
            all = false;
            continue;
        }
        if (!removeContents(sub, depth + 1)) all = false;
        ::close(sub);
        // This is tried even when something stayed inside: the call then fails because the folder
        // is not empty, and the folder stays too.
        if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) all = false;
    }
    return all;
}

}  // namespace

// Device and inode identify the file; size and modification time, down to the nanosecond, also
// reveal one rewritten in place or a new file that got the old inode number.
bool sameFile(const struct stat& now, const struct stat& expected) {
    return now.st_dev == expected.st_dev && now.st_ino == expected.st_ino && now.st_size == expected.st_size &&
           now.st_mtim.tv_sec == expected.st_mtim.tv_sec && now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec;
}

// Only the folder part goes through realpath, so a link as the last element is kept as the link
// and not replaced by its target. With the root "/r", "/r/x/../f" has the folder "/r/x/..", which
// resolves to "/r", and relative becomes "f". A path without a slash is taken from the working
// folder.
bool relativeBelow(const std::string& realRoot, const std::string& path, std::string& relative) {
    std::string folder = ".";
    std::string name = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (!plainName(name)) return false;
    std::string resolved, rest;
    if (!realPath(folder, resolved) || !below(resolved, realRoot, rest)) return false;
    relative = rest.empty() ? name : rest + "/" + name;
    return true;
}

// Here the whole path is resolved, last element included, so a link to a folder yields the folder
// it leads to. The root gives an empty relative path and is refused.
bool relativeFolderBelow(const std::string& realRoot, const std::string& folder, std::string& relative) {
    std::string resolved;
    return realPath(folder, resolved) && below(resolved, realRoot, relative) && !relative.empty();
}

void RootedFolder::close() {
    if (_fd >= 0) ::close(_fd);
    if (_parent >= 0) ::close(_parent);
    _fd = _parent = -1;
    _name.clear();
}

// Any folder held before is closed first, so after a failure the object holds nothing. The walk
// keeps two descriptors, the current folder and its parent, and the members are set only once all
// elements are open. With no elements the parent stays -1, which marks the root.
VrResult RootedFolder::open(const std::string& realRoot, const std::string& relative) {
    close();
    std::vector<std::string> elements;
    if (!splitElements(relative, elements))
        return VrResult(VrError::eBadParameter, "'%s' is no path below the root", relative.c_str());
    // The root is trusted as it is: a real path, its last element no link.
    int current = ::open(realRoot.c_str(), kDirFlags);
    if (current < 0) return fromErrno(errno, "open", realRoot);
    int parent = -1;
    for (const std::string& element : elements) {
        int next = openat(current, element.c_str(), kDirFlags);
        if (next < 0) {
            // errno is saved because the close calls may overwrite it.
            int err = errno;
            ::close(current);
            if (parent >= 0) ::close(parent);
            return fromErrno(err, "open", element);
        }
        if (parent >= 0) ::close(parent);
        parent = current;
        current = next;
    }
    _parent = parent;
    _fd = current;
    _name = elements.empty() ? std::string() : elements.back();
    return VrResult(VrError::eNoError);
}

// The checks run from cheap to final: the name, the entry's kind, its identity, then the unlink.
// With no expected file, any regular file or link of that name is removed.
VrResult RootedFolder::removeEntry(const std::string& name, const struct stat* expected, bool linkTarget) {
    if (_fd < 0) return VR_RESULT_NEW(VrError::eNotInitialized);
    if (!plainName(name)) return VrResult(VrError::eBadParameter, "'%s' is no entry name", name.c_str());
    struct stat st;
    if (fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fromErrno(errno, "stat", name);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return VrResult(VrError::eBadParameter, "'%s' is no file", name.c_str());
    // This second stat follows the link and overwrites st with the target's data, so the
    // comparison below looks at the target. The unlink still acts on the name and so removes the
    // link.
    if (expected != nullptr && linkTarget && S_ISLNK(st.st_mode) && fstatat(_fd, name.c_str(), &st, 0) != 0)
        return VrResult(VrError::eBadState, "'%s' leads nowhere now", name.c_str());
    if (expected != nullptr && !sameFile(st, *expected))
        return VrResult(VrError::eBadState, "'%s' changed", name.c_str());
    if (unlinkat(_fd, name.c_str(), 0) != 0) return fromErrno(errno, "unlink", name);
    return VrResult(VrError::eNoError);
}

VrResult RootedFolder::removeSelfIfEmpty() {
    if (_fd < 0) return VR_RESULT_NEW(VrError::eNotInitialized);
    if (_parent < 0) return VrResult(VrError::eBadParameter, "%s", "The root is never removed");
    // Only the folder this object holds: one put in its place since is another folder.
    struct stat held, now;
    if (fstat(_fd, &held) != 0) return fromErrno(errno, "stat", _name);
    if (fstatat(_parent, _name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return fromErrno(errno, "stat", _name);
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino)
        return VrResult(VrError::eBadState, "'%s' was replaced", _name.c_str());
    // rmdir itself tests for emptiness, so no listing is needed. Systems report a filled folder as
    // ENOTEMPTY or EEXIST.
    if (unlinkat(_parent, _name.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return VrResult(VrError::eBusy, "'%s' is not empty", _name.c_str());
        return fromErrno(errno, "rmdir", _name);
    }
    return VrResult(VrError::eNoError);
}

VrResult RootedFolder::removeSelfAndContents() {
    if (_fd < 0) return VR_RESULT_NEW(VrError::eNotInitialized);
    if (_parent < 0) return VrResult(VrError::eBadParameter, "%s", "The root is never removed");
    bool all = removeContents(_fd, 1);
    VrResult r = removeSelfIfEmpty();
    // When the folder is not empty because entries could not be removed, the caller gets an I/O
    // error instead of eBusy. If all listed entries went but the folder still fails, the result of
    // that last step is passed on.
    if (r.isError() && !all) return VrResult(VrError::eIOError, "Entries of '%s' stay", _name.c_str());
    return r;
}

VrResult removeFileBelow(const std::string& realRoot, const std::string& path, const struct stat* expected) {
    std::string relative;
    if (!relativeBelow(realRoot, path, relative))
        return VrResult(VrError::eBadParameter, "'%s' lies outside '%s'", path.c_str(), realRoot.c_str());
    // "a/b/f" splits into the folder "a/b" and the name "f". A bare "f" gives an empty folder,
    // which opens the root itself.
    size_t slash = relative.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    RootedFolder holder;
    VrResult r = holder.open(realRoot, folder);
    if (r.isError()) return r;
    return holder.removeEntry(name, expected, true);
}

VrResult removeFolderBelow(const std::string& realRoot, const std::string& folder) {
    std::string relative;
    if (!relativeFolderBelow(realRoot, folder, relative))
        return VrResult(VrError::eBadParameter, "'%s' lies outside '%s'", folder.c_str(), realRoot.c_str());
    RootedFolder holder;
    VrResult r = holder.open(realRoot, relative);
    if (r.isError()) return r;
    return holder.removeSelfAndContents();
}

}  // namespace zelremoval
