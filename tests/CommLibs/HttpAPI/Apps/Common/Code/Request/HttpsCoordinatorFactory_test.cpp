// Exchanges through the library's coordinator factory on a socket the test connected: request
// bodies of every kind against nginx, the request policy as the scripted server recorded it, and
// two exchanges sharing one kept connection as nginx logged them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "HttpHostTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace vrtest;
using comm::http::HttpBodyComposer;
using comm::http::HttpsCoordinatorFactory;
using comm::http::IHttpBodyUpload;

namespace {

// Gives each test an nginx of its own and a factory bound to one connected socket. The directory
// is declared before the server because the server is built from it and must be gone first.
class NginxBodies : public ::testing::Test {
protected:
    void SetUp() override {
        socket = connectedSocket(loopbackAddress(AF_INET, nginx.port()), -1);
        // A fatal failure here makes gtest skip the test body, so the tests need not check the
        // socket again.
        ASSERT_TRUE(socket);
        factory.setSocket(socket);
    }
    // The port is part of the value because nginx listens on one chosen at run time.
    std::string host() const { return "127.0.0.1:" + std::to_string(nginx.port()); }

    TempDir dir;
    NginxServer nginx{dir};  // throws (the case fails) when nginx does not come up
    std::shared_ptr<sockets::jscheduler::JSocket> socket;
    HttpsCoordinatorFactory factory;
};

// Joins the parts in the order given into one upload: "abc" and "defgh" become the eight bytes
// "abcdefgh". A null result means the composer refused a step.
std::shared_ptr<IHttpBodyUpload> composed(const std::vector<std::string>& parts) {
    auto composer = std::make_shared<HttpBodyComposer>();
    if (composer->initialize().isError()) return NULL;
    for (auto& p : parts)
        if (composer->addBody(memoryBody(p)).isError()) return NULL;
    std::shared_ptr<IHttpBodyUpload> upload;
    composer->getUpload(upload);
    return upload;
}

// The lines of nginx's access log once it holds at least n of them.
std::vector<std::string> accessLines(const NginxServer& nginx, size_t n) {
    std::vector<std::string> lines;
    // nginx logs a request after answering it, so the client can get here first. The loop reads up
    // to 3000 times with 10 ms between reads, about 30 seconds in all.
    for (int i = 0; i < 3000 && lines.size() < n; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The whole log is read again on each pass, so the lines of the pass before must go. When
        // time runs out the caller gets a short list and its count check fails.
        lines.clear();
        std::istringstream in(nginx.accessLog());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST_F(NginxBodies, MemoryBodyToSink) {
    CollectingHost x(factory);
    ASSERT_TRUE(x.start("POST", "/sink", host(), memoryBody(patternBytes(100000))));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.completed) << x.result.getMessage();
    EXPECT_EQ(204u, x.info.status) << nginx.errors();
}

TEST_F(NginxBodies, FileReaderAndComposedBodiesArriveIntact) {
    const std::string big = patternBytes(10 * 1024 * 1024);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // fileBody() is given the path.
    std::ofstream(dir.file("upload.bin"), std::ios::binary) << big;
    const std::string odd = patternBytes(100000 + 7);
    struct Case {
        const char* name;
        std::shared_ptr<IHttpBodyUpload> body;
        std::string expected;
    } cases[] = {
        {"file", fileBody(dir.file("upload.bin")), big},
        // A caller's reader that cannot tell its size: the body goes chunked.
        {"reader", readerBody(std::make_shared<StringBodyReader>(odd, false, 1000)), odd},
        {"composed", composed({"abc", "defgh"}), "abcdefgh"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.body) << c.name;
        // Each on a connection of its own: nginx may close one after an upload.
        auto own = connectedSocket(loopbackAddress(AF_INET, nginx.port()), -1);
        ASSERT_TRUE(own);
        // A separate factory leaves the fixture's factory and socket out of these uploads.
        HttpsCoordinatorFactory ownFactory;
        ownFactory.setSocket(own);
        CollectingHost x(ownFactory);
        // The case name becomes the stored file's name, as in /files/reader.bin. Names must
        // differ, because nginx answers 201 for a new file but 204 when a PUT replaces one.
        const std::string uri = std::string("/files/") + c.name + ".bin";
        ASSERT_TRUE(x.start("PUT", uri, host(), c.body));
        ASSERT_TRUE(x.run(120000)) << c.name;
        EXPECT_TRUE(x.completed) << c.name << " " << x.result.getMessage();
        EXPECT_EQ(201u, x.info.status) << c.name << " " << nginx.errors();
        // nginx stores the upload at the same path under its root, so the file read back shows
        // what arrived once any chunked framing was removed.
        EXPECT_EQ(sha256Hex(c.expected), sha256Hex(readFile(nginx.root() + uri))) << c.name;
    }
}

// The host is new for each exchange while the factory and its socket stay, so a reused connection
// can only come from those two.
TEST_F(NginxBodies, TwoCoordinatorsShareTheHostsConnection) {
    std::ofstream(nginx.root() + "/a.txt") << "first";
    std::ofstream(nginx.root() + "/b.txt") << "second";
    const char* uris[] = {"/a.txt", "/b.txt"};
    const char* bodies[] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        CollectingHost x(factory);
        ASSERT_TRUE(x.start("GET", uris[i], host()));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.completed) << x.result.getMessage();
        EXPECT_EQ(bodies[i], x.body());
        auto io = std::dynamic_pointer_cast<comm::http::HttpsIoCoordinator>(x.coordinator);
        ASSERT_TRUE(io);
        // The client's side of the proof: both responses were read from the fixture's own socket.
        // The log below gives the server's side.
        EXPECT_EQ(socket, io->getResponse().getSocket());
    }
    std::vector<std::string> lines = accessLines(nginx, 2);
    ASSERT_EQ(2u, lines.size()) << nginx.accessLog();
    std::string connection[2], count[2], method, uri, status;
    for (int i = 0; i < 2; ++i) {
        // The fields are read in the log's own order: the connection's number, the count of
        // requests on that connection, method, URI and status.
        std::istringstream(lines[i]) >> connection[i] >> count[i] >> method >> uri >> status;
        EXPECT_EQ(uris[i], uri);
        EXPECT_EQ("200", status);
    }
    EXPECT_EQ(connection[0], connection[1]);
    // A second connection would have started counting at 1 again, so 1 followed by 2 confirms the
    // reuse.
    EXPECT_EQ("1", count[0]);
    EXPECT_EQ("2", count[1]);
}

// ---- the request as sent, from the scripted server's record ----

namespace {

// Stays at ok = false unless the whole exchange succeeded, so a test must check ok before it
// trusts the head.
struct Recorded {
    bool ok = false;
    RecordedHead head;
    std::string raw;
};

// Sends one request to a scripted server that answers 200 with the body "ok", and returns what the
// server recorded.
Recorded sendToFixture(const std::string& method, const std::shared_ptr<IHttpBodyUpload>& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    Recorded out;
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {}}}, false);
    if (!server.ok()) return out;
    HttpsCoordinatorFactory factory;
    factory.setSocket(server.socket);
    CollectingHost x(factory);
    if (!x.start(method, "/path?q=1", "upload.example.test", body, headers)) return out;
    // The record is read after the answer has come back complete, when the server has taken the
    // request in.
    if (!x.run() || !x.completed || x.body() != "ok") return out;
    out.raw = server.requests();
    out.head = parseHead(out.raw);
    out.ok = true;
    return out;
}

}  // namespace

TEST(HttpsCoordinatorPolicy, HeadersAsSent) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* userAgent;
    } cases[] = {
        {"caller's close and agent", {{"Connection", "close"}, {"User-Agent", "Caller/1.0"}}, "Caller/1.0"},
        {"nothing of the caller's", {}, "Mozilla/4.0 (compatible)"},
        {"two Connection headers", {{"Connection", "close"}, {"X-Other", "1"}, {"connection", "Upgrade"}},
         "Mozilla/4.0 (compatible)"},
    };
    for (const Case& c : cases) {
        Recorded r = sendToFixture("GET", NULL, c.headers);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ("GET /path?q=1 HTTP/1.1", r.head.requestLine) << c.name;
        // Comparing the whole list also proves that there is a single Connection header. In the
        // third case "close" and "Upgrade", under differently cased names, both give way to one
        // Keep-Alive.
        EXPECT_EQ(std::vector<std::string>{"Keep-Alive"}, r.head.values("Connection")) << c.name;
        EXPECT_EQ(std::vector<std::string>{"upload.example.test"}, r.head.values("Host")) << c.name;
        // The caller's agent replaces the default rather than being sent beside it.
        EXPECT_EQ(std::vector<std::string>{c.userAgent}, r.head.values("User-Agent")) << c.name;
        EXPECT_TRUE(r.head.values("Accept").empty()) << c.name;
    }
}

TEST(HttpsCoordinatorPolicy, BodyFraming) {
    Recorded composedBody = sendToFixture("PUT", composed({"abc", "defgh"}), {});
    ASSERT_TRUE(composedBody.ok);
    // The composer knows its parts' sizes, 3 + 5 = 8, so the body goes with a length and not in
    // chunks.
    EXPECT_EQ(std::vector<std::string>{"8"}, composedBody.head.values("Content-Length"));
    EXPECT_TRUE(composedBody.head.values("Transfer-Encoding").empty());
    EXPECT_EQ("abcdefgh", composedBody.head.body);

    // The same reader kind as in the upload test, one that cannot tell its size. Without a length
    // the request must be chunked, and the two framing headers must not appear together.
    Recorded unsized = sendToFixture("PUT", readerBody(std::make_shared<StringBodyReader>("hello world", false, 4)), {});
    ASSERT_TRUE(unsized.ok);
    EXPECT_EQ(std::vector<std::string>{"chunked"}, unsized.head.values("Transfer-Encoding"));
    EXPECT_TRUE(unsized.head.values("Content-Length").empty());
}

TEST(HttpsCoordinatorPolicy, WithoutSocketTheExchangeFails) {
    HttpsCoordinatorFactory factory;
    CollectingHost x(factory);
    // start() still succeeds without a socket. The failure comes through the host's report, which
    // is why run() also returns true.
    ASSERT_TRUE(x.start("GET", "/", "example.test"));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.failed);
    EXPECT_FALSE(x.completed);
}
