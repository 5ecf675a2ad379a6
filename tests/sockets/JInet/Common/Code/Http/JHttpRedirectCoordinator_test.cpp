// The redirect-following data coordinator against nginx `return` rules and the fixture server:
// three redirects then the body, the limit, statuses that are not followed, relative,
// cross-host, named and [::1] locations, Host following each URL, GET whatever the caller set,
// https refused; and Location resolution on the RFC 3986 examples.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JHttp11Policy.h"
#include "JConnectTestUtil.h"
#include "JHttpPieceServer.h"
#include "JHttpRedirectCoordinator.h"
#include "JInetConfig.h"
#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;
using sockets::jhttp::JHttpResponse;

TEST(RedirectLocation, ResolvesTheRfc3986Examples) {
    // RFC 3986 section 5.4.1 and 5.4.2.
    const char* base = "http://a/b/c/d;p?q";
    const char* cases[][2] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
    };
    for (auto& c : cases) EXPECT_STREQ(c[1], resolveRedirectLocation(base, c[0]).c_str()) << c[0];
    EXPECT_STREQ("http://h/x", resolveRedirectLocation("http://h", "x").c_str());
    EXPECT_STREQ("", resolveRedirectLocation("/relative/base", "x").c_str());
}

namespace {

JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

struct Recorder : public sockets::jhttp::IHttpDataListener, public IHttpRedirectListener {
    void onDataResponse(const JHttpResponse& r, VrMemBlock& b) override {
        done = true;
        result = VrResult(VrError::eNoError);
        status = r.getStatusCode();
        body.assign(reinterpret_cast<const char*>(b.getData()), b.getSize());
    }
    void onDataFailed(const VrResult& r, const JHttpResponse& response) override {
        done = true;
        result = r;
        status = response.getStatusCode();
    }
    void onDataTimedOut() override {
        done = true;
        timedOut = true;
    }
    void onRedirect(const VrString& location, vruint32 s) override {
        locations.push_back(location.c_str());
        statuses.push_back(s);
    }
    void onRedirectLimit() override { ++limits; }

    bool done = false;
    bool timedOut = false;
    VrResult result = VrResult(VrError::eTimeout);
    vruint32 status = 0;
    std::string body;
    std::vector<std::string> locations;
    std::vector<vruint32> statuses;
    int limits = 0;
};

class JHttpRedirectCoordinatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vrtest::haveNginx()) return;
        dir = new vrtest::TempDir();
        vrtest::NginxOptions options;
        options.listenIpv6 = true;
        options.serverDirectives =
            "absolute_redirect off;\n"
            "    location = /a3 { return 301 http://127.0.0.1:$server_port/a2; }\n"
            "    location = /a2 { return 302 /d/a1; }\n"
            "    location = /d/a1 { return 303 ../ok.txt; }\n"
            "    location = /b4 { return 307 /a3; }\n"
            "    location = /p308 { return 308 /ok.txt; }\n"
            "    location = /to6 { return 302 http://[::1]:$server_port/host; }\n"
            "    location = /toname { return 302 http://localhost:$server_port/host; }\n"
            "    location = /tohttps { return 302 https://127.0.0.1:$server_port/ok.txt; }\n"
            "    location = /host { return 200 \"$http_host $request_method\"; }\n"
            "    location = /missing { return 404; }\n";
        nginx = new vrtest::NginxServer(*dir, "", "", options);
        std::ofstream(nginx->root() + "/ok.txt") << "the body";
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        nginx = NULL;
        dir = NULL;
    }
    void SetUp() override {
        if (nginx == NULL) GTEST_SKIP() << "nginx not installed";
    }

    std::string url(const std::string& path, const char* host = "127.0.0.1") const {
        return std::string("http://") + host + ":" + std::to_string(nginx->port()) + path;
    }

    // Runs one fetch to its end.
    // With a configuration of its own, https is allowed over that configuration's TLS.
    void fetch(const std::string& start, Recorder& rec, const char* method = NULL, JInetConfig* tlsConfig = NULL) {
        JInetConfig* used = tlsConfig != NULL ? tlsConfig : &config();
        std::shared_ptr<JHttpDataRedirectCoordinator> coordinator;
        ASSERT_EQ(VrError::eNoError, JHttpDataRedirectCoordinator::create(coordinator).getCode());
        std::shared_ptr<JSocketConnectManager> manager;
        ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(used->createTcpSocketCreator(false));
        coordinator->setConfig(used);
        coordinator->setAllowTls(tlsConfig != NULL);
        coordinator->setRedirectListener(&rec);
        coordinator->setUrl(start.c_str());
        coordinator->setSocketManager(manager);
        // The policy's Host is the caller's; each pass sends its own URL's.
        coordinator->setPolicy(std::make_shared<sockets::jhttp::JHttp11BasicPolicy>("policy.example"));
        if (method != NULL) coordinator->getRequest().setMethod(method);
        coordinator->setListener(&rec);
        coordinator->start(&scheduler, 20000);
        for (int i = 0; i < 3000 && !rec.done; ++i) scheduler.runOnce(10);
        ASSERT_TRUE(rec.done);
    }

    static vrtest::TempDir* dir;
    static vrtest::NginxServer* nginx;
    JScheduler scheduler;
};

vrtest::TempDir* JHttpRedirectCoordinatorTest::dir = NULL;
vrtest::NginxServer* JHttpRedirectCoordinatorTest::nginx = NULL;

}  // namespace

TEST_F(JHttpRedirectCoordinatorTest, ThreeRedirectsThenTheBody) {
    Recorder rec;
    fetch(url("/a3"), rec);
    ASSERT_EQ(VrError::eNoError, rec.result.getCode()) << rec.result.getMessage();
    EXPECT_EQ(200u, rec.status);
    EXPECT_EQ("the body", rec.body);
    EXPECT_EQ((std::vector<vruint32>{301, 302, 303}), rec.statuses);
    ASSERT_EQ(3u, rec.locations.size());
    // Relative locations reach the listener as sent.
    EXPECT_EQ("/d/a1", rec.locations[1]);
    EXPECT_EQ("../ok.txt", rec.locations[2]);
    EXPECT_EQ(0, rec.limits);
}

TEST_F(JHttpRedirectCoordinatorTest, FourthRedirectHitsTheLimit) {
    Recorder rec;
    fetch(url("/b4"), rec);
    EXPECT_EQ(VrNetworkError::eHTTPError, rec.result.getCode());
    EXPECT_STREQ("Maximum number of redirects exceeded", rec.result.getMessage());
    EXPECT_EQ(3u, rec.locations.size());
    EXPECT_EQ(1, rec.limits);
}

TEST_F(JHttpRedirectCoordinatorTest, StatusesThatAreNotFollowed) {
    Recorder r308;
    fetch(url("/p308"), r308);
    EXPECT_EQ(VrNetworkError::eHTTPError, r308.result.getCode());
    EXPECT_STREQ("HTTP request failed: 308 Permanent Redirect", r308.result.getMessage());
    EXPECT_TRUE(r308.locations.empty());
    Recorder r404;
    fetch(url("/missing"), r404);
    EXPECT_EQ(VrNetworkError::eHTTPError, r404.result.getCode());
    EXPECT_STREQ("HTTP request failed: 404 Not Found", r404.result.getMessage());
}

TEST_F(JHttpRedirectCoordinatorTest, HostFollowsEachUrlAndTheMethodIsGet) {
    Recorder six;
    fetch(url("/to6"), six, "POST");
    ASSERT_EQ(VrError::eNoError, six.result.getCode()) << six.result.getMessage();
    EXPECT_EQ("[::1]:" + std::to_string(nginx->port()) + " GET", six.body);
    Recorder named;
    fetch(url("/toname"), named);
    ASSERT_EQ(VrError::eNoError, named.result.getCode()) << named.result.getMessage();
    EXPECT_EQ("localhost:" + std::to_string(nginx->port()) + " GET", named.body);
    Recorder literal6;
    fetch(url("/host", "[::1]"), literal6);
    ASSERT_EQ(VrError::eNoError, literal6.result.getCode()) << literal6.result.getMessage();
    EXPECT_EQ("[::1]:" + std::to_string(nginx->port()) + " GET", literal6.body);
}

TEST_F(JHttpRedirectCoordinatorTest, HttpsAndBadUrlsAreRefused) {
    Recorder first;
    fetch("https://127.0.0.1:" + std::to_string(nginx->port()) + "/ok.txt", first);
    EXPECT_EQ(VrNetworkError::eHTTPError, first.result.getCode());
    EXPECT_NE(nullptr, strstr(first.result.getMessage(), "https")) << first.result.getMessage();
    Recorder later;
    fetch(url("/tohttps"), later);
    EXPECT_EQ(VrNetworkError::eHTTPError, later.result.getCode());
    EXPECT_EQ(1u, later.locations.size());
    for (const char* bad : {"http://127.0.0.1:0/", "http://127.0.0.1:65535/", "http://[::1/"}) {
        Recorder rec;
        fetch(bad, rec);
        EXPECT_EQ(VrNetworkError::eHTTPError, rec.result.getCode()) << bad;
        EXPECT_STREQ("Bad URL", rec.result.getMessage()) << bad;
    }
}

// Allowed, https goes over TLS with the host's certificate and follows its redirects there, but
// never back to plain http.
TEST_F(JHttpRedirectCoordinatorTest, HttpsOverTlsWhenAllowedNeverBackToPlain) {
    vrtest::NginxOptions options;
    options.serverDirectives = "location = /moved { return 302 /ok.txt; }\n"
                               "    location = /toplain { return 302 " + url("/ok.txt?fromtls") + "; }\n";
    vrtest::TlsNginxRig rig(16, options);
    std::ofstream(rig.nginx.root() + "/ok.txt") << "over tls";
    const std::string base = "https://localhost:" + std::to_string(rig.nginx.port());
    Recorder moved;
    fetch(base + "/moved", moved, NULL, &rig.config);
    ASSERT_EQ(VrError::eNoError, moved.result.getCode()) << moved.result.getMessage();
    EXPECT_EQ("over tls", moved.body);
    EXPECT_EQ(std::vector<vruint32>{302}, moved.statuses);
    Recorder plain;
    fetch(base + "/toplain", plain, NULL, &rig.config);
    EXPECT_EQ(VrNetworkError::eHTTPError, plain.result.getCode());
    EXPECT_STREQ("Redirect from https to http refused", plain.result.getMessage());
    EXPECT_EQ(std::string::npos, nginx->accessLog().find("fromtls")) << nginx->accessLog();
}

TEST(JHttpRedirectCoordinatorFixture, RedirectWithoutLocationIsMalformed) {
    vrtest::ConnectionScriptServer server("[" +
                                    vrtest::ConnectionScriptServer::connection(
                                        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, true) +
                                    "]");
    ASSERT_TRUE(server.started());
    JScheduler scheduler;
    std::shared_ptr<JHttpDataRedirectCoordinator> coordinator;
    ASSERT_EQ(VrError::eNoError, JHttpDataRedirectCoordinator::create(coordinator).getCode());
    std::shared_ptr<JSocketConnectManager> manager;
    ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
    manager->setSocketCreator(config().createTcpSocketCreator(false));
    Recorder rec;
    coordinator->setConfig(&config());
    coordinator->setRedirectListener(&rec);
    std::string start = "http://127.0.0.1:" + std::to_string(server.port()) + "/x?q=1";
    coordinator->setUrl(start.c_str());
    coordinator->setSocketManager(manager);
    coordinator->setListener(&rec);
    coordinator->start(&scheduler, 20000);
    for (int i = 0; i < 3000 && !rec.done; ++i) scheduler.runOnce(10);
    ASSERT_TRUE(rec.done);
    EXPECT_EQ(VrNetworkError::eHTTPError, rec.result.getCode());
    EXPECT_STREQ("Malformed HTTP redirect", rec.result.getMessage());
    coordinator.reset();
    manager->cancel();
    manager.reset();
    std::string sent = server.recorded();
    EXPECT_EQ(0u, sent.find("GET /x?q=1 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n")) << sent;
}

namespace {

// A data redirect coordinator on a fresh connect manager, started on url.
std::shared_ptr<JHttpDataRedirectCoordinator> startFetch(JScheduler& scheduler, const std::string& url, Recorder& rec,
                                                         vruint32 timeoutMs) {
    std::shared_ptr<JHttpDataRedirectCoordinator> coordinator;
    EXPECT_EQ(VrError::eNoError, JHttpDataRedirectCoordinator::create(coordinator).getCode());
    std::shared_ptr<JSocketConnectManager> manager;
    EXPECT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
    manager->setSocketCreator(config().createTcpSocketCreator(false));
    coordinator->setConfig(&config());
    coordinator->setRedirectListener(&rec);
    coordinator->setUrl(url.c_str());
    coordinator->setSocketManager(manager);
    coordinator->setListener(&rec);
    coordinator->start(&scheduler, timeoutMs);
    return coordinator;
}

}  // namespace

TEST(JHttpRedirectCoordinatorFixture, DeadlineCoversEveryPass) {
    const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    vrtest::ConnectionScriptServer server(
        "[" + vrtest::ConnectionScriptServer::connection({"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, true) +
        ", {\"close\": true, \"responses\": [{\"pieces\": [\"" + vrtest::toHex(late) + "\"], \"pauses\": [3500]}]}]");
    ASSERT_TRUE(server.started());
    JScheduler scheduler;
    Recorder rec;
    auto coordinator = startFetch(scheduler, "http://127.0.0.1:" + std::to_string(server.port()) + "/first", rec, 1500);
    for (int i = 0; i < 3000 && !rec.done; ++i) scheduler.runOnce(10);
    ASSERT_TRUE(rec.done);
    EXPECT_TRUE(rec.timedOut);
    EXPECT_EQ(1u, rec.locations.size());
    coordinator->cancel();
    coordinator.reset();
    std::string sent = server.recorded();
    EXPECT_NE(std::string::npos, sent.find("GET /next HTTP/1.1\r\n")) << sent;
}

TEST(JHttpRedirectCoordinatorFixture, CancelAndDestroyDuringALookup) {
    JScheduler scheduler;
    Recorder rec;
    auto coordinator = startFetch(scheduler, "http://localhost:9/x", rec, 20000);
    coordinator->cancel();
    for (int i = 0; i < 20; ++i) scheduler.runOnce(10);
    EXPECT_FALSE(rec.done);
    // A lookup still running when the coordinator goes reports to nobody.
    Recorder gone;
    auto dropped = startFetch(scheduler, "http://localhost:9/x", gone, 20000);
    dropped.reset();
    for (int i = 0; i < 50; ++i) scheduler.runOnce(10);
    EXPECT_FALSE(gone.done);
}
