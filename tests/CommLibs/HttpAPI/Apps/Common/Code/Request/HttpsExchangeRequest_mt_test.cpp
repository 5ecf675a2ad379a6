// cancel from the application's thread racing the exchange's end on the scheduler's: at most one
// outcome, and never one whose task was made after cancel returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"

using namespace vrtest;
using comm::http::HttpsExchangeRequest;

namespace {

// Ends each exchange as a host does: the notification goes to another thread.
struct RacingHost : comm::http::IHttpRequestHost {
    // Nothing goes out here: each round hands the request its response headers and its end
    // directly.
    void sendRequest(const comm::http::HttpRequestInfo&, const std::shared_ptr<comm::http::IHttpBodyUploadInternal>&,
                     vruint32) override {}
    // The three ways a request can hand over a task all land in one slot, so the round only has to
    // look at task_. A null task leaves the slot empty, which means nobody is to be told.
    void abortRequest(const std::shared_ptr<VrTask>& task) override { task_ = task; }
    VrResult readResponseBody(uint8_t*, vruint64, vruint64& got) override {
        got = 0;
        return VrResult(VrError::eEnd);
    }
    void runNotifyTask(const std::shared_ptr<VrTask>& task) override { task_ = task; }
    void releaseRequest(const std::shared_ptr<VrTask>& task) override { task_ = task; }
    std::shared_ptr<VrTask> task_;
};

}  // namespace

TEST(HttpsExchangeRequestMt, CancelRacingCompletionReportsAtMostOnceAndNeverAfterCancel) {
    int reported = 0, silent = 0;
    for (int round = 0; round < 1000; ++round) {
        auto listener = std::make_shared<RecordingExchangeListener>();
        comm::http::HttpRequestInfo info;
        info.uri = "/";
        auto request = std::make_shared<HttpsExchangeRequest>(info, nullptr, 15000, nullptr, listener);
        RecordingQueueHost queue;
        RacingHost host;
        request->setQueueHost(&queue);
        request->start(NULL, &host);
        comm::http::HttpResponseInfo response;
        response.status = 200;
        request->handleResponseHeaders(response);

        std::atomic<bool> go{false}, cancelReturned{false};
        bool cancelledBefore = false;
        std::thread scheduler([&]() {
            while (!go.load()) std::this_thread::yield();
            // Read before the outcome is handled, so true proves cancel had fully returned first
            // and a report would be an error. False proves little: cancel may still run before,
            // during or after the next call, so zero or one report are both accepted.
            cancelledBefore = cancelReturned.load();
            // Odd rounds race cancel against a completion, even rounds against a timeout failure,
            // so both kinds of end are covered 500 times.
            if (round % 2) {
                request->handleCompleted();
            } else {
                request->handleFailed(VrResult(VrError::eTimeout, "%s", "HTTP timeout"));
            }
        });
        std::thread application([&]() {
            while (!go.load()) std::this_thread::yield();
            request->cancel();
            cancelReturned = true;
        });
        // Both threads spin on this flag, so the cost of starting a thread does not give either
        // one a fixed lead.
        go = true;
        // The joins must come before the reads below: cancelledBefore and host.task_ are plain
        // variables, and joining is what makes the threads' writes visible here.
        scheduler.join();
        application.join();
        // The "Notify" thread.
        std::thread notify([&]() {
            // The slot stays empty when cancel won, so the check is needed.
            if (host.task_) host.task_->execute(NULL);
        });
        notify.join();
        ASSERT_LE(listener->count(), 1) << round;
        if (cancelledBefore) {
            ASSERT_EQ(0, listener->count()) << round;
        }
        // The queue hears of the cancel exactly once, whichever side won the race.
        ASSERT_EQ(1u, queue.cancelledRequests().size());
        (listener->count() ? reported : silent) += 1;
    }
    // Both orders occur on most machines; neither is required.
    RecordProperty("reported", reported);
    RecordProperty("silent", silent);
}
