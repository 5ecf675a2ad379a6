#include "MockShutDownThread.h"

#include "ZelPendingWork.h"

namespace zeluploader {

MockShutDownThread::MockShutDownThread(vrint32 seconds, const std::shared_ptr<ZelUpload>& uploader)
    : VrThread("MockShutDownThread"), _seconds(seconds), _uploader(uploader) {}

MockShutDownThread::~MockShutDownThread() {
    // The body must not outlive the fields it reads; a thread never started is ended by the base.
    (void)join(kVrWaitInfinite, true);
}

VrResult MockShutDownThread::run() {
    if (!_uploader) return VrResult(VrError::eNoError);
    // Seconds to ms without overflowing the 32-bit sleep.
    vruint64 ms = _seconds > 0 ? static_cast<vruint64>(_seconds) * 1000u : 0u;
    while (ms > 0) {
        vruint32 step = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<vruint32>(ms);
        (void)VrThread::sleep(step);
        ms -= step;
    }
    _uploader->cancel();
    return VrResult(VrError::eNoError);
}

}  // namespace zeluploader
