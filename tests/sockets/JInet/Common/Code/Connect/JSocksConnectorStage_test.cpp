// The SOCKS 4 stage: the request bytes and the reply table against the fixture's scripted proxy,
// a reply in pieces, bytes behind the reply left for the next stage, readiness with nothing to
// read, targets without an IPv4 address; and through dante to nginx, "TCP connect", "SOCKS" and
// "SSL" carrying a 10 MiB file, a closed target port refused.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JDirectConnectorStage.h"
#include "JHttpExchangeTestUtil.h"
#include "JHttpPieceServer.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSocketTestPeer.h"
#include "JSocksConnector.h"
#include "JSslConnectorFactory.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrDanteTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

JAddressPtr literal(const char* text) {
    IPV4 ip4 = 0;
    IPV6 ip6;
    memset(&ip6, 0, sizeof(ip6));
    if (inet_pton(AF_INET, text, &ip4) != 1) inet_pton(AF_INET6, text, &ip6);
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString(""), ip4, ip6);
}

std::string lastLine(const std::string& text) {
    size_t at = text.rfind("\n\t");
    return at == std::string::npos ? text : text.substr(at + 2);
}

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

class JSocksConnectorStageTest : public ::testing::Test {
protected:
    // The stage toward target:port over a manager holding socket, user id from `user`.
    void prepare(const std::shared_ptr<JSocket>& socket, const char* target = "10.1.2.3", uint16_t port = 443,
                 const char* user = "bob") {
        ASSERT_TRUE(socket);
        stage = std::make_shared<JSocksProxyConnectorStage>(false, false);
        stage->setTarget(literal(target), port);
        std::string name = user;
        stage->setUserNameSource([name](VrString& out) { return out.assign(name.c_str()); });
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
    }
    VrResult against(const std::vector<std::string>& pieces, const std::vector<int>& pauses = {}) {
        proxy.reset(new vrtest::Socks4PieceServer(pieces, pauses));
        EXPECT_TRUE(proxy->ok());
        prepare(proxy->socket);
        return run ? run->run(scheduler, 20000) : VrResult(VrError::eUnexpected);
    }

    JScheduler scheduler;
    std::unique_ptr<vrtest::Socks4PieceServer> proxy;
    std::shared_ptr<JSocksProxyConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
};

}  // namespace

TEST(JSocks4Request, Bytes) {
    IPV4 ip = 0;
    inet_pton(AF_INET, "10.1.2.3", &ip);
    VrMemBlock out;
    ASSERT_EQ(VrError::eNoError, buildSocks4Request(ip, 443, VrString("bob"), out).getCode());
    EXPECT_EQ("040101bb0a010203626f6200", vrtest::toHex(out));
    ASSERT_EQ(VrError::eNoError, buildSocks4Request(ip, 443, VrString(""), out).getCode());
    EXPECT_EQ("040101bb0a01020300", vrtest::toHex(out));
}

TEST_F(JSocksConnectorStageTest, RequestCarriesTheTargetAndTheUserId) {
    VrResult r = against({bytes({0, 90, 0, 0, 0, 0, 0, 0})});
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(bytes({4, 1, 1, 0xBB, 10, 1, 2, 3, 'b', 'o', 'b', 0}), proxy->request());
    EXPECT_EQ(4u, stage->getStageFlags());
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());

    // An empty login name: nine bytes.
    proxy.reset(new vrtest::Socks4PieceServer({bytes({4, 90, 1, 2, 3, 4, 5, 6})}));
    prepare(proxy->socket, "10.1.2.3", 443, "");
    r = run->run(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(bytes({4, 1, 1, 0xBB, 10, 1, 2, 3, 0}), proxy->request());
}

TEST_F(JSocksConnectorStageTest, TheLoginNameOfTheRealUser) {
    proxy.reset(new vrtest::Socks4PieceServer({bytes({0, 90, 0, 0, 0, 0, 0, 0})}));
    ASSERT_TRUE(proxy->ok());
    stage = std::make_shared<JSocksProxyConnectorStage>(false, false);
    stage->setTarget(literal("127.0.0.1"), 80);
    holder = std::make_shared<JSocketSimpleManager>();
    holder->setSocket(proxy->socket);
    stage->setConnectManager(holder);
    run = vrtest::DirectorRun::create();
    run->director->addStage(stage);
    ASSERT_EQ(VrError::eNoError, run->run(scheduler, 20000).getCode());
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw != NULL);
    EXPECT_EQ(bytes({4, 1, 0, 80, 127, 0, 0, 1}) + pw->pw_name + std::string(1, '\0'), proxy->request());
}

TEST_F(JSocksConnectorStageTest, ReplyTable) {
    struct Case {
        int version, status;
        VrResultCode code;
        const char* text;
    };
    const Case cases[] = {
        {0, 90, VrError::eNoError, ""},
        {4, 90, VrError::eNoError, ""},
        {0, 91, VrNetworkError::eConnectError, "SOCKS server cannot connect to identd"},
        {4, 92, VrNetworkError::eConnectError, "SOCKS server cannot connect to identd"},
        {0, 93, VrNetworkError::eConnectError, "User name does not match identd name"},
        {0, 94, VrNetworkError::eConnectError, "Malformed reply from SOCKS server"},
        {5, 90, VrNetworkError::eConnectError, "Malformed reply from SOCKS server"},
        {0x50, 0x48, VrNetworkError::eConnectError, "Malformed reply from SOCKS server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.status));
        // Port and address bytes are not looked at.
        VrResult r = against({bytes({c.version, c.status, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})});
        EXPECT_EQ(c.code, r.getCode()) << r.getMessage();
        if (c.code != VrError::eNoError) {
            EXPECT_STREQ(c.text, r.getMessage());
        }
        EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    }
}

TEST_F(JSocksConnectorStageTest, ReplyInPiecesAndBytesBehindIt) {
    VrResult r = against({bytes({0, 90, 1}), bytes({2, 3, 4, 5, 6}) + "server speaks first"}, {0, 200});
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::string rest;
    r = vrtest::readUpTo(*proxy->socket, rest, 19);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("server speaks first", rest);

    // A refusal in single bytes decides only at the eighth.
    r = against({bytes({0}), bytes({91}), bytes({0}), bytes({0}), bytes({0}), bytes({0}), bytes({0}), bytes({0})},
                {0, 50, 50, 50, 50, 50, 50, 50});
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_STREQ("SOCKS server cannot connect to identd", r.getMessage());
}

TEST_F(JSocksConnectorStageTest, ReadinessWithNothingToReadWaits) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 5000));
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());
    stage->handleSocketEvent(pair.socket, ISocketEvent::eReadable);
    EXPECT_EQ(vrtest::DirectorRun::eRunning, run->outcome);
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());
    ASSERT_TRUE(vrtest::sendAll(pair.far, bytes({0, 90, 0, 0, 0, 0, 0, 0})));
    VrResult r = run->wait(scheduler, 10000);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
}

TEST_F(JSocksConnectorStageTest, ProxyClosingBeforeTheWholeReply) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 5000));
    ASSERT_TRUE(vrtest::sendAll(pair.far, bytes({0, 90, 0})));
    ::shutdown(pair.far, SHUT_WR);
    VrResult r = run->wait(scheduler, 10000);
    EXPECT_EQ(VrError::eEnd, r.getCode());
    EXPECT_EQ("Failed to read the SOCKS response", lastLine(r.getMessage()));
    EXPECT_EQ(3u, stage->getReplyCount());
}

TEST_F(JSocksConnectorStageTest, NoIpv4AddressSendsNothing) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, "2001:db8::1");
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Address resolution failed")) << r.getMessage();
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Missing")) << r.getMessage();
    pair.socket->close();
    EXPECT_EQ("", vrtest::receiveUntilClosed(pair.far));

}

TEST_F(JSocksConnectorStageTest, CancelAfterTheRequestReportsNothing) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 5000));
    stage->cancel();
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    ASSERT_TRUE(vrtest::sendAll(pair.far, bytes({0, 90, 0, 0, 0, 0, 0, 0})));
    for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, run->reports);
    EXPECT_EQ(0u, stage->getReplyCount());
}

class JSocksThroughDante : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveDante()) GTEST_SKIP() << "danted not installed";
        dante.reset(new vrtest::DanteServer(dir));
        ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(std::make_shared<JTcpSocketCreator>(false));
    }
    // "TCP connect" to dante, then "SOCKS" toward 127.0.0.1:port.
    void addProxyStages(uint16_t port) {
        auto direct = std::make_shared<JDirectConnectorStage>(false, false, false);
        direct->setTarget(literal("127.0.0.1"), dante->port());
        direct->setConnectManager(manager);
        socks = std::make_shared<JSocksProxyConnectorStage>(false, false);
        socks->setTarget(literal("127.0.0.1"), port);
        socks->setConnectManager(manager);
        run = vrtest::DirectorRun::create();
        run->director->addStage(direct);
        run->director->addStage(socks);
    }

    vrtest::TempDir dir;
    std::unique_ptr<vrtest::DanteServer> dante;
    JScheduler scheduler;
    std::shared_ptr<JSocketConnectManager> manager;
    std::shared_ptr<JSocksProxyConnectorStage> socks;
    std::shared_ptr<vrtest::DirectorRun> run;
};

TEST_F(JSocksThroughDante, TenMebibytesOverTlsToNginx) {
    vrtest::MintedCert root = vrtest::mintRootCa("Socks Root", vrtest::CertKeyType::eRsa2048);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::writeServerFiles(dir, vrtest::mintLeaf(spec, root), {}, "server");
    vrtest::writePemFile(dir.file("os.pem"), {&root});
    vrtest::ScopedEnv osFile("SSL_CERT_FILE", dir.file("os.pem"));
    vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"));
    const std::string data = vrtest::patternBytes(10 * 1024 * 1024);
    std::ofstream(nginx.root() + "/ten.bin", std::ios::binary) << data;

    addProxyStages(nginx.port());
    JSslConnectorFactory factory(vrtest::bareConnManager(root));
    std::shared_ptr<JSslConnectorStage> tls;
    ASSERT_EQ(VrError::eNoError, factory.createConnector(VrMemBlock(), VrString("localhost"), tls).getCode());
    tls->setConnectManager(manager);
    run->director->addStage(tls);
    VrResult r = run->run(scheduler, 30000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << dante->log();
    EXPECT_EQ(1u | 4u | 16u, manager->getFlags());

    std::shared_ptr<JSocket> socket = manager->getSocket();
    ASSERT_TRUE(socket);
    ASSERT_EQ(VrError::eNoError,
              vrtest::writeAll(*socket, "GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").getCode());
    std::string answer;
    r = vrtest::readUpTo(*socket, answer, SIZE_MAX, 60000);
    EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
    size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200"));
    std::string body = answer.substr(head + 4);
    EXPECT_EQ(data.size(), body.size());
    EXPECT_EQ(vrtest::sha256Hex(data), vrtest::sha256Hex(body));
}

TEST_F(JSocksThroughDante, ClosedTargetPortIsRefused) {
    vrtest::ReservedPort closed;  // bound, never listening: connects to it are refused
    addProxyStages(closed.port());
    VrResult r = run->run(scheduler, 30000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_STREQ("SOCKS server cannot connect to identd", r.getMessage());
}

TEST_F(JSocksConnectorStageTest, RequestThatCannotBeSent) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    pair.socket->close();
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_NE(std::string::npos, lastLine(r.getMessage()).find("Failed to send out the SOCKS HELLO message")) << r.getMessage();
    EXPECT_EQ(0u, stage->getReplyCount());
}
