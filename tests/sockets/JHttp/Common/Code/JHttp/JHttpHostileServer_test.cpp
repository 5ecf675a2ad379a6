// Whole exchanges against a scripted server that does the worst, plain and over TLS, through the
// asynchronous and the synchronous data coordinator: bounded heads, time-outs that hold while
// bytes arrive, bodiless statuses, conflicting framing, transfer codings, trailers, an early
// answer to an upload and bad request text. A failed exchange leaves its socket closed and out of
// the response; a good one leaves the kept socket ready for the next exchange.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "JHttpExchangeHarness.h"
#include "JTlsSocketTestUtil.h"
#include "VrOpensslServerTestUtil.h"

using namespace vrtest;

namespace {

bool contains(const VrResult& r, const char* text) { return strstr(r.getMessage(), text) != NULL; }

struct Outcome {
    bool completed = false, failed = false, timedOut = false;
    VrResult result;
    vruint32 status = 0;
    std::string body;
    std::shared_ptr<JSocket> kept;  // the response's socket after the exchange
    JHttpResponse response;
    double seconds = 0;
};

struct Options {
    vruint32 timeoutMs = 20000;
    vruint32 ioTimeout = 0;
};

// One exchange; its listener (the consumer or the synchronous listener) names its reports alike.
template <typename Exchange, typename Listener>
Outcome runWith(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, const Options& o,
                Listener Exchange::*listenerOf) {
    Outcome out;
    Exchange x;
    auto start = std::chrono::steady_clock::now();
    if (!x.start(socket, spec, o.timeoutMs, o.ioTimeout) || !x.run(60000)) return out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Listener& l = x.*listenerOf;
    out.completed = l.completed;
    out.failed = l.failed;
    out.timedOut = l.timedOut;
    out.result = l.result;
    out.status = l.status;
    out.body = l.body;
    out.response = x.coordinator->getResponse();
    out.kept = out.response.getSocket();
    return out;
}

Outcome runAsync(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, const Options& o) {
    return runWith(socket, spec, o, &AsyncExchange::consumer);
}

Outcome runSync(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec, const Options& o) {
    return runWith(socket, spec, o, &SyncExchange::listener);
}

TlsClientPeer& tlsPeer() {
    static TlsClientPeer* peer = new TlsClientPeer();
    return *peer;
}

// (TLS, synchronous coordinator)
class Hostile : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    bool tls() const { return std::get<0>(GetParam()); }
    bool sync() const { return std::get<1>(GetParam()); }

    // The fixture server playing the responses, and the socket connected (and secured) to it.
    std::shared_ptr<JSocket> serve(const std::vector<ScriptedResponse>& responses, const std::string& close = "false",
                                   int slowReadRcvbuf = 0) {
        ScriptOptions options;
        options.close = close;
        options.slowReadRcvbuf = slowReadRcvbuf;
        if (tls()) {
            options.tlsCert = tlsPeer().serverCert();
            options.tlsKey = tlsPeer().serverKey();
        }
        server.reset(new HttpScriptServer(responses, options));
        if (!server->ok()) return nullptr;
        if (tls()) {
            std::shared_ptr<linksec::IConnection> connection;
            VrResult r = tlsPeer().secure(server->socket, connection);
            if (r.isError()) {
                ADD_FAILURE() << r.getMessage();
                return nullptr;
            }
            tlsConnections.push_back(connection);
        }
        return server->socket;
    }
    Outcome run(const std::shared_ptr<JSocket>& socket, const RequestSpec& spec = RequestSpec(), Options o = Options()) {
        return sync() ? runSync(socket, spec, o) : runAsync(socket, spec, o);
    }
    // A failed exchange: the code, and the socket closed and out of the response.
    void expectFailedAndDropped(const Outcome& out, VrResultCode code, const std::shared_ptr<JSocket>& socket) {
        EXPECT_TRUE(out.failed) << out.result.getMessage();
        EXPECT_EQ(code, out.result.getCode()) << out.result.getMessage();
        EXPECT_FALSE(out.kept);
        EXPECT_EQ(-1, socket->getDescriptor());
    }
    // A second exchange on the kept socket gets the second scripted response.
    void expectNextOnKept(const Outcome& first, const std::string& body) {
        ASSERT_TRUE(first.kept);
        Outcome next = run(first.kept);
        EXPECT_TRUE(next.completed) << next.result.getMessage();
        EXPECT_EQ(body, next.body);
    }

    std::unique_ptr<HttpScriptServer> server;
    std::vector<std::shared_ptr<linksec::IConnection>> tlsConnections;
};

const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

std::string headerLines(size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
}

}  // namespace

TEST_P(Hostile, HeadIsBoundedInBytesAndLines) {
    struct Case {
        std::vector<std::string> pieces;
        bool endless;
    } cases[] = {
        // Endless header lines of 1 KiB.
        {{"HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(1017, 'a') + "\r\n"}, true},
        // 1,001 short lines.
        {{"HTTP/1.1 200 OK\r\n" + headerLines(1001) + "Content-Length: 2\r\n\r\nok"}, false},
    };
    for (const Case& c : cases) {
        ScriptedResponse response{c.pieces, {}};
        response.repeatLast = c.endless;
        auto socket = serve({response});
        ASSERT_TRUE(socket);
        Outcome out = run(socket);
        expectFailedAndDropped(out, VrNetworkError::eHTTPError, socket);
        EXPECT_TRUE(contains(out.result, "HTTP response head longer than")) << out.result.getMessage();
        EXPECT_TRUE(contains(out.result, "eTooLong") || contains(out.result, "2033")) << out.result.getMessage();
    }
    // 1,000 lines are still a head.
    auto socket = serve({{{"HTTP/1.1 200 OK\r\n" + headerLines(997) + "Content-Length: 2\r\n\r\nok"}, {}}, {{kNext}, {}}});
    ASSERT_TRUE(socket);
    Outcome out = run(socket);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ("ok", out.body);
    expectNextOnKept(out, "next");
}

TEST_P(Hostile, OverallTimeOutHoldsWhileHeaderLinesTrickle) {
    std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\n"};
    std::vector<int> pauses{0};
    // 18 s of trickle: an end well before it is the time-out's, even on a loaded machine.
    for (int i = 0; i < 300; ++i) pieces.push_back("X-" + std::to_string(i) + ": v\r\n"), pauses.push_back(60);
    auto socket = serve({{pieces, pauses}});
    ASSERT_TRUE(socket);
    Options o;
    o.timeoutMs = 1000;
    Outcome out = run(socket, RequestSpec(), o);
    EXPECT_TRUE(out.timedOut);
    EXPECT_LT(out.seconds, 10.0);
    EXPECT_FALSE(out.kept);
    EXPECT_EQ(-1, socket->getDescriptor());
}

TEST_P(Hostile, SyncTimeOutHoldsWhileAnEndlessBodyArrives) {
    if (!sync()) GTEST_SKIP() << "the asynchronous coordinator's time-out ends with the head";
    ScriptedResponse response{{"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", std::string(65536, 'b')}, {}};
    response.repeatLast = true;
    auto socket = serve({response});
    ASSERT_TRUE(socket);
    Options o;
    o.timeoutMs = 1000;
    Outcome out = run(socket, RequestSpec(), o);
    EXPECT_TRUE(out.timedOut) << out.result.getMessage();
    // The body never ends, so any end is the time-out's; the bound only leaves room for a loaded
    // machine (6.4 s seen with three tests per core).
    EXPECT_LT(out.seconds, 30.0);
    EXPECT_FALSE(out.kept);
    EXPECT_EQ(-1, socket->getDescriptor());
}

TEST_P(Hostile, LargeDeclaredBodyArrivesWhole) {
    const std::string body = patternBytes(12 * 1024 * 1024);
    auto socket = serve({{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body}, {}},
                         {{kNext}, {}}});
    ASSERT_TRUE(socket);
    Outcome out = run(socket);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ(sha256Hex(body), sha256Hex(out.body));
    expectNextOnKept(out, "next");
}

TEST_P(Hostile, BodilessAnswersEndAtTheBlankLineWhateverTheirLength) {
    struct Case {
        const char* method;
        std::string wire;
        vruint32 status;
    } cases[] = {
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200},
        {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304},
    };
    for (const Case& c : cases) {
        auto socket = serve({{{c.wire}, {}}, {{kNext}, {}}});
        ASSERT_TRUE(socket);
        RequestSpec spec;
        spec.method = c.method;
        Outcome out = run(socket, spec);
        EXPECT_TRUE(out.completed) << c.wire << out.result.getMessage();
        EXPECT_EQ(c.status, out.status);
        EXPECT_EQ("", out.body);
        expectNextOnKept(out, "next");
    }
}

TEST_P(Hostile, DifferingContentLengthsFailAndEqualRepeatsStand) {
    for (const char* lengths : {"Content-Length: 5\r\nContent-Length: 47\r\n", "Content-Length: 5, 47\r\n"}) {
        auto socket = serve({{{std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\nhello" + kNext}, {}}});
        ASSERT_TRUE(socket);
        Outcome out = run(socket);
        expectFailedAndDropped(out, VrNetworkError::eHTTPError, socket);
        EXPECT_TRUE(contains(out.result, "Differing Content-Length values")) << out.result.getMessage();
    }
    for (const char* lengths : {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 5\r\n"}) {
        auto socket = serve({{{std::string("HTTP/1.1 200 OK\r\n") + lengths + "\r\nhello"}, {}}, {{kNext}, {}}});
        ASSERT_TRUE(socket);
        Outcome out = run(socket);
        EXPECT_TRUE(out.completed) << out.result.getMessage();
        EXPECT_EQ("hello", out.body);
        expectNextOnKept(out, "next");
    }
}

TEST_P(Hostile, TransferCodingsAreOneTrimmedListAndEndTheConnection) {
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string headers;
        std::string wireBody;
        std::string body;
    } cases[] = {
        {"Transfer-Encoding: chunked \r\n", chunks, "hello"},
        {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", chunks, "hello"},
        {"Transfer-Encoding: gzip , Chunked\r\nContent-Length: 3\r\n", chunks, "hello"},
        // Not chunked last: the body runs to the close, Content-Length is ignored.
        {"Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n", "rest of it", "rest of it"},
    };
    for (const Case& c : cases) {
        const bool untilClose = c.body != "hello";
        auto socket = serve({{{"HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.wireBody}, {}}}, untilClose ? "true" : "false");
        ASSERT_TRUE(socket);
        Outcome out = run(socket);
        EXPECT_TRUE(out.completed) << c.headers << out.result.getMessage();
        EXPECT_EQ(c.body, out.body) << c.headers;
        // The connection ends with such a response.
        EXPECT_FALSE(out.kept) << c.headers;
        EXPECT_EQ(-1, socket->getDescriptor());
    }
}

TEST_P(Hostile, HeaderStageIoTimeOutCountsBytesNotLines) {
    // One header line's 20 bytes arrive 150 ms apart: 3 s for the line, each gap well inside the
    // 1,000 ms time-out even on a loaded machine.
    const std::string slow = "X-Slow: abcdefghij\r\n";
    const std::string wire = "HTTP/1.1 200 OK\r\n" + slow + "Content-Length: 2\r\n\r\nok";
    std::vector<int> delays(wire.size(), 0);
    const size_t at = wire.find(slow);
    for (size_t i = at; i < at + slow.size(); ++i) delays[i] = 150;
    auto socket = serve({{singleBytes(wire), delays}, {{kNext}, {}}});
    ASSERT_TRUE(socket);
    Options o;
    o.ioTimeout = 1000;
    Outcome out = run(socket, RequestSpec(), o);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ("ok", out.body);
    expectNextOnKept(out, "next");
}

TEST_P(Hostile, FramingTrailersAreDropped) {
    auto socket = serve({{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                           "Content-Length: 99\r\nTransfer-Encoding: gzip\r\nHost: evil\r\nTrailer: X\r\nX-Sum: 7\r\n\r\n"},
                          {}}});
    ASSERT_TRUE(socket);
    Outcome out = run(socket);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ("hello", out.body);
    JHttpHeaderInterpreter headers(&out.response.getHeaders());
    VrString value;
    EXPECT_FALSE(headers.getValue("Content-Length", value));
    EXPECT_FALSE(headers.getValue("Host", value));
    EXPECT_FALSE(headers.getValue("Trailer", value));
    std::list<VrString> codings;
    headers.getValues("Transfer-Encoding", codings);
    EXPECT_EQ(1u, codings.size());
    // The synchronous harness takes no trailers; the asynchronous one appends the rest.
    if (!sync()) {
        EXPECT_TRUE(headers.getValue("X-Sum", value));
        EXPECT_TRUE(value == "7");
    }
}

// A NUL ends a line early where it is read as text: a head holding one is refused as a whole,
// never read short (RFC 9110 section 5.5). Lines are read alike with and without TLS.
TEST_P(Hostile, NulInTheHeadFailsTheResponse) {
    if (tls()) GTEST_SKIP() << "the same lines as without TLS";
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string wire;
        const char* text;  // in the failure's message
    } cases[] = {
        {"status line", "HTTP/1.1 200 OK" + nul + "x\r\nContent-Length: 2\r\n\r\nok", "Failed to parse HTTP response line"},
        {"header value", "HTTP/1.1 302 Found\r\nLocation: /a" + nul + "/b\r\nContent-Length: 0\r\n\r\n",
         "Failed to parse HTTP header line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = serve({{{c.wire}, {}}});
        ASSERT_TRUE(socket);
        Outcome out = run(socket);
        expectFailedAndDropped(out, VrNetworkError::eHTTPError, socket);
        EXPECT_TRUE(contains(out.result, c.text)) << out.result.getMessage();
    }
}

TEST_P(Hostile, EarlyAnswerToAnUploadIsReportedWithItsStatus) {
    ScriptedResponse response{{"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!"}, {}};
    response.headOnly = true;
    auto socket = serve({response});
    ASSERT_TRUE(socket);
    RequestSpec spec;
    spec.method = "PUT";
    spec.body = std::make_shared<TestBodyReader>(patternBytes(32 * 1024 * 1024), 65536, true);
    Outcome out = run(socket, spec);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ(413u, out.status);
    EXPECT_EQ("too big!", out.body);
    EXPECT_FALSE(out.kept);
}

// A success for a body the server never read would let the caller discard data that never
// arrived: the exchange fails, whatever the status says.
TEST_P(Hostile, EarlySuccessToAnUploadFails) {
    ScriptedResponse response{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {}};
    response.headOnly = true;
    auto socket = serve({response});
    ASSERT_TRUE(socket);
    RequestSpec spec;
    spec.method = "PUT";
    spec.body = std::make_shared<TestBodyReader>(patternBytes(32 * 1024 * 1024), 65536, true);
    Outcome out = run(socket, spec);
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(VrError::eBadProtocol, out.result.getCode()) << out.result.getMessage();
    EXPECT_TRUE(contains(out.result, "Server answered before the whole request was sent"));
    EXPECT_FALSE(out.kept);
}

// On loopback a small body fits the socket buffers before the early answer is in, and a large
// one meets it between two writes: either way the success fails the exchange, caught before a
// write or by the reset the server's close makes. An interim 100 or HTTP/1.0 changes nothing.
TEST_P(Hostile, EarlySuccessToAnUploadFailsWhateverTheBodysSize) {
    const std::string closing = "Content-Length: 0\r\nConnection: close\r\n\r\n";
    struct Case {
        size_t size;
        std::string wire;
    } cases[] = {
        {1024, "HTTP/1.1 200 OK\r\n" + closing},
        {8 * 1024 * 1024, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {1024, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n" + closing},
        {1024, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedResponse response{{c.wire}, {}};
        response.headOnly = true;
        auto socket = serve({response});
        ASSERT_TRUE(socket);
        RequestSpec spec;
        spec.method = "PUT";
        spec.body = std::make_shared<TestBodyReader>(patternBytes(c.size), 65536, true);
        Outcome out = run(socket, spec);
        EXPECT_TRUE(out.failed) << c.size << " " << c.wire;
        EXPECT_EQ(VrError::eBadProtocol, out.result.getCode()) << c.size << " " << c.wire << out.result.getMessage();
        EXPECT_TRUE(contains(out.result, "Server answered before the whole request was sent")) << c.wire;
        EXPECT_FALSE(out.kept);
    }
}

// A server that reads slowly, answers once it has the whole body and closes: no false alarm (its
// clean end is awaited and comes).
TEST_P(Hostile, SuccessAfterAThrottledReadOfTheWholeBodyStands) {
    const std::string body = patternBytes(192 * 1024);
    auto socket = serve({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, {}}}, "true", 4096);
    ASSERT_TRUE(socket);
    RequestSpec spec;
    spec.method = "PUT";
    spec.body = std::make_shared<TestBodyReader>(body, 65536, true);
    Outcome out = run(socket, spec);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ(200u, out.status);
    EXPECT_FALSE(out.kept);
    const std::string got = server->requests();
    EXPECT_TRUE(got.size() > body.size() && got.compare(got.size() - body.size(), body.size(), body) == 0);
}

TEST_P(Hostile, BadRequestTextIsRefusedAndNothingIsSent) {
    struct Case {
        const char* method;
        const char* uri;
        const char* name;
    } cases[] = {
        {"GET", "/", "Bad Name"}, {"GET", "/", ""}, {"GET", "/", "X:Y"}, {"GET", "/", "X\x01"},
        {"GE T", "/", "X-Ok"},    {"GET", "/a b", "X-Ok"}, {"GET", "/a\tb", "X-Ok"}, {"GET", "/\x7f", "X-Ok"},
    };
    for (const Case& c : cases) {
        auto socket = serve({{{kNext}, {}}});
        ASSERT_TRUE(socket);
        RequestSpec spec;
        spec.method = c.method;
        spec.uri = c.uri;
        spec.headers.push_back(std::make_pair(c.name, "v"));
        Outcome out = run(socket, spec);
        EXPECT_TRUE(out.failed) << c.method << c.uri << c.name;
        EXPECT_EQ(VrError::eBadParameter, out.result.getCode()) << out.result.getMessage();
        EXPECT_EQ("", server->requests());
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Hostile,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
                                    (std::get<1>(info.param) ? "Sync" : "Async");
                         });

// An end of stream kept inside the TLS layer: close_notify with the TCP connection left open.
class TlsCloseNotify : public ::testing::TestWithParam<bool> {};

TEST_P(TlsCloseNotify, EndsABodyReadUntilTheClose) {
    ScriptOptions options;
    options.close = "notify";
    options.tlsCert = tlsPeer().serverCert();
    options.tlsKey = tlsPeer().serverKey();
    HttpScriptServer server({{{"HTTP/1.1 200 OK\r\n\r\n", "body to the end"}, {0, 30}}}, options);
    ASSERT_TRUE(server.ok());
    std::shared_ptr<linksec::IConnection> connection;
    ASSERT_EQ(VrError::eNoError, tlsPeer().secure(server.socket, connection).getCode());
    Options o;
    o.timeoutMs = 10000;
    // Without a wake-up for the end the body would sit until this fires.
    o.ioTimeout = 5000;
    Outcome out = GetParam() ? runSync(server.socket, RequestSpec(), o) : runAsync(server.socket, RequestSpec(), o);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ("body to the end", out.body);
    EXPECT_FALSE(out.kept);
}

TEST_P(TlsCloseNotify, OpensslServerWwwPage) {
    TempDir dir;
    OpensslServer server(dir, {"-cert", tlsPeer().serverCert(), "-key", tlsPeer().serverKey(), "-www", "-tls1_2"});
    int probe = server.connect();  // waits until it listens
    ASSERT_GE(probe, 0);
    ::close(probe);
    auto socket = connectedSocket(loopbackAddress(AF_INET, server.port()), -1);
    ASSERT_TRUE(socket);
    std::shared_ptr<linksec::IConnection> connection;
    ASSERT_EQ(VrError::eNoError, tlsPeer().secure(socket, connection).getCode());
    Options o;
    o.timeoutMs = 10000;
    o.ioTimeout = 5000;
    Outcome out = GetParam() ? runSync(socket, RequestSpec(), o) : runAsync(socket, RequestSpec(), o);
    EXPECT_TRUE(out.completed) << out.result.getMessage();
    EXPECT_EQ(200u, out.status);
    EXPECT_NE(std::string::npos, out.body.find("</BODY></HTML>")) << out.body;
}

INSTANTIATE_TEST_SUITE_P(Coordinators, TlsCloseNotify, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Sync" : "Async"); });

namespace {

// A slow decoder: bytes pass as they are up to the blank line of the head, then every block of
// raw bytes becomes 64 KiB of body after 10 ms of work. With megabytes of raw bytes queued the
// client always finds more to read, so only a bounded pass per turn lets its time-out run.
class InflatingProcessor : public sockets::jscheduler::IPacketFilterProcessor {
public:
    VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) override {
        return out.write(data, length);
    }
    VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) override {
        const uint8_t* p = raw.getData();
        size_t n = raw.getSize();
        while (!_inBody && n > 0) {
            _seen = (_seen + static_cast<char>(*p)).substr(_seen.size() >= 3 ? 1 : 0);
            VrResultCode c = out.write(p, 1);
            if (_isVrResultError(c)) return c;
            ++p, --n;
            _inBody = _seen == "\r\n\r\n";
        }
        if (!_inBody || n == 0) return VrError::eNoError;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::string block(65536, 'z');
        return out.write(block.data(), block.size());
    }

private:
    std::string _seen;
    bool _inBody = false;
};

}  // namespace

TEST(HostileSync, TimeOutHoldsWhileTheSocketNeverRunsDry) {
    // 16 MiB of raw bytes: 256 reads of 64 KiB, 10 s of decoding in one pass without a bound;
    // with it, the time-out ends the read after one bounded pass, far inside the margin.
    ScriptedResponse response{{"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n" + std::string(16 << 20, 'x')}, {}};
    HttpScriptServer server({response}, false);
    ASSERT_TRUE(server.ok());
    server.socket->pushFilter(
        std::make_shared<sockets::jscheduler::JSocketPacketFilter>(std::make_shared<InflatingProcessor>(), VrMemStore()));
    Options o;
    o.timeoutMs = 300;
    Outcome out = runSync(server.socket, RequestSpec(), o);
    EXPECT_TRUE(out.timedOut) << out.completed << " " << out.result.getMessage();
    EXPECT_LT(out.seconds, 5.0);
    EXPECT_EQ(-1, server.socket->getDescriptor());
}
