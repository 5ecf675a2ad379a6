#include "ZelFolderCompression.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VrClearEntry.h"
#include "VrDirectory.h"
#include "VrFileFind.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrRegEntry.h"
#include "ZelPendingWork.h"
#include "ZelRootedRemoval.h"
#include "ZelUploadFolders.h"
#include "ZelZipFileWriter.h"

namespace {

const char kFolderQueue[] = "/Upload/YEM/Uncompressed";
const char kFileQueue[] = "/Upload/YEM";
// Alike-named folders in different places: at most this many archives share a base name.
const unsigned kMaxNameSuffix = 1000;

bool dotsOnly(const std::string& name) { return name.find_first_not_of('.') == std::string::npos; }

// Zip names use "/" alone (a "\" reads as a separator, "..\" climbs out of the extraction folder)
// and control characters are no name to store.
bool storableName(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
}

FolderCompressionHook gHook = NULL;

void reachedStep(FolderCompressionStep step, const VrString& folder) {
    if (gHook != NULL) gHook(step, folder);
}

// An archive's file name from a folder's name: the service refuses a "\" or a control character
// in it, and would on every run.
std::string archiveBaseName(const std::string& name) {
    std::string out(name);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\') c = '_';
    }
    return out;
}

bool realPathOf(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == NULL) return false;
    out = buffer;
    return true;
}

// What a folder removal may reach: the deletion root, and the recording path (its default, the
// home folder's "Documents/Recordings", when none is set); never "/" or the home folder.
std::vector<std::string> folderRemovalRoots() {
    std::vector<std::string> roots;
    VrString root, usable;
    if (deletionRoot(root).isSuccess() && usableDeletionRoot(root, usable)) roots.push_back(usable.c_str());
    VrString recording;
    if (recordingPath(recording).isSuccess() && recording.length() > 0) {
        if (usableRecordingPath(usable)) roots.push_back(usable.c_str());
    } else {
        VrString home = getHomeDirectory();
        if (home.length() > 0 && usableDeletionRoot(home + "/Documents/Recordings", usable))
            roots.push_back(usable.c_str());
    }
    return roots;
}

// The root the folder lies strictly below, and the folder's path under it; false when none.
bool folderBelowRoots(const VrString& folder, std::string& root, std::string& relative) {
    for (const std::string& r : folderRemovalRoots()) {
        if (zelremoval::relativeFolderBelow(r, folder.c_str(), relative)) {
            root = r;
            return true;
        }
    }
    return false;
}

// "/", the home folder, a folder that holds it, and the folders removals are bounded by: never
// removed, whole or of their members.
bool isProtectedFolder(const VrString& folder) {
    std::string real;
    if (!realPathOf(folder.c_str(), real)) return false;
    if (holdsHomeFolder(real)) return true;
    for (const std::string& r : folderRemovalRoots())
        if (real == r) return true;
    // Also when it is no usable root (it may be "/tmp", the last resort).
    VrString root;
    std::string rootReal;
    return deletionRoot(root).isSuccess() && realPathOf(root.c_str(), rootReal) && real == rootReal;
}

void logOutsideRoots(const VrString& folder) {
    vrLog(2, NULL, NULL, "Folder '%s' lies outside the folders the uploader may delete from; it is kept.",
          abbreviateHome(folder).c_str());
}

// A folder without a JSON file goes whole, walked down from its root, never through a link.
// False when it lies outside the roots (it stays).
bool removeFolderIfAllowed(const VrString& folder) {
    // Gone already: nothing to remove, and nothing to keep its value for.
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return false;
    std::string root, relative;
    if (!folderBelowRoots(folder, root, relative)) {
        logOutsideRoots(folder);
        return false;
    }
    zelremoval::RootedFolder holder;
    VrResult r = holder.open(root, relative);
    if (r.isSuccess()) r = holder.removeSelfAndContents();
    if (r.isError()) {
        vrLog(2, NULL, NULL, "Folder '%s' could not be removed whole; what is left stays.", abbreviateHome(folder).c_str());
        vrLogResult(2, r, __FILE__, __LINE__, NULL);
    }
    return true;
}

void logKept(const VrString& entry, const char* why) {
    vrLog(2, NULL, NULL, "'%s' was not archived and stays in the folder: %s", abbreviateHome(entry).c_str(), why);
}

// A file the archive holds (or an empty one, which holds nothing), as it was when it was read.
struct Taken {
    std::string name;
    struct stat st;
};

// Removes the files taken, each only while it is still exactly the file that was read, then the
// folder when nothing else is left in it. False when the folder lies outside the roots.
bool removeTakenFiles(const VrString& folder, const std::vector<Taken>& taken) {
    std::string root, relative;
    if (!folderBelowRoots(folder, root, relative)) {
        logOutsideRoots(folder);
        return false;
    }
    zelremoval::RootedFolder holder;
    VrResult r = holder.open(root, relative);
    if (r.isError()) {
        vrLog(2, NULL, NULL, "Folder '%s' cannot be reached from '%s'; everything in it stays.",
              abbreviateHome(folder).c_str(), abbreviateHome(VrString(root.c_str())).c_str());
        vrLogResult(2, r, __FILE__, __LINE__, NULL);
        return true;
    }
    for (const Taken& t : taken) {
        VrString entry = folder + "/" + t.name.c_str();
        VrResult removed = holder.removeEntry(t.name, &t.st);
        if (removed.getCode() == VrError::eBadState) {
            vrLog(2, NULL, NULL, "File '%s' changed after it was read for the archive; it stays.",
                  abbreviateHome(entry).c_str());
        } else if (removed.isError() && removed.getCode() != VrError::eNotFound) {
            vrLog(2, NULL, NULL, "File '%s' could not be removed; it stays.", abbreviateHome(entry).c_str());
            vrLogResult(2, removed, __FILE__, __LINE__, NULL);
        }
    }
    r = holder.removeSelfIfEmpty();
    if (r.getCode() == VrError::eBusy) {
        vrLog(2, NULL, NULL, "Folder '%s' stays: it holds what was not archived.", abbreviateHome(folder).c_str());
    } else if (r.isError()) {
        vrLogResult(2, r, __FILE__, __LINE__, NULL);
    }
    return true;
}

// Sets the file queue's value for the archive; a name already holding another path gets " (2)",
// " (3)"... so that no queued archive is overwritten. The folder's own value (when named) goes in
// the same store write: once the archive is queued, no later pass may take the folder again, for
// the members about to be removed would leave it without its JSON file (and it would go whole).
VrResult queueArchive(const VrString& baseName, const VrString& archivePath, const VrString* folderValue) {
    VrClearEntry queue(configurationRoot() + kFileQueue, VrRegScope::eCurrentUser);
    VrClearEntry folders(configurationRoot() + kFolderQueue, VrRegScope::eCurrentUser);
    VrString name = baseName;
    for (unsigned n = 2;; ++n) {
        VrString existing;
        VrResult r = queue.getString(name, existing, "");
        if (r.getCode() == VrError::eNotFound || (r.isSuccess() && existing == archivePath)) break;
        if (n > kMaxNameSuffix) return VrResult(VrError::eTooMany, "No free queue name for %s", baseName.c_str());
        VrString numbered;
        numbered.format(1024, "%s (%u)", baseName.c_str(), n);
        name = numbered;
    }
    std::vector<VrClearEntry::StringChange> changes{{&queue, name, false, archivePath}};
    if (folderValue != NULL) changes.push_back({&folders, *folderValue, true, VrString()});
    VrResult r = VrClearEntry::changeStrings(changes);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// True when a value of the file queue names exactly this path.
bool isQueuedFile(const std::string& path) {
    VrString key = configurationRoot() + kFileQueue;
    std::vector<VrString> names;
    (void)zeluploader::ZelUpload::enumRegistryValuesFromPath(key, names);
    VrClearEntry queue(key, VrRegScope::eCurrentUser);
    for (const VrString& name : names) {
        VrString value;
        if (queue.getString(name, value, "").isSuccess() && value == path.c_str()) return true;
    }
    return false;
}

// "<folder>.zip", unless that is an archive still queued for upload: it may hold files the
// folder no longer has (a run ended while it removed them), so it is never written over and the
// folder's new archive becomes "<folder> (2).zip", "<folder> (3).zip"...
bool archivePathFor(const std::string& folder, std::string& archive) {
    size_t slash = folder.rfind('/');
    size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::string base = folder.substr(0, nameAt) + archiveBaseName(folder.substr(nameAt));
    archive = base + ".zip";
    struct stat st;
    for (unsigned n = 2; lstat(archive.c_str(), &st) == 0 && isQueuedFile(archive); ++n) {
        if (n > kMaxNameSuffix) return false;
        archive = base + " (" + std::to_string(n) + ").zip";
    }
    return true;
}

}  // namespace

VrString environmentPrefix(const VrString& valueName) {
    if (valueName.startsWith("_dev_") != VrStatus::eYes) return VrString();
    return valueName.substr(0, 9);
}

bool hasJsonFile(const VrString& folder) {
    VrFileFind find(folder, "*.json");
    VrString name;
    return find.getNext(name).isSuccess();
}

void setFolderCompressionHookForTesting(FolderCompressionHook hook) { gHook = hook; }

VrResult compressFolder(const VrString& folderIn, const VrString& prefix, bool* removalRefused,
                        const VrString* folderValue) {
    if (removalRefused) *removalRefused = false;
    std::string folder(folderIn.c_str());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty()) {
        // "/" (or nothing): no archive can sit beside it, and it is never removed.
        if (removalRefused) *removalRefused = true;
        return VrResult(VrError::eBadParameter, "No folder to compress in '%s'", folderIn.c_str());
    }
    VrString folderPath(folder.c_str());
    if (isProtectedFolder(folderPath)) {
        if (removalRefused) *removalRefused = true;
        return VrResult(VrError::eBadParameter, "Folder '%s' is never removed", abbreviateHome(folderPath).c_str());
    }
    std::string archive;
    if (!archivePathFor(folder, archive))
        return VrResult(VrError::eTooMany, "No free archive name beside '%s'", folderIn.c_str());

    if (!hasJsonFile(folderPath)) {
        vrLog(0, NULL, NULL, "Json file not found in folder '%s'. Deleting the folder.",
              abbreviateHome(folderPath).c_str());
        if (!removeFolderIfAllowed(folderPath) && removalRefused) *removalRefused = true;
        return VR_RESULT_NEW(VrError::eIncomplete);
    }

    size_t slash = archive.rfind('/');
    std::string archiveFolder = slash == std::string::npos ? std::string() : archive.substr(0, slash + 1);
    std::string archiveName = archive.substr(slash == std::string::npos ? 0 : slash + 1);
    ZelZipFileWriter writer(archiveFolder, archiveName, 8);

    std::vector<std::string> names;
    {
        VrFileFind find(folderPath, "*");
        VrString name;
        VrResult r;
        while ((r = find.getNext(name)).isSuccess()) names.push_back(name.c_str());
        if (r.getCode() != VrError::eEnd) return VR_RESULT_WRAP(r);
    }
    std::sort(names.begin(), names.end());

    std::vector<Taken> taken;
    for (const std::string& name : names) {
        if (dotsOnly(name)) continue;
        VrString entry = folderPath + "/" + name.c_str();
        struct stat lst;
        // Gone since the listing: nothing to keep.
        if (lstat(entry.c_str(), &lst) != 0) continue;
        if (S_ISDIR(lst.st_mode)) {
            logKept(entry, "it is a folder, and only the files directly in the folder are archived");
            continue;
        }
        if (S_ISLNK(lst.st_mode)) {
            // It may lead to a private file.
            logKept(entry, "it is a link");
            continue;
        }
        if (!S_ISREG(lst.st_mode)) {
            logKept(entry, "it is no regular file");
            continue;
        }
        if (!storableName(name)) {
            logKept(entry, "its name cannot be stored in the archive");
            continue;
        }
        if (!ZelZipFileWriter::isUtf8(name)) {
            // Readers would decode it as CP437: another name than the file's.
            logKept(entry, "its name is not valid UTF-8");
            continue;
        }
        // Never through a link, never block on a FIFO put in its place.
        int fd = open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            logKept(entry, "it cannot be read");
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            logKept(entry, "it is no regular file");
            continue;
        }
        vruint64 size = static_cast<vruint64>(st.st_size);
        if (size > 0xFFFFFFFFull) {
            vrLog(3, NULL, NULL, "File '%s' is too big to add to the archive", entry.c_str());
            close(fd);
            logKept(entry, "it is too big for the archive (4 GiB or more)");
            continue;
        }
        vrLog(0, NULL, NULL, "Compressing file '%s' with size %u", abbreviateHome(entry).c_str(),
              static_cast<vruint32>(size));
        if (size == 0) {
            // Holds nothing: goes with the folder, unless it has been written to by then.
            close(fd);
            taken.push_back(Taken{name, st});
            continue;
        }
        VrResult added = writer.addFile(name, fd, size);
        if (added.getCode() == VrError::eIncomplete) {
            close(fd);
            logKept(entry, "it changed while it was read");
            continue;
        }
        if (added.isError()) {
            close(fd);
            // The archive could not take it: the whole folder waits for the next run.
            vrLogResultIfFailed(2, added, __FILE__, __LINE__, NULL);
            return VR_RESULT_WRAP(added);
        }
        struct stat after;
        if (fstat(fd, &after) == 0 && zelremoval::sameFile(after, st)) {
            taken.push_back(Taken{name, st});
        } else {
            // The archive holds its bytes as they were at open; the file itself stays.
            logKept(entry, "it changed while it was read");
        }
        close(fd);
    }

    VrResult r = writer.write();
    if (r.isError()) return VR_RESULT_WRAP(r);

    // Queued, and the folder's value gone, before any member goes: a failure here leaves folder
    // and value for the next run.
    r = queueArchive(prefix + archiveName.c_str(), VrString(archive.c_str()), folderValue);
    if (r.isError()) return VR_RESULT_WRAP(r);
    reachedStep(eArchiveQueued, folderPath);

    if (!removeTakenFiles(folderPath, taken) && removalRefused) *removalRefused = true;
    reachedStep(eMembersRemoved, folderPath);
    return VrResult(VrError::eNoError);
}

VrResult compressPendingFolders() {
    VrString key = configurationRoot() + kFolderQueue;
    std::vector<VrString> names;
    zeluploader::ZelUpload::enumRegistryValuesFromPath(key, names);
    VrClearEntry queue(key, VrRegScope::eCurrentUser);
    if (!names.empty()) {
        // Said once a pass: such a path bounds no removal.
        VrString ignored;
        (void)usableRecordingPath(ignored, true);
    }
    // Each folder once a pass, however its values spell it ("m1", "m1/", through a link).
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const VrString& name : names) {
        VrString value;
        if (queue.getString(name, value, "").isError()) continue;
        VrString path = expandHome(value);
        struct stat st;
        const bool statted = stat(path.c_str(), &st) == 0;
        if (!statted && errno == ENAMETOOLONG) {
            // Not known to be missing: a system that allows it may yet reach it.
            vrLog(3, NULL, NULL, "Registry entry '%s' names a path longer than the system allows; it stays queued.",
                  name.c_str());
            continue;
        }
        if (!statted || VrDirectory::exists(path) != VrStatus::eYes) {
            vrLog(0, NULL, NULL, "Registry entry '%s' contains invalid path '%s'", name.c_str(),
                  abbreviateHome(path).c_str());
            queue.deleteValue(name);
            continue;
        }
        if (!seen.insert(std::make_pair(st.st_dev, st.st_ino)).second) {
            vrLog(1, NULL, NULL, "Registry entry '%s' names folder '%s' again; the repeat is dropped.", name.c_str(),
                  abbreviateHome(path).c_str());
            queue.deleteValue(name);
            continue;
        }
        if (isProtectedFolder(path)) {
            vrLog(1, NULL, NULL, "Registry entry '%s' names folder '%s', which is never removed; the entry is dropped.",
                  name.c_str(), abbreviateHome(path).c_str());
            queue.deleteValue(name);
            continue;
        }
        vrLog(0, NULL, NULL, "Compressing folder '%s'", abbreviateHome(path).c_str());
        bool refused = false;
        VrResult r = compressFolder(path, environmentPrefix(name), &refused, &name);
        if (r.getCode() > VrError::eNoError) {
            vrLogResult(3, r, __FILE__, __LINE__, NULL);
            // A folder that may not be removed would come back every run.
            if (refused) queue.deleteValue(name);
        } else {
            // Its value went with the archive's queuing.
            vrLog(0, NULL, NULL, "Folder '%s' successfully compressed", abbreviateHome(path).c_str());
        }
    }
    return VrResult(VrError::eNoError);
}
