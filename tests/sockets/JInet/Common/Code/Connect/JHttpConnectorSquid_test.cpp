// "TCP connect", "HTTP proxy" and "SSL" through squid (Basic over basic_ncsa_auth, NTLM over
// ntlm_fake_auth) to nginx (TLS 1.2, a chain minted here): a 10 MiB GET arrives with the same
// SHA-256 through a Basic tunnel; a wrong password gives 2006; ntlm_fake_auth's malformed
// challenge is refused; no log line holds a password or a token.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "JDirectConnectorStage.h"
#include "JHttp11Policy.h"
#include "JHttpConnector.h"
#include "JHttpExchangeTestUtil.h"
#include "JInetConfig.h"
#include "JProxyAuthTestUtil.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSslConnectorFactory.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;
using namespace sockets::jhttp;

namespace {

// The pair squid knows as its Basic user. The NTLM pair below is not registered with squid here
// and goes only into the client's credentials source.
const char kUser[] = "alice";
const char kPassword[] = "Pa55-squid-secret";
const char kNtlmUser[] = "bob";
const char kNtlmPassword[] = "ntlm-Secret-77";

JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

// Squid and nginx both live on this address, so in connectThrough it is the port alone that tells
// the proxy from the target.
JAddressPtr loopback4() {
    IPV4 ip = 0;
    inet_pton(AF_INET, "127.0.0.1", &ip);
    IPV6 none;
    memset(&none, 0, sizeof(none));
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString(""), ip, none);
}

// The servers and the certificate are shared by the whole suite, while each test gets its own
// scheduler and manager. A test may therefore release its connection freely but must leave the
// servers running.
class JHttpConnectorSquid : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves squid NULL, which SetUp takes as the sign to skip each test.
        if (!vrtest::haveSquid() || !vrtest::haveNginx()) return;
        dir = new vrtest::TempDir();
        root = new vrtest::MintedCert(vrtest::mintRootCa("Squid Test Root", vrtest::CertKeyType::eRsa2048));
        vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        vrtest::MintedCert leaf = vrtest::mintLeaf(spec, *root);
        // The certificate files have to be in the directory before nginx starts, since it is given
        // their paths.
        vrtest::writeServerFiles(*dir, leaf, {}, "server");
        nginx = new vrtest::NginxServer(*dir, dir->file("server.crt"), dir->file("server.key"));
        data = new std::string(vrtest::patternBytes(10 * 1024 * 1024));
        // The temporary stream is closed at the end of this statement, so all 10485760 bytes are
        // in the file before a test asks for it.
        std::ofstream(nginx->root() + "/ten.bin", std::ios::binary) << *data;
        vrtest::SquidOptions options;
        options.basicUsers = {{kUser, kPassword}};
        options.ntlm = true;
        squid = new vrtest::SquidServer(*dir, options);
    }
    // The servers go before the directory they work in. When the suite was skipped the pointers
    // are NULL, and deleting those does nothing.
    static void TearDownTestSuite() {
        delete squid;
        delete nginx;
        delete data;
        delete root;
        delete dir;
        squid = NULL;
        nginx = NULL;
    }
    void SetUp() override {
        if (squid == NULL) GTEST_SKIP() << "squid or nginx not installed";
    }

    std::string proxyText() const { return "127.0.0.1 : " + std::to_string(squid->port()); }

    // Runs the three stages; the manager holds the TLS channel afterwards.
    VrResult connectThrough(const IAuthFactoryPtr& factory) {
        // Each call makes a new manager in the fixture's member, so the connection can still be
        // used after this method has returned.
        EXPECT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(config().createTcpSocketCreator(false));
        auto direct = std::make_shared<JDirectConnectorStage>(false, false, false);
        direct->setConfig(&config());
        direct->setTarget(loopback4(), squid->port());
        direct->setConnectManager(manager);
        std::shared_ptr<JHttpProxyConnectorStageJedi> proxy;
        EXPECT_EQ(VrError::eNoError, JHttpProxyConnectorStageJedi::create(proxy).getCode());
        proxy->setConfig(&config());
        // The direct stage dials squid's port, whereas this target is the one squid is asked to
        // open a tunnel to.
        proxy->setTarget(loopback4(), nginx->port());
        proxy->setConnectManager(manager);
        proxy->setAuthFactory(factory);
        JSslConnectorFactory tlsFactory(vrtest::bareConnManager(*root));
        std::shared_ptr<JSslConnectorStage> tls;
        // The name has to fit the certificate minted for "localhost", although the tunnel is
        // requested by the numeric address.
        EXPECT_EQ(VrError::eNoError, tlsFactory.createConnector(VrMemBlock(), VrString("localhost"), tls).getCode());
        tls->setConnectManager(manager);
        auto run = vrtest::DirectorRun::create();
        // The order is fixed by what each stage builds on: a TCP connection to squid, the tunnel
        // opened over it, then TLS with nginx inside the tunnel.
        run->director->addStage(direct);
        run->director->addStage(proxy);
        run->director->addStage(tls);
        return run->run(scheduler, 30000);
    }

    // Expects a preceding connectThrough that succeeded, because it sends the request over the
    // channel the manager then holds.
    void getTenMebibytes() {
        vrtest::AsyncConsumer consumer;
        vrtest::getOverChannel(scheduler, manager, "localhost", "/ten.bin", consumer, false);
        ASSERT_TRUE(consumer.done());
        EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
        EXPECT_EQ(200u, consumer.status);
        // The size is checked apart from the digest, so a body cut short shows up by its length
        // and not just as a different hash.
        EXPECT_EQ(data->size(), consumer.body.size());
        EXPECT_EQ(vrtest::sha256Hex(*data), vrtest::sha256Hex(consumer.body));
    }

    // No captured line holds any of the secrets.
    static void expectNoSecrets(vrtest::LogCapture& capture, const std::vector<std::string>& secrets) {
        // Secrets are searched for as plain substrings, so an encoded form is found only if the
        // caller lists it as well.
        for (const auto& line : capture.lines())
            for (const std::string& secret : secrets)
                EXPECT_EQ(std::string::npos, line.second.find(secret)) << line.second;
    }

    // Pointers rather than objects, so nothing is created before SetUpTestSuite runs and the
    // servers are stopped in TearDownTestSuite, not at program exit.
    static vrtest::TempDir* dir;
    static vrtest::MintedCert* root;
    static vrtest::NginxServer* nginx;
    static vrtest::SquidServer* squid;
    static std::string* data;
    JScheduler scheduler;
    std::shared_ptr<JSocketConnectManager> manager;
};

vrtest::TempDir* JHttpConnectorSquid::dir = NULL;
vrtest::MintedCert* JHttpConnectorSquid::root = NULL;
vrtest::NginxServer* JHttpConnectorSquid::nginx = NULL;
vrtest::SquidServer* JHttpConnectorSquid::squid = NULL;
std::string* JHttpConnectorSquid::data = NULL;

}  // namespace

TEST_F(JHttpConnectorSquid, BasicThroughTheTunnel) {
    vrtest::LogCapture capture;
    auto source = std::make_shared<vrtest::FixedCredentialsSource>("", kUser, kPassword);
    auto factory = vrtest::proxyAuthenticator<JBasicAuthenticator>(proxyText(), "Basic realm=\"vrtest proxy\"", source);
    VrResult r = connectThrough(factory);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << squid->errors();
    // 19 is 1 + 2 + 16: "TCP connect", "HTTP proxy" and "SSL" have each added their bit.
    EXPECT_EQ(19u, manager->getFlags());
    getTenMebibytes();
    // Released before the log is searched, so lines written while closing are covered too.
    manager->releaseSocket();
    // "alice:Pa55-squid-secret" in Base64, as it went out.
    expectNoSecrets(capture, {kPassword, "YWixY5F2NOV0NA0mqIIgMS2bKFAcEGV"});
}

// squid 5.7's ntlm_fake_auth answers the negotiate message on the kept connection with a
// challenge whose target-name offset points far past the message (0xaaaaaaae): the client's
// bounds check refuses it rather than read outside the challenge. The three legs and the tunnel
// behind them run against the fixture server's valid challenge instead.
TEST_F(JHttpConnectorSquid, NtlmFakeAuthChallengeIsRefusedByTheBoundsCheck) {
    vrtest::LogCapture capture;
    auto source = std::make_shared<vrtest::FixedCredentialsSource>("CORP", kNtlmUser, kNtlmPassword);
    auto factory = vrtest::proxyAuthenticator<JVrNtlmAuthenticator>(proxyText(), "NTLM", source);
    VrResult r = connectThrough(factory);
    EXPECT_EQ(VrError::eBadParameter, r.getCode()) << r.getMessage();
    // The message quotes the condition that failed, so this shows the bounds check refused the
    // challenge and not some other bad parameter.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "targetNameEnd <= messageSize")) << r.getMessage();
    expectNoSecrets(capture, {kNtlmPassword, "TlRMTVNTUA"});
}

TEST_F(JHttpConnectorSquid, WrongPasswordIsRefused) {
    // The user exists in squid, so the refusal can only concern the password.
    auto source = std::make_shared<vrtest::FixedCredentialsSource>("", kUser, "not-the-password");
    auto factory = vrtest::proxyAuthenticator<JBasicAuthenticator>(proxyText(), "Basic realm=\"vrtest proxy\"", source);
    VrResult r = connectThrough(factory);
    EXPECT_EQ(VrError::eNoAccess, r.getCode()) << r.getMessage();
    // The refused credentials are forgotten.
    EXPECT_EQ(1, source->forgotten);
}

TEST_F(JHttpConnectorSquid, AccessLogNamesTheUser) {
    auto basic = std::make_shared<vrtest::FixedCredentialsSource>("", kUser, kPassword);
    ASSERT_EQ(VrError::eNoError,
              connectThrough(vrtest::proxyAuthenticator<JBasicAuthenticator>(proxyText(), "Basic realm=\"x\"", basic))
                  .getCode());
    // Closes the tunnel from the client's side. While it stayed open the loop below would wait its
    // full ten seconds for a line that does not come.
    manager->releaseSocket();
    manager.reset();
    // squid logs a tunnel when it ends.
    std::string log;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads the log again on each pass, because squid writes it in its own process. The wait on
    // descriptor -1 serves as a 20 ms pause between passes.
    while ((log = squid->accessLog()).find(kUser) == std::string::npos && std::chrono::steady_clock::now() < until)
        vrtest::waitDescriptor(-1, 0, 20);
    // Stricter than the loop's search: the name must stand between spaces as a field of its own,
    // not as part of a longer word.
    EXPECT_NE(std::string::npos, log.find(std::string(" ") + kUser + " ")) << log;
    // The logged target is nginx's address and port, so the named user is tied to this tunnel.
    EXPECT_NE(std::string::npos, log.find("CONNECT 127.0.0.1:" + std::to_string(nginx->port()))) << log;
}
