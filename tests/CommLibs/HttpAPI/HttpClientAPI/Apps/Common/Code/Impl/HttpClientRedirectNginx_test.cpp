// Redirects followed by client exchanges, against nginx answering with `return` rules and the
// fixture server behind TLS for the answers nginx will not give (no Location, a lower-case
// name, a relative reference).
#include <gtest/gtest.h>

#include <fstream>

#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JHttpPieceServer.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

// Runs single exchanges through a real client session and checks each test's outcome from two
// sides: what the recording listener heard, and in most tests the access log in which nginx notes
// the requests that reached it. The fixture starts an nginx with the redirect rules and opens the
// session, run() takes one exchange to its outcome, and creds() then waits for the log. The last
// test puts a scripted TLS server in front, whose answers may lead on to nginx. The network layer
// registered here is shared by the tests: it supplies the certificates, and its start result is
// checked before a server is built.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

// A file that cannot be opened reads as an empty string, so a log that nginx has not created yet
// looks like one without lines and can be polled. Binary mode keeps uploaded bytes unchanged for
// the digest comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give "".
std::string headerValue(const HttpResponseInfo& response, const char* name) {
    for (const auto& h : response.headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second.c_str();
    return "";
}

// One line per request: uri, method, status and the credentials that came with it.
const char kAuthFormat[] =
    "log_format creds '$request_method $request_uri $status auth=[$http_authorization] cookie=[$http_cookie] "
    "length=[$http_content_length]';";

class HttpClientRedirect : public ::testing::Test {
protected:
    // A skip or a failed ASSERT_ here returns early and keeps the test body from running, so the
    // tests may use nginx and client without checking them for null.
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        vrtest::NginxOptions options;
        options.httpDirectives = kAuthFormat;
        // The log path comes from dir alone because the server does not exist yet at this point.
        // The "location =" rules match one exact path, while /chain is a prefix rule that appends
        // to whatever was asked: /chain leads to /chain/x, that to /chain/x/x, and no URL ever
        // repeats. The /same rule spells the host in capitals to show that case does not make it
        // another host.
        options.serverDirectives =
            "access_log " + credsLog() + " creds;\n"
            "    location = /r301 { return 301 /a.txt; }\n"
            "    location = /r302 { return 302 /a.txt; }\n"
            "    location = /r303 { return 303 /a.txt; }\n"
            "    location = /r304 { return 304; }\n"
            "    location = /r308 { return 308 /a.txt; }\n"
            "    location = /put307 { return 307 /files/put307.bin; }\n"
            "    location = /loop1 { return 302 /loop2; }\n"
            "    location = /loop2 { return 302 /loop3; }\n"
            "    location = /loop3 { return 302 /loop1; }\n"
            "    location = /tohttp { return 302 http://localhost:$server_port/a.txt; }\n"
            "    location = /cross { return 302 https://127.0.0.1:$server_port/a.txt; }\n"
            "    location = /same { return 302 https://LOCALHOST:$server_port/a.txt; }\n"
            "    location /chain { return 302 $uri/x; }";
        nginx.reset(new vrtest::NginxServer(dir, g_network->cert("loopback"), g_network->key("loopback"), options));
        std::ofstream(nginx->root() + "/a.txt") << "final";
        client = vrtest::makeClientSession();
        ASSERT_TRUE(client);
    }
    std::string credsLog() { return dir.file("nginx") + "/logs/creds.log"; }
    // A line counts once its newline is there. With "a\nb" in the file the result is just "a", and
    // the half-written "b" is left for a later read.
    std::vector<std::string> readCreds() {
        std::vector<std::string> out;
        std::string text = readAll(credsLog());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }
    // nginx writes a request's log line after its response has gone: wait for the lines expected
    // (at least atLeast of them, the last starting with last when given).
    std::vector<std::string> creds(size_t atLeast = 0, const std::string& last = "") {
        std::vector<std::string> out;
        // The result of the wait is dropped on purpose of the return value: after a timeout out
        // still holds the last reading, so callers must check its size or content themselves. With
        // both defaults the condition holds at the first reading.
        vrthreadtest::waitUntil([&] {
            out = readCreds();
            return out.size() >= atLeast && (last.empty() || (!out.empty() && out.back().find(last) == 0));
        });
        return out;
    }
    std::string url(const std::string& path) { return "https://localhost:" + std::to_string(nginx->port()) + path; }
    // The method numbers show in the log lines the tests expect: 0 is GET, 1 POST, 2 PUT and 4
    // HEAD. A target containing "://" is used as it stands; a bare path is put on the nginx of the
    // fixture.
    HttpRequestInfo request(vruint32 method, const std::string& target) {
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = (target.find("://") == std::string::npos ? url(target) : target).c_str();
        return info;
    }
    // One exchange to its single outcome.
    std::shared_ptr<vrtest::RecordingExchangeListener> run(const HttpRequestInfo& info,
                                                           const IHttpBodyUploadPtr& body = NULL,
                                                           bool follow = true,
                                                           const IHttpRedirectHandlerPtr& handler = NULL) {
        auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
        IHttpExchangePtr exchange;
        VrResult r = client->createExchange(info, body, 60000, false, follow, handler, listener, exchange);
        // An ASSERT_ needs a function returning void, so a failed creation is recorded and the
        // listener handed back unheard. The callers' check for a count of 1 then stops the test.
        EXPECT_EQ(2000, r.getCode()) << r.getMessage();
        if (r.isError()) return listener;
        // Waiting for at least one call, not exactly one, lets a surplus call through to the
        // caller's check of the count, where it shows as a wrong number instead of a timeout.
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return listener->count() >= 1; }, 60)) << nginx->errors();
        // Nothing more arrives once the exchange has ended; the handle goes with the listener.
        exchanges.push_back(exchange);
        return listener;
    }

    // Members are destroyed in reverse order: the exchange handles go first, then the session,
    // then nginx, and the directory holding its files and logs last. Moving dir further down would
    // remove it under a running server.
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::NginxServer> nginx;
    IHttpClientSessionPtr client;
    std::vector<IHttpExchangePtr> exchanges;
};

// The log grows over the whole table, so a row must not be satisfied by the line of the row before
// it. No two neighbouring rows end in the same request, which is what makes waiting for the last
// line sound; keep that when adding or reordering rows.
TEST_F(HttpClientRedirect, StatusesFollowedAndDelivered) {
    struct Case {
        const char* name;
        vruint32 method;
        const char* path;
        bool follow;
        vruint32 status;         // what the caller hears
        const char* finalLine;   // the last request nginx saw
    };
    const Case cases[] = {
        {"302 keeps a GET", 0, "/r302", true, 200, "GET /a.txt 200"},
        {"301 keeps a HEAD", 4, "/r301", true, 200, "HEAD /a.txt 200"},
        {"303 followed", 0, "/r303", true, 200, "GET /a.txt 200"},
        {"301 with followRedirects off", 0, "/r301", false, 301, "GET /r301 301"},
        {"304 is no redirect", 0, "/r304", true, 304, "GET /r304 304"},
        {"308 is no redirect", 0, "/r308", true, 308, "GET /r308 308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto heard = run(request(c.method, c.path), NULL, c.follow);
        ASSERT_EQ(1, heard->count());
        ASSERT_EQ(0u, heard->failureCount());
        EXPECT_EQ(c.status, heard->success(0).status);
        // The HEAD row also ends in 200 but its response carries no body, so the text is compared
        // for GET alone.
        if (c.status == 200 && c.method == 0) {
            EXPECT_EQ("final", heard->body(0));
        }
        if (c.status == 301) {
            // The rule says just /a.txt; nginx expands it to an absolute URL with scheme, host and
            // port. The client depends on that, since it refuses a relative Location.
            EXPECT_EQ(url("/a.txt"), headerValue(heard->success(0), "Location"));
        }
        std::vector<std::string> log = creds(1, c.finalLine);
        ASSERT_FALSE(log.empty());
        // The comparison is by prefix because the credentials and the length follow on the same
        // line.
        EXPECT_EQ(0u, log.back().find(c.finalLine)) << log.back();
    }
}

TEST_F(HttpClientRedirect, A302TurnsAPostIntoAGetWithoutBody) {
    IHttpBodyUploadPtr body;
    // "form=1" is 6 bytes long, which is the Content-Length the caller sets below.
    ASSERT_EQ(2000, client->createMemoryBody(vrtest::memBlock("form=1"), body).getCode());
    // The caller's own framing header goes with the body: nginx would wait for 6 bytes.
    HttpRequestInfo info = request(1, "/r302");
    info.headers.push_back(std::make_pair(VrString("Content-Length"), VrString("6")));
    info.headers.push_back(std::make_pair(VrString("Content-Type"), VrString("application/x-www-form-urlencoded")));
    auto heard = run(info, body);
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ(0u, heard->failureCount()) << heard->failure(0).getMessage();
    EXPECT_EQ(200u, heard->success(0).status);
    EXPECT_EQ("final", heard->body(0));
    std::vector<std::string> log = creds(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(0u, log[0].find("POST /r302 302")) << log[0];
    // The log shows both halves of the change: the POST arrived with length 6, and the GET has
    // "-", which nginx writes for a header that was not sent.
    EXPECT_NE(std::string::npos, log[0].find("length=[6]")) << log[0];
    EXPECT_EQ(0u, log[1].find("GET /a.txt 200")) << log[1];
    EXPECT_NE(std::string::npos, log[1].find("length=[-]")) << log[1];
}

TEST_F(HttpClientRedirect, A307ResendsAFilePutWhole) {
    const std::string path = dir.file("put.bin");
    // The size is 3145745 bytes, 17 more than three whole mebibytes, so the data does not end on a
    // round block boundary. Following the 307 means reading the file from its start again,
    // whatever part the first request had already taken.
    std::string data = vrtest::patternBytes(3 * 1024 * 1024 + 17);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the body is created from it.
    std::ofstream(path, std::ios::binary) << data;
    IHttpBodyUploadPtr body;
    ASSERT_EQ(2000, client->createFileBody(path.c_str(), body).getCode());
    auto heard = run(request(2, "/put307"), body);
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ(0u, heard->failureCount()) << heard->failure(0).getMessage();
    EXPECT_EQ(201u, heard->success(0).status);
    // Comparing digests proves the stored file is the whole body, sent once from the start,
    // without printing megabytes when it differs.
    EXPECT_EQ(vrtest::sha256Hex(data), vrtest::sha256Hex(readAll(nginx->root() + "/files/put307.bin")));
    std::vector<std::string> log = creds(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(0u, log[0].find("PUT /put307 307")) << log[0];
    EXPECT_EQ(0u, log[1].find("PUT /files/put307.bin 201")) << log[1];
}

TEST_F(HttpClientRedirect, A307WhoseBodyCannotRewindIsDeliveredWithAWarning) {
    IHttpBodyUploadPtr body;
    ASSERT_EQ(2000,
              client->createReaderBody(std::make_shared<vrtest::BytesReader>("one pass only", false), body).getCode());
    // The capture has to be in place before the exchange starts, or the warning could be logged
    // unseen.
    vrtest::LogCapture capture;
    auto heard = run(request(2, "/put307"), body);
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ(0u, heard->failureCount()) << heard->failure(0).getMessage();
    // The redirect that cannot be followed is no failure of the exchange: the caller gets the 307
    // itself as a success and may act on it. The log then holds the one PUT to /put307.
    EXPECT_EQ(307u, heard->success(0).status);
    EXPECT_TRUE(capture.contains(2, "Cannot follow 307 redirect since the request body cannot be rewound"))
        << capture.text();
    EXPECT_EQ(1u, creds(1).size());
}

TEST_F(HttpClientRedirect, HttpsToHttpNeedsTheHandlerAndThenHasNoProvider) {
    // Without a handler a redirect from https to http is not followed, and the 302 is delivered as
    // the answer.
    auto plain = run(request(0, "/tohttp"));
    ASSERT_EQ(1, plain->count());
    EXPECT_EQ(302u, plain->success(0).status);

    auto yes = std::make_shared<vrtest::RecordingRedirectHandler>(VrStatus::eYes);
    auto approved = run(request(0, "/tohttp"), NULL, true, yes);
    ASSERT_EQ(1, approved->count());
    // The approval is honoured, but the exchange then fails with 2008 because the new scheme has
    // no provider. The handler was asked once, with the status and the target URL.
    ASSERT_EQ(1u, approved->failureCount());
    EXPECT_EQ(2008, approved->failure(0).getCode());
    ASSERT_EQ(1u, yes->questions().size());
    EXPECT_EQ(302u, yes->questions()[0].first);
    EXPECT_EQ("http://localhost:" + std::to_string(nginx->port()) + "/a.txt", yes->questions()[0].second);

    // A handler that answers anything else keeps the redirect from being followed.
    auto no = std::make_shared<vrtest::RecordingRedirectHandler>(VrStatus::eNo);
    // The handler is consulted for an ordinary https redirect too, so its refusal turns a redirect
    // that would otherwise be followed into a delivered 302.
    auto refused = run(request(0, "/r302"), NULL, true, no);
    ASSERT_EQ(1, refused->count());
    EXPECT_EQ(302u, refused->success(0).status);
    // eNoError counts as consent just as eYes does.
    auto ok = std::make_shared<vrtest::RecordingRedirectHandler>(VrError::eNoError);
    auto followed = run(request(0, "/r302"), NULL, true, ok);
    EXPECT_EQ(200u, followed->success(0).status);
}

TEST_F(HttpClientRedirect, AnotherHostGetsNoCredentialsTheSameHostKeepsThem) {
    HttpRequestInfo info = request(0, "/cross");
    info.headers.push_back(std::make_pair(VrString("Authorization"), VrString("Bearer secret-token")));
    // The lower-case name checks that credentials are recognised whatever their spelling.
    info.headers.push_back(std::make_pair(VrString("cookie"), VrString("sid=1")));
    info.headers.push_back(std::make_pair(VrString("X-Trace"), VrString("kept")));
    auto cross = run(info);
    ASSERT_EQ(1, cross->count());
    EXPECT_EQ(200u, cross->success(0).status);
    EXPECT_EQ("final", cross->body(0));

    // The same request info is used again with all its headers: what was removed for the other
    // host was removed from the exchange's own request, not from the caller's.
    info.uri = url("/same").c_str();
    auto same = run(info);
    EXPECT_EQ(200u, same->success(0).status);

    std::vector<std::string> log = creds(4);
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("GET /cross 302 auth=[Bearer secret-token] cookie=[sid=1] length=[-]", log[0]);
    EXPECT_EQ("GET /a.txt 200 auth=[-] cookie=[-] length=[-]", log[1]);  // reached as 127.0.0.1
    EXPECT_EQ("GET /same 302 auth=[Bearer secret-token] cookie=[sid=1] length=[-]", log[2]);
    EXPECT_EQ("GET /a.txt 200 auth=[Bearer secret-token] cookie=[sid=1] length=[-]", log[3]);
}

TEST_F(HttpClientRedirect, BackToAVisitedUrlIsALoop) {
    // The way is /loop1, /loop2, /loop3, whose answer names /loop1 again. That URL is already on
    // the visited list, so the exchange fails after three requests and no fourth is sent.
    auto heard = run(request(0, "/loop1"));
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ(1u, heard->failureCount());
    EXPECT_EQ(2034, heard->failure(0).getCode());
    EXPECT_STREQ("Redirect loop detected", heard->failure(0).getMessage());
    EXPECT_EQ(3u, creds(3).size());
}

TEST_F(HttpClientRedirect, AnEndlessChainOfNewUrlsEndsAfterTwentyRedirects) {
    auto heard = run(request(0, "/chain"));
    ASSERT_EQ(1, heard->count());
    ASSERT_EQ(1u, heard->failureCount());
    // The code is the same 2034 as for a loop; the message alone tells the two apart.
    EXPECT_EQ(2034, heard->failure(0).getCode());
    EXPECT_STREQ("Maximum number of redirects exceeded", heard->failure(0).getMessage());
    std::vector<std::string> log = creds(21);
    // Twenty followed redirects make 21 requests. The first asks for /chain and the last for
    // /chain with twenty "/x" behind it; the 302 to that one would be the twenty-first redirect
    // and ends the exchange.
    ASSERT_EQ(21u, log.size());
    EXPECT_EQ(0u, log.back().find("GET /chain" + std::string() + "/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x/x 302"))
        << log.back();
}

TEST_F(HttpClientRedirect, LocationsFromTheFixtureServer) {
    const std::string target = url("/a.txt");
    struct Case {
        const char* name;
        std::string head;    // status line and headers of the fixture's answer
        VrResultCode code;   // 2000: followed to nginx
        const char* text;
    };
    // The heads stop before the blank line, which is added with a Content-Length of 0 when the
    // fixture is built. The NUL is appended as a one-character string because a literal would end
    // at it.
    const Case cases[] = {
        {"no Location", "HTTP/1.1 302 Found\r\n", 2025, "Missing location for redirect"},
        {"lower-case name", "HTTP/1.1 302 Found\r\nlocation: " + target + "\r\n", 2000, ""},
        {"relative", "HTTP/1.1 301 Moved\r\nLocation: /x\r\n", 2017, "Redirect location not absolute URL"},
        {"no host", "HTTP/1.1 307 Moved\r\nLocation: https:///x\r\n", 2017, "Redirect location not absolute URL"},
        {"not a URL", "HTTP/1.1 303 See Other\r\nLocation: https://[zz]/x\r\n", 2017,
         "Malformed redirect location URL"},
        {"bad port", "HTTP/1.1 302 Found\r\nLocation: https://localhost:99999/x\r\n", 2017,
         "Malformed redirect location URL"},
        // Cut at the NUL it would name the final file; the whole answer is refused instead.
        {"NUL in Location", "HTTP/1.1 302 Found\r\nLocation: " + target + std::string(1, '\0') + "/evil\r\n", 4004,
         "Failed to parse HTTP header line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server with a script of one connection, so no answer or kept
        // connection carries over to the next row.
        vrtest::ConnectionScriptServer fixture(
            "[" + vrtest::ConnectionScriptServer::connection({c.head + "Content-Length: 0\r\n\r\n"}, true) + "]",
            g_network->cert(), g_network->key());
        ASSERT_TRUE(fixture.started());
        auto heard = run(request(0, "https://localhost:" + std::to_string(fixture.port()) + "/start"));
        ASSERT_EQ(1, heard->count());
        if (c.code == 2000) {
            ASSERT_EQ(0u, heard->failureCount()) << heard->failure(0).getMessage();
            EXPECT_EQ("final", heard->body(0));
        } else {
            ASSERT_EQ(1u, heard->failureCount());
            EXPECT_EQ(c.code, heard->failure(0).getCode());
            // The engine's own failures name where they arose after the text.
            EXPECT_EQ(0u, std::string(heard->failure(0).getMessage()).find(c.text)) << heard->failure(0).getMessage();
        }
    }
}

}  // namespace
