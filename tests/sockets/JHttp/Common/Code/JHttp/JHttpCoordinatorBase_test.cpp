// Coordinator behaviour on a real scheduler: time-outs per layer, cancel, trailers, stage
// progress, the default method, and failures reported with an empty response.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "JHttpExchangeHarness.h"

using namespace vrtest;

namespace {

bool contains(const VrResult& r, const char* text) { return strstr(r.getMessage(), text) != NULL; }

// Keeps what the callbacks deliver and counts them; the test that uses it runs the scheduler until
// the count leaves 0.
class ExchangeListener : public IHttpListener {
public:
    void onHttpResponse(const JHttpResponse& r) override { ++reports, status = r.getStatusCode(); }
    void onHttpFailed(const VrResult& r, const JHttpResponse& response) override {
        ++reports, result = r, status = response.getStatusCode(), hadSocket = response.getSocket() != NULL;
    }
    void onHttpTimedOut() override { ++reports, timedOut = true; }
    int reports = 0;
    bool timedOut = false, hadSocket = true;
    // Like hadSocket = true above, 99 is a value the failure test does not expect, so it shows
    // whether the callback really filled in the response.
    vruint32 status = 99;
    VrResult result;
};

}  // namespace

TEST(JHttpCoordinators, InactivityTimeOutOfReadsCountsFromTheLastByte) {
    // Gaps well inside the limit (a loaded machine delays the server's pieces) that add up to
    // more than it; then one gap well past it.
    const int kLimitMs = 1000;
    // With 300 the four gaps add up to 1200 ms, so a limit of 1000 ms counted from the start would
    // fire although no single gap reaches it. With 2500 one gap alone is too long.
    for (int pause : {300, 2500}) {
        HttpScriptServer server({ScriptedResponse{
            {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "Content-Length: 2\r\n\r\n", "ok"},
            {0, pause, 300, 300, 300}}}, false);
        ASSERT_TRUE(server.ok());
        AsyncExchange x;
        // The overall time-out of 20000 ms is far longer than either run, so the inactivity limit
        // is the one being tested.
        ASSERT_TRUE(x.start(server.socket, RequestSpec(), 20000, kLimitMs));
        ASSERT_TRUE(x.run());
        if (pause < kLimitMs) {
            EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
            EXPECT_EQ("ok", x.consumer.body);
        } else {
            EXPECT_TRUE(x.consumer.timedOut);
        }
        // Whichever way the exchange ends, it is reported once; a time-out must not be followed by
        // a second report.
        EXPECT_EQ(1, x.consumer.reports);
    }
}

// The two kinds of exchange count time differently: how long the consumer holds an asynchronous
// body is not charged to the time-out, while a synchronous exchange must have its whole body
// within it.
TEST(JHttpCoordinators, SlowConsumerOutlivesTheAsyncTimeOutButNotTheSyncOne) {
    {
        HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body"}, {0, 0}}},
                                false);
        ASSERT_TRUE(server.ok());
        AsyncExchange x;
        // The answer must arrive within the time-out, also on a loaded machine; the consumer
        // then holds it for well past it.
        x.consumer.holdMs = 2500;
        ASSERT_TRUE(x.start(server.socket, RequestSpec(), 1000));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
        EXPECT_EQ("body", x.consumer.body);
    }
    {
        // The headers come at once but the body 800 ms later, past the 300 ms allowed below, so an
        // answer that has already begun still times out.
        HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body"}, {0, 800}}},
                                false);
        ASSERT_TRUE(server.ok());
        SyncExchange x;
        ASSERT_TRUE(x.start(server.socket, RequestSpec(), 300));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.listener.timedOut);
        EXPECT_EQ(1, x.listener.reports);
    }
}

TEST(JHttpCoordinators, CancelReportsNothing) {
    for (int phase : {0, 1}) {
        // phase 0: cancelled while waiting for headers; 1: while the body is due.
        HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body"},
                                                  {phase == 0 ? 600 : 0, 600}}},
                                false);
        ASSERT_TRUE(server.ok());
        AsyncExchange x;
        ASSERT_TRUE(x.start(server.socket, RequestSpec(), 1000));
        if (phase == 0) {
            // 250 ms is well short of the 600 ms the headers take, so the cancel falls into the
            // wait for them.
            x.settle(250);
        } else {
            // However late the headers come, the body is due 600 ms after them.
            ASSERT_TRUE(runUntil(x.scheduler, [&] { return x.consumer.bodyResponses == 1; }));
        }
        // Makes sure that the intended phase was reached; otherwise the checks after the cancel
        // would prove nothing.
        EXPECT_EQ(phase == 1 ? 1 : 0, x.consumer.bodyResponses);
        // Notifications may already have come in phase 1, so only an increase after the cancel
        // counts as wrong.
        const int notifications = x.consumer.notifications;
        x.coordinator->cancel();
        // Long enough for all that could still come: in phase 0 the cancel is at about 250 ms, the
        // time-out would be at 1000 and the last piece at 1200, and settling runs to about 1450.
        x.settle(1200);
        EXPECT_EQ(0, x.consumer.reports);
        EXPECT_EQ(notifications, x.consumer.notifications);
        EXPECT_EQ("", x.consumer.body);
    }
}

TEST(JHttpCoordinators, TrailersAreAppendedAndProgressMovesToTheBody) {
    HttpScriptServer server({ScriptedResponse{
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-First: 1\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n"}, {}}},
                            false);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed);
    EXPECT_EQ("hello", x.consumer.body);
    const THttpHeaderList& headers = x.coordinator->getResponse().getHeaders();
    ASSERT_FALSE(headers.empty());
    // The trailer goes behind the headers that came first, so back() is X-Sum and not X-First.
    EXPECT_STREQ("X-Sum", headers.back().first.c_str());
    EXPECT_STREQ("42", headers.back().second.c_str());
    // With two entries or more, front() and back() are separate callbacks, so the move from stage
    // 0 to stage 1 of 2 is really seen.
    ASSERT_GE(x.consumer.progress.size(), 2u);
    EXPECT_EQ(std::make_pair(0u, 2u), x.consumer.progress.front());
    EXPECT_EQ(std::make_pair(1u, 2u), x.consumer.progress.back());
}

TEST(JHttpCoordinators, EmptyMethodIsSentAsGet) {
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {}}}, false);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    RequestSpec spec;
    spec.method = "";
    spec.uri = "/index";
    ASSERT_TRUE(x.start(server.socket, spec));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed);
    // Position 0 means that the request begins with this line; finding it further on would not
    // pass.
    EXPECT_EQ(0u, server.requests().find("GET /index HTTP/1.1\r\n"));
}

TEST(JHttpCoordinators, FailureCarriesAnEmptyResponseWithoutSocket) {
    HttpScriptServer server({ScriptedResponse{{"garbage\r\n\r\n"}, {}}}, false);
    ASSERT_TRUE(server.ok());
    JScheduler scheduler;
    // Built by hand, because the exchanges of the harness run data coordinators with other
    // listeners. Socket manager, listener and request are all set before start().
    std::shared_ptr<JSimpleHttpCoordinator> coordinator;
    ASSERT_EQ(VrError::eNoError, JSimpleHttpCoordinator::create(coordinator).getCode());
    auto manager = std::make_shared<JSocketSimpleManager>();
    manager->setSocket(server.socket);
    ExchangeListener listener;
    coordinator->setSocketManager(manager);
    coordinator->setListener(&listener);
    coordinator->getRequest().setMethod("GET");
    coordinator->getRequest().setUri("/");
    coordinator->getRequest().setVersion("HTTP/1.1");
    coordinator->start(&scheduler, 5000);
    // The input cannot be parsed, so the wait is for a failure report; the 5000 ms given to
    // start() leave ample time for it.
    ASSERT_TRUE(runUntil(scheduler, [&]() { return listener.reports > 0; }));
    EXPECT_EQ(VrNetworkError::eHTTPError, listener.result.getCode());
    EXPECT_TRUE(contains(listener.result, "Failed to parse HTTP response line"));
    // 0 replaces the initial 99: no status was parsed, and the response passed on has no socket
    // although the exchange ran over one.
    EXPECT_EQ(0u, listener.status);
    EXPECT_FALSE(listener.hadSocket);
}
