// The download requests' own rules without a connection: the wait for one on the manual clock
// ends in the variant's failure with 4002, a cancelled wait tells nobody, and the handles are
// remote-call objects with ids of their own.
#include <gtest/gtest.h>

#include <cstring>

#include "HttpsDownloadTestUtil.h"
#include "HttpsFileDownloadRequest.h"
#include "JManualClockTestUtil.h"

using namespace vrtest;
using comm::http::HttpsFileDownloadRequest;
using comm::http::HttpsPushStreamDownloadRequest;

TEST(HttpsDownloadRequests, ConnectWaitEndsInTheVariantsFailure) {
    auto push = std::make_shared<RecordingPushListener>();
    auto file = std::make_shared<RecordingFileListener>();
    g_now = 1000;
    auto pushRequest =
        std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, "/", 443), nullptr, 200, nullptr, push);
    // The target's directory is not expected to exist, yet the result wanted below is the same
    // 4002 as for the push stream: the end of the wait must not depend on the file.
    auto fileRequest = std::make_shared<HttpsFileDownloadRequest>(downloadInfo(0, "/", 443), nullptr, 200, nullptr,
                                                                  VrString("/nonexistent/x"), file);
    // Both variants run through their common base, so one set of checks covers the two. The casts
    // give the braced list a single element type.
    for (comm::http::HttpsPushStreamDownloadRequestBase* r :
         {static_cast<comm::http::HttpsPushStreamDownloadRequestBase*>(pushRequest.get()),
          static_cast<comm::http::HttpsPushStreamDownloadRequestBase*>(fileRequest.get())}) {
        // Put back for the second pass, because the first one leaves the clock at 5000.
        g_now = 1000;
        r->setWaitClock(manualClock);
        std::shared_ptr<VrTask> task;
        // 1200 is exactly 200 after 1000, which still counts as waiting.
        g_now = 1200;
        EXPECT_TRUE(r->checkConnectTimeout(false, task));
        // 4000 have passed, far beyond the limit, but a request whose host is connected does not
        // time out. The same moment without a connection ends the wait two checks further down.
        g_now = 5000;
        EXPECT_TRUE(r->checkConnectTimeout(true, task));
        EXPECT_FALSE(task);
        EXPECT_FALSE(r->checkConnectTimeout(false, task));
        ASSERT_TRUE(task);
        EXPECT_EQ(VrError::eNoError, task->execute(NULL).getCode());
        // The wait restarts with each queueing.
        RecordingQueueHost queue;
        // Queueing starts the wait again at 5000. The clock has not moved since the check that
        // timed out, yet the next one passes because 0 of the 200 are used.
        r->setQueueHost(&queue);
        EXPECT_TRUE(r->checkConnectTimeout(false, task));
    }
    // Each listener hears exactly one failure, from the one task that was run for its request; the
    // checks themselves tell nobody.
    ASSERT_EQ(std::vector<std::string>{"failure"}, push->seen());
    EXPECT_EQ(4002, push->result.getCode());
    EXPECT_STREQ("Timed out wating for connection to host", push->result.getMessage());
    ASSERT_EQ(std::vector<std::string>{"failure"}, file->seen());
    EXPECT_EQ(4002, file->result.getCode());
    EXPECT_STREQ("Timed out wating for connection to host", file->result.getMessage());
}

TEST(HttpsDownloadRequests, CancelledWaitTellsNobodyAndReachesTheQueue) {
    auto push = std::make_shared<RecordingPushListener>();
    auto request =
        std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, "/", 443), nullptr, 10, nullptr, push);
    RecordingQueueHost queue;
    g_now = 0;
    request->setWaitClock(manualClock);
    // Queued at 0 with a limit of 10. The queue host also has to be set before the cancel, or
    // there would be no queue to pass it to.
    request->setQueueHost(&queue);
    EXPECT_EQ(VrError::eNoError, request->cancel().getCode());
    ASSERT_EQ(1u, queue.cancelledRequests().size());
    EXPECT_EQ(static_cast<comm::http::IHttpRequest*>(request.get()), queue.cancelledRequests()[0]);
    // Ten times the limit, so an uncancelled wait would end here with a failure task.
    g_now = 100;
    std::shared_ptr<VrTask> task;
    EXPECT_FALSE(request->checkConnectTimeout(false, task));
    EXPECT_FALSE(task);
}

TEST(HttpsDownloadRequests, HandlesAreRemoteCallObjects) {
    auto a = std::make_shared<HttpsPushStreamDownloadRequest>(downloadInfo(0, "/", 443), nullptr, 10, nullptr,
                                                              std::make_shared<RecordingPushListener>());
    auto b = std::make_shared<HttpsFileDownloadRequest>(downloadInfo(0, "/", 443), nullptr, 10, nullptr, VrString("x"),
                                                        std::make_shared<RecordingFileListener>());
    comm::http::IHttpPushStreamDownload* pushHandle = a.get();
    comm::http::IHttpFileDownload* fileHandle = b.get();
    EXPECT_LT(pushHandle->getObjectId(), -1);
    // The file download was made second and has the lower id, so ids fall in order of creation
    // across the two classes.
    EXPECT_LT(fileHandle->getObjectId(), pushHandle->getObjectId());
    EXPECT_EQ(VrStatus::eYes, fileHandle->isLocalObject());
    // This request was never queued or started; cancelling it still succeeds.
    EXPECT_EQ(VrError::eNoError, fileHandle->cancel().getCode());
}
