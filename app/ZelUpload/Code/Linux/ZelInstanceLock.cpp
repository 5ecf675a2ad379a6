/*
 * Keeps uploader runs apart with a non-blocking flock that lasts as long as its descriptor stays
 * open. The instance check tries the lock first and turns to the process check only when no other
 * holder was found.
 */
#include "ZelInstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "VrLog.h"
#include "ZelUploadChecks.h"
#include "ZelUploadMain.h"

namespace zeluploader {

VrResult ZelInstanceLock::acquire(const VrString& path) {
    if (_fd >= 0) return VrResult(VrError::eNoError);
    if (path.length() == 0) return VR_RESULT_NEW(VrError::eBadParameter);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
    // lock after this process ends.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return VR_RESULT_WRAP(VrResult("open", errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return VrResult(VrError::eInUse);
        return VR_RESULT_WRAP(VrResult("flock", e));
    }
    _fd = fd;
    return VrResult(VrError::eNoError);
}

void ZelInstanceLock::release() {
    if (_fd < 0) return;
    // Closing the last descriptor of the open file gives the lock up.
    close(_fd);
    // Makes a second release, such as the destructor's, do nothing.
    _fd = -1;
}

VrString instanceLockPath() {
    std::string log(logFilePath().c_str());
    size_t slash = log.rfind('/');
    if (slash == std::string::npos) return "ZelUpload.lock";
    // The slash is kept: "/a/b.log" gives "/a/ZelUpload.lock".
    return VrString(log.substr(0, slash + 1).c_str()) + "ZelUpload.lock";
}

bool isAnotherInstanceRunning(ZelInstanceLock& lock, const VrString& lockPath) {
    VrResult r = lock.acquire(lockPath);
    if (r.getCode() == VrError::eInUse) return true;
    if (r.isError()) vrLogResult(2, r, __FILE__, __LINE__, NULL);
    return isAnotherInstanceRunning();
}

}  // namespace zeluploader
