/*
 * Creates, tests and removes folders through POSIX calls, after VrFile::toSystemPath has turned
 * each path into its UTF-8 form. Creation recurses upward to the nearest existing folder and makes
 * the missing ones on the way back. Tree removal recurses downward with a descriptor for each
 * level, gathers failures as lines of one result and carries on with the remaining entries. The
 * home folder helper feeds the shortening of paths to "$HOME".
 */
#include "VrDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <string>

#include "VrFile.h"
#include "VrFileSpec.h"
#include "VrPlatformPaths.h"
#include "VrUTF8String.h"

VrResult VrDirectory::makeDirectory(const VrString& path) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(VrFile::toSystemPath(path, systemPath));
    if (mkdir(systemPath.c_str(), 0777) != 0) {
        // errno is read into the inner result first, before any other call can change it. create()
        // compares the code of this result with eExists, so it has to keep telling an existing
        // name from other failures.
        VrResult failed(VrResult("mkdir()", errno), "Error occurred", __FILE__, __LINE__, NULL);
        failed.appendFormat("Failed to create directory \"%s\"", path.c_str());
        return failed;
    }
    return VrResult(VrError::eNoError);
}

// Parents come first: for "/a/b/c" with only "/a" present, the calls go up to "/a", find it and
// return, then "/a/b" and "/a/b/c" are made in that order. The recursion ends at an existing
// folder, or when no parent part is left.
VrResult VrDirectory::create(const VrString& path) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (exists(path) == VrStatus::eYes) return VrResult(VrError::eNoError);
    VrString parent(path);
    if (VrFileSpec::removePart(VrFileSpec::eLastElement, parent).isSuccess() && parent.length() > 0)
        VR_RETURN_IF_FAILED(create(parent));
    VrResult made = makeDirectory(path);
    // Someone else may have made it meanwhile; a file of that name is no folder, though.
    if (made.isError() && (made.getCode() != VrError::eExists || exists(path) != VrStatus::eYes))
        return VR_RESULT_WRAP(made);
    return VrResult(VrError::eNoError);
}

// The answer is a status code, not a bool: eYes, eNo, or ePreconditionFailed for an empty path, so
// compare it with eYes. stat follows links, so a link to a folder counts as a folder. A failing
// stat, whatever its errno, gives eNo.
VrResultCode VrDirectory::exists(const VrString& path) {
    if (path.length() == 0) return VrError::ePreconditionFailed;
    VrString collapsed(path);
    VrFileSpec::collapseSlashes(collapsed);
    VrUTF8String systemPath;
    if (VrFile::toSystemPath(collapsed, systemPath).isError()) return VrStatus::eNo;
    struct stat st;
    if (stat(systemPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return VrStatus::eYes;
    return VrStatus::eNo;
}

namespace {

// The names of an open folder, "." and ".." left out. The descriptor stays open.
bool listNames(int dirFd, std::list<std::string>& names, int& error) {
    // closedir also closes the descriptor its stream was built on, so the walk gets a duplicate
    // and dirFd stays usable for the removals that follow.
    int walkFd = dup(dirFd);
    if (walkFd < 0) {
        error = errno;
        return false;
    }
    DIR* dir = fdopendir(walkFd);
    if (dir == NULL) {
        error = errno;
        ::close(walkFd);
        return false;
    }
    // readdir returns NULL both at the end and on an error; only errno tells them apart. It is
    // cleared before each call, since the work on the previous name may have changed it.
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Kept before closedir can overwrite errno. On an error, the names read so far remain in the
    // list.
    error = errno;
    closedir(dir);
    return error == 0;
}

// Removes the folder `name` below parentFd (AT_FDCWD for a path) with everything in it; folder
// is its path with a trailing "/" for the lines of the result. Every step works relative to a
// descriptor opened with O_NOFOLLOW, so a link swapped in for a folder during the walk is never
// entered: it is removed as the link it is.
VrResult removeTreeAt(int parentFd, const std::string& name, const VrString& folder) {
    VrResult result(VrError::eNoError);
    // On a link these flags make the open fail with ELOOP or ENOTDIR, the two codes the else
    // branch looks for. Other failures, such as a missing folder or no read permission, fall
    // through to the rmdir step, which either succeeds or reports.
    int dirFd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd >= 0) {
        std::list<std::string> names;
        int listError = 0;
        // The full list is taken before anything is deleted, so the removals cannot disturb the
        // reading of the folder. A listing that broke off adds a line, and the names it did
        // deliver are still removed below.
        if (!listNames(dirFd, names, listError)) {
            VrResult failed("readdir()", listError);
            result.setCode(VrError::eSomeError);
            result.appendFormat("VrFileFind::getNext() error %d (%s)", failed.getCode(), failed.getMessage());
        }
        for (const std::string& entry : names) {
            VrString full = folder + entry.c_str();
            struct stat st;
            // Examines the entry itself and not what a link points to; the link test below depends
            // on that. errno is saved right after, before string or result code can change it.
            const bool statted = fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            const int statError = statted ? 0 : errno;
            if (statted && S_ISLNK(st.st_mode)) {
                if (unlinkat(dirFd, entry.c_str(), 0) != 0) {
                    VrResult failed("unlink()", errno);
                    result.setCode(VrError::eSomeError);
                    result.appendFormat("Unable to delete symlink %s, error %d (%s)", full.c_str(), failed.getCode(),
                                        failed.getMessage());
                }
                continue;
            }
            if (!statted) {
                VrResult failed("_wstat()", statError);
                result.setCode(VrError::eSomeError);
                result.appendFormat("Unable to get attributes for %s, error %d (%s)", full.c_str(), failed.getCode(),
                                    failed.getMessage());
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                // dirFd stays open while the subfolder is removed, so each level of nesting holds
                // one descriptor. With folder "/t/" and entry "x", the nested call reports under
                // "/t/x/".
                VrResult sub = removeTreeAt(dirFd, entry, full + "/");
                if (sub.isError()) {
                    result.setCode(VrError::eSomeError);
                    // The nested text contains file names, so it is passed as an argument: a "%"
                    // in a name must not act as a format.
                    result.appendFormat("%s", sub.getMessage());
                }
                continue;
            }
            VrResult removed(VrError::eNoError);
            // unlink depends on the permissions of the folder, not of the file, so a file of mode
            // 0444 would go without this test. It is kept and reported, as in VrFile::remove.
            if ((VrFile::attributesFromMode(st.st_mode) & VrFile::eAttrReadOnly) != 0)
                removed = VrResult(VrError::eNoAccess, "VrFile::remove() - read-only or not accessible");
            else if (unlinkat(dirFd, entry.c_str(), 0) != 0)
                removed = VrResult("unlink()", errno);
            if (removed.isError()) {
                result.setCode(VrError::eSomeError);
                result.appendFormat("Unable to delete file %s, error %d (%s)", full.c_str(), removed.getCode(),
                                    removed.getMessage());
            }
        }
        ::close(dirFd);
    } else if (parentFd != AT_FDCWD && (errno == ELOOP || errno == ENOTDIR)) {
        // A folder that became a link (or anything else) after it was examined: take it away
        // as it is now, without entering it.
        struct stat st;
        // Only a link is unlinked here; anything else goes on to rmdir, whose failure becomes a
        // line. The AT_FDCWD condition leaves out the top folder, so a link passed to remove()
        // itself is not deleted but reported.
        if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            unlinkat(parentFd, name.c_str(), 0) == 0)
            return result;
    }

    // An entry that could not be removed makes this fail as well, because the folder is not empty.
    // A read-only file "/t/x/f" therefore gives one line for itself, one for "/t/x/" and one for
    // "/t/".
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        VrResult failed("rmdir()", errno);
        result.setCode(VrError::eSomeError);
        result.appendFormat("VrDirectory::remove(%s) error %d (%s)", folder.c_str(), failed.getCode(),
                            failed.getMessage());
    }
    return result;
}

}  // namespace

VrResult VrDirectory::remove(const VrString& path) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrString folder(path);
    // The form with the slash serves the result lines only; the system calls use name.
    VrFileSpec::addTrailingSlash(folder);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(VrFile::toSystemPath(path, systemPath));
    // Without its trailing slashes, so that O_NOFOLLOW applies to the folder itself as well.
    std::string name(systemPath.c_str());
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // AT_FDCWD makes a relative path start at the working folder; an absolute path ignores it.
    return removeTreeAt(AT_FDCWD, name, folder);
}

// Relies on rmdir refusing a folder that still has entries, so nothing inside it is ever touched.
VrResult VrDirectory::removeEmpty(const VrString& path) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(VrFile::toSystemPath(path, systemPath));
    if (rmdir(systemPath.c_str()) != 0) return VR_RESULT_WRAP(VrResult("rmdir()", errno));
    return VrResult(VrError::eNoError);
}

VrResult VrDirectory::getCurrent(VrString& path) {
    char buffer[PATH_MAX + 1];
    if (getcwd(buffer, sizeof(buffer)) == NULL) return VR_RESULT_WRAP(VrResult("getcwd()", errno));
    path = buffer;
    return VrFileSpec::addTrailingSlash(path);
}

// The working folder belongs to the process, so this changes how relative paths resolve in all
// threads.
VrResult VrDirectory::setCurrent(const VrString& path) {
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(VrFile::toSystemPath(path, systemPath));
    if (chdir(systemPath.c_str()) != 0) return VR_RESULT_WRAP(VrResult("chdir()", errno));
    return VrResult(VrError::eNoError);
}

VrString getHomeDirectory() {
    VrString home(vrplatform::homeDirectory().c_str());
    // Takes off one slash, so "/home/u/" becomes "/home/u"; the length test keeps the root folder
    // "/" whole.
    if (home.length() > 1 && home.endsWith("/") == VrStatus::eYes) home.truncate(home.length() - 1);
    return home;
}

VrString VrDirectory::abbreviateHomePath(const VrString& path) {
    VrString home = getHomeDirectory();
    if (home.length() == 0 || home == "/") return path;
    if (path == home) return VrString("$HOME");
    // The slash is part of the comparison so that home "/home/u" does not match "/home/u2/log".
    // For "/home/u/log" the cut is at 7, the length of home, which leaves "/log" and gives
    // "$HOME/log".
    VrString prefix = home + "/";
    if (path.startsWith(prefix) == VrStatus::eYes) return VrString("$HOME") + path.substr(home.length());
    return path;
}
