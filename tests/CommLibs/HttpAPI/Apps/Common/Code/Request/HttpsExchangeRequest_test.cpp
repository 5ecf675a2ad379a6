// The exchange's own rules, driven through its request face: the wait for a connection on the
// manual clock, and what a cancel before the start leaves behind.
#include <gtest/gtest.h>

#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "JManualClockTestUtil.h"
#include "VrFailingAllocTestUtil.h"

using namespace vrtest;
using comm::http::HttpRequestInfo;
using comm::http::HttpsExchangeRequest;

namespace {

// Records the calls a request makes on the host that runs it.
struct RecordingRequestHost : comm::http::IHttpRequestHost {
    void sendRequest(const HttpRequestInfo& info, const std::shared_ptr<comm::http::IHttpBodyUploadInternal>&,
                     vruint32 ioTimeoutMs) override {
        // The time-out is part of the recorded text, so a test can check that the caller's value
        // reached the host unchanged.
        calls.push_back("send " + std::string(info.uri.c_str()) + " " + std::to_string(ioTimeoutMs));
    }
    void abortRequest(const std::shared_ptr<VrTask>& task) override {
        // The suffix tells an end that will be reported from a silent one. The task is kept, not
        // run, so a test decides when the listener hears of it.
        calls.push_back(task ? "abort+task" : "abort");
        released = task;
    }
    // Serves `available` bytes of 'x'.
    VrResult readResponseBody(uint8_t* buffer, vruint64 size, vruint64& got) override {
        // Once the bytes are used up this gives got = 0 with eNoError, not an end of body. The
        // exchange therefore stays open, and a test can raise available and call handleBodyData
        // again.
        got = std::min<vruint64>(size, available);
        memset(buffer, 'x', static_cast<size_t>(got));
        available -= got;
        return VrResult(VrError::eNoError);
    }
    vruint64 available = 0;
    void runNotifyTask(const std::shared_ptr<VrTask>&) override { calls.push_back("notify"); }
    void releaseRequest(const std::shared_ptr<VrTask>& task) override {
        calls.push_back(task ? "release+task" : "release");
        released = task;
    }
    std::vector<std::string> calls;
    std::shared_ptr<VrTask> released;
};

HttpRequestInfo info(const char* uri) {
    HttpRequestInfo i;
    i.host = "localhost";
    i.uri = uri;
    return i;
}

}  // namespace

TEST(HttpsExchangeRequest, ConnectWaitEndsOnlyAfterItsTimeoutSinceTheLastRestart) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    g_now = 1000;
    HttpsExchangeRequest request(info("/"), NULL, 200, NULL, listener);
    request.setWaitClock(manualClock);
    RecordingQueueHost queue;

    // The steps run in order on one request and depend on each other. With a limit of 200 and a
    // start at 1000, 1200 is exactly 200 and still waits, while 1201 is 201 and ends. The reset at
    // 1150 moves the limit to 1350, so 1351 ends again. The clock may step backwards between rows
    // because each check only looks at the current time.
    struct Step {
        const char* what;
        vruint64 at;
        bool connected;
        bool keepsWaiting;
    } steps[] = {
        {"queued", 1000, false, true},
        {"at the limit", 1200, false, true},
        {"connected, past it", 1500, true, true},
        {"past it", 1201, false, false},
        {"reset", 1150, false, true},
        {"at the reset's limit", 1350, false, true},
        {"past the reset's limit", 1351, false, false},
    };
    for (const Step& s : steps) {
        g_now = s.at;
        if (std::string(s.what) == "queued") request.setQueueHost(&queue);
        if (std::string(s.what) == "reset") request.resetWaitClock();
        // The slot starts out filled on purpose: a wait that goes on must clear it, and one that
        // ends must leave a task in it. An empty slot at the start would not show the clearing.
        std::shared_ptr<VrTask> task = std::make_shared<HttpsExchangeRequest::FailureNotifyTask>(listener, VrResult());
        EXPECT_EQ(s.keepsWaiting, request.checkConnectTimeout(s.connected, task)) << s.what;
        EXPECT_EQ(!s.keepsWaiting, task != nullptr) << s.what;
        if (task) {
            EXPECT_STREQ("HttpsExchangeFailure", task->getName());
            // Running the task is what reaches the listener; the check itself only makes it.
            task->execute(NULL);
        }
    }
    // Two rows end the wait, those at 1201 and 1351. The reset between them lets the same request
    // time out a second time.
    ASSERT_EQ(2, listener->count());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(4002, listener->failure(i).getCode());
        EXPECT_STREQ("Timed out wating for connection to host", listener->failure(i).getMessage());
    }
}

// The wait for a connection is bounded by the connect budget, not by the exchange's I/O
// time-out; a final connect failure ends it at once with that failure.
TEST(HttpsExchangeRequest, ConnectWaitEndsAtTheConnectBudgetOrAFinalFailure) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    g_now = 1000;
    HttpsExchangeRequest request(info("/"), NULL, 900000, NULL, listener);
    request.setWaitClock(manualClock);
    RecordingQueueHost queue;
    request.setQueueHost(&queue);
    std::shared_ptr<VrTask> task;
    // The wait began at 1000, so this is exactly 30000 and still within the budget; 31001 is one
    // past it. The 900000 given to the constructor would have allowed far longer.
    g_now = 31000;
    EXPECT_TRUE(request.checkConnectTimeout(false, task));
    EXPECT_FALSE(task);
    g_now = 31001;
    EXPECT_FALSE(request.checkConnectTimeout(false, task));
    ASSERT_TRUE(task);
    task->execute(NULL);

    // The clock stays at 31001 from here on, so this second wait has used no time when it ends.
    // Its failure must come from the result passed in and not from the budget.
    HttpsExchangeRequest other(info("/"), NULL, 900000, NULL, listener);
    other.setWaitClock(manualClock);
    other.setQueueHost(&queue);
    // Returns false like an expired check, and replaces the task already run above with one that
    // carries the security error.
    EXPECT_FALSE(other.failConnectWait(VrResult(VrSecurityError::eBadCertificate, "%s", "bad name"), task));
    ASSERT_TRUE(task);
    task->execute(NULL);
    ASSERT_EQ(2, listener->count());
    EXPECT_EQ(4002, listener->failure(0).getCode());
    EXPECT_STREQ("Timed out wating for connection to host", listener->failure(0).getMessage());
    EXPECT_EQ(VrSecurityError::eBadCertificate, listener->failure(1).getCode());
    EXPECT_STREQ("bad name", listener->failure(1).getMessage());
}

TEST(HttpsExchangeRequest, CancelledWaitEndsWithoutTask) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    g_now = 0;
    HttpsExchangeRequest request(info("/"), NULL, 200, NULL, listener);
    request.setWaitClock(manualClock);
    RecordingQueueHost queue;
    request.setQueueHost(&queue);
    EXPECT_EQ(2000, request.cancel().getCode());
    ASSERT_EQ(1u, queue.cancelledRequests().size());
    // The queue records base class pointers, so the request's address is converted to that same
    // type before the two are compared.
    EXPECT_EQ(static_cast<comm::http::IHttpRequest*>(&request), queue.cancelledRequests()[0]);
    // 201 is past the limit of 200, so without the cancel this check would make a failure task.
    // The wait still ends, but with an empty slot.
    g_now = 201;
    std::shared_ptr<VrTask> task;
    EXPECT_FALSE(request.checkConnectTimeout(false, task));
    EXPECT_FALSE(task);
    EXPECT_EQ(0, listener->count());
}

TEST(HttpsExchangeRequest, CancelBeforeStartGivesTheConnectionBackUnused) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpsExchangeRequest request(info("/x"), NULL, 15000, NULL, listener);
    // Not queued yet: nobody to tell.
    EXPECT_EQ(2000, request.cancel().getCode());
    RecordingRequestHost host;
    request.start(NULL, &host);
    // A bare "release" means that nothing was sent and that the host got no task to run, yet the
    // connection was handed back.
    EXPECT_EQ(std::vector<std::string>{"release"}, host.calls);
    EXPECT_EQ(0, listener->count());
}

TEST(HttpsExchangeRequest, StartSendsWithTheCallersTimeout) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpsExchangeRequest request(info("/x"), NULL, 15000, NULL, listener);
    RecordingRequestHost host;
    request.start(NULL, &host);
    EXPECT_EQ(std::vector<std::string>{"send /x 15000"}, host.calls);
    // Adds no call on the host and does not silence the exchange: the failure that follows is
    // still released with a task and reported.
    request.cancelActive();
    request.handleFailed(VrResult(4003, "%s", "tls"));
    ASSERT_EQ(2u, host.calls.size());
    // A failure that comes in through handleFailed releases the host. One the request finds itself
    // while storing the body aborts it, as the body tests below show.
    EXPECT_EQ("release+task", host.calls[1]);
    // A second end of the same exchange is not reported again.
    request.handleCompleted();
    request.handleFailed(VrResult(2024));
    EXPECT_EQ(2u, host.calls.size());
    host.released->execute(NULL);
    ASSERT_EQ(1, listener->count());
    EXPECT_EQ(4003, listener->failure().getCode());
}

TEST(HttpsExchangeRequest, ObjectIdsCountDown) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpsExchangeRequest a(info("/"), NULL, 1, NULL, listener);
    HttpsExchangeRequest b(info("/"), NULL, 1, NULL, listener);
    // Each new object gets the id one below the previous one, so this holds only while no other
    // such object is made between a and b.
    EXPECT_EQ(a.getObjectId() - 1, b.getObjectId());
    EXPECT_LT(b.getObjectId(), -1);
}

TEST(HttpsExchangeRequest, BodyThatCannotBeHeldFailsInsteadOfArrivingShort) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpsExchangeRequest request(info("/big"), NULL, 15000, NULL, listener);
    RecordingRequestHost host;
    request.start(NULL, &host);
    comm::http::HttpResponseInfo response;
    response.status = 200;
    response.headers.push_back(std::make_pair(VrString("Content-Length"), VrString("3000000")));
    request.handleResponseHeaders(response);
    // The declared length and the available bytes agree, and both exceed 2 MiB (2097152), so the
    // storage has to pass the step that fails before the body is complete.
    host.available = 3000000;
    // The storage's second step, to 2 MiB, finds no memory.
    g_failNextNothrowArrayOfSize = 2 * 1048576;
    request.handleBodyData();
    // Cleared at once so that a later allocation of the same size is not hit by accident.
    g_failNextNothrowArrayOfSize = 0;
    ASSERT_EQ((std::vector<std::string>{"send /big 15000", "abort+task"}), host.calls);
    // The exchange already ended with the abort, so this completion must add no call and must not
    // turn the short body into a success.
    request.handleCompleted();
    EXPECT_EQ(2u, host.calls.size());
    host.released->execute(NULL);
    ASSERT_EQ(1, listener->count());
    EXPECT_EQ(2004, listener->failure().getCode());
}

TEST(HttpsExchangeRequest, BodyWithoutLengthAboveItsLimitFailsTheExchange) {
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpsExchangeRequest request(info("/unframed"), NULL, 15000, NULL, listener);
    // Without a Content-Length there is nothing to check up front, so the limit has to be applied
    // as the bytes arrive.
    request.setMaxBodySize(100000);
    RecordingRequestHost host;
    request.start(NULL, &host);
    comm::http::HttpResponseInfo response;
    response.status = 200;
    request.handleResponseHeaders(response);
    // Exactly the limit is accepted: after this the host has seen only the send.
    host.available = 100000;
    request.handleBodyData();
    ASSERT_EQ((std::vector<std::string>{"send /unframed 15000"}), host.calls);
    // The count runs across calls: 100000 bytes are already held, so this single byte makes 100001
    // and ends the exchange.
    host.available = 1;
    request.handleBodyData();
    ASSERT_EQ((std::vector<std::string>{"send /unframed 15000", "abort+task"}), host.calls);
    host.released->execute(NULL);
    ASSERT_EQ(1, listener->count());
    EXPECT_EQ(2004, listener->failure().getCode());
    EXPECT_STREQ("Response body exceeds the limit of 100000 bytes", listener->failure().getMessage());
}
