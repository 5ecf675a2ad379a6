#pragma once
// Emulates a system shutdown during a run: after a number of seconds the uploader is cancelled.
#include <memory>

#include "VrThread.h"

namespace zeluploader {

class ZelUpload;

class MockShutDownThread : public VrThread {
public:
    // A negative number of seconds waits none.
    MockShutDownThread(vrint32 seconds, const std::shared_ptr<ZelUpload>& uploader);
    ~MockShutDownThread() override;

    // Sleeps, then cancels the uploader (when there is one); 2000.
    VrResult run() override;

private:
    vrint32 _seconds;
    std::shared_ptr<ZelUpload> _uploader;
};

}  // namespace zeluploader
