// Request hosts running exchange requests over the connection library's HTTPS provider against
// real servers started here: nginx for what a well-behaved server does (files, uploads, kept and closed connections, idle close), the
// scripted fixture server for what nginx will not do (a "CLOSE" header, silence, a malformed
// length). A recording listener stands where the host manager will and parks released hosts as
// it would.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "HttpHostTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsRequestHost.h"
#include "JHttpPieceServer.h"
#include "JHttpUtil.h"
#include "JSocketTestPeer.h"
#include "InetAPI_Config.h"
#include "JInetInterface.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrPreferences.h"

using namespace vrtest;
using comm::http::HttpRequestInfo;
using comm::http::HttpsExchangeRequest;
using comm::http::HttpsManagedHostFactory;
using comm::http::HttpsRequestHost;

namespace {

// The network layer as the uploader starts it, once for the process, on a configuration store in
// a temporary folder; every server here speaks TLS 1.2 with a "localhost" leaf (or one for
// another name) from a CA minted here and trusted through SSL_CERT_FILE.
class NetworkLayer : public ::testing::Environment {
public:
    void SetUp() override {
        dir.reset(new TempDir());
        MintedCert root = mintRootCa("Host Test Root", CertKeyType::eRsa2048);
        for (const char* name : {"localhost", "otherhost"}) {
            CertSpec spec = CertSpec::server(name);
            spec.keyType = CertKeyType::eRsa2048;
            MintedCert leaf = mintLeaf(spec, root);
            writeServerFiles(*dir, leaf, {}, name);
        }
        writePemFile(dir->file("ca.pem"), {&root});
        caFile.reset(new ScopedEnv("SSL_CERT_FILE", dir->file("ca.pem")));
        vrplatform::Preferences::shared().setRoots(dir->file("user"), dir->file("system"));
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/BrandellInc/QuorvaneHostTest";
        started = InetAPI::initializeWithConfig(config, VrQueryString());
    }
    void TearDown() override {
        InetAPI::shutdown();
        vrplatform::Preferences::shared().setRoots("", "");
        caFile.reset();
        dir.reset();
    }
    std::string cert(const char* name = "localhost") const { return dir->file(std::string(name) + ".crt"); }
    std::string key(const char* name = "localhost") const { return dir->file(std::string(name) + ".key"); }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ScopedEnv> caFile;
    VrResult started;
};

NetworkLayer* g_network = static_cast<NetworkLayer*>(::testing::AddGlobalTestEnvironment(new NetworkLayer()));

// The connection library's provider for "localhost" and the port, counting the connects asked.
struct CountingProvider : sockets::jinet::IHttpsSocketProvider {
    explicit CountingProvider(uint16_t port) {
        result = sockets::jinet::JInetInterface::createHttpsSocketProvider(0, {""}, {"localhost"}, {port}, inner);
    }
    VrResultCode connectToServer(sockets::jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                 const sockets::jinet::ISocketConnectListenerPtr& listener,
                                 sockets::jinet::ISocketConnectorPtr& out, vrint32 index) override {
        ++connects;
        return inner->connectToServer(scheduler, timeoutMs, listener, out, index);
    }
    VrResultCode result;
    sockets::jinet::IHttpsSocketProviderPtr inner;
    int connects = 0;
};

// One host on a scheduler the test runs, with its manager's reports.
class HostRig {
public:
    explicit HostRig(uint16_t port) : provider(std::make_shared<CountingProvider>(port)) {}

    // Until the host reports its connect; false unless it connected.
    bool connect() {
        EXPECT_EQ(2000, g_network->started.getCode()) << g_network->started.getMessage();
        EXPECT_EQ(2000, provider->result);
        if (!provider->inner) return false;
        comm::http::IHttpsManagedHostPtr made;
        if (HttpsManagedHostFactory().createHost(&scheduler, manager, made).isError()) return false;
        host = std::dynamic_pointer_cast<HttpsRequestHost>(made);
        host->connect(provider);
        if (!runUntil(scheduler, [this]() { return !manager->reports.empty(); }, 60000)) return false;
        if (manager->last() != "connected") return false;
        host->park();
        return true;
    }

    // Runs one exchange to its end: the listener heard it (or it was cancelled) and the host
    // reported back. A released host is parked again, as its manager does.
    std::shared_ptr<RecordingExchangeListener> exchange(vruint32 method, const std::string& uri,
                                                        const std::shared_ptr<comm::http::IHttpBodyUploadInternal>& body = NULL,
                                                        vruint32 timeoutMs = 30000, bool cancelAtOnce = false) {
        auto listener = std::make_shared<RecordingExchangeListener>();
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = uri.c_str();
        request = std::make_shared<HttpsExchangeRequest>(info, body, timeoutMs, nullptr, listener);
        const size_t before = manager->reports.size();
        host->unpark();
        host->assignRequest(request);
        if (cancelAtOnce) request->cancel();
        bool ended = runUntil(scheduler, [&]() {
            return manager->reports.size() > before && (cancelAtOnce || listener->count() > 0);
        }, 120000);
        EXPECT_TRUE(ended) << uri;
        if (manager->last() == "released") host->park();
        return listener;
    }

    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<RecordingHostListener> manager = std::make_shared<RecordingHostListener>();
    std::shared_ptr<CountingProvider> provider;
    std::shared_ptr<HttpsRequestHost> host;
    std::shared_ptr<HttpsExchangeRequest> request;
};

// The access log's fields for each request once it holds n lines: connection, count, method,
// request target, status.
std::vector<std::vector<std::string>> accessFields(const NginxServer& nginx, size_t n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 3000; ++i) {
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

std::string response(const std::string& head, const std::string& body = "") { return head + "\r\n\r\n" + body; }

}  // namespace

NginxOptions withDirectives(const std::string& directives) {
    NginxOptions options;
    options.serverDirectives = directives;
    return options;
}

class NginxHost : public ::testing::Test {
protected:
    TempDir dir;
    NginxServer nginx{dir, g_network->cert(), g_network->key()};
};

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
    auto head = rig.exchange(4, "/ten.bin");
    ASSERT_EQ(1, head->count());
    EXPECT_EQ(200u, head->success().status);
    EXPECT_EQ("", head->body());
    auto missing = rig.exchange(0, "/missing");
    ASSERT_EQ(1, missing->count());
    EXPECT_EQ(404u, missing->success().status);
    EXPECT_EQ((std::vector<std::string>{"connected", "released", "released", "released", "released"}),
              rig.manager->reports);
    EXPECT_EQ(1, rig.provider->connects);

    auto lines = accessFields(nginx, 4);
    ASSERT_EQ(4u, lines.size()) << nginx.accessLog();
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
    EXPECT_EQ(201u, stored->success().status) << nginx.errors();
    EXPECT_EQ(sha256Hex(big), sha256Hex(readFile(nginx.root() + "/files/up.bin")));
}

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
        auto heard = rig.exchange(row.method, row.uri, row.method == 1 || row.method == 2 ? memoryBody("x") : NULL);
        EXPECT_EQ(1, heard->count()) << row.uri;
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
    request->cancel();
    rig.host->unpark();
    rig.host->assignRequest(request);
    EXPECT_EQ("released", rig.manager->last());
    EXPECT_FALSE(rig.host->getRequest());
    for (int i = 0; i < 10; ++i) rig.scheduler.runOnce(5);
    EXPECT_EQ(0, listener->count());
    EXPECT_EQ("", nginx.accessLog());
}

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
    ASSERT_TRUE(runUntil(rig.scheduler, [&]() { return rig.manager->last() == "expired"; }, 30000));
    EXPECT_EQ((std::vector<std::string>{"connected", "released", "expired"}), rig.manager->reports);
    EXPECT_FALSE(rig.host->getSocket());
}

TEST(FixtureHost, ConnectionCloseInCapitals) {
    ConnectionScriptServer server("[" + ConnectionScriptServer::connection(
        {response("HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 2", "ok")}, false) + "]", g_network->cert(), g_network->key());
    ASSERT_TRUE(server.started());
    HostRig rig(server.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/");
    ASSERT_EQ(1, heard->count());
    EXPECT_EQ("ok", heard->body());
    EXPECT_EQ("closed", rig.manager->last());
}

TEST(FixtureHost, SilentServerTimesOutThenCloses) {
    ConnectionScriptServer server("[{\"close\": false, \"responses\": [{\"pieces\": []}]}]", g_network->cert(),
                                  g_network->key());
    ASSERT_TRUE(server.started());
    HostRig rig(server.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/", NULL, 300);
    ASSERT_EQ(1, heard->count());
    EXPECT_EQ(2024, heard->failure().getCode()) << heard->failure().getMessage();
    EXPECT_EQ("closed", rig.manager->last());
}

TEST(FixtureHost, MalformedLengthAborts) {
    ConnectionScriptServer server("[" + ConnectionScriptServer::connection(
        {response("HTTP/1.1 200 OK\r\nContent-Length: abc", "0123456789")}, false) + "]", g_network->cert(), g_network->key());
    ASSERT_TRUE(server.started());
    HostRig rig(server.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/");
    ASSERT_EQ(1, heard->count());
    comm::http::HttpHeaderList malformed{{"Content-Length", "abc"}};
    vruint64 ignored = 0;
    EXPECT_EQ(sockets::jhttp::JHttpUtil::getContentLength(&malformed, ignored).getCode(), heard->failure().getCode())
        << heard->failure().getMessage();
    EXPECT_EQ("aborted", rig.manager->last());
}

TEST(FixtureHost, BytesPastTheResponseMeanTheConnectionGoes) {
    ConnectionScriptServer server("[" + ConnectionScriptServer::connection(
        {response("HTTP/1.1 200 OK\r\nContent-Length: 2", "okHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged")}, false) + "]", g_network->cert(), g_network->key());
    ASSERT_TRUE(server.started());
    HostRig rig(server.port());
    ASSERT_TRUE(rig.connect());
    auto heard = rig.exchange(0, "/");
    ASSERT_EQ(1, heard->count());
    EXPECT_EQ("ok", heard->body());
    EXPECT_EQ("closed", rig.manager->last());
}

TEST(ConnectFailures, AnotherNamesLeafOrAClosedPort) {
    TempDir dir;
    NginxServer other(dir, g_network->cert("otherhost"), g_network->key("otherhost"));
    ReservedPort closed;
    for (uint16_t port : {other.port(), closed.port()}) {
        HostRig rig(port);
        EXPECT_FALSE(rig.connect()) << port;
        ASSERT_EQ(std::vector<std::string>{"connectFailed"}, rig.manager->reports) << port;
        EXPECT_EQ(4002, rig.manager->connectFailure.getCode()) << rig.manager->connectFailure.getMessage();
        EXPECT_STREQ("HTTPS connect failed", rig.manager->connectFailure.getMessage());
    }
}
