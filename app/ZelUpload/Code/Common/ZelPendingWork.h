#pragma once
// Where the meeting application queues work for the uploader in the configuration store, how a
// queue value's name picks the service environment, the limits of one run, and the "$HOME" form
// of the paths it queues and the uploader logs.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <vector>

#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

class FileUploadFactory;
class IFileTransferOp;
class VrClearEntry;

// Entries of the file queue examined per run.
const vrint32 kMaxFilesPerRun = 5;
// Largest file uploaded, in bytes.
const vrint64 kMaxUploadFileSize = 1000000000;
// Oldest file uploaded: 30 days, in seconds.
const vrint64 kMaxUploadFileAge = 2592000;
// Total wait for the meeting application to end, in ms.
const vrint64 kMeetingWaitMs = 30000;

// The queues below the configuration root: folders to compress, files to upload.
extern const char* const kFolderQueuePath;  // "/Upload/YEM/Uncompressed"
extern const char* const kFileQueuePath;    // "/Upload/YEM"

// Environments: the two development environments, staging, production.
enum : vruint32 { eEnvDevelopment = 0, eEnvDevelopment2 = 1, eEnvStaging = 2, eEnvProduction = 3 };

// "Software/BrandellInc/Quorvane" and the former "Software/Vantrel/Quorvane" (a product suffix
// would follow after one blank; it is empty here).
VrString configurationRoot();
VrString formerConfigurationRoot();

// "_dev_" followed by "ed__" 0, "rc__" 1, "st__" 2; anything else 3.
vruint32 environmentFromPrefix(const VrString& text);
// environmentFromPrefix of the name's first 9 characters.
vruint32 environmentFromValueName(const VrString& valueName);

// A leading home folder (a whole path component) replaced by "$HOME", and back; expandHome leaves
// the path as it is when the home folder is unknown.
VrString abbreviateHome(const VrString& path);
VrString expandHome(const VrString& path);

// True when the file was last modified more than maxAgeSeconds ago (a time in the future is not
// too old); times that cannot be read are logged and not too old.
bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds);
// The same against a wall-clock time in seconds since 1970.
bool isFileTooOld(const VrString& path, vrint64 maxAgeSeconds, vrint64 nowSeconds);

// What the upload pass does with one queued path before it sends anything.
enum QueuedFileVerdict {
    eQueuedFileUpload = 0,
    eQueuedFileMissing = 1,  // gone, or no regular file (folder, FIFO, device): value dropped, file kept
    eQueuedFileTooBig = 2,   // above kMaxUploadFileSize: value dropped, file kept
    eQueuedFileTooOld = 3,   // older than kMaxUploadFileAge: value and file dropped
    eQueuedFileEmpty = 4,    // no byte to send (a PUT must carry some): value dropped, file kept
    eQueuedFileTooLong = 5,  // a path longer than the system allows: value and file kept
};
// Logs why a path is not sent. Nothing is opened, so a FIFO cannot block the pass.
QueuedFileVerdict examineQueuedFile(const VrString& path);
QueuedFileVerdict examineQueuedFile(const VrString& path, vrint64 nowSeconds);
// The verdict carried out: true when the file is to be sent; otherwise the value is deleted from
// the queue, and a file too old is deleted too (under the deletion root only); a path too long
// stays queued.
bool takeQueuedFile(VrClearEntry& queue, const VrString& name, const VrString& path, vrint64 nowSeconds);

namespace zeluploader {

// Work another thread can stop.
class ICancelableAction {
public:
    virtual ~ICancelableAction() {}
    virtual void cancel() = 0;
};

// Two hours: how long an upload waits for its operation to answer.
const vruint32 kUploadWaitMs = 7200000;

// The uploader of a run: one file at a time, each through a file upload the factory makes, the
// calling thread blocked until it answers. Once cancelled it stays cancelled.
class ZelUpload : public ICancelableAction, public std::enable_shared_from_this<ZelUpload> {
public:
    // A null factory makes every upload fail with 2004.
    explicit ZelUpload(const std::shared_ptr<FileUploadFactory>& factory);
    ~ZelUpload() override;
    ZelUpload(const ZelUpload&) = delete;
    ZelUpload& operator=(const ZelUpload&) = delete;

    // Any thread: sets the cancelled flag and cancels the operation in progress.
    void cancel() override;
    // Sends the regular file at path to the environment's service and waits for the answer:
    // 2000 once stored; 2021 when path names no regular file (nothing is opened, so a FIFO cannot
    // block); 2028 once cancelled; the wait's 2024 after kUploadWaitMs; else the operation's
    // failure. Never deletes anything.
    virtual VrResult upload(const VrString& path, vruint32 environment);
    // The same; on success sent is the file the PUT read, as it was opened for it (device, inode,
    // size, modification time), all zero when that is unknown.
    VrResult upload(const VrString& path, vruint32 environment, struct stat& sent);
    // Read without the mutex (the meeting check polls it while it waits).
    bool isCancelled() const { return _cancelled.load(std::memory_order_acquire); }

    // Removes the file only when its folder, links and ".." resolved, lies under the deletion
    // root (whole path elements, case-sensitive): otherwise 2005 and the file stays. Only a
    // regular file or a link is removed, through descriptors walked down from the root without
    // following a link (a folder swapped meanwhile ends the walk: 2006).
    // With sent (from upload), only while the file at path (for a link, what it leads to) is
    // still exactly that file: 2035 when it changed since it was opened for its upload.
    static VrResult deleteUploadedFile(const VrString& path, const struct stat* sent = nullptr);
    // True when the file at path (links followed) is no longer the file sent: another file, or
    // one written to since; also when either is unknown.
    static bool changedSinceSent(const VrString& path, const struct stat& sent);
    // The removal after an upload: 2035 when the file changed since it was sent (it stays), else
    // deleteUploadedFile with sent. An operation that read no file (all zero) has nothing to
    // compare: the file is removed as deleteUploadedFile alone would.
    static VrResult removeSentFile(const VrString& path, const struct stat& sent);

    // The value names of a queue (keyPath: the configuration root and the queue's path): what
    // follows the queue's path and "/" in a key of the product's domain (current user, this host)
    // with no further "/", in the order the store lists them. 1001 when there are some, 1000 when
    // there are none (names emptied; left as they were when the domain holds no key at all); a
    // store that cannot be read is a failure, names as they were.
    static VrResult enumRegistryValuesFromPath(const VrString& keyPath, std::vector<VrString>& names);

protected:
    // The operation an upload has started (it may have ended since).
    void setOperationInProgress(const std::shared_ptr<IFileTransferOp>& operation);
    // Tests shorten the wait.
    void setWaitTimeoutMs(vruint32 ms) { _waitTimeoutMs = ms; }

private:
    std::shared_ptr<FileUploadFactory> _factory;
    VrMutex _mutex;
    std::weak_ptr<IFileTransferOp> _operation;
    std::atomic<bool> _cancelled;
    vruint32 _waitTimeoutMs;
};

// One pass over the file queue: at most kMaxFilesPerRun names in the store's order, those only
// dropped counted too; each sendable file uploaded, then deleted (under the deletion root only)
// and its value removed; a file that changed during its upload stays, and stays queued. A failed
// upload keeps its value and file; it ends the pass, unless the service refused that one file (a
// 4xx other than 401, 403, 407, 408 and 429): the pass then goes on with the next name. Always
// 2000.
VrResult uploadPendingFiles(const std::shared_ptr<ZelUpload>& uploader);
// The HTTP status of a failed upload's answer, 0 when it holds none.
int httpStatusOfFailure(const VrResult& failure);
// A 4xx refusal of the one file, which the next file does not share.
bool failureRefusesOnlyThisFile(const VrResult& failure);

}  // namespace zeluploader
