// The send-request stage on a real scheduler: partial writes to a slow peer, a body reader that
// has no data for a while, a filter that holds output until flushed, and its inactivity time-out.
#include <gtest/gtest.h>
#include <string>
#include "JHttpExchangeHarness.h"
#include "JSocketFilter.h"

using namespace vrtest;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Cuts after the first blank line, so a chunked body comes back with its chunk sizes still in it.
// Without a blank line the result is empty.
std::string bodyOf(const std::string& request) {
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

RequestSpec put(const std::shared_ptr<TestBodyReader>& body) {
    RequestSpec spec;
    spec.method = "PUT";
    spec.uri = "/upload";
    spec.body = body;
    return spec;
}

// Takes every write but passes it on only when flushed, a little at each flush.
class HoldingFilter : public sockets::jscheduler::JSocketFilter {
public:
    // Claims the whole length as written though nothing has left yet, so a sender that goes by the
    // written count alone would think itself done too early.
    VrResult write(const uint8_t* data, size_t length, size_t& written) override {
        held.append(reinterpret_cast<const char*>(data), length);
        written = length;
        return VrResult(VrError::eNoError);
    }
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override { return _next->read(buffer, length, read); }
    VrResult flush() override {
        ++flushes;
        if (held.empty()) return VrResult(VrNetworkStatus::eFlushAll);
        size_t n = std::min<size_t>(held.size(), 3000), sent = 0;
        VrResult r = _next->write(reinterpret_cast<const uint8_t*>(held.data()), n, sent);
        // What went out is removed before the result is looked at, so no byte is sent twice. A
        // time-out is not passed on as an error: it means that the socket takes no more for now,
        // and the answer is then eFlushSome or eFlushNone, depending on sent.
        held.erase(0, sent);
        if (r.isError() && r.getCode() != VrError::eTimeout) return r;
        return VrResult(held.empty() ? VrNetworkStatus::eFlushAll
                                     : (sent > 0 ? VrNetworkStatus::eFlushSome : VrNetworkStatus::eFlushNone));
    }
    VrResultCode hasPendingOutput() override { return held.empty() ? VrStatus::eNo : VrStatus::eYes; }
    std::string held;
    int flushes = 0;
};

}  // namespace

TEST(JHttpStageSendRequest, SlowReadingPeerGetsEveryByteOnce) {
    // The extra 17 bytes make the size no multiple of 65536, so the last piece from the reader is
    // a short one.
    const std::string data = patternBytes(1024 * 1024 + 17);
    HttpScriptServer server({ScriptedResponse{{kOk}, {}}}, false, 4096);
    ASSERT_TRUE(server.ok());
    // A small send buffer forces partial writes, after which the stage must go on from the first
    // unsent byte. A lost, repeated or misplaced byte changes the digest below.
    server.socket->setOption(JSocket::eOptionSendBuffer, 4096);
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, put(std::make_shared<TestBodyReader>(data, 65536, true)), 60000, 5000));
    ASSERT_TRUE(x.run(60000));
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    EXPECT_EQ(sha256Hex(data), sha256Hex(bodyOf(server.requests())));
}

TEST(JHttpStageSendRequest, ReaderWithoutDataPausesSendingUntilToldOfData) {
    const std::string data = patternBytes(100000);
    for (bool known : {true, false}) {
        HttpScriptServer server({ScriptedResponse{{kOk}, {}}}, false);
        ASSERT_TRUE(server.ok());
        auto body = std::make_shared<TestBodyReader>(data, 8192, known);
        body->stallAfter(3);
        AsyncExchange x;
        ASSERT_TRUE(x.start(server.socket, put(body)));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
        // Shows that the pause did happen; without it the rest of the test would prove nothing
        // about resuming.
        EXPECT_EQ(1, body->stalls);
        std::string sent = bodyOf(server.requests());
        if (known) {
            EXPECT_EQ(sha256Hex(data), sha256Hex(sent));
        } else {
            // When the reader does not know its size, the request carries no Content-Length, and
            // the zero chunk marks the end of the body instead.
            EXPECT_EQ(std::string::npos, server.requests().find("Content-Length"));
            EXPECT_EQ("0\r\n\r\n", sent.substr(sent.size() - 5));
        }
    }
}

TEST(JHttpStageSendRequest, CompletesOnlyOnceTheFilterHasFlushedEverything) {
    const std::string data = patternBytes(20000);
    HttpScriptServer server({ScriptedResponse{{kOk}, {}}}, false);
    ASSERT_TRUE(server.ok());
    auto filter = std::make_shared<HoldingFilter>();
    server.socket->pushFilter(filter);
    AsyncExchange x;
    ASSERT_TRUE(x.start(server.socket, put(std::make_shared<TestBodyReader>(data, 65536, true))));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    // Each flush passes on at most 3000 bytes: six give 18000, so the 20000 bytes of body need at
    // least a seventh. A stage that stopped flushing early would leave bytes in held.
    EXPECT_GE(filter->flushes, 7);
    EXPECT_TRUE(filter->held.empty());
    EXPECT_EQ(sha256Hex(data), sha256Hex(bodyOf(server.requests())));
}

TEST(JHttpStageSendRequest, InactivityTimeOutCountsFromTheLastProgress) {
    // The reader stalls for longer than the inactivity limit: the exchange times out.
    HttpScriptServer server({ScriptedResponse{{kOk}, {}}}, false);
    ASSERT_TRUE(server.ok());
    auto body = std::make_shared<TestBodyReader>(patternBytes(50000), 8192, true);
    body->stallAfter(2);
    body->stallMs = 800;
    AsyncExchange x;
    // The overall limit of 20000 is far off, so the 800 ms stall can only run into the inactivity
    // limit of 300. The stall ends after the exchange has timed out, and that must not add a
    // second report.
    ASSERT_TRUE(x.start(server.socket, put(body), 20000, 300));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.timedOut);
    EXPECT_EQ(1, x.consumer.reports);
}
