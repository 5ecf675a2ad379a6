// Directors and coordinators through squid to nginx (TLS 1.2): a 407 kept in the extra record,
// an HTTPS proxy spec with stored Basic credentials carrying a 1 MiB GET, and an NTLM spec
// against a Basic-only squid ending the staggered coordinator at once with 4005 and its index.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JBasicAuth.h"
#include "JConnectTestUtil.h"
#include "JCredentialsTestUtil.h"
#include "JVrNtlmAuth.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// The same pair is given to squid as its Basic user and written to the stored records. The
// password is also the text the log checks search for.
const char kUser[] = "carol";
const char kPassword[] = "Sq-coord-Pa55";

class ConnectSquidTest : public ::testing::Test {
protected:
    // After a skip rig stays null, and the test body is not run, so the bodies can use it without
    // a check.
    void SetUp() override {
        if (!vrtest::haveSquid() || !vrtest::haveNginx()) GTEST_SKIP() << "squid or nginx not installed";
        rig.reset(new vrtest::TlsNginxRig());
    }
    // Has to be the first call in a test, because proxyText and proxySpec read the port of the
    // running squid. With ntlm false the proxy offers Basic alone.
    void startSquid(bool ntlm) {
        vrtest::SquidOptions options;
        options.basicUsers = {{kUser, kPassword}};
        options.ntlm = ntlm;
        squid.reset(new vrtest::SquidServer(rig->dir, options));
    }
    // The stored records are filed under this text, and the spaces around the colon are part of
    // it.
    std::string proxyText() const { return "127.0.0.1 : " + std::to_string(squid->port()); }

    // Opens a new store on env. The tests that use it put their record in place with setRecords
    // beforehand.
    JAuthProviderPtr provider() { return vrtest::installedAuthProvider(env.newStore()); }

    // With authType 0 the auth part stays untouched, so the proxy gets no credentials and answers
    // 407. Otherwise the spec looks as if an earlier attempt had already met that challenge: type
    // 1 is used with a Basic challenge, type 3 with "NTLM".
    JConnectionSpecPtr proxySpec(vruint32 authType, const char* challenge) {
        JConnectionSpecPtr spec = vrtest::httpProxySpec(rig->nginx.port(), squid->port());
        if (authType != 0) {
            spec->auth.status = 407;
            spec->auth.authType = authType;
            spec->auth.credentialKind = 2;
            spec->auth.challenge = challenge;
        }
        return spec;
    }

    vrtest::CredentialsStoreEnv env;
    std::unique_ptr<vrtest::TlsNginxRig> rig;
    // Declared after rig so that it is destroyed first; squid runs on a directory that rig owns.
    std::unique_ptr<vrtest::SquidServer> squid;
    JScheduler scheduler;
};

}  // namespace

TEST_F(ConnectSquidTest, DirectorKeepsTheProxyChallenges) {
    // Both schemes are switched on, which is why two challenges are expected below.
    startSquid(true);
    JConnectDirectorPtr director;
    ASSERT_EQ(VrError::eNoError, JConnectDirector::create(director).getCode());
    vrtest::ConnectorOutcome outcome;
    auto extra = std::make_shared<JSpecExtra>();
    director->setTarget(rig->target(), 3, VrMemBlockPtr());
    director->setSpecCompiler(&rig->https);
    director->setConfig(&rig->config);
    director->setListener(&outcome);
    director->setConnSpec(proxySpec(0, ""), extra);
    director->setSocketCreator(rig->config.createTcpSocketCreator(false));
    director->connect(&scheduler, 20000);
    outcome.wait(scheduler);
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, outcome.kind) << squid->errors();
    EXPECT_EQ(3u, outcome.index);
    EXPECT_EQ(407u, extra->challengeStatus);
    ASSERT_EQ(2u, extra->challenges.size());
    // Compares just the 12 characters of "Basic realm=", so the test does not depend on the
    // realm's name.
    EXPECT_EQ(0, strncmp("Basic realm=", extra->challenges.front().c_str(), 12)) << extra->challenges.front().c_str();
    EXPECT_STREQ("NTLM", extra->challenges.back().c_str());
    // "TCP connect", "HTTP proxy" and "SSL" were in the plan.
    EXPECT_EQ(1u | 2u | 16u, extra->connectFlags);
    // The TCP connection to squid did succeed, yet the failed connect must not leave it with the
    // manager.
    EXPECT_FALSE(director->getConnectManager()->getSocket());
}

TEST_F(ConnectSquidTest, ProxySpecWithStoredBasicCredentialsCarriesAGet) {
    startSquid(false);
    // Scheme and proxy text must both fit the spec built below, or the coordinator would have no
    // credentials to send.
    env.setRecords(vrtest::credentialsRecord("Basic", proxyText(), kUser, kPassword, ""));
    JAuthProviderPtr p = provider();
    JSimpleConnectCoordinatorPtr coordinator;
    ASSERT_EQ(VrError::eNoError, JSimpleConnectCoordinator::create(coordinator).getCode());
    vrtest::CoordinatorOutcome outcome;
    JConnectionSpecPtr spec = proxySpec(1, "Basic realm=\"vrtest proxy\"");
    // Capturing starts before the coordinator is set up and lasts to the end of the GET, so the
    // log check covers the whole exchange.
    vrtest::LogCapture log;
    coordinator->setSpecCompiler(&rig->https);
    coordinator->setAuthProvider(p);
    coordinator->setConfig(&rig->config);
    coordinator->setListener(&outcome);
    coordinator->setConnSpec(spec);
    coordinator->setSocketCreator(rig->config.createTcpSocketCreator(false));
    coordinator->setAddress(rig->target());
    coordinator->start(&scheduler, 20000);
    // Five seconds longer than the coordinator's own limit, so a slow connect ends with its
    // reported time-out and not with this loop giving up.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!outcome.done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
    ASSERT_EQ(VrError::eNoError, outcome.code) << squid->errors();
    ASSERT_TRUE(outcome.socket);
    const JSocketConnectionInfo& info = outcome.socket->getConnectionInfo();
    // The connection info has to describe the way through the proxy: squid's address and port, not
    // those of nginx.
    EXPECT_EQ(2u, info.connectionType);
    EXPECT_EQ(spec->proxy.ipv4, info.proxyIpv4);
    EXPECT_EQ(squid->port(), info.proxyPort);
    vrtest::AsyncConsumer consumer;
    vrtest::getOverSocket(scheduler, outcome.socket, "/one.bin", consumer);
    EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
    // Written as a plain comparison, so a mismatch does not print two bodies of a mebibyte each.
    EXPECT_TRUE(consumer.body == rig->data);
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
}

TEST_F(ConnectSquidTest, NtlmSpecAgainstBasicOnlySquidEndsTheStaggeredConnectAtOnce) {
    startSquid(false);
    // A matching NTLM record is stored, so the connect cannot fail simply for want of credentials.
    // What is missing is the scheme on squid's side.
    env.setRecords(vrtest::credentialsRecord("NTLM", proxyText(), kUser, kPassword, "CORP"));
    JAuthProviderPtr p = provider();
    JCifoConnectCoordinatorPtr coordinator;
    ASSERT_EQ(VrError::eNoError, JCifoConnectCoordinator::create(coordinator).getCode());
    vrtest::CoordinatorOutcome outcome;
    coordinator->setSpecCompiler(&rig->https);
    coordinator->setAuthProvider(p);
    coordinator->setConfig(&rig->config);
    coordinator->setListener(&outcome);
    coordinator->setConnSpec(proxySpec(3, "NTLM"));
    // The same address twice gives the coordinator a second attempt it could start; 40 is the
    // index expected back for the first one.
    coordinator->setAddresses({rig->target(), rig->target()}, 40);
    vrtest::LogCapture log;
    // Taken directly before start, so the measured span holds the connect and none of the setup.
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    coordinator->start(&scheduler, 20000);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!outcome.done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
    EXPECT_EQ(VrNetworkError::eAuthError, outcome.code) << squid->errors();
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
    EXPECT_EQ(40, outcome.index);
    // At once: well before the second attempt's tick and the minimum failure time.
    EXPECT_LT(outcome.at - start, 3500u);
    // The second address was never tried: an authentication failure at the proxy ends the whole
    // connect, where another address could not help.
    EXPECT_EQ(1u, coordinator->getStartedCount());
    EXPECT_EQ(2u, rig->config.getConnectSemaphore()->getCount());
}
