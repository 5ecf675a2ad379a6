// The authentication-resolving connector through squid (Basic over basic_ncsa_auth, NTLM offered
// too) to nginx with TLS, with the real credentials store and a scripted dialog: the NTLM prompt
// first, a cancel moving on to Basic; refused passwords retried five times; stored credentials
// winning in the first pass; a stopped proxy; and no password in any log line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JAuthResolveConnector.h"
#include "JBasicAuth.h"
#include "JConnectTestUtil.h"
#include "JCredentialsTestUtil.h"
#include "JSpecAuthSession.h"
#include "JVrNtlmAuth.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Runs the connector against live servers on one thread: a test fills in the proxy's 407 record,
// builds a provider over the credentials store, wires both into a connector, calls connect() and
// lets outcome.wait() turn the scheduler until a report arrives. proxySpec() must come before
// connector(), which hands over the spec and extra record as they are at that moment. Both are
// shared pointers, so a test reads the connector's findings from its own copies. The two plain
// tests at the end need no server: one fails inside connect(), the other calls the session factory
// directly.
const char kUser[] = "alice";
const char kPassword[] = "Pa55-resolve-secret";
const char kWrong[] = "Wr0ng-resolve-pass";
const char kRealm[] = "vrtest proxy";

// Member order matters, since destruction runs backwards: the scheduler goes first, while the
// listener, log, squid and rig still exist, and squid goes before the rig whose folder it works
// in.
class JAuthResolveConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so rig and squid can stay
        // null here.
        if (!vrtest::haveSquid() || !vrtest::haveNginx()) GTEST_SKIP() << "squid or nginx not installed";
        rig.reset(new vrtest::TlsNginxRig(64 * 1024));
        vrtest::SquidOptions options;
        options.basicUsers = {{kUser, kPassword}};
        options.basicRealm = kRealm;
        options.ntlm = true;
        squid.reset(new vrtest::SquidServer(rig->dir, options));
    }

    // The spaces around the colon matter: this exact text is the key of a stored record and the
    // name in the NTLM prompt, while the log lines write the same proxy without spaces.
    std::string proxyText() const { return "127.0.0.1 : " + std::to_string(squid->port()); }

    // The provider as installed (NTLM, then Basic) over a store in the environment's folder.
    JAuthProviderPtr provider() {
        // Tests that need stored credentials call env.setRecords() before this point, so the
        // records are there when the store is made.
        store = env.newStore();
        store->setCredentialsUI(ui);
        return vrtest::installedAuthProvider(store);
    }

    // The spec and extra record the detection has after squid's 407.
    void proxySpec() {
        spec = vrtest::httpProxySpec(rig->nginx.port(), squid->port());
        extra = std::make_shared<JSpecExtra>();
        extra->challengeStatus = 407;
        // Basic stands first here, yet NTLM is tried first: the stages follow the provider's
        // order, and this order shows up only in the "supports auth" log line.
        extra->challenges = {VrString("Basic realm=\"vrtest proxy\""), VrString("NTLM")};
    }

    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. The config, compiler and listener go in as raw pointers to fixture members, which
    // outlive the test body.
    JAuthResolveConnectorPtr connector(const JAuthProviderPtr& p) {
        JAuthResolveConnectorPtr c;
        EXPECT_EQ(VrError::eNoError, JAuthResolveConnector::create(c).getCode());
        // The 5 is the index of the address; it comes back as outcome.index on success.
        c->setTarget(rig->target(), 5, VrMemBlockPtr());
        c->setAuthProvider(p);
        c->setSpecCompiler(&rig->https);
        c->setConfig(&rig->config);
        c->setListener(&outcome);
        c->setConnSpec(spec, extra);
        return c;
    }

    // Call it last in a test, so that it covers the log of the whole exchange.
    void expectNoSecrets() {
        for (const auto& line : log.lines()) {
            EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
            EXPECT_EQ(std::string::npos, line.second.find(kWrong)) << line.second;
        }
    }

    // Keeps the order of capture, so a position in the result can be matched to a retry number.
    std::vector<std::string> linesWith(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.second.find(part) != std::string::npos) out.push_back(line.second);
        return out;
    }

    vrtest::CredentialsStoreEnv env;
    std::unique_ptr<vrtest::TlsNginxRig> rig;
    std::unique_ptr<vrtest::SquidServer> squid;
    std::shared_ptr<vrtest::ScriptedCredentialsUI> ui = std::make_shared<vrtest::ScriptedCredentialsUI>();
    std::shared_ptr<JCredentialsStore> store;
    JConnectionSpecPtr spec;
    JSpecExtraPtr extra;
    vrtest::ConnectorOutcome outcome;
    vrtest::LogCapture log;
    JScheduler scheduler;
};

}  // namespace

TEST_F(JAuthResolveConnectorTest, NtlmPromptFirstThenBasicAfterACancel) {
    proxySpec();
    // Answers are used up in order: the cancel meets the NTLM prompt, the accept meets the Basic
    // one.
    ui->push(vrtest::answerCode(VrError::eUserCanceled));
    ui->push(vrtest::accept(kUser, kPassword, false));
    auto c = connector(provider());
    c->connect(&scheduler, 30000);
    // The stages are already built when connect() returns. Nothing is stored, so each of the two
    // challenges gives one prompting stage.
    EXPECT_EQ(2u, c->getStageCount());
    // Longer than the 30 s given to connect(), so the connector's own time-out would be reported
    // before the wait gives up.
    outcome.wait(scheduler, 40000);
    ASSERT_EQ(vrtest::ConnectorOutcome::eConnected, outcome.kind) << outcome.result.getMessage() << squid->errors();
    EXPECT_EQ(5u, outcome.index);
    ASSERT_TRUE(outcome.socket);
    // The NTLM prompt names the proxy's address, the Basic prompt names the realm from the
    // challenge.
    EXPECT_EQ((std::vector<std::string>{"NTLM|" + proxyText(), std::string("Basic|") + kRealm}), ui->shown());
    EXPECT_TRUE(log.has(0, "JAuthResolveConnector: add auth stage: proxy=127.0.0.1:" + std::to_string(squid->port()) +
                               ", auth=NTLM, cred=user[prompt]"));
    EXPECT_TRUE(log.has(1, "JAuthResolveConnector: proxy 127.0.0.1:" + std::to_string(squid->port()) +
                               " supports auth: Basic, NTLM"));
    EXPECT_TRUE(log.has(0, "JSpecAuthStage[auth=NTLM, cred=user]: Credentials cancelled by the user"));
    EXPECT_TRUE(log.has(0, "JSpecAuthStage[auth=Basic, cred=user]: Auth connection success"));
    // The caller's spec now names what worked; the extra record is verified.
    EXPECT_EQ(407u, spec->auth.status);
    // Type 1 is Basic and kind 2 is the "user" of the log lines.
    EXPECT_EQ(1u, spec->auth.authType);
    EXPECT_EQ(2u, spec->auth.credentialKind);
    EXPECT_STREQ("Basic realm=\"vrtest proxy\"", spec->auth.challenge.c_str());
    EXPECT_EQ(1, extra->verified);
    // The tunnel carries the exchange.
    vrtest::AsyncConsumer consumer;
    vrtest::getOverSocket(scheduler, outcome.socket, "/one.bin", consumer);
    EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
    EXPECT_TRUE(consumer.body == rig->data);
    expectNoSecrets();
}

TEST_F(JAuthResolveConnectorTest, RefusedPasswordsAreRetriedFiveTimes) {
    proxySpec();
    // With NTLM taken out one stage is left, so every prompt and log line below belongs to Basic.
    extra->challenges = {VrString("Basic realm=\"vrtest proxy\"")};
    ui->answerAlways(vrtest::accept(kUser, kWrong, false));
    auto c = connector(provider());
    c->connect(&scheduler, 60000);
    EXPECT_EQ(1u, c->getStageCount());
    outcome.wait(scheduler, 70000);
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, outcome.kind);
    EXPECT_EQ(VrNetworkError::eAuthError, outcome.result.getCode());
    EXPECT_NE(nullptr, strstr(outcome.result.getMessage(), "All authenticators failed")) << outcome.result.getMessage();
    std::vector<std::string> retries = linesWith("Invalid proxy credentials");
    // One first try and five retries make six refusals: entries 0 to 4 announce attempts 1 to 5,
    // and entry 5 says the limit is reached.
    ASSERT_EQ(6u, retries.size());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("JSpecAuthStage[auth=Basic, cred=user]: Invalid proxy credentials: retry attempt " + std::to_string(i + 1),
                  retries[i]);
    EXPECT_EQ("JSpecAuthStage[auth=Basic, cred=user]: Invalid proxy credentials: max retry limit reached", retries[5]);
    // Each try asks again, the first one included, so there are as many prompts as refusals.
    EXPECT_EQ(6u, ui->shown().size());
    // The caller's spec is untouched.
    EXPECT_EQ(0u, spec->auth.status);
    expectNoSecrets();
}

TEST_F(JAuthResolveConnectorTest, StoredCredentialsWinInTheFirstPass) {
    env.setRecords(vrtest::credentialsRecord("Basic", proxyText(), kUser, kPassword, ""));
    proxySpec();
    auto c = connector(provider());
    c->connect(&scheduler, 30000);
    // Stored Basic, then the two prompts.
    EXPECT_EQ(3u, c->getStageCount());
    EXPECT_TRUE(log.has(0, "JAuthResolveConnector: add auth stage: proxy=127.0.0.1:" + std::to_string(squid->port()) +
                               ", auth=Basic, cred=user[present]"));
    outcome.wait(scheduler, 40000);
    ASSERT_EQ(vrtest::ConnectorOutcome::eConnected, outcome.kind) << outcome.result.getMessage();
    // The prompting stages were built but not reached, because the stored password worked first.
    EXPECT_TRUE(ui->shown().empty());
    EXPECT_EQ(1u, spec->auth.authType);
    // Kind 2 again: a stored user and a typed one are recorded alike.
    EXPECT_EQ(2u, spec->auth.credentialKind);
    EXPECT_EQ(407u, spec->auth.status);
    EXPECT_STREQ("Basic realm=\"vrtest proxy\"", spec->auth.challenge.c_str());
    expectNoSecrets();
}

TEST_F(JAuthResolveConnectorTest, StoppedProxyEndsDiscoveryWith4005) {
    env.setRecords(vrtest::credentialsRecord("Basic", proxyText(), kUser, kPassword, ""));
    proxySpec();
    // Stopped only after its port has gone into the spec and the record, so the connect goes to a
    // port nobody serves any more.
    squid->stop();
    auto c = connector(provider());
    c->connect(&scheduler, 30000);
    outcome.wait(scheduler, 40000);
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, outcome.kind);
    EXPECT_EQ(VrNetworkError::eAuthError, outcome.result.getCode());
    // The connect error 4002 appears only in the message; the code reported is the authentication
    // error.
    EXPECT_NE(nullptr, strstr(outcome.result.getMessage(), "Authentication discovery failed, code=4002"))
        << outcome.result.getMessage();
    // The later (prompt) stages never ran.
    EXPECT_TRUE(ui->shown().empty());
    EXPECT_EQ(1, outcome.reports);
}

// No challenge a creator accepts: nothing to try.
TEST(JAuthResolveConnector, NoUsableChallengeFailsWith4005) {
    vrtest::CredentialsStoreEnv env;
    auto p = vrtest::installedAuthProvider(env.newStore());
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eHttpProxy;
    spec->protocol = JProtocolId::eHttps;
    auto extra = std::make_shared<JSpecExtra>();
    extra->challengeStatus = 407;
    // The installed provider has creators for NTLM and Basic, so neither of these yields a stage.
    extra->challenges = {VrString("Digest realm=\"x\""), VrString("Negotiate")};
    JAuthResolveConnectorPtr c;
    ASSERT_EQ(VrError::eNoError, JAuthResolveConnector::create(c).getCode());
    vrtest::ConnectorOutcome outcome;
    JInetProtocolHttps https;
    c->setAuthProvider(p);
    c->setSpecCompiler(&https);
    c->setListener(&outcome);
    c->setConnSpec(spec, extra);
    vrtest::LogCapture log;
    JScheduler scheduler;
    c->connect(&scheduler, 1000);
    // Checked without a single scheduler turn: with no stage to run, the failure is reported from
    // inside connect(). That is also why no target or config is set.
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, outcome.kind);
    EXPECT_EQ(4005, outcome.result.getCode());
    EXPECT_NE(nullptr, strstr(outcome.result.getMessage(), "All authenticators failed"));
    EXPECT_TRUE(log.has(1, "JAuthResolveConnector: proxy <none>:0 supports auth: Digest, Negotiate"));
}

// createSpecAuthSession: empty for status 0 and for a type the provider has no creator of.
TEST(JSpecAuthSession, FactoryForTheRecord) {
    auto p = std::make_shared<JAuthProvider>();
    auto source = std::make_shared<JSystemCredentials>();
    p->setSystemCredentials(source);
    p->addCreator(std::make_shared<JVrNtlmAuthFactoryCreator>());
    p->addCreator(std::make_shared<JBasicAuthFactoryCreator>());
    SpecAuthInfo auth;
    // A fresh record has status 0, which means no authentication was recorded.
    EXPECT_FALSE(createSpecAuthSession(auth, p, "proxy : 8080"));
    auth.status = 407;
    auth.authType = 1;
    auth.credentialKind = 2;
    auth.challenge = "Basic realm=\"r\"";
    // Kind 2 needs the store, which this provider lacks: the factory still comes, without a source.
    IAuthFactoryPtr f = createSpecAuthSession(auth, p, "proxy : 8080");
    ASSERT_TRUE(f);
    EXPECT_EQ(407u, f->getAuthStatus());
    EXPECT_STREQ("Basic", f->getSchemeName());
    auth.authType = 2;  // Digest: no creator
    EXPECT_FALSE(createSpecAuthSession(auth, p, "proxy : 8080"));
    // The challenge still holds the Basic text, but the creator is chosen by authType. The status
    // is passed through, so a record can stand for a server's 401 as well as a proxy's 407.
    auth.authType = 3;
    auth.status = 401;
    f = createSpecAuthSession(auth, p, "proxy : 8080");
    ASSERT_TRUE(f);
    EXPECT_EQ(401u, f->getAuthStatus());
    EXPECT_FALSE(createSpecAuthSession(auth, JAuthProviderPtr(), "proxy : 8080"));
}
