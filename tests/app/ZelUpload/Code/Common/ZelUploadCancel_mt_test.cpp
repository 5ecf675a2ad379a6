// Cancels of real uploads from other threads: the shutdown emulation thread during a delayed
// upload-URL request, and cancels racing uploads to their end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "FileUpload.h"
#include "MockShutDownThread.h"
#include "RestServiceTestUtil.h"
#include "VrClearEntry.h"
#include "ZelPendingWork.h"
#include "ZelUploadTestUtil.h"

// Initialised before main runs, so the layer is registered by the time SetUp reads its start code.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

using vrtest::present;
using zeluploader::ZelUpload;

namespace {

class ZelUploadCancelMtTest : public vrtest::UploadServiceSuite {
protected:
    // The base goes first because it provides the service. The address must be stored before a
    // test makes its uploader, and without a service there is nothing to point it at.
    void SetUp() override {
        vrtest::UploadServiceSuite::SetUp();
        if (!service) return;
        ASSERT_EQ(2000, g_network->started.getCode());
        VrClearEntry settings(configurationRoot() + "/Upload/Service", 1);
        ASSERT_TRUE(settings.setString("BaseAddress1", service->baseAddress().c_str()).isSuccess());
        rig.reset(new vrtest::RestRig(*service));
    }
    void TearDown() override {
        // The rig was built on *service, so it goes before the base tears the service down.
        rig.reset();
        vrtest::UploadServiceSuite::TearDown();
    }
    // A cancel lasts for the uploader's whole life, so each test or round that needs an
    // uncancelled one takes a new one here.
    std::shared_ptr<ZelUpload> uploader() {
        return std::make_shared<ZelUpload>(std::make_shared<FileUploadFactory>());
    }

    vrtest::TempDir dir;
    std::unique_ptr<vrtest::RestRig> rig;
};

TEST_F(ZelUploadCancelMtTest, ShutdownEmulationCancelsTheWaitingUploadAfterItsSeconds) {
    std::string file = dir.file("a.zip");
    vrtest::writeRandomFile(file, 10000, 1);
    // The service holds its answer far longer than the emulation waits.
    service->setControl("{\"delayMs\": 20000, \"once\": true}");
    auto up = uploader();
    zeluploader::MockShutDownThread emulation(1, up);
    // Taken before the emulation starts, so the measured time includes its full second and the
    // lower bound of 1000 ms cannot fail by a late reading.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(VrError::eNoError, emulation.start().getCode());
    // Blocks this thread on the delayed answer, 20 s against the emulation's 1 s, so only the
    // other thread can end it early.
    VrResult r = up->upload(file.c_str(), 1);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(VrError::eUserCanceled, r.getCode()) << r.getMessage();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(VrError::eNoError, emulation.join(kVrWaitInfinite, true).getCode());
    EXPECT_TRUE(up->isCancelled());
    // Cancelled for good: the next upload sends nothing.
    const size_t records = service->records().size();
    EXPECT_EQ(VrError::eUserCanceled, up->upload(file.c_str(), 1).getCode());
    EXPECT_EQ(records, service->records().size());
    EXPECT_TRUE(vrtest::fileSha256(file) != "");
}

TEST_F(ZelUploadCancelMtTest, ThreadWithoutUploaderOrSecondsEndsAtOnce) {
    // With 600 seconds and no uploader, a thread that waited anyway would hold the endless join
    // below for ten minutes.
    zeluploader::MockShutDownThread none(600, nullptr);
    ASSERT_EQ(VrError::eNoError, none.start().getCode());
    EXPECT_EQ(VrError::eNoError, none.join(kVrWaitInfinite, true).getCode());
    auto up = uploader();
    // Negative seconds mean no waiting, yet the cancel itself must still happen.
    zeluploader::MockShutDownThread now(-5, up);
    ASSERT_EQ(VrError::eNoError, now.start().getCode());
    EXPECT_EQ(VrError::eNoError, now.join(kVrWaitInfinite, true).getCode());
    EXPECT_TRUE(up->isCancelled());
    // Never started: destroyed without waiting.
    zeluploader::MockShutDownThread idle(600, up);
}

TEST_F(ZelUploadCancelMtTest, CancelRacingUploadsEndsEachStoredOrCancelled) {
    std::string file = dir.file("b.zip");
    vrtest::writeRandomFile(file, 2 * 1024 * 1024, 2);
    const std::string sha = vrtest::fileSha256(file);
    // The fixed seed gives the same delays in every run; what the cancel meets at that moment
    // still varies.
    std::mt19937 random(7);
    int stored = 0, cancelled = 0;
    for (int i = 0; i < 12; ++i) {
        auto up = uploader();
        const int delayMs = static_cast<int>(random() % 120);
        // The shared pointer is captured by value, so the canceller holds its own share of the
        // uploader.
        std::thread canceller([up, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            up->cancel();
        });
        const size_t before = service->records().size();
        VrResult r = up->upload(file.c_str(), 1);
        // Joined before any ASSERT can leave the function, since a std::thread that is still
        // joinable terminates the process when destroyed.
        canceller.join();
        if (r.getCode() == VrError::eNoError) {
            ++stored;
            // A cancelled upload's request may still reach the service after its cancel: of the
            // requests recorded since, exactly one led to a stored file, this one.
            std::vector<std::string> records = service->records();
            ASSERT_GT(records.size(), before);
            int storedHere = 0;
            // Starts at the count taken before this upload: with 3 records then and 5 now, only
            // records 3 and 4 are looked at, so files stored in earlier rounds do not count.
            for (size_t k = before; k < records.size(); ++k) {
                const std::string path = service->store() + "/" + vrtest::jsonMember(records[k], "uploadName");
                struct stat st;
                // A record without a file belongs to a request that stored nothing, such as a late
                // one from a cancelled round.
                if (stat(path.c_str(), &st) != 0) continue;
                ++storedHere;
                EXPECT_EQ(sha, vrtest::fileSha256(path));
            }
            EXPECT_EQ(1, storedHere);
        } else {
            ++cancelled;
            EXPECT_EQ(VrError::eUserCanceled, r.getCode()) << r.getMessage();
        }
    }
    // How the twelve rounds split depends on timing, so only the sum is asserted, not that both
    // outcomes occur.
    EXPECT_EQ(12, stored + cancelled);
}

}  // namespace
