#include "ZelPendingWork.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "AppFunctionTracer.h"
#include "FileTransferOpSync.h"
#include "FileUpload.h"
#include "FileUploadEnvironments.h"
#include "IFileTransferOp.h"
#include "VrClearEntry.h"
#include "VrDirectory.h"
#include "VrFile.h"
#include "VrLog.h"
#include "VrTime.h"
#include "ZelRootedRemoval.h"
#include "ZelUploadFolders.h"

const char* const kFolderQueuePath = "/Upload/YEM/Uncompressed";
const char* const kFileQueuePath = "/Upload/YEM";

namespace {

const char kProductSuffix[] = "";

VrString rootWithSuffix(const char* base) {
    VrString root(base);
    if (kProductSuffix[0] != '\0') root = root + " " + kProductSuffix;
    return root;
}

}  // namespace

VrString configurationRoot() { return rootWithSuffix("Software/BrandellInc/Quorvane"); }

VrString formerConfigurationRoot() { return rootWithSuffix("Software/Vantrel/Quorvane"); }

vruint32 environmentFromPrefix(const VrString& text) {
    if (text.startsWith("_dev_") != VrStatus::eYes) return eEnvProduction;
    VrString kind = text.substr(5, 4);
    if (kind == "ed__") return eEnvDevelopment;
    if (kind == "rc__") return eEnvDevelopment2;
    if (kind == "st__") return eEnvStaging;
    return eEnvProduction;
}

vruint32 environmentFromValueName(const VrString& valueName) { return environmentFromPrefix(valueName.substr(0, 9)); }

// Whole components only: with the home folder /home/a, "/home/ab" is no home path.
VrString abbreviateHome(const VrString& path) { return VrDirectory::abbreviateHomePath(path); }

VrString expandHome(const VrString& path) {
    static const size_t kLength = 5;  // "$HOME"
    if (path.startsWith("$HOME") != VrStatus::eYes) return path;
    if (path.length() > kLength && path[kLength] != '/') return path;
    // An unknown home folder must not turn "$HOME/x" into "/x".
    VrString home = getHomeDirectory();
    if (home.length() == 0) return path;
    VrString rest = path.substr(kLength);
    if (home == "/" && rest.length() > 0) return rest;
    return home + rest;
}

bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds) {
    return isFileTooOld(path, maxAgeSeconds, static_cast<vrint64>(VrTime::getEpochSeconds()));
}

bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds, vrint64 nowSeconds) {
    VrTimeValue modified;
    VrResult r = VrFile::getFileTimes(path, NULL, NULL, &modified);
    if (r.isError()) {
        vrLogResult(3, r, __FILE__, __LINE__, NULL);
        return false;
    }
    vruint32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    (void)modified.getLocalTime(year, month, day, hour, minute, second);
    vrLog(0, NULL, NULL, "File '%s' was last modified on %02d/%02d/%d %02d:%02d:%02d", abbreviateHome(path).c_str(),
          (int)month, (int)day, (int)year, (int)hour, (int)minute, (int)second);
    return nowSeconds - modified.getSeconds() > maxAgeSeconds;
}

namespace {

// The real path of an existing folder; false when it cannot be resolved.
bool realFolder(const VrString& folder, VrString& out) {
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) == NULL) return false;
    out = buffer;
    return true;
}

}  // namespace

QueuedFileVerdict examineQueuedFile(const VrString& path) {
    return examineQueuedFile(path, static_cast<vrint64>(VrTime::getEpochSeconds()));
}

QueuedFileVerdict examineQueuedFile(const VrString& path, vrint64 nowSeconds) {
    // stat opens nothing: opening a FIFO to test it would block, and a folder has no size to send.
    struct stat st;
    if (path.length() > 0 && stat(path.c_str(), &st) != 0 && errno == ENAMETOOLONG) {
        // Not known to be missing: keeping its value costs one entry of a run, dropping it a file.
        vrLog(3, NULL, NULL, "The path of file '%s' is longer than the system allows; it stays queued.",
              abbreviateHome(path).c_str());
        return eQueuedFileTooLong;
    }
    if (path.length() == 0 || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        vrLog(0, NULL, NULL, "File '%s' does not exist. Removing the registry entry.", abbreviateHome(path).c_str());
        return eQueuedFileMissing;
    }
    if (static_cast<vrint64>(st.st_size) > kMaxUploadFileSize) {
        vrLog(3, NULL, NULL, "The file '%s' exceeds the maximum allowed size limit", path.c_str());
        return eQueuedFileTooBig;
    }
    if (isFileTooOld(path, kMaxUploadFileAge, nowSeconds)) {
        vrLog(3, NULL, NULL, "The file '%s' is too old. The file will be deleted now.", path.c_str());
        return eQueuedFileTooOld;
    }
    // Its upload would fail in every run and hold back every file queued after it.
    if (st.st_size == 0) {
        vrLog(3, NULL, NULL, "The file '%s' is empty: there is nothing to upload", path.c_str());
        return eQueuedFileEmpty;
    }
    return eQueuedFileUpload;
}

bool takeQueuedFile(VrClearEntry& queue, const VrString& name, const VrString& path, vrint64 nowSeconds) {
    QueuedFileVerdict verdict = examineQueuedFile(path, nowSeconds);
    if (verdict == eQueuedFileUpload) return true;
    if (verdict == eQueuedFileTooLong) return false;
    (void)queue.deleteValue(name);
    if (verdict == eQueuedFileTooOld) (void)zeluploader::ZelUpload::deleteUploadedFile(path);
    return false;
}

namespace zeluploader {

ZelUpload::ZelUpload(const std::shared_ptr<FileUploadFactory>& factory)
    : _factory(factory), _mutex("ZelUpload::_mutex"), _cancelled(false), _waitTimeoutMs(kUploadWaitMs) {}

ZelUpload::~ZelUpload() {}

void ZelUpload::cancel() {
    AppFunctionTracer trace("virtual void zeluploader::ZelUpload::cancel()");
    VrScopedLock hold(_mutex);
    _cancelled.store(true, std::memory_order_release);
    std::shared_ptr<IFileTransferOp> operation = _operation.lock();
    if (operation) {
        vrLog(0, NULL, NULL, "Cancelling upload in progress.");
        operation->cancel();
    }
}

VrResult ZelUpload::upload(const VrString& path, vruint32 environment) {
    struct stat sent;
    return upload(path, environment, sent);
}

VrResult ZelUpload::upload(const VrString& path, vruint32 environment, struct stat& sent) {
    memset(&sent, 0, sizeof(sent));
    // stat opens nothing: a FIFO named here would block an open for ever.
    struct stat st;
    if (path.length() == 0 || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return VR_RESULT_NEW(VrError::ePreconditionFailed);

    std::shared_ptr<FileUpload> operation;
    std::shared_ptr<FileTransferOpSync> sync;
    {
        VrScopedLock hold(_mutex);
        if (isCancelled()) return VR_RESULT_NEW(VrError::eUserCanceled);
        VrString baseAddress;
        VrString endpointPath;
        // Texts left empty make the operation itself refuse, with no request sent.
        VrResult where = fileUploadEnvironment(environment, baseAddress, endpointPath);
        if (where.isError()) vrLogResult(3, where, __FILE__, __LINE__, NULL);
        if (_factory) operation = _factory->createFileUpload(baseAddress, endpointPath);
        if (!operation) return VR_RESULT_NEW(VrError::eNoMemory);
        _operation = operation;

        VrJsonValue input(VrJsonValue::kEmptyObject);
        VrResult r = input.setMember("path", VrJsonValue(path));
        if (r.isError()) return VR_RESULT_WRAP(r);
        sync = std::make_shared<FileTransferOpSync>(_waitTimeoutMs);
        operation->start(input, sync);
    }

    VrResult outcome;
    VrString output;
    VrResult waited = sync->wait(outcome, output);
    vrLog(0, NULL, NULL, "Upload finished or stopped; result: %s", vrResultCodeName(outcome.getCode()));
    // A wait that ran out leaves nothing running behind the caller's back.
    if (waited.isError()) operation->cancel();
    waited.append(outcome, __FILE__, __LINE__, NULL);
    if (waited.getCode() < VrError::eSomeError) {
        if (!operation->getSentFile(sent)) memset(&sent, 0, sizeof(sent));
        return VrResult(VrError::eNoError);
    }
    return VR_RESULT_WRAP(waited);
}

void ZelUpload::setOperationInProgress(const std::shared_ptr<IFileTransferOp>& operation) {
    VrScopedLock hold(_mutex);
    _operation = operation;
}

bool ZelUpload::changedSinceSent(const VrString& path, const struct stat& sent) {
    struct stat now;
    if (sent.st_dev == 0 && sent.st_ino == 0) return true;
    return stat(path.c_str(), &now) != 0 || !zelremoval::sameFile(now, sent);
}

VrResult ZelUpload::removeSentFile(const VrString& path, const struct stat& sent) {
    if (sent.st_dev == 0 && sent.st_ino == 0) return deleteUploadedFile(path);
    if (changedSinceSent(path, sent)) return VrResult(VrError::eBadState, "'%s' changed", path.c_str());
    return deleteUploadedFile(path, &sent);
}

VrResult ZelUpload::deleteUploadedFile(const VrString& path, const struct stat* sent) {
    VrString root;
    VrResult r = deletionRoot(root);
    if (r.isError()) return VR_RESULT_WRAP(r);
    VrString realRoot;
    if (!realFolder(root, realRoot)) return VrResult(VrError::eBadParameter);
    // The folder is resolved, not the name: a link under the root is removed itself, never the
    // file it points to. The removal walks down from the root by descriptors, so a folder of
    // the path swapped for a link meanwhile cannot lead outside it.
    return zelremoval::removeFileBelow(realRoot.c_str(), path.c_str(), sent);
}

VrResult uploadPendingFiles(const std::shared_ptr<ZelUpload>& uploader) {
    VrClearEntry queue(configurationRoot() + kFileQueuePath, VrRegScope::eCurrentUser);
    std::vector<VrString> names;
    VrResult listed = ZelUpload::enumRegistryValuesFromPath(configurationRoot() + kFileQueuePath, names);
    if (listed.isError()) vrLogResult(3, listed, __FILE__, __LINE__, NULL);
    if (names.empty() || kMaxFilesPerRun <= 0 || !uploader) return VrResult(VrError::eNoError);

    vrint32 taken = 0;
    for (const VrString& name : names) {
        if (taken++ >= kMaxFilesPerRun) break;
        VrString path;
        if (queue.getString(name, path, "").isError()) continue;
        vrLog(0, NULL, NULL, "Found registry entry '%s' with value %s", name.c_str(), abbreviateHome(path).c_str());
        if (!takeQueuedFile(queue, name, path, static_cast<vrint64>(VrTime::getEpochSeconds()))) continue;

        vrLog(0, NULL, NULL, "Uploading file '%s'", abbreviateHome(path).c_str());
        struct stat sent;
        VrResult r = uploader->upload(path, environmentFromValueName(name), sent);
        if (r.getCode() > VrError::eNoError) {
            if (failureRefusesOnlyThisFile(r)) {
                // The value stays; the files after it are not held back by its refusal.
                vrLog(1, NULL, NULL, "The service refused file '%s' (HTTP status %d); it stays queued.",
                      abbreviateHome(path).c_str(), httpStatusOfFailure(r));
                vrLogResult(1, r, __FILE__, __LINE__, NULL);
                continue;
            }
            // The value stays for the next run; later names wait for it.
            vrLogResult(3, r, __FILE__, __LINE__, NULL);
            break;
        }
        vrLog(0, NULL, NULL, "File '%s' successfully uploaded. Deleting the file.", abbreviateHome(path).c_str());
        // The file before its value: a run ended in between finds the value of a missing file.
        VrResult removed = ZelUpload::removeSentFile(path, sent);
        if (removed.getCode() == VrError::eBadState) {
            // What the service stored is not what the file holds now: the next run sends it.
            vrLog(2, NULL, NULL, "File '%s' changed during its upload; it stays queued.", abbreviateHome(path).c_str());
            continue;
        }
        if (removed.isError()) vrLogResult(2, removed, __FILE__, __LINE__, NULL);
        VrResult dropped = queue.deleteValue(name);
        if (dropped.isError()) vrLogResult(3, dropped, __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

int httpStatusOfFailure(const VrResult& failure) {
    VrResultCode code = failure.getCode();
    if (code > VrHttpError::eUnknownStatus && code < VrHttpError::eUnknownStatus + 600)
        return static_cast<int>(code - VrHttpError::eUnknownStatus);
    if (code != VrHttpError::eUnknownStatus) return 0;
    // A status without a code of its own (429, 422...): the REST layer's text names it.
    static const char kStatus[] = "HTTP status ";
    std::string message(failure.getMessage());
    size_t at = message.rfind(kStatus);
    if (at == std::string::npos) return 0;
    int status = 0;
    for (size_t i = at + sizeof(kStatus) - 1; i < message.size() && isdigit(static_cast<unsigned char>(message[i])) &&
                                               status < 1000;
         ++i)
        status = status * 10 + (message[i] - '0');
    return status >= 100 && status <= 599 ? status : 0;
}

bool failureRefusesOnlyThisFile(const VrResult& failure) {
    int status = httpStatusOfFailure(failure);
    if (status < 400 || status > 499) return false;
    // Credentials, a proxy, a time-out or a rate limit hold for every file alike.
    return status != 401 && status != 403 && status != 407 && status != 408 && status != 429;
}

VrResult ZelUpload::enumRegistryValuesFromPath(const VrString& keyPath, std::vector<VrString>& names) {
    VrString rootSlash = configurationRoot() + "/";
    VrString relative = keyPath;
    if (keyPath.startsWith(rootSlash) == VrStatus::eYes) {
        relative = keyPath.substr(rootSlash.length());
    } else {
        vrLog(3,
              "static VrResult zeluploader::ZelUpload::enumRegistryValuesFromPath(const VrString &, "
              "std::vector<VrString> &)",
              NULL, "Expected app name in path %s", keyPath.c_str());
    }

    // A store that cannot be read is no empty queue.
    std::vector<VrString> keys;
    VrClearEntry domain(configurationRoot(), VrRegScope::eCurrentUser);
    VrResult r = domain.copyDomainKeys(keys);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (keys.empty()) return VrResult(VrStatus::eNo);

    VrString prefix = relative + "/";
    std::vector<VrString> found;
    for (const VrString& key : keys) {
        if (key.startsWith(prefix) != VrStatus::eYes) continue;
        VrString name = key.substr(prefix.length());
        if (name.find("/") != VrString::npos) continue;
        found.push_back(name);
    }
    names.swap(found);
    return VrResult(names.empty() ? VrStatus::eNo : VrStatus::eYes);
}

}  // namespace zeluploader
