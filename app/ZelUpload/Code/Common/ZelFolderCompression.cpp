#include "ZelFolderCompression.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VrClearEntry.h"
#include "VrDirectory.h"
#include "VrFileFind.h"
#include "VrFileSpec.h"
#include "VrLog.h"
#include "VrRegEntry.h"
#include "ZelPendingWork.h"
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

// Removes the folder only when its real path lies strictly below the deletion root or the
// recording path: a queued "$HOME" or "/" must never lead here to a wipe.
bool removeFolderIfAllowed(const VrString& folder) {
    char buffer[PATH_MAX];
    // Gone already: nothing to remove, and nothing to keep its value for.
    if (realpath(folder.c_str(), buffer) == NULL) return false;
    VrString real(buffer);
    std::vector<VrString> roots;
    VrString root;
    if (deletionRoot(root).isSuccess()) roots.push_back(root);
    VrString recording, usable;
    if (recordingPath(recording).isSuccess() && usableDeletionRoot(recording, usable)) roots.push_back(usable);
    for (const VrString& r : roots) {
        if (VrFileSpec::getPathRelation(real, r) == VrFileSpec::eAInsideB) {
            VrDirectory::remove(real);
            return true;
        }
    }
    vrLog(2, NULL, NULL, "Folder '%s' lies outside the folders the uploader may delete from; it is kept.",
          abbreviateHome(folder).c_str());
    return false;
}

// Sets the file queue's value for the archive; a name already holding another path gets " (2)",
// " (3)"... so that no queued archive is overwritten.
VrResult queueArchive(const VrString& baseName, const VrString& archivePath) {
    VrClearEntry queue(configurationRoot() + kFileQueue, VrRegScope::eCurrentUser);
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
    VrResult r = queue.setString(name, archivePath.c_str());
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
    archive = folder + ".zip";
    struct stat st;
    for (unsigned n = 2; lstat(archive.c_str(), &st) == 0 && isQueuedFile(archive); ++n) {
        if (n > kMaxNameSuffix) return false;
        archive = folder + " (" + std::to_string(n) + ").zip";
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

VrResult compressFolder(const VrString& folderIn, const VrString& prefix, bool* removalRefused) {
    if (removalRefused) *removalRefused = false;
    std::string folder(folderIn.c_str());
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (folder.empty()) {
        // "/" (or nothing): no archive can sit beside it, and it is never removed.
        if (removalRefused) *removalRefused = true;
        return VrResult(VrError::eBadParameter, "No folder to compress in '%s'", folderIn.c_str());
    }
    VrString folderPath(folder.c_str());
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

    for (const std::string& name : names) {
        if (dotsOnly(name)) continue;
        VrString entry = folderPath + "/" + name.c_str();
        if (!storableName(name)) {
            vrLog(2, NULL, NULL, "File '%s' has a name that cannot be stored in the archive; skipped.",
                  abbreviateHome(entry).c_str());
            continue;
        }
        // Never through a link (it may lead to a private file), never block on a FIFO.
        int fd = open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        vruint64 size = static_cast<vruint64>(st.st_size);
        if (size > 0xFFFFFFFFull) {
            vrLog(3, NULL, NULL, "File '%s' is too big to add to the archive", entry.c_str());
            close(fd);
            continue;
        }
        vrLog(0, NULL, NULL, "Compressing file '%s' with size %u", abbreviateHome(entry).c_str(),
              static_cast<vruint32>(size));
        if (size == 0) {
            close(fd);
            continue;
        }
        VrResult added = writer.addFile(name, fd);
        close(fd);
        if (added.isError()) {
            // A member left out would be deleted with the folder: the folder waits for the next run.
            vrLogResultIfFailed(2, added, __FILE__, __LINE__, NULL);
            return VR_RESULT_WRAP(added);
        }
    }

    VrResult r = writer.write();
    if (r.isError()) return VR_RESULT_WRAP(r);

    // Queued before the folder goes: a failure here leaves folder and value for the next run.
    r = queueArchive(prefix + archiveName.c_str(), VrString(archive.c_str()));
    if (r.isError()) return VR_RESULT_WRAP(r);

    if (!removeFolderIfAllowed(folderPath) && removalRefused) *removalRefused = true;
    return VrResult(VrError::eNoError);
}

VrResult compressPendingFolders() {
    VrString key = configurationRoot() + kFolderQueue;
    std::vector<VrString> names;
    zeluploader::ZelUpload::enumRegistryValuesFromPath(key, names);
    VrClearEntry queue(key, VrRegScope::eCurrentUser);
    for (const VrString& name : names) {
        VrString value;
        if (queue.getString(name, value, "").isError()) continue;
        VrString path = expandHome(value);
        if (VrDirectory::exists(path) != VrStatus::eYes) {
            vrLog(0, NULL, NULL, "Registry entry '%s' contains invalid path '%s'", name.c_str(),
                  abbreviateHome(path).c_str());
            queue.deleteValue(name);
            continue;
        }
        vrLog(0, NULL, NULL, "Compressing folder '%s'", abbreviateHome(path).c_str());
        bool refused = false;
        VrResult r = compressFolder(path, environmentPrefix(name), &refused);
        if (r.getCode() > VrError::eNoError) {
            vrLogResult(3, r, __FILE__, __LINE__, NULL);
            // A folder that may not be removed would come back every run.
            if (refused) queue.deleteValue(name);
        } else {
            vrLog(0, NULL, NULL, "Folder '%s' successfully compressed", abbreviateHome(path).c_str());
            queue.deleteValue(name);
        }
    }
    return VrResult(VrError::eNoError);
}
