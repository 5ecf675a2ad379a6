/*
 * Decides whether a queued run should hold back, by looking at processes of the same session.
 * findProcessesInSession filters a search by name down to this session, and both checks build on
 * its list. When processes cannot be listed, or there is no process manager, the answer is false
 * and the run is not held back.
 */
#include "ZelUploadChecks.h"

#include <memory>

#include "VrLog.h"
#include "VrProcessManager.h"
#include "ZelPendingWork.h"

namespace zeluploader {

const char* const kUploaderProcessName = "ZelUpload";
const char* const kMeetingProcessName = "Quorvane";

VrResult findProcessesInSession(vrrt::IProcessManager& manager, const VrString& name, std::list<vrint32>& pids) {
    std::list<vrint32> found;
    VrResult r = manager.findProcessesByName(name, true, found);
    if (r.isError()) return r;

    std::shared_ptr<vrrt::IProcess> self;
    vrint32 ownSession = -1;
    // The own session is read before the loop because each candidate is compared with it; without
    // it no match could be judged, so a failure ends the search.
    VR_RETURN_IF_FAILED(manager.getCurrentProcess(self));
    VR_RETURN_IF_FAILED(self->getSessionId(ownSession));
    for (vrint32 pid : found) {
        std::shared_ptr<vrrt::IProcess> process;
        vrint32 session = -1;
        // One gone meanwhile has no session, so it is not ours.
        if (manager.openProcess(pid, process).isError() || !process) continue;
        if (process->getSessionId(session).isError() || session != ownSession) continue;
        pids.push_back(pid);
    }
    return VrResult(pids.empty() ? VrError::eNotFound : VrError::eNoError);
}

bool isAnotherInstanceRunning() {
    std::shared_ptr<vrrt::IProcessManager> manager = VrProcessManager::getInstance();
    if (!manager) return false;
    return isAnotherInstanceRunning(*manager);
}

bool isAnotherInstanceRunning(vrrt::IProcessManager& manager) {
    std::list<vrint32> pids;
    return findProcessesInSession(manager, kUploaderProcessName, pids).isSuccess() && !pids.empty();
}

bool isMeetingActive(const ZelUpload& uploader) {
    std::shared_ptr<vrrt::IProcessManager> manager = VrProcessManager::getInstance();
    if (!manager) return false;
    return isMeetingActive(uploader, *manager, static_cast<vruint32>(kMeetingWaitMs / kMeetingWaitCount),
                           kMeetingWaitCount);
}

// Each process gets up to waitCount waits, and the uploader's cancel flag is read before each one,
// so a cancel takes effect within about one waitMs. Only the last result counts: a timeout means
// still running, while any other failure is treated as not running and the next process is looked
// at. With waitCount 0 no wait takes place and the answer is false.
bool isMeetingActive(const ZelUpload& uploader, vrrt::IProcessManager& manager, vruint32 waitMs,
                     vruint32 waitCount) {
    std::list<vrint32> pids;
    if (findProcessesInSession(manager, kMeetingProcessName, pids).isError() || pids.empty()) return false;
    for (vrint32 pid : pids) {
        VrResultCode last = VrError::eNoError;
        for (vruint32 attempt = 0; attempt < waitCount; ++attempt) {
            if (uploader.isCancelled()) return true;
            last = manager.waitForExit(pid, waitMs).getCode();
            if (last == VrError::eNoError) break;
        }
        if (last == VrError::eTimeout) return true;
    }
    return false;
}

}  // namespace zeluploader
