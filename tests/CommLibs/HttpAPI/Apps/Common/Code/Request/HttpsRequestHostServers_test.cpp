// Request hosts running exchange requests over the connection library's HTTPS provider against
// real servers started here: nginx for what a well-behaved server does (files, uploads, kept and
// closed connections, idle close), the scripted fixture server for what nginx will not do (a
// "CLOSE" header, silence, a malformed length, bytes past the response). A recording listener
// stands where the host manager will and parks released hosts as it would.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "HttpHostNetworkTestUtil.h"
#include "JHttpPieceServer.h"
#include "JHttpUtil.h"
#include "JSocketTestPeer.h"
#include "VrNginxTestUtil.h"

using namespace vrtest;
using comm::http::HttpRequestInfo;
using comm::http::HttpsExchangeRequest;
using comm::http::HttpsManagedHostFactory;
using comm::http::HttpsRequestHost;

// Puts up a TLS server on a local port for each test, points a host rig at it and runs exchanges
// through the host one at a time. Three records are then compared: what the exchange's listener
// heard, the ordered reports the host gave its manager, and what the server logged. The network
// layer registered here supplies the certificates and keys the servers start with, so it has to
// exist before them. A rig must connect before it can exchange, and the connection counts and log
// fields show whether later exchanges stayed on that same connection.
NetworkLayer* g_network = NetworkLayer::registerOnce();

namespace {

// The access log's fields for each request once it holds n lines: connection, count, method,
// request target, status.
std::vector<std::vector<std::string>> accessFields(const NginxServer& nginx, size_t n) {
    // Polls for up to 30 seconds (3000 times 10 ms), because nginx writes a request's line only
    // when it has finished with it, which can be after the client has the answer. On a timeout
    // fewer than n lines come back, so callers check the size before they index.
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 3000; ++i) {
        // Every poll parses the whole log again, so the lines of the poll before have to go or
        // they would be counted twice.
        out.clear();
        std::istringstream in(nginx.accessLog());
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            out.push_back(f);
        }
        if (out.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
}

// The head comes without its last line end: the \r\n\r\n added here ends the last header and the
// header block together.
std::string response(const std::string& head, const std::string& body = "") { return head + "\r\n\r\n" + body; }

}  // namespace

// The text goes into the server's configuration as whole directives, so each needs its own
// semicolon.
NginxOptions withDirectives(const std::string& directives) {
    NginxOptions options;
    options.serverDirectives = directives;
    return options;
}

// A new directory and server for every test, so the access log starts empty and its line counts
// start at one. The directory is declared first because the server is built on it and must be gone
// before it is removed.
class NginxHost : public ::testing::Test {
protected:
    TempDir dir;
    NginxServer nginx{dir, g_network->cert(), g_network->key()};
};

// The first four exchanges share one connection, while the two uploads each get a rig and thus a
// connection of their own.
TEST_F(NginxHost, FilesUploadsAndAKeptConnection) {
    const std::string big = patternBytes(10 * 1024 * 1024);
    std::ofstream(nginx.root() + "/ten.bin", std::ios::binary) << big;
    std::ofstream(nginx.root() + "/small.txt") << "small";

    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());
    auto get = rig.exchange(0, "/ten.bin");
    ASSERT_EQ(1, get->count());
    EXPECT_EQ(200u, get->success().status);
    EXPECT_EQ(sha256Hex(big), sha256Hex(get->body()));
    auto second = rig.exchange(0, "/small.txt");
    ASSERT_EQ(1, second->count());
    EXPECT_EQ("small", second->body());
    // Method 4 is HEAD: the headers announce ten megabytes, but no body follows. A host that
    // waited for one would never finish, and the request after it on this connection would not
    // run.
    auto head = rig.exchange(4, "/ten.bin");
    ASSERT_EQ(1, head->count());
    EXPECT_EQ(200u, head->success().status);
    EXPECT_EQ("", head->body());
    auto missing = rig.exchange(0, "/missing");
    ASSERT_EQ(1, missing->count());
    EXPECT_EQ(404u, missing->success().status);
    // One "released" for each exchange, the 404 included: an error status does not cost the
    // connection.
    EXPECT_EQ((std::vector<std::string>{"connected", "released", "released", "released", "released"}),
              rig.manager->reports);
    EXPECT_EQ(1, rig.provider->connects);

    auto lines = accessFields(nginx, 4);
    ASSERT_EQ(4u, lines.size()) << nginx.accessLog();
    // The first field names the connection and must be equal in all lines; the second counts the
    // requests on it, so line i holds i + 1, from 1 to 4.
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(5u, lines[i].size());
        EXPECT_EQ(lines[0][0], lines[i][0]);
        EXPECT_EQ(std::to_string(i + 1), lines[i][1]);
    }

    HostRig post(nginx.port());
    ASSERT_TRUE(post.connect());
    auto sunk = post.exchange(1, "/sink", memoryBody(patternBytes(100000)));
    ASSERT_EQ(1, sunk->count());
    EXPECT_EQ(204u, sunk->success().status) << nginx.errors();

    std::ofstream(dir.file("upload.bin"), std::ios::binary) << big;
    HostRig put(nginx.port());
    ASSERT_TRUE(put.connect());
    auto stored = put.exchange(2, "/files/up.bin", fileBody(dir.file("upload.bin")), 120000);
    ASSERT_EQ(1, stored->count());
    // The target does not exist yet in this test's root, so nginx answers 201 for a created file.
    EXPECT_EQ(201u, stored->success().status) << nginx.errors();
    EXPECT_EQ(sha256Hex(big), sha256Hex(readFile(nginx.root() + "/files/up.bin")));
}

// Checks the request line as the server read it. A space and a tab become %20 and %09, an escape
// already there stays as it is (not %2541), a fragment is cut off, and the unknown code 7 goes out
// as GET.
TEST_F(NginxHost, RequestTargetsAndMethodsAsLogged) {
    struct Row {
        vruint32 method;
        const char* uri;
        const char* loggedMethod;
        const char* loggedTarget;
    } rows[] = {
        {0, "/a b\tc", "GET", "/a%20b%09c"},
        {0, "/%41", "GET", "/%41"},
        {0, "/a#frag", "GET", "/a"},
        {1, "/m", "POST", "/m"},
        {2, "/m", "PUT", "/m"},
        {3, "/m", "DELETE", "/m"},
        {4, "/m", "HEAD", "/m"},
        {5, "/m", "PATCH", "/m"},
        {6, "/m", "OPTIONS", "/m"},
        {7, "/m", "GET", "/m"},
    };
    size_t n = 0;
    for (const Row& row : rows) {
        HostRig rig(nginx.port());
        ASSERT_TRUE(rig.connect()) << row.uri;
        // Just POST and PUT carry a body. The status is left unchecked, since only the logged
        // method and target matter here.
        auto heard = rig.exchange(row.method, row.uri, row.method == 1 || row.method == 2 ? memoryBody("x") : NULL);
        EXPECT_EQ(1, heard->count()) << row.uri;
        // Every earlier row has waited for its own line, so once n lines are there the last one
        // belongs to this row.
        auto lines = accessFields(nginx, ++n);
        ASSERT_EQ(n, lines.size());
        ASSERT_EQ(5u, lines.back().size());
        EXPECT_EQ(row.loggedMethod, lines.back()[2]) << row.method;
        EXPECT_EQ(row.loggedTarget, lines.back()[3]) << row.uri;
    }
}

TEST_F(NginxHost, CancelWhileRunningCompletesOnTheWireSilently) {
    std::ofstream(nginx.root() + "/ten.bin", std::ios::binary) << patternBytes(10 * 1024 * 1024);
    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/ten.bin", NULL, 30000, true);
    EXPECT_EQ("released", rig.manager->last());
    // Gives a notification still on its way ten turns to arrive, so that the zero below means
    // silence and not an early look.
    for (int i = 0; i < 10; ++i) rig.scheduler.runOnce(5);
    EXPECT_EQ(0, heard->count());
    auto lines = accessFields(nginx, 1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("200", lines[0][4]);
    // The connection is kept: the next exchange runs on it.
    auto next = rig.exchange(0, "/ten.bin");
    EXPECT_EQ(1, next->count());
    EXPECT_EQ(1, rig.provider->connects);
}

TEST_F(NginxHost, CancelBeforeStartSendsNothing) {
    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());
    auto listener = std::make_shared<RecordingExchangeListener>();
    HttpRequestInfo info;
    info.uri = "/nothing";
    auto request = std::make_shared<HttpsExchangeRequest>(info, nullptr, 15000, nullptr, listener);
    // The request is built by hand because the cancel has to come before the host gets it.
    request->cancel();
    rig.host->unpark();
    rig.host->assignRequest(request);
    // The host gives itself back within assignRequest, before any scheduler turn, and has already
    // let go of the request.
    EXPECT_EQ("released", rig.manager->last());
    EXPECT_FALSE(rig.host->getRequest());
    for (int i = 0; i < 10; ++i) rig.scheduler.runOnce(5);
    EXPECT_EQ(0, listener->count());
    EXPECT_EQ("", nginx.accessLog());
}

// With a limit of one request nginx marks its first answer as the connection's last, so the host
// reports "closed" straight after the exchange and never "released".
TEST(NginxHostClosing, ConnectionCloseEndsInClosed) {
    TempDir dir;
    NginxServer nginx(dir, g_network->cert(), g_network->key(), withDirectives("keepalive_requests 1;"));
    std::ofstream(nginx.root() + "/a.txt") << "a";
    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/a.txt");
    ASSERT_EQ(1, heard->count());
    EXPECT_EQ("a", heard->body());
    EXPECT_EQ((std::vector<std::string>{"connected", "closed"}), rig.manager->reports);
}

TEST(NginxHostClosing, IdleConnectionClosedByTheServerExpires) {
    TempDir dir;
    NginxServer nginx(dir, g_network->cert(), g_network->key(), withDirectives("keepalive_timeout 1s;"));
    std::ofstream(nginx.root() + "/a.txt") << "a";
    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/a.txt");
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ("released", rig.manager->last());
    // The host's own idle limit is fifteen minutes, so an expiry within these 30 seconds can only
    // come from nginx closing after its one second.
    ASSERT_TRUE(runUntil(rig.scheduler, [&]() { return rig.manager->last() == "expired"; }, 30000));
    EXPECT_EQ((std::vector<std::string>{"connected", "released", "expired"}), rig.manager->reports);
    EXPECT_FALSE(rig.host->getSocket());
}

// What nginx will not send, one connection each: the outcome the exchange's listener hears and
// the host's report.
TEST(FixtureHost, AnswersNginxWillNotGive) {
    comm::http::HttpHeaderList malformed{{"Content-Length", "abc"}};
    vruint64 ignored = 0;
    // The expected code is taken from the length parser itself, so the case checks that the
    // parser's error reaches the listener unchanged.
    const VrResultCode malformedCode = sockets::jhttp::JHttpUtil::getContentLength(&malformed, ignored).getCode();
    struct Case {
        const char* name;
        std::string answer;  // empty: the server stays silent
        vruint32 timeoutMs;
        VrResultCode failure;  // 0: heard as a success with body "ok"
        const char* report;
    } cases[] = {
        {"close in capitals", response("HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 2", "ok"), 30000, 0,
         "closed"},
        {"silent", "", 300, VrError::eTimeout, "closed"},
        {"malformed length", response("HTTP/1.1 200 OK\r\nContent-Length: abc", "0123456789"), 30000, malformedCode,
         "aborted"},
        // Bytes past the response would be read as the next exchange's answer.
        {"bytes past the response",
         response("HTTP/1.1 200 OK\r\nContent-Length: 2", "okHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"),
         30000, 0, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No pieces and no close: the server takes the request and keeps the connection open, so
        // only the 300 ms timeout can end the exchange.
        std::string connection = c.answer.empty() ? "{\"close\": false, \"responses\": [{\"pieces\": []}]}"
                                                  : ConnectionScriptServer::connection({c.answer}, false);
        ConnectionScriptServer server("[" + connection + "]", g_network->cert(), g_network->key());
        ASSERT_TRUE(server.started());
        HostRig rig(server.port());
        ASSERT_TRUE(rig.connect());
        auto heard = rig.exchange(0, "/", NULL, c.timeoutMs);
        ASSERT_EQ(1, heard->count());
        if (c.failure == 0) {
            EXPECT_EQ("ok", heard->body());
        } else {
            EXPECT_EQ(c.failure, heard->failure().getCode()) << heard->failure().getMessage();
        }
        EXPECT_EQ(c.report, rig.manager->last());
    }
}

TEST(ConnectFailures, AnotherNamesLeafOrAClosedPort) {
    TempDir dir;
    NginxServer other(dir, g_network->cert("otherhost"), g_network->key("otherhost"));
    // A port on which nothing listens, held for the test.
    ReservedPort closed;
    // Another name's leaf fails with the verification code (final, never retried), a closed port
    // with 4002.
    for (auto [port, code] : {std::pair<uint16_t, int>{other.port(), 9000}, {closed.port(), 4002}}) {
        HostRig rig(port);
        EXPECT_FALSE(rig.connect()) << port;
        ASSERT_EQ(std::vector<std::string>{"connectFailed"}, rig.manager->reports) << port;
        EXPECT_EQ(code, rig.manager->connectFailure.getCode()) << rig.manager->connectFailure.getMessage();
        // The message is the same for both failures, so only the code tells them apart.
        EXPECT_STREQ("HTTPS connect failed", rig.manager->connectFailure.getMessage());
    }
}
