#pragma once
// The checks of a queued run: another uploader in this session, and a meeting application
// that is still running after a bounded wait.
#include <list>

#include "VrProcessInterfaces.h"
#include "VrResult.h"
#include "VrString.h"

namespace zeluploader {

class ZelUpload;

extern const char* const kUploaderProcessName;  // "ZelUpload"
extern const char* const kMeetingProcessName;   // "Quorvane"

// The meeting wait: kMeetingWaitMs in this many waits.
const vruint32 kMeetingWaitCount = 10;

// The processes of that name (without regard to case) in the caller's login and in its own
// session (getsid): a process started under setsid is not this session's. 2008 when none.
VrResult findProcessesInSession(vrrt::IProcessManager& manager, const VrString& name, std::list<vrint32>& pids);

// True when another "ZelUpload" runs in this session; a process list that cannot be read is no
// other instance.
bool isAnotherInstanceRunning();
bool isAnotherInstanceRunning(vrrt::IProcessManager& manager);

// True when a "Quorvane" of this session is still running after waitCount waits of waitMs (the
// first such process ends the check; later ones are not looked at), or at once when the
// uploader is cancelled and one exists.
bool isMeetingActive(const ZelUpload& uploader);
bool isMeetingActive(const ZelUpload& uploader, vrrt::IProcessManager& manager, vruint32 waitMs,
                     vruint32 waitCount);

}  // namespace zeluploader
