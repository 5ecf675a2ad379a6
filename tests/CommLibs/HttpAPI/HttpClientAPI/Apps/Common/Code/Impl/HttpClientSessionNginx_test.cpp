// Client sessions from the client-session provider over sessions of the session provider, to
// nginx through the started network layer: what the uploader's REST calls do.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpBandwidthTestUtil.h"
#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JSchedulerInterface.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

// Runs client sessions against a real local nginx and checks what the callers of their exchanges
// get back. A test makes a client session, starts exchanges on it and waits on a recording
// listener, whose calls are numbered from 0 in the order they came. nginx's access log then shows
// what reached the server, and the presence of the "http1" thread shows whether an HTTP session
// still lives. The network layer is registered once, at static initialisation, and shared by the
// tests, while the fixture gives each test its own server and directory. Failures come back along
// two paths: from createExchange itself, or later through the listener.
vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

// Waits for at least count calls, so a surplus call does not fail here. Tests that need an exact
// number compare listener->count() afterwards.
bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& l, int count) {
    return vrthreadtest::waitUntil([&] { return l->count() >= count; }, 60);
}

std::string readAll(const std::string& path) {
    // Binary mode keeps the bytes as they are on disk, which the hash comparison of the uploaded
    // file relies on.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this as a
    // function declaration. A file that cannot be opened gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns just the lines that end in a line feed: "a\nb\nc" gives "a" and "b". A log line that
// nginx has half written is therefore not counted until it is complete.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// nginx writes a request's log line after its response has gone: waits for count lines.
std::vector<std::string> logLines(const vrtest::NginxServer& nginx, size_t count) {
    std::vector<std::string> out;
    // Each poll reads the whole log again into out. When the wait runs out, the lines found so far
    // are still returned, so callers have to check the size themselves.
    vrthreadtest::waitUntil([&] { return (out = lines(nginx.accessLog())).size() >= count; });
    return out;
}

// Counts the exchange providers asked of the "https" factory.
class CountingFactory : public HttpsIoProviderFactory {
public:
    // Counts the call and then lets the real factory do the work, so exchanges still reach nginx
    // while this factory is registered.
    VrResult createExchangeProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers,
                                    IHttpExchangeProviderPtr& out) override {
        ++asked;
        return HttpsIoProviderFactory::createExchangeProvider(session, servers, out);
    }
    // Atomic because the test thread reads it while the session may be asking for a provider on
    // another thread.
    std::atomic<int> asked{0};
};

// Gives each test a fresh nginx that serves /a.txt with the six bytes "client", and puts the
// "https" factory back afterwards.
class HttpClientSessionNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run. TearDown still runs, so it
        // must not touch nginx, which is null then.
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        nginx.reset(new vrtest::NginxServer(dir, g_network->cert(), g_network->key()));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a request can ask for it.
        std::ofstream(nginx->root() + "/a.txt") << "client";
    }
    void TearDown() override {
        // The factory registration is static and outlives a test. Without this, the counting
        // factory of the cancel test would stay in use for the tests after it.
        HttpSessionProvider::registerIoProviderFactory("https", std::make_shared<HttpsIoProviderFactory>());
    }
    // Needs the running server for its port, so it can be called only after SetUp has created
    // nginx.
    std::string url(const std::string& path) { return "https://localhost:" + std::to_string(nginx->port()) + path; }
    // Method numbers as the access log confirms them: 0 is GET, 1 POST, 2 PUT and 4 HEAD. The host
    // goes in without the port, which is in the URI alone.
    HttpRequestInfo request(vruint32 method, const std::string& path) {
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = url(path).c_str();
        return info;
    }

    // Declared before nginx, so it is destroyed after it: the server is gone before its directory
    // is.
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::NginxServer> nginx;
};

// Each request starts after the previous one has been heard. That leaves the connection free for
// reuse, and it fixes both the listener's indexes and the order of the log lines.
TEST_F(HttpClientSessionNginx, GetHeadMemoryPostAndFilePutShareOneConnection) {
    const std::string bigPath = dir.file("big.bin");
    {
        std::string data(10 * 1024 * 1024, '\0');
        // Byte 0 is 0, byte 1 is 7919 >> 5 = 247 and byte 2 is 494, cut to 238. The pattern
        // repeats every 8192 bytes, so data shifted by less than that, or cut short, gives another
        // hash.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
        // Written and closed here, and the enclosing block then frees the 10 MiB string before the
        // transfers start.
        std::ofstream(bigPath, std::ios::binary) << data;
    }
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();

    IHttpExchangePtr get, head, post, put;
    ASSERT_EQ(2000, client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, get).getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx->errors();
    EXPECT_EQ(200u, listener->success(0).status);
    EXPECT_EQ("client", listener->body(0));

    ASSERT_EQ(2000, client->createExchange(request(4, "/a.txt"), NULL, 60000, false, true, NULL, listener, head).getCode());
    ASSERT_TRUE(heard(listener, 2)) << nginx->errors();
    EXPECT_EQ(200u, listener->success(1).status);
    // HEAD reports the same status as the GET of this file, but the listener must get an empty
    // body.
    EXPECT_EQ("", listener->body(1));

    IHttpBodyUploadPtr body;
    ASSERT_EQ(2000, client->createMemoryBody(vrtest::memBlock("posted bytes"), body).getCode());
    ASSERT_EQ(2000, client->createExchange(request(1, "/sink"), body, 60000, false, true, NULL, listener, post).getCode());
    ASSERT_TRUE(heard(listener, 3)) << nginx->errors();
    EXPECT_EQ(204u, listener->success(2).status);

    IHttpBodyUploadPtr file;
    // The body is made from a path, so the test holds none of the file's content while the upload
    // runs.
    ASSERT_EQ(2000, client->createFileBody(bigPath.c_str(), file).getCode());
    ASSERT_EQ(2000,
              client->createExchange(request(2, "/files/big.bin"), file, 120000, false, true, NULL, listener, put).getCode());
    ASSERT_TRUE(heard(listener, 4)) << nginx->errors();
    // heard() accepts more calls than asked for; this makes sure that four requests gave exactly
    // four.
    ASSERT_EQ(4, listener->count());
    // 201 rather than 204, because the target did not exist in this test's new directory.
    EXPECT_EQ(201u, listener->success(3).status);
    // Comparing digests keeps a failure message short, where comparing the contents would print 10
    // MiB twice.
    EXPECT_EQ(vrtest::sha256Hex(readAll(bigPath)), vrtest::sha256Hex(readAll(nginx->root() + "/files/big.bin")));

    // "$connection $connection_requests $method $uri $status": one connection, requests 1 to 4.
    std::vector<std::string> log = logLines(*nginx, 4);
    ASSERT_EQ(4u, log.size()) << nginx->accessLog();
    // The connection number is the text before the first blank: "7 1 GET /a.txt 200" gives "7". It
    // differs from run to run, so it is taken from the first line and required in the other three.
    const std::string connection = log[0].substr(0, log[0].find(' '));
    const char* expected[] = {" 1 GET /a.txt 200", " 2 HEAD /a.txt 200", " 3 POST /sink 204", " 4 PUT /files/big.bin 201"};
    // nginx counts the requests of a connection from 1. A reconnect would change the number in
    // front or start the count again, and either breaks the comparison.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(connection + expected[i], log[i]);
}

TEST_F(HttpClientSessionNginx, TheLastClientSessionDroppedInsideHandleSuccessLeavesNoSessionThread) {
    // Holds the client session and its exchange, and drops both from inside its success call.
    class DroppingListener : public vrtest::RecordingExchangeListener {
    public:
        // The base class records the call last, after both handles are gone. A test that has heard
        // the call therefore knows that the drops have returned. The listener itself survives them
        // because the test holds its own pointer to it.
        VrResult handleSuccess(const HttpResponseInfo& response, const VrMemBlock& body) override {
            exchange.reset();
            client.reset();
            returned.store(true);
            return vrtest::RecordingExchangeListener::handleSuccess(response, body);
        }
        IHttpClientSessionPtr client;
        IHttpExchangePtr exchange;
        std::atomic<bool> returned{false};
    };
    auto listener = std::make_shared<DroppingListener>();
    listener->client = vrtest::makeClientSession();
    ASSERT_TRUE(listener->client);
    // The exchange is stored straight into the listener, so that the test keeps no handle of its
    // own that would outlive the success call.
    ASSERT_EQ(2000, listener->client
                        ->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, listener->exchange)
                        .getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx->errors();
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return listener->returned.load(); }));
    // The body arrives whole although its exchange and client session were dropped before it was
    // recorded.
    EXPECT_EQ("client", listener->body(0));
    // The thread need not be gone at the moment the last handle is, so its end is polled for.
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
}

TEST_F(HttpClientSessionNginx, AClientSessionThatDoesNotOwnItsSessionLeavesItRunning) {
    IHttpSessionOpaquePtr session;
    // False means that the client session does not own the HTTP session; the second argument hands
    // the test a handle to that session.
    IHttpClientSessionPtr client = vrtest::makeClientSession(false, &session);
    ASSERT_TRUE(client);
    // Shutdown succeeds for the client session, but must not be passed on to an HTTP session it
    // does not own.
    EXPECT_EQ(2000, client->shutdown().getCode());
    client.reset();
    // Starts at 0, so the 300 below can only have come from a session that still answers.
    vruint32 seconds = 0;
    EXPECT_EQ(2000, session->getIdleTimeout(seconds).getCode());
    EXPECT_EQ(300u, seconds);

    // Another client session over the same HTTP session still gets through.
    ASSERT_EQ(2000, HttpClientSessionProvider().createSession(session, false, client).getCode());
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr get;
    ASSERT_EQ(2000, client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, get).getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx->errors();
    EXPECT_EQ(200u, listener->success(0).status);
    client.reset();
    // Checked at once and without waiting: the second client session is gone too, yet the test's
    // own handle keeps the HTTP session and its thread alive.
    EXPECT_TRUE(vrtest::hasThread("http1"));
    // The exchange is released before the session handle, so that nothing the test holds can keep
    // the session alive when the thread's end is awaited.
    get.reset();
    session.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
}

TEST_F(HttpClientSessionNginx, ARequestAfterShutdownAnswers2035WrappedAndCallsNoOne) {
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);
    EXPECT_EQ(2000, client->shutdown().getCode());
    EXPECT_EQ(2000, client->shutdown().getCode());  // again: the session ignores it
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr get;
    // The refusal is the return value here and does not go to the listener, unlike a request that
    // fails its checks after it was started.
    VrResult r = client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, get);
    EXPECT_EQ(2035, r.getCode());
    std::string message = r.getMessage();
    // The message must hold both the failed check and the text added by the layer that passed it
    // on, so neither may replace the other.
    EXPECT_NE(std::string::npos, message.find("Parameter check \"!_isShutdown\" failed at")) << message;
    EXPECT_NE(std::string::npos, message.find("Error returned")) << message;
    EXPECT_FALSE(get);
    VrString header;
    // Reading cookies fails in the same way, with the same code and the same wrapping.
    r = client->getCookies("localhost", "/", true, true, header);
    EXPECT_EQ(2035, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    client.reset();
    // Counted after the client session is gone, so a call made while it was being torn down would
    // show up too.
    EXPECT_EQ(0, listener->count());
}

TEST_F(HttpClientSessionNginx, ACancelBeforeTheParseAsksNoProviderAndCallsNoOne) {
    auto counting = std::make_shared<CountingFactory>();
    IHttpSessionOpaquePtr session;
    IHttpClientSessionPtr client = vrtest::makeClientSession(true, &session);
    ASSERT_TRUE(client);
    // Registered after the session was made and before its first exchange. The count of 1 below
    // shows that the session looks the factory up late enough to find this one.
    HttpSessionProvider::registerIoProviderFactory("https", counting);
    // The scheduler's number is not part of the opaque handle, so the test goes through the
    // external session type to reach it.
    vrint32 scheduler = std::dynamic_pointer_cast<HttpSessionExternal>(session)->getSession()->getSchedulerId();

    // The session's scheduler is held, so the parse cannot have run when cancel comes.
    vrtest::Gate gate;
    ASSERT_TRUE(sockets::jscheduler::JSchedulerInterface::postTask(scheduler, std::make_shared<vrtest::GateTask>(&gate),
                                                                    true)
                    .isSuccess());
    // The scheduler is blocked only once the gate task has been entered. Creating the exchange
    // earlier could let its parse run ahead of the cancel.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return gate.entered.load(); }));
    auto cancelled = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr first;
    ASSERT_EQ(2000,
              client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, cancelled, first).getCode());
    // Cancel succeeds while the exchange is still queued behind the gate, before any provider
    // exists for it.
    EXPECT_EQ(2000, first->cancel().getCode());
    gate.release();

    // Parses and reports run in order: once a later exchange is heard, the first has been seen.
    auto later = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr second;
    // The same request again, not cancelled this time, so the cancel is the only difference
    // between the two.
    ASSERT_EQ(2000, client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, later, second).getCode());
    ASSERT_TRUE(heard(later, 1)) << nginx->errors();
    // Two exchanges were created but one provider was asked for, and that was for the second.
    EXPECT_EQ(1, counting->asked.load());
    EXPECT_EQ(0, cancelled->count());
    // The single log line belongs to the second exchange; the cancelled one sent nothing to the
    // server.
    EXPECT_EQ(1u, logLines(*nginx, 1).size());
}

TEST_F(HttpClientSessionNginx, BodiesAndTheSharedInstance) {
    IHttpClientSessionProviderPtr shared;
    EXPECT_EQ(2000, HttpClientSessionProvider().getSharedInstance(shared).getCode());
    // Asking for the shared instance succeeds but yields none, so a caller has to check the
    // pointer as well as the code.
    EXPECT_FALSE(shared);

    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);
    IHttpBodyUploadPtr body;
    EXPECT_EQ(2000, client->createMessageUploader(body).getCode());
    EXPECT_TRUE(body);
    std::shared_ptr<IHttpBodyComposer> composer;
    EXPECT_EQ(2000, client->createBodyComposer(composer).getCode());
    EXPECT_TRUE(composer);
    // A missing file is reported when the body is created, not later when an upload would read it.
    VrResult r = client->createFileBody(dir.file("missing.bin").c_str(), body);
    EXPECT_TRUE(r.isError());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << r.getMessage();
    // A null reader is refused at creation as well, with the code for a failed parameter check and
    // the same wrapping.
    r = client->createReaderBody(NULL, body);
    EXPECT_EQ(2005, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned")) << r.getMessage();

    // A client session over no handle fails on first use, and its end does nothing.
    IHttpClientSessionPtr empty;
    // Creation accepts the null handle even with ownership asked for; the 2002 comes from the
    // first createExchange.
    ASSERT_EQ(2000, HttpClientSessionProvider().createSession(NULL, true, empty).getCode());
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr get;
    EXPECT_EQ(2002, empty->createExchange(request(0, "/a.txt"), NULL, 1000, false, true, NULL, listener, get).getCode());
    EXPECT_FALSE(get);
    empty.reset();
    EXPECT_EQ(0, listener->count());
}

// The three requests below are accepted with 2000 and fail afterwards through the listener. A
// caller that looks only at the return value would miss these failures.
TEST_F(HttpClientSessionNginx, ARefusedRequestStartsAndItsRefusalReachesTheListener) {
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr put;
    // A PUT without a body fails the provider's checks.
    ASSERT_EQ(2000, client->createExchange(request(2, "/files/x"), NULL, 1000, false, true, NULL, listener, put).getCode());
    // Waiting before the next request keeps failure 0, 1 and 2 matched to the first, second and
    // third exchange.
    ASSERT_TRUE(heard(listener, 1));
    VrResult failure = listener->failure(0);
    EXPECT_EQ(2005, failure.getCode());
    EXPECT_NE(std::string::npos, std::string(failure.getMessage()).find("bodyUploader.get() != nullptr"))
        << failure.getMessage();
    // And so do a URL that is none, and a scheme without a factory.
    HttpRequestInfo bad = request(0, "/");
    bad.uri = "no url";
    IHttpExchangePtr second, third;
    ASSERT_EQ(2000, client->createExchange(bad, NULL, 1000, false, true, NULL, listener, second).getCode());
    ASSERT_TRUE(heard(listener, 2));
    EXPECT_EQ(2017, listener->failure(1).getCode());
    // The URL itself is well formed; no factory is registered for "http", hence 2008 instead of
    // the 2017 for a text that is no URL.
    bad.uri = "http://localhost/";
    ASSERT_EQ(2000, client->createExchange(bad, NULL, 1000, false, true, NULL, listener, third).getCode());
    ASSERT_TRUE(heard(listener, 3));
    EXPECT_EQ(2008, listener->failure(2).getCode());
    // Exactly one call for each refused request, and no second report for the same failure.
    EXPECT_EQ(3, listener->count());
}

TEST_F(HttpClientSessionNginx, BandwidthManagementRegistersEachConnectionWithTheManager) {
    auto manager = std::make_shared<vrtest::TestBandwidthManager>();
    IHttpSessionOpaquePtr session;
    IHttpClientSessionPtr client = vrtest::makeClientSession(true, &session);
    ASSERT_TRUE(client);
    // A null manager is refused, and the refusal does not stop the valid call that follows from
    // succeeding.
    VrResult none = session->enableBandwidthManagement(NULL, 1, 2, 3);
    EXPECT_EQ(2005, none.getCode());
    // Set before the first exchange, because the connection is registered when it is made. Three
    // different numbers are used so that a mix-up between them shows below.
    ASSERT_EQ(2000, session->enableBandwidthManagement(manager, 7, 20, 30).getCode());

    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    IHttpExchangePtr get;
    ASSERT_EQ(2000, client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, get).getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx->errors();
    EXPECT_EQ("client", listener->body(0));
    auto registrations = manager->registrations();
    // One connection gives two registrations, one for each direction.
    ASSERT_EQ(2u, registrations.size());
    EXPECT_EQ(0u, registrations[0].request.direction);
    EXPECT_EQ(7u, registrations[0].request.firstValue);
    // The last argument, 30, goes with direction 0 and the one before it, 20, with direction 1, so
    // the order of the arguments is the reverse of the direction numbers. The 7 arrives as the
    // first value.
    EXPECT_EQ(30u, registrations[0].request.directionValue);
    EXPECT_EQ(1u, registrations[1].request.direction);
    EXPECT_EQ(20u, registrations[1].request.directionValue);

    // The connection's end gives both registrations back.
    get.reset();
    client.reset();
    session.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return manager->live().empty(); }));
}

}  // namespace
