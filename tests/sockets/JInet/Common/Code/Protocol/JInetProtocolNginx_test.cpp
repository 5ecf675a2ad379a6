// HTTPS plans built by the protocol and run by a stage director reach a loopback nginx directly
// (type 1), through squid's CONNECT (type 2) and through dante's SOCKS 4 (type 4): TLS 1.2 with
// the minted chain and the server name checked, then a GET over the TLS channel returns the
// file. A name the certificate does not carry fails the plan's TLS stage with 9000.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JPlanBuilder.h"
#include "JPlanTestUtil.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSslConnectorFactory.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrDanteTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// Runs complete HTTPS connect plans against real servers on the loopback address. SetUp mints a
// root and a localhost certificate, starts nginx with them and gives the configuration a TLS
// factory built on the same root. Each test calls runPlan, which builds the plan, notes the stage
// names and runs it, leaving the connected socket in the shared manager. Only after a successful
// run can fetch send its request over that socket, which is why the tests assert the result first.
class RealPlans : public ::testing::Test {
protected:
    void SetUp() override {
        root = vrtest::mintRootCa("Plan Root", vrtest::CertKeyType::eRsa2048);
        vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        leaf = vrtest::mintLeaf(spec, root);
        // The certificate and key files have to exist before nginx is started, as its constructor
        // is given their paths.
        vrtest::writeServerFiles(dir, leaf, {}, "server");
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key")));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a request can ask for it.
        std::ofstream(nginx->root() + "/hello.txt", std::ios::binary) << "hello through the plan\n";
        config.setSslConnectorFactory(std::make_shared<JSslConnectorFactory>(vrtest::bareConnManager(root)));
    }

    // Builds the HTTPS plan for the spec towards host (127.0.0.1) and runs it; the manager holds
    // the TLS-filtered socket afterwards.
    VrResult runPlan(vruint32 type, const ProxyAddress& proxy, const char* host,
                     std::vector<std::string>& names) {
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(config.createTcpSocketCreator(false));
        auto run = vrtest::DirectorRun::create();
        std::vector<vrtest::SubmittedStage> stages;
        JConnectPlan plan;
        // There is no resolver, but the IPv4 address is filled in, so the connection goes to the
        // loopback whatever the name says. The host name then matters for the certificate check,
        // which lets a wrong name still reach nginx.
        plan.target = std::make_shared<JAddress>(IAddressResolverPtr(), VrString(host), vrtest::ipv4Of("127.0.0.1"), vrtest::noIpv6());
        // The text is exactly 16 characters long; the terminating zero is left out.
        plan.addressKey = std::make_shared<VrMemBlock>("nginx-entry-key!", 16);
        plan.spec = std::make_shared<JConnectionSpec>();
        plan.spec->connectionType = type;
        plan.spec->targetPort = nginx->port();
        plan.spec->proxy = proxy;
        plan.simpleSubmitter = std::make_shared<vrtest::RecordingSubmitter>(&stages, "simple", run->director);
        JPlanBuilder builder(&config, &plan);
        builder.setConnectManager(manager);
        JInetProtocolHttps https;
        VrResult built = https.buildPlan(builder);
        // A plan that could not be built is not run, and names stays as the caller passed it.
        if (built.isError()) return built;
        // Copied before the run, so the caller has the stage order even when the run fails; stages
        // itself ends with this call.
        for (const auto& s : stages) names.push_back(s.name);
        return run->run(scheduler, 20000);
    }

    // GET /hello.txt over the plan's socket.
    std::string fetch() {
        std::string response;
        EXPECT_EQ(VrError::eNoError,
                  vrtest::writeAll(*manager->getSocket(),
                                   "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                      .getCode());
        // The request asks for Connection: close, so the server ends the connection after its
        // answer and the read needs no length parsing. At most 1 << 20 = 1048576 bytes are taken.
        vrtest::readUpTo(*manager->getSocket(), response, 1 << 20, 20000);
        return response;
    }

    // Declared before nginx and so destroyed after it, since members go in reverse order; the
    // server's files stay in place while it shuts down.
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    JInetConfig config;
    JScheduler scheduler;
    std::shared_ptr<JSocketConnectManager> manager;
};

}  // namespace

TEST_F(RealPlans, DirectToNginx) {
    std::vector<std::string> names;
    VrResult r = runPlan(1, ProxyAddress(), "localhost", names);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << nginx->errors();
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "SSL"}), names);
    // The direct plan sets 1 and 16, together 17. The SOCKS run below adds 4 and the CONNECT run
    // adds 2, each for its one extra stage.
    EXPECT_EQ(1u | 16u, manager->getFlags());
    std::string response = fetch();
    // Position 0 means that the response begins with this status line, not merely that it contains
    // it.
    EXPECT_EQ(0u, response.find("HTTP/1.1 200")) << response;
    EXPECT_NE(std::string::npos, response.find("hello through the plan")) << response;
}

// Address, port and certificate are those of the direct run and only the name differs, so the
// failure is due to the name.
TEST_F(RealPlans, NameTheCertificateDoesNotCarryFails) {
    std::vector<std::string> names;
    VrResult r = runPlan(1, ProxyAddress(), "elsewhere.test", names);
    EXPECT_EQ(VrSecurityError::eBadCertificate, r.getCode()) << r.getMessage();
}

TEST_F(RealPlans, ThroughDanteSocks4) {
    vrtest::DanteServer dante(dir);
    std::vector<std::string> names;
    // The proxy is given by address with an empty name. The target stays localhost, so the
    // certificate check still concerns nginx and not the proxy.
    VrResult r = runPlan(4, ProxyAddress(JProxyType::eSocks, VrString(""), vrtest::ipv4Of("127.0.0.1"), vrtest::noIpv6(), dante.port()),
                         "localhost", names);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << dante.log();
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "SOCKS", "SSL"}), names);
    EXPECT_EQ(1u | 4u | 16u, manager->getFlags());
    std::string response = fetch();
    EXPECT_NE(std::string::npos, response.find("hello through the plan")) << response;
}

TEST_F(RealPlans, ThroughSquidConnect) {
    vrtest::SquidServer squid(dir);
    std::vector<std::string> names;
    VrResult r = runPlan(2, ProxyAddress(JProxyType::eHttp, VrString(""), vrtest::ipv4Of("127.0.0.1"), vrtest::noIpv6(), squid.port()),
                         "localhost", names);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << squid.errors();
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "HTTP proxy", "SSL"}), names);
    EXPECT_EQ(1u | 2u | 16u, manager->getFlags());
    std::string response = fetch();
    EXPECT_NE(std::string::npos, response.find("hello through the plan")) << response;
    // squid logs the tunnel once it has ended.
    manager->getSocket()->close();
    manager.reset();
    const std::string line = "TCP_TUNNEL/200";
    // The proxy is asked for the target's address, not for the name localhost, so this is the form
    // to look for in its log.
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(nginx->port());
    bool logged = false;
    // Another process writes the log in its own time, so it is read again every 20 ms for up to 20
    // seconds. The steady clock keeps that limit true if the wall clock is changed.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !logged && std::chrono::steady_clock::now() < until;) {
        std::string log = squid.accessLog();
        logged = log.find(line) != std::string::npos && log.find(target) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged) << squid.accessLog();
}
