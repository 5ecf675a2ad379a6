#pragma once
// The run's hold on "ZelUpload.lock" beside its log. Every login session of a user shares the
// queue, and the process check only sees the caller's session, so two sessions' runs meet here.
#include "VrResult.h"
#include "VrString.h"

namespace zeluploader {

class ZelInstanceLock {
public:
    ZelInstanceLock() : _fd(-1) {}
    ~ZelInstanceLock() { release(); }
    ZelInstanceLock(const ZelInstanceLock&) = delete;
    ZelInstanceLock& operator=(const ZelInstanceLock&) = delete;

    // An exclusive flock on the file (created 0600 when missing, never through a link): 2000
    // when taken (or already held here), 2029 when another open of the file holds it; a file
    // that cannot be opened or locked is the system error. Never blocks.
    VrResult acquire(const VrString& path);
    bool isHeld() const { return _fd >= 0; }
    void release();

private:
    int _fd;
};

// "ZelUpload.lock" in the log file's folder.
VrString instanceLockPath();

}  // namespace zeluploader

namespace zeluploader {

// The lock taken (and kept by lock) or found held, then the process check: true when the lock
// is held elsewhere or another uploader runs in this session. A lock file that cannot be opened
// is logged and leaves the answer to the process check.
bool isAnotherInstanceRunning(ZelInstanceLock& lock, const VrString& lockPath);

}  // namespace zeluploader
