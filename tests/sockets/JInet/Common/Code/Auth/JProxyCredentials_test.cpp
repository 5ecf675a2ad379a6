// Credentials given with a proxy in the environment, through squid with Basic on two ports (two
// proxies to us): the proxy they were given for gets them without a dialog (squid's log names
// the user); the other proxy never receives them. The installed provider puts them in front of the typed credentials.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "JAuthProvider.h"
#include "JAuthResolveConnector.h"
#include "JConnectTestUtil.h"
#include "JCredentialsTestUtil.h"
#include "JInetTestUtil.h"
#include "JProxyCredentials.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSquidTestUtil.h"
#include "VrSyncTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

const char kUser[] = "envuser";
const char kPassword[] = "Env-pr0xy-secret";

class EnvironmentCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveSquid() || !vrtest::haveNginx()) GTEST_SKIP() << "squid or nginx not installed";
        rig.reset(new vrtest::TlsNginxRig(16 * 1024));
        vrtest::SquidOptions options;
        options.basicUsers = {{kUser, kPassword}};
        otherPort.reset(new vrtest::ReservedPort());
        options.extraPorts = {otherPort->port()};
        squid.reset(new vrtest::SquidServer(squidDir, options));
        std::map<std::string, std::string> env = {
            {"http_proxy", std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(squid->port())},
            {"https_proxy", "http://127.0.0.1:" + std::to_string(otherPort->port())}};
        JEnvironmentProxyCredentials::instance().reload([env](const char* name) -> const char* {
            auto found = env.find(name);
            return found == env.end() ? NULL : found->second.c_str();
        });
        auto store = credentialsEnv.newStore();
        ui->answerAlways(vrtest::answerCode(VrError::eUserCanceled));
        store->setCredentialsUI(ui);
        provider = vrtest::installedAuthProvider(std::make_shared<JEnvironmentCredentialsStore>(store));
    }
    void TearDown() override {
        JEnvironmentProxyCredentials::instance().reload([](const char*) -> const char* { return NULL; });
    }

    // Connects to nginx through the squid at port with Basic.
    vrtest::ConnectorOutcome connectThrough(unsigned short port) {
        auto spec = vrtest::httpProxySpec(rig->nginx.port(), port);
        auto extra = std::make_shared<JSpecExtra>();
        extra->challengeStatus = 407;
        extra->challenges = {VrString("Basic realm=\"vrtest proxy\"")};
        JAuthResolveConnectorPtr c;
        EXPECT_EQ(VrError::eNoError, JAuthResolveConnector::create(c).getCode());
        vrtest::ConnectorOutcome outcome;
        c->setTarget(rig->target(), 5, VrMemBlockPtr());
        c->setAuthProvider(provider);
        c->setSpecCompiler(&rig->https);
        c->setConfig(&rig->config);
        c->setListener(&outcome);
        c->setConnSpec(spec, extra);
        c->connect(&scheduler, 20000);
        outcome.wait(scheduler, 30000);
        return outcome;
    }

    vrtest::CredentialsStoreEnv credentialsEnv;
    std::unique_ptr<vrtest::TlsNginxRig> rig;
    vrtest::TempDir squidDir;
    std::unique_ptr<vrtest::ReservedPort> otherPort;
    std::unique_ptr<vrtest::SquidServer> squid;
    std::shared_ptr<vrtest::ScriptedCredentialsUI> ui = std::make_shared<vrtest::ScriptedCredentialsUI>();
    JAuthProviderPtr provider;
    vrtest::LogCapture log;
    JScheduler scheduler;
};

}  // namespace

TEST_F(EnvironmentCredentials, OnlyTheirProxyReceivesThem) {
    vrtest::ConnectorOutcome through = connectThrough(squid->port());
    ASSERT_EQ(vrtest::ConnectorOutcome::eConnected, through.kind) << through.result.getMessage() << squid->errors();
    EXPECT_TRUE(ui->shown().empty());
    vrtest::AsyncConsumer consumer;
    vrtest::getOverSocket(scheduler, through.socket, "/one.bin", consumer);
    EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
    // squid writes its access log after the answer: wait for the line.
    std::string before;
    vrsynctest::waitUntil([&] { return (before = squid->accessLog()).find(kUser) != std::string::npos; });
    EXPECT_NE(std::string::npos, before.find(kUser)) << before;

    // The other proxy is asked through the dialog (cancelled here), never with these.
    vrtest::ConnectorOutcome refused = connectThrough(otherPort->port());
    EXPECT_EQ(vrtest::ConnectorOutcome::eFailed, refused.kind);
    EXPECT_EQ((std::vector<std::string>{"Basic|vrtest proxy"}), ui->shown());
    const std::string other = "proxy=127.0.0.1:" + std::to_string(otherPort->port()) + ", auth=Basic, cred=user";
    EXPECT_TRUE(log.has(0, "JAuthResolveConnector: add auth stage: " + other + "[prompt]"));
    EXPECT_FALSE(log.has(0, "JAuthResolveConnector: add auth stage: " + other + "[present]"));
    EXPECT_TRUE(log.has(0, "JAuthResolveConnector: add auth stage: proxy=127.0.0.1:" + std::to_string(squid->port()) +
                               ", auth=Basic, cred=user[present]"));
    // The refused CONNECT's 407 is logged too: wait for it before looking for the user.
    std::string after;
    vrsynctest::waitUntil([&] { return (after = squid->accessLog()).size() > before.size(); });
    EXPECT_EQ(std::string::npos, after.substr(before.size()).find(kUser)) << after;

    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.second.find(kPassword)) << line.second;
}

// A wrong password from the environment is offered once for the run: its proxy's refusal ends
// that stage, one line names the proxy (no user, no password), and later connections no longer
// send it; the credentials a user types keep their dialog.
TEST_F(EnvironmentCredentials, AWrongPasswordIsOfferedOnce) {
    const std::string proxy = "127.0.0.1:" + std::to_string(squid->port());
    const std::string wrong = "Wr0ng-env-secret";
    std::map<std::string, std::string> env = {{"http_proxy", std::string("http://") + kUser + ":" + wrong + "@" + proxy}};
    JEnvironmentProxyCredentials::instance().reload([env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? NULL : found->second.c_str();
    });
    auto usersRefused = [&]() {
        size_t n = 0;
        const std::string text = squid->accessLog();
        for (size_t at = text.find("TCP_DENIED/407"); at != std::string::npos; at = text.find("TCP_DENIED/407", at + 1)) {
            size_t end = text.find('\n', at);
            if (text.substr(at, end - at).find(std::string(" ") + kUser + " ") != std::string::npos) ++n;
        }
        return n;
    };
    const std::string said = "Proxy " + proxy + " refused the credentials from the environment";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        vrtest::ConnectorOutcome outcome = connectThrough(squid->port());
        EXPECT_EQ(vrtest::ConnectorOutcome::eFailed, outcome.kind);
        EXPECT_EQ(VrNetworkError::eAuthError, outcome.result.getCode());
        // The dialog is asked each time (cancelled here).
        EXPECT_EQ(static_cast<size_t>(round), ui->shown().size());
        // squid writes its access log after the answer: wait for the refusal (the second round
        // sends nothing more to squid).
        vrsynctest::waitUntil([&] { return usersRefused() >= 1; });
        EXPECT_EQ(1u, usersRefused()) << squid->accessLog();
        size_t present = 0;
        for (const auto& line : log.lines())
            if (line.second == "JAuthResolveConnector: add auth stage: proxy=" + proxy + ", auth=Basic, cred=user[present]")
                ++present;
        EXPECT_EQ(1u, present);
    }
    // What the user types keeps its retries: five more dialogs after the first refusal.
    for (int i = 0; i < 6; ++i) ui->push(vrtest::accept("typed", "typed-wrong", false));
    vrtest::ConnectorOutcome typed = connectThrough(squid->port());
    EXPECT_EQ(vrtest::ConnectorOutcome::eFailed, typed.kind);
    EXPECT_EQ(8u, ui->shown().size());
    EXPECT_TRUE(log.contains(0, "Invalid proxy credentials: retry attempt 5"));
    EXPECT_TRUE(log.contains(0, "Invalid proxy credentials: max retry limit reached"));

    size_t said1 = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.second.find(wrong)) << line.second;
        if (line.second.find(said) != std::string::npos) {
            ++said1;
            EXPECT_EQ(said, line.second);
            EXPECT_EQ(1, line.first);
        }
    }
    EXPECT_EQ(1u, said1);
}

TEST(EnvironmentCredentialsInstall, ProviderPutsThemInFrontOfTheStore) {
    vrtest::CredentialsStoreEnv env;
    vrtest::ServiceMapHost host;
    auto config = std::shared_ptr<JInetConfig>(&env.config, [](JInetConfig*) {});
    host.services[JInetServiceId::eConfig] = config;
    ASSERT_EQ(VrError::eNoError, JAuthProviderInstaller().install(&host));
    auto provider = std::dynamic_pointer_cast<JAuthProvider>(host.getService(JInetServiceId::eAuthProvider));
    ASSERT_TRUE(provider);
    auto front = std::dynamic_pointer_cast<JEnvironmentCredentialsStore>(provider->getCredentialsStore());
    ASSERT_TRUE(front);
    EXPECT_TRUE(std::dynamic_pointer_cast<JCredentialsStore>(front->getInner()));
}
