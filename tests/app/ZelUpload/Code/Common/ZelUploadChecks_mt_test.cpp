// A cancel from another thread ends the meeting wait at its next attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "VrMacProcessManager.h"
#include "VrNamedProcessTestUtil.h"
#include "VrTestSupport.h"
#include "VrThreadTestUtil.h"
#include "ZelPendingWork.h"
#include "ZelUploadChecks.h"

using namespace zeluploader;

namespace {

class CountingManager : public VrMacProcessManager {
public:
    VrResult waitForExit(vrint32 pid, vruint32 timeoutMs) override {
        ++waits;
        return VrMacProcessManager::waitForExit(pid, timeoutMs);
    }
    std::atomic<int> waits{0};
};

TEST(ZelUploadChecksMtTest, CancelDuringTheMeetingWaitEndsItWithActive) {
    vrtest::TempDir dir;
    vrtest::NamedSleep meeting(dir.path(), "Quorvane");
    auto manager = std::make_shared<CountingManager>();
    auto uploader = std::make_shared<ZelUpload>(nullptr);

    std::thread canceller([&] {
        vrthreadtest::waitUntil([&] { return manager->waits.load() >= 1; });
        uploader->cancel();
    });
    // Ten waits of a second: without the cancel the check would last ten seconds.
    EXPECT_TRUE(isMeetingActive(*uploader, *manager, 1000, kMeetingWaitCount));
    canceller.join();
    EXPECT_TRUE(uploader->isCancelled());
    EXPECT_LT(manager->waits.load(), static_cast<int>(kMeetingWaitCount));
}

}  // namespace

int main(int argc, char** argv) {
    vrtest::enterOwnSession(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
