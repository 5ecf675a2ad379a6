// Response read stages against the scripted fixture server: framings, interim responses, line
// limits, the 1 MiB store, early ends and bytes past a body.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "JHttpExchangeHarness.h"
#include "JHttpStageReadBody.h"
#include "JStageDirector.h"
#include "VrLog.h"
#include "VrLogInterfaces.h"

using namespace vrtest;

namespace {

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

bool contains(const VrResult& r, const char* text) { return strstr(r.getMessage(), text) != NULL; }

// Cuts the body into chunks of at most 65536 bytes with their sizes in hex: 1048575 bytes give
// fifteen chunks of "10000" and a last one of "ffff". The zero chunk that ends the body is always
// added and is all there is for n = 0.
std::string chunkedBody(size_t n) {
    std::string body;
    std::string data = patternBytes(n);
    for (size_t at = 0; at < n; at += 65536) {
        size_t len = std::min<size_t>(65536, n - at);
        char size[32];
        snprintf(size, sizeof(size), "%zx\r\n", len);
        body += size + data.substr(at, len) + "\r\n";
    }
    return body + "0\r\n\r\n";
}

}  // namespace

TEST(JHttpReadStages, ResponseInSingleBytes) {
    // Each byte is a piece of its own, so lines, CRLF pairs and the body all arrive split. The
    // second list has one entry for each piece, 7 being the length of "ignored", which lies past
    // the declared 5 bytes and must not reach the body.
    ScriptedResponse response{singleBytes(kHello + "ignored"), std::vector<int>(kHello.size() + 7, 2)};
    HttpScriptServer server({response}, false);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    // run() is true for an exchange that fails as well, as the early-close tests show, so success
    // is judged by the consumer's completed flag.
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    EXPECT_EQ(200u, x.consumer.status);
    EXPECT_EQ("hello", x.consumer.body);
}

// A 100 or 103 is read with its headers and dropped, and the next status line on the same
// connection is taken as the answer. A 101 is instead handed on as the final response, with an
// empty body.
TEST(JHttpReadStages, InterimResponsesAreSkippedAnd101IsFinal) {
    struct Case {
        std::string wire;
        vruint32 status;
        std::string body;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n" + kHello, 200, "hello"},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kHello, 200, "hello"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 101, ""},
    };
    for (const Case& c : cases) {
        HttpScriptServer server({ScriptedResponse{{c.wire}, {}}}, false);
        ASSERT_TRUE(server.ok());
        AsyncExchange x;
        ASSERT_TRUE(x.start(server.socket, RequestSpec()));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.consumer.completed) << c.wire << x.consumer.result.getMessage();
        EXPECT_EQ(c.status, x.consumer.status) << c.wire;
        EXPECT_EQ(c.body, x.consumer.body);
        EXPECT_EQ(c.status, x.coordinator->getResponse().getStatusCode());
        VrString link;
        // Link came with the 103 response. Finding it here would mean that interim headers had
        // leaked into the final one.
        EXPECT_FALSE(JHttpHeaderInterpreter(&x.coordinator->getResponse().getHeaders()).getValue("Link", link));
    }
}

TEST(JHttpReadStages, TransferEncodingChunkedIgnoresCase) {
    HttpScriptServer server(
        {ScriptedResponse{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, {}}}, false);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed);
    EXPECT_EQ("hello", x.consumer.body);
}

TEST(JHttpReadStages, NegativeContentLengthReadsUntilClose) {
    // A length of -5 counts as none, so the close is the only end the body has and is a success
    // here. With a declared length of 20, the same close after ten bytes is a failure.
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "0123456789"}, {0, 50}}});
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    EXPECT_EQ("0123456789", x.consumer.body);
}

// The two sizes sit on either side of the limit for a body whose length is not announced: 1048575
// bytes pass and 1048576 are refused with eTooMany.
TEST(JHttpReadStages, SyncChunkedBodyCapIsOneMebibyteLessOne) {
    for (size_t n : {size_t(1048575), size_t(1048576)}) {
        HttpScriptServer server(
            {ScriptedResponse{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(n)}, {}}}, false);
        ASSERT_TRUE(server.ok());
        SyncExchange x;
        ASSERT_TRUE(x.start(server.socket, RequestSpec()));
        ASSERT_TRUE(x.run());
        if (n == 1048575) {
            EXPECT_TRUE(x.listener.completed) << x.listener.result.getMessage();
            // Comparing digests keeps a mismatch from printing two bodies of a megabyte each.
            EXPECT_EQ(sha256Hex(patternBytes(n)), sha256Hex(x.listener.body));
        } else {
            EXPECT_TRUE(x.listener.failed);
            EXPECT_EQ(VrError::eTooMany, x.listener.result.getCode());
            EXPECT_TRUE(contains(x.listener.result, "HTTP response body too big"));
        }
    }
}

TEST(JHttpReadStages, SyncDeclaredLengthAcceptedPastTheCap) {
    // Well above the 1048575 bytes that a chunked body may have, yet accepted, because the limit
    // does not hold for a declared length.
    const std::string body = patternBytes(2000000);
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + body}, {}}}, false);
    ASSERT_TRUE(server.ok());
    SyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.listener.completed) << x.listener.result.getMessage();
    EXPECT_EQ(sha256Hex(body), sha256Hex(x.listener.body));
}

TEST(JHttpReadStages, SyncEarlyCloseFailsAndKeepsWhatArrived) {
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789"}, {}}}, true);
    ASSERT_TRUE(server.ok());
    SyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.listener.failed);
    EXPECT_EQ(VrNetworkError::eHTTPError, x.listener.result.getCode());
    EXPECT_TRUE(contains(x.listener.result, "Failed to read HTTP response body from the socket"));
    // The store's size must be the 10 bytes that arrived, not the 20 announced, so that it tells
    // how much of the body is there.
    EXPECT_EQ("0123456789", std::string(reinterpret_cast<char*>(x.store->getData()), x.store->getSize()));
}

TEST(JHttpReadStages, AsyncEarlyCloseIsAFailureNotTheEnd) {
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789"}, {}}}, true);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.failed);
    EXPECT_EQ(VrNetworkError::eHTTPError, x.consumer.result.getCode());
    // These bytes were handed over although the exchange then failed, so a consumer may treat a
    // body as whole only after the completion report.
    EXPECT_EQ("0123456789", x.consumer.body);
}

TEST(JHttpReadStages, HeaderLineOf4094IsReadAnd4095Fails) {
    for (size_t n : {size_t(4094), size_t(4095)}) {
        // "X-Long: " takes 8 characters, so n is the length of the whole line without its CRLF.
        // With the CRLF, 4094 makes 4096 bytes and 4095 makes 4097.
        std::string line = "X-Long: " + std::string(n - 8, 'a');
        ASSERT_EQ(n, line.size());
        HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 2\r\n\r\nok"}, {}}},
                                false);
        ASSERT_TRUE(server.ok());
        AsyncExchange x;
        ASSERT_TRUE(x.start(server.socket, RequestSpec()));
        ASSERT_TRUE(x.run());
        if (n == 4094) {
            EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
            EXPECT_EQ("ok", x.consumer.body);
            VrString value;
            EXPECT_TRUE(JHttpHeaderInterpreter(&x.coordinator->getResponse().getHeaders()).getValue("X-Long", value));
            EXPECT_EQ(n - 8, value.length());
        } else {
            EXPECT_TRUE(x.consumer.failed);
            EXPECT_EQ(VrNetworkError::eHTTPError, x.consumer.result.getCode());
            EXPECT_TRUE(contains(x.consumer.result, "Failed to read HTTP response line from the socket"));
        }
    }
}

TEST(JHttpReadStages, BytesPastADeclaredBodyStayInTheSocket) {
    HttpScriptServer server({ScriptedResponse{{kHello + "EXTRA"}, {}}}, false);
    ASSERT_TRUE(server.ok());
    AsyncExchange x;
    // More than the 5 bytes of the body. The stage has to cut the read down to what is left of the
    // body, or "EXTRA" would be taken out of the socket and lost to its next reader.
    x.consumer.readSize = 100;
    ASSERT_TRUE(x.start(server.socket, RequestSpec()));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed);
    EXPECT_EQ("hello", x.consumer.body);
    char rest[16] = {0};
    size_t n = 0;
    EXPECT_EQ(VrError::eNoError, server.socket->read(reinterpret_cast<uint8_t*>(rest), sizeof(rest), n).getCode());
    EXPECT_EQ("EXTRA", std::string(rest, n));
}

namespace {

// All four outcomes raise the same counter, so a wait can stop at whichever comes first and a
// second report shows up as 2.
class Host : public sockets::jscheduler::IStageDirectorListener {
public:
    void onDirectorCompleted() override { ++reports, completed = true; }
    void onDirectorFailed(const VrResult& r) override { ++reports, result = r; }
    void onDirectorCancelled() override { ++reports; }
    void onDirectorTimedOut() override { ++reports; }
    int reports = 0;
    bool completed = false;
    VrResult result;
};

// One read stage run alone by a director over the socket.
struct LoneStage {
    std::shared_ptr<sockets::jscheduler::JStageDirector> director = std::make_shared<sockets::jscheduler::JStageDirector>();
    std::shared_ptr<Host> host = std::make_shared<Host>();

    // Runs until the director reports.
    bool run(JScheduler& scheduler, const std::shared_ptr<JHttpStageReadBase>& stage, const std::shared_ptr<JSocket>& socket) {
        auto manager = std::make_shared<JSocketSimpleManager>();
        manager->setSocket(socket);
        stage->setSocketManager(manager);
        // The socket manager, the listener and the stage are all in place before start, so the
        // stage can use the socket and the first report has somewhere to go.
        director->setListener(host);
        director->addStage(stage);
        director->start(&scheduler, 5000);
        // True means that some report came, a failure included. The counter is not reset, so a
        // LoneStage is good for one run.
        return runUntil(scheduler, [this]() { return host->reports > 0; });
    }
};

}  // namespace

TEST(JHttpReadStages, DiscardStopsAtTheDeclaredLengthInPiecesOfAtMost4096) {
    SocketPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto socket = pair.socket;
    const int peer = pair.far;
    // Body and "NEXT" are sent before the stage starts, so nothing but its own counting keeps it
    // from reading too far.
    ASSERT_TRUE(sendAll(peer, patternBytes(3000) + "NEXT"));

    JScheduler scheduler;
    auto stage = std::make_shared<JHttpStageDiscardResponseBody>();
    JHttpResponse response;
    response.setStatusLine(200, "HTTP/1.1", "OK");
    response.addHeader("Content-Length", "3000");
    // No stage in this run reads headers, so the test itself hands over the response that tells
    // the stage its body has 3000 bytes.
    stage->onResponse(response);
    // Higher than the declared length, so the smaller of the two limits must win. A single read of
    // 4096 bytes would take the 3000 of the body and "NEXT" along with them.
    stage->setBytesToDiscard(10000);
    LoneStage run;
    ASSERT_TRUE(run.run(scheduler, stage, socket));
    EXPECT_TRUE(run.host->completed) << run.host->result.getMessage();
    EXPECT_EQ(3000u, stage->getBytesRead());
    char rest[8] = {0};
    size_t n = 0;
    socket->read(reinterpret_cast<uint8_t*>(rest), sizeof(rest), n);
    EXPECT_EQ("NEXT", std::string(rest, n));
}

namespace {

class LineCounter : public ILogListener {
public:
    void onLog(vrint32, const char*, const char*, const char*, const char*, const char*, const char* message) override {
        if (message != NULL && strstr(message, "Completion of receiving HTTP response reported multiple times")) ++lines;
    }
    int lines = 0;
};

class TwiceReporting : public JHttpStageAsyncReadBody {
public:
    void reportTwice() {
        _reportDone(VrResult(VrError::eNoError));
        _reportDone(VrResult(VrError::eNoError));
    }
};

class BodyTwice : public IHttpBodyListener {
public:
    void onBodyResponse(const JHttpResponse&, IHttpBodyReader&) override {}
    // Reports instead of reading. A second call would bring the reports to four and the log lines
    // to three, so the single line expected below also shows that this ran once.
    void onBodyDataAvailable() override { stage->reportTwice(); }
    TwiceReporting* stage = NULL;
};

}  // namespace

TEST(JHttpReadStages, TwoCompletionReportsGiveOneReportAndOneLogLine) {
    SocketPair pair(AF_INET);
    ASSERT_TRUE(pair.ok());
    auto socket = pair.socket;
    const int peer = pair.far;
    ASSERT_TRUE(sendAll(peer, "0123456789"));
    auto counter = std::make_shared<LineCounter>();
    // The log listener belongs to no object of this test, so it is taken out again before the
    // counter goes away.
    vrLogSetListener(counter);

    JScheduler scheduler;
    auto stage = std::make_shared<TwiceReporting>();
    BodyTwice body;
    body.stage = stage.get();
    stage->setBodyListener(&body);
    JHttpResponse response;
    response.setStatusLine(200, "HTTP/1.1", "OK");
    response.addHeader("Content-Length", "10");
    stage->onResponse(response);
    LoneStage run;
    ASSERT_TRUE(run.run(scheduler, stage, socket));
    // The condition is never true, so the scheduler runs on for the whole limit of 100, in which a
    // second report could still reach the host.
    runUntil(scheduler, []() { return false; }, 100);
    vrLogRemoveListener();
    EXPECT_EQ(1, run.host->reports);
    EXPECT_TRUE(run.host->completed);
    EXPECT_EQ(1, counter->lines);
    vruint64 got = 0;
    uint8_t b[4];
    // The ten bytes were never read, but the completion has closed the body: a late read gets eEnd
    // and a message, not data.
    VrResult late = stage->read(b, sizeof(b), got);
    EXPECT_EQ(VrError::eEnd, late.getCode());
    EXPECT_TRUE(contains(late, "Reading HTTP body already completed"));
}
