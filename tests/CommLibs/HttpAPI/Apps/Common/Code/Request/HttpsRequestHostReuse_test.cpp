// Pooled connections through a client session against the scripted server behind TLS, doing
// what harms a connection pool: bytes past an answer that would be taken as the next request's
// answer, and a server that closes its kept-alive connections 1 to 20 ms after each answer, so
// that a request meets a connection already closing. The server's record holds every request it
// read, so a request sent twice shows twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "JHttpPieceServer.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

// The scripted server counts connections: detection's own would take its first.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true, true);

namespace {

const vruint32 kGet = 0, kPost = 1;
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One scripted answer: its pieces, each sent pausesMs[i] ms after the one before.
std::string answer(const std::vector<std::string>& pieces, const std::vector<int>& pausesMs = {}) {
    std::string out = "{\"pieces\": [";
    for (size_t i = 0; i < pieces.size(); ++i) out += (i ? ", \"" : "\"") + vrtest::toHex(pieces[i]) + "\"";
    out += "], \"pauses\": [";
    for (size_t i = 0; i < pausesMs.size(); ++i) out += (i ? ", " : "") + std::to_string(pausesMs[i]);
    return out + "]}";
}

// One connection's answers; closeAfterMs >= 0 closes it that long after the last one,
// handshakeAfterMs > 0 delays its TLS handshake; after its answers the server shuts its side down,
// or with closeNotify ends TLS with a close_notify and leaves the TCP connection open.
std::string connection(const std::vector<std::string>& answers, int closeAfterMs = -1, int handshakeAfterMs = 0,
                       bool closeNotify = false) {
    std::string out = closeNotify ? "{\"close\": \"notify\", " : "{\"close\": true, ";
    if (closeAfterMs >= 0) out += "\"close_after_ms\": " + std::to_string(closeAfterMs) + ", ";
    if (handshakeAfterMs > 0) out += "\"handshake_after_ms\": " + std::to_string(handshakeAfterMs) + ", ";
    out += "\"responses\": [";
    for (size_t i = 0; i < answers.size(); ++i) out += (i ? ", " : "") + answers[i];
    return out + "]}";
}

std::string list(const std::vector<std::string>& connections) {
    std::string out = "[";
    for (size_t i = 0; i < connections.size(); ++i) out += (i ? ", " : "") + connections[i];
    return out + "]";
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PooledConnections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(2000, g_network->started.getCode()) << g_network->started.getMessage();
        client = vrtest::makeClientSession();
        ASSERT_TRUE(client);
    }

    // The server for this test; it outlives the client, which closes its connections first.
    vrtest::ConnectionScriptServer& serve(const std::string& connections) {
        servers.emplace_back(new vrtest::ConnectionScriptServer(connections, g_network->cert(), g_network->key()));
        EXPECT_TRUE(servers.back()->started());
        return *servers.back();
    }
    std::string url(const vrtest::ConnectionScriptServer& server, const std::string& path) {
        return "https://localhost:" + std::to_string(server.port()) + path;
    }
    HttpRequestInfo request(vruint32 method, const std::string& url) {
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = url.c_str();
        return info;
    }
    IHttpBodyUploadPtr memoryBody(const std::string& text) {
        IHttpBodyUploadPtr body;
        EXPECT_EQ(2000, client->createMemoryBody(vrtest::memBlock(text), body).getCode());
        return body;
    }
    IHttpBodyUploadPtr readerBody(const std::string& text, bool rewinds) {
        IHttpBodyUploadPtr body;
        EXPECT_EQ(2000, client->createReaderBody(std::make_shared<vrtest::BytesReader>(text, rewinds), body).getCode());
        return body;
    }
    // One exchange started; its outcome comes to the listener.
    std::shared_ptr<vrtest::RecordingExchangeListener> startExchange(const HttpRequestInfo& info,
                                                                     const IHttpBodyUploadPtr& body = NULL) {
        auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
        IHttpExchangePtr exchange;
        VrResult r = client->createExchange(info, body, 10000, false, false, NULL, listener, exchange);
        EXPECT_EQ(2000, r.getCode()) << r.getMessage();
        exchanges.push_back(exchange);
        return listener;
    }
    bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& listener) {
        return vrthreadtest::waitUntil([&] { return listener->count() >= 1; }, 30);
    }
    // One exchange to its single outcome.
    std::shared_ptr<vrtest::RecordingExchangeListener> run(const HttpRequestInfo& info,
                                                           const IHttpBodyUploadPtr& body = NULL) {
        auto listener = startExchange(info, body);
        EXPECT_TRUE(heard(listener));
        return listener;
    }
    // A file download of url to its outcome; the file's bytes go to content.
    std::shared_ptr<vrtest::RecordingFileListener> download(const std::string& url, std::string& content) {
        const std::string path = dir.file("download.out");
        auto listener = std::make_shared<vrtest::RecordingFileListener>();
        IHttpFileDownloadPtr handle;
        EXPECT_EQ(2000, client->createFileDownload(request(kGet, url), NULL, 10000, false, false, path.c_str(), NULL,
                                                   listener, handle)
                            .getCode());
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return listener->calls.load() > 0; }, 30));
        content = vrtest::readFile(path);
        return listener;
    }

    vrtest::TempDir dir;
    std::vector<std::unique_ptr<vrtest::ConnectionScriptServer>> servers;
    IHttpClientSessionPtr client;
    std::vector<IHttpExchangePtr> exchanges;
};

// The bytes arrive while the connection is idle.
TEST_F(PooledConnections, AnswerAfterTheAnswerRetiresTheConnection) {
    // The first connection's answer is followed, 30 ms later, by an answer nobody asked for.
    auto& server = serve(list({
        connection({answer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nspare"},
                           {0, 30})}),
        connection({answer({"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing"}),
                    answer({"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ndownload"})}),
    }));
    auto first = run(request(kGet, url(server, "/first")));
    ASSERT_EQ(0u, first->failureCount()) << first->failure().getMessage();
    EXPECT_EQ("first", first->body());
    // The spare answer is on the pooled connection now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto refused = run(request(kPost, url(server, "/form")), memoryBody("name=value"));
    ASSERT_EQ(0u, refused->failureCount()) << refused->failure().getMessage();
    EXPECT_EQ(404u, refused->success().status);
    EXPECT_EQ("missing", refused->body());

    std::string content;
    auto downloaded = download(url(server, "/file"), content);
    EXPECT_EQ(std::vector<std::string>{"success"}, downloaded->seen()) << downloaded->result.getMessage();
    EXPECT_EQ("download", content);

    const std::string record = server.recorded();
    EXPECT_EQ(1u, occurrences(record, "POST /form HTTP/1.1")) << record;
    EXPECT_EQ(1u, occurrences(record, "GET /file HTTP/1.1")) << record;
}

// The spare answer comes in the TLS record that ends the body, so it waits decrypted inside the
// TLS filter when the exchange ends, and the next request is already waiting for a connection
// (the second connection's handshake is slow).
TEST_F(PooledConnections, AnswerInTheBodysLastRecordRetiresTheConnection) {
    const std::string body = vrtest::patternBytes(10000);
    auto& server = serve(list({
        connection({answer({"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body +
                            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nspare"})}),
        connection({answer({"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing"}),
                    answer({"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ndownload"})},
                   -1, 300),
    }));
    auto first = startExchange(request(kGet, url(server, "/first")));
    auto refused = startExchange(request(kPost, url(server, "/form")), memoryBody("name=value"));
    ASSERT_TRUE(heard(first));
    ASSERT_TRUE(heard(refused));
    ASSERT_EQ(0u, first->failureCount()) << first->failure().getMessage();
    EXPECT_TRUE(first->body() == body);
    ASSERT_EQ(0u, refused->failureCount()) << refused->failure().getMessage();
    EXPECT_EQ(404u, refused->success().status);
    EXPECT_EQ("missing", refused->body());

    std::string content;
    auto downloaded = download(url(server, "/file"), content);
    EXPECT_EQ(std::vector<std::string>{"success"}, downloaded->seen()) << downloaded->result.getMessage();
    EXPECT_EQ("download", content);
    const std::string record = server.recorded();
    EXPECT_EQ(1u, occurrences(record, "POST /form HTTP/1.1")) << record;
}

// Each connection answers one request and closes 1, 5 or 20 ms later: a request sent on it in
// that window is never read, and goes out once more on a new connection.
TEST_F(PooledConnections, ServerClosingAfterEachAnswer) {
    const int kRequests = 30;
    const int delays[] = {1, 5, 20};
    std::vector<std::string> connections;
    for (int i = 0; i < kRequests; ++i) connections.push_back(connection({answer({kOk})}, delays[i * 3 / kRequests]));
    auto& server = serve(list(connections));
    int succeeded = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string path = "/r" + std::to_string(i);
        auto heard = i % 2 == 0 ? run(request(kGet, url(server, path)))
                                : run(request(kPost, url(server, path)), memoryBody("body " + path));
        ASSERT_EQ(1, heard->count()) << path;
        if (heard->failureCount() != 0) {
            ADD_FAILURE() << path << ": " << heard->failure().getMessage();
            continue;
        }
        EXPECT_EQ("ok", heard->body()) << path;
        ++succeeded;
    }
    EXPECT_EQ(kRequests, succeeded);
    const std::string record = server.recorded();
    for (int i = 0; i < kRequests; ++i) {
        const std::string line = std::string(i % 2 == 0 ? "GET" : "POST") + " /r" + std::to_string(i) + " HTTP/1.1";
        EXPECT_EQ(1u, occurrences(record, line)) << line;
    }
}

// The server reads the second request on a kept-alive connection and closes without an answer
// (or after the first bytes of one): sent again on a new connection only when nothing of an
// answer came and the body can be read again.
TEST_F(PooledConnections, RequestSentAgainOnlyWhenItsBodyRewindsAndNoAnswerCame) {
    enum Body { eNone, eMemory, eRewinding, eOneWay };
    struct Case {
        const char* name;
        Body body;
        std::string secondAnswer;  // the first connection's answer to the second request
        bool sentAgain;
        bool closeNotify;  // the first connection ends with a TLS close_notify, TCP left open
    } cases[] = {
        {"memory body", eMemory, "", true, false},
        {"memory body, close_notify", eMemory, "", true, true},
        {"reader that rewinds", eRewinding, "", true, false},
        {"reader that cannot rewind", eOneWay, "", false, false},
        {"first bytes of an answer", eMemory, "HTTP/1.1 20", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> connections = {
            connection({answer({kOk}), answer({c.secondAnswer})}, -1, 0, c.closeNotify)};
        if (c.sentAgain) connections.push_back(connection({answer({kOk})}));
        auto& server = serve(list(connections));
        auto first = run(request(kGet, url(server, "/first")));
        ASSERT_EQ(0u, first->failureCount()) << first->failure().getMessage();

        IHttpBodyUploadPtr body;
        if (c.body == eMemory) body = memoryBody("the body");
        if (c.body == eRewinding) body = readerBody("the body", true);
        if (c.body == eOneWay) body = readerBody("the body", false);
        auto second = run(request(c.body == eNone ? kGet : kPost, url(server, "/second")), body);
        ASSERT_EQ(1, second->count());
        const std::string line = std::string(c.body == eNone ? "GET" : "POST") + " /second HTTP/1.1";
        // Give a wrong second send the time to reach the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string record = server.recorded();
        if (c.sentAgain) {
            ASSERT_EQ(0u, second->failureCount()) << second->failure().getMessage();
            EXPECT_EQ("ok", second->body());
            EXPECT_EQ(2u, occurrences(record, line)) << record;
        } else {
            ASSERT_EQ(1u, second->failureCount());
            EXPECT_EQ(4004, second->failure().getCode()) << second->failure().getMessage();
            EXPECT_EQ(1u, occurrences(record, line)) << record;
        }
        if (c.body != eNone) {
            EXPECT_EQ(c.sentAgain ? 2u : 1u, occurrences(record, "\r\n\r\nthe body")) << record;
        }
    }
}

}  // namespace
