// Spec verifier against real peers: a candidate already proven is accepted without connecting;
// the attempt's budget is cut to 30,000 ms (manual clock, silent listener); an HTTP proxy
// candidate through squid with Basic, with and without the 407 detection saw, and with a wrong
// password; which candidates may retry with authentication; the description texts; cancel; and
// listeners that release the verifier from inside their call.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "JCredentialsTestUtil.h"
#include "JVerifyTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

const char kUser[] = "victor";
const char kPassword[] = "Ver1fy-secret";
const char kRealm[] = "vrtest proxy";

// Searches on from one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Measures its limit on the real clock, because the peers are real processes. It returns quietly
// when the limit is reached, so the caller has to check afterwards that the awaited event came.
void pump(JScheduler& scheduler, const std::function<bool()>& done, int limitMs = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
}

// Looks at level 1 lines alone and matches from the first character. A line shorter than start
// compares unequal and is left out.
std::vector<std::string> linesStarting(vrtest::LogCapture& log, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.first == 1 && line.second.compare(0, start.size(), start) == 0) out.push_back(line.second);
    return out;
}

class JSpecVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the bodies can rely on rig
        // and verifier being set.
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        rig = &vrtest::sharedVerifyRig();
        ASSERT_EQ(VrError::eNoError, JSpecVerifier::create(verifier).getCode());
        rig->configure(*verifier);
        verifier->setListener(&listener);
    }
    vrtest::VerifyRig* rig = nullptr;
    JSpecVerifierPtr verifier;
    vrtest::RecordingVerifyListener listener;
    vrtest::LogCapture log;
    JScheduler scheduler;
};

}  // namespace

TEST_F(JSpecVerifierTest, AlreadyVerifiedCandidateIsNotConnected) {
    // A port that does listen, so that a connection made by mistake would be accepted and counted
    // and not merely refused.
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    JConnectionSpecPtr spec = vrtest::VerifyRig::directSpec(silent.port());
    auto extra = std::make_shared<JSpecExtra>();
    extra->verified = 1;
    verifier->setSpec(spec, extra);
    verifier->verify(&scheduler, 40000);
    // Read straight after verify with no scheduler pass between: for a proven candidate the
    // listener is called from inside verify.
    EXPECT_EQ(std::vector<std::string>{"verified"}, listener.heard);
    // With byName left unset the address part reads <ip/4>, and a spec without source flags prints
    // "_" as its source.
    const std::string description = "HTTPS " + std::string(rig->target()->toString().c_str()) + ":" +
                                    std::to_string(silent.port()) + " <ip/4>, method=SSL stage=CDA source=[_]";
    EXPECT_EQ(description, verifier->getDescription().c_str());
    EXPECT_TRUE(log.has(1, "Already verified: " + description));
    EXPECT_FALSE(verifier->getConnector());
    // A few passes give a stray connection the chance to reach the listener before its count is
    // read.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(10);
    silent.poll();
    EXPECT_EQ(0u, silent.count());
    EXPECT_EQ("", rig->nginx.accessLog());
}

TEST_F(JSpecVerifierTest, DirectCandidateVerifiedByARealConnection) {
    JConnectionSpecPtr spec = vrtest::VerifyRig::directSpec(rig->nginx.port());
    // Turns the address part of the description into <dns/4>, and the source flags on the next
    // line are printed as [R;f].
    spec->byName = 1;
    spec->sources = ProxySourceFlags(4, 1024);
    auto extra = std::make_shared<JSpecExtra>();
    verifier->setSpec(spec, extra);
    EXPECT_FALSE(verifier->isAuthKnown());
    EXPECT_FALSE(verifier->mayRetryWithAuth());
    verifier->verify(&scheduler, 10000);
    pump(scheduler, [&] { return !listener.heard.empty(); });
    ASSERT_EQ(std::vector<std::string>{"verified"}, listener.heard) << listener.result.getMessage();
    // Written into the extra that the caller shares with the verifier. The same value makes a
    // later verify of this candidate report at once without connecting.
    EXPECT_EQ(1, extra->verified);
    const std::string description = "HTTPS " + std::string(rig->target()->toString().c_str()) + ":" +
                                    std::to_string(rig->nginx.port()) + " <dns/4>, method=SSL stage=CDA source=[R;f]";
    EXPECT_TRUE(log.has(1, "Verifying: " + description));
    EXPECT_TRUE(log.has(1, "Verified: " + description));
    // The connector keeps its connected socket.
    ASSERT_TRUE(verifier->getConnector());
}

TEST_F(JSpecVerifierTest, RefusedCandidateFailsWithTheConnectorsResult) {
    vrtest::ReservedPort refused;  // bound, never listening
    JConnectionSpecPtr spec = vrtest::VerifyRig::directSpec(refused.port());
    verifier->setSpec(spec, std::make_shared<JSpecExtra>());
    verifier->verify(&scheduler, 10000);
    pump(scheduler, [&] { return !listener.heard.empty(); });
    ASSERT_EQ(1u, listener.heard.size());
    // The listener's text carries the code of the same result it stored, so the two must agree;
    // the code itself is left open here and merely has to differ from eNoError.
    EXPECT_EQ("failed " + std::to_string(listener.result.getCode()), listener.heard[0]);
    EXPECT_NE(VrError::eNoError, listener.result.getCode());
    std::vector<std::string> failed = linesStarting(log, "Failed: HTTPS ");
    ASSERT_EQ(1u, failed.size());
    // A failure lets go of the connector, in contrast to success, where it stays available to the
    // caller.
    EXPECT_FALSE(verifier->getConnector());
}

// Which candidates learn the proxy's authentication, and which may retry once with it.
TEST(JSpecVerifier, AuthenticationChoiceBySpecTypeAndChallenge) {
    // Two things decide: the type and whether a challenge was already seen. HTTP proxy with 407
    // and transparent with 401 know their authentication and get no retry; with status 0 the same
    // types do not know it and may retry. SOCKS, direct and SSL get neither, even when a 407 is
    // recorded, so the two answers are never both true.
    struct Case {
        vruint32 type;
        vruint32 challengeStatus;
        bool authKnown, mayRetry;
    } cases[] = {
        {JConnectionType::eHttpProxy, 407, true, false},  {JConnectionType::eHttpProxy, 0, false, true},
        {JConnectionType::eTransparent, 401, true, false}, {JConnectionType::eTransparent, 0, false, true},
        {JConnectionType::eSocks, 407, false, false},      {JConnectionType::eSocks, 0, false, false},
        {JConnectionType::eDirect, 0, false, false},       {JConnectionType::eSsl, 407, false, false},
    };
    // One verifier serves all the cases, so each setSpec must replace what the previous case left
    // behind.
    JSpecVerifierPtr verifier;
    ASSERT_EQ(VrError::eNoError, JSpecVerifier::create(verifier).getCode());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.challengeStatus);
        auto spec = std::make_shared<JConnectionSpec>();
        spec->connectionType = c.type;
        auto extra = std::make_shared<JSpecExtra>();
        extra->challengeStatus = c.challengeStatus;
        verifier->setSpec(spec, extra);
        EXPECT_EQ(c.authKnown, verifier->isAuthKnown());
        EXPECT_EQ(c.mayRetry, verifier->mayRetryWithAuth());
    }
}

TEST(JSpecVerifier, IncompleteSetUpFailsWithAParameterCheck) {
    JSpecVerifierPtr verifier;
    ASSERT_EQ(VrError::eNoError, JSpecVerifier::create(verifier).getCode());
    vrtest::RecordingVerifyListener listener;
    verifier->setListener(&listener);
    JScheduler scheduler;
    verifier->verify(&scheduler, 1000);
    // Neither spec nor rig has been set, only a listener. The failure is reported from inside
    // verify, with no scheduler pass, and through the listener rather than a return value.
    ASSERT_EQ(std::vector<std::string>{"failed 2005"}, listener.heard);
    EXPECT_NE(nullptr, strstr(listener.result.getMessage(), "Parameter check")) << listener.result.getMessage();
}

// ---- the attempt's budget on the manual clock -------------------------------------------------

namespace {

class JSpecVerifierClockTest : public vrtest::ManualClockTest {
protected:
    JSpecVerifierClockTest() : vrtest::ManualClockTest(5000000) {}
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        rig = &vrtest::sharedVerifyRig();
        ASSERT_TRUE(silent.ok());
    }
    // Builds a verifier aimed at the silent listener, so an attempt gets its TCP connection but no
    // TLS answer and can end by time-out alone. Tests that need another outcome call setSpec again
    // before verify. The listener is held by pointer and has to outlive the attempt.
    JSpecVerifierPtr makeVerifier(vrtest::RecordingVerifyListener& listener) {
        JSpecVerifierPtr verifier;
        EXPECT_EQ(VrError::eNoError, JSpecVerifier::create(verifier).getCode());
        rig->configure(*verifier);
        verifier->setListener(&listener);
        // Puts the verifier's deadlines on the manual clock as well, so that advance moves them
        // and the real time spent on sockets does not use up the budget.
        verifier->setTimeProvider(std::make_shared<vrtest::ManualDeadlineClock>());
        verifier->setSpec(vrtest::VerifyRig::directSpec(silent.port()), std::make_shared<JSpecExtra>());
        return verifier;
    }
    // Real passes until the silent listener holds one more connection and the TLS hello is out.
    void untilConnected(size_t count) {
        // Real time bounds this wait, as the connection is made by the system; the manual clock
        // stands still meanwhile, so none of the budget is spent.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (silent.count() < count && std::chrono::steady_clock::now() < until) {
            scheduler.runOnce(10);
            silent.poll();
        }
        // A fatal assertion in a helper leaves the helper and not the test, so the calling test
        // goes on after a failure here.
        ASSERT_EQ(count, silent.count());
        for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    }
    vrtest::VerifyRig* rig = nullptr;
    vrtest::SilentListener silent{"127.0.0.1", 0};
};

}  // namespace

TEST_F(JSpecVerifierClockTest, BudgetIsCutTo30000) {
    struct Case {
        vruint32 asked, budget;
    } cases[] = {{40000, 30000}, {10000, 10000}};
    // The silent listener lives as long as the test and its count never starts over, so the second
    // case waits for 2 connections, not 1.
    size_t connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        vrtest::RecordingVerifyListener listener;
        JSpecVerifierPtr verifier = makeVerifier(listener);
        verifier->verify(&scheduler, c.asked);
        untilConnected(++connections);
        // For 40000 asked, 29999 ms pass in silence and the next one reports the time-out; for
        // 10000 asked it is 9999 and 1, which shows that a smaller budget is not raised to the
        // limit.
        advance(c.budget - 1);
        EXPECT_TRUE(listener.heard.empty());
        advance(1);
        EXPECT_EQ(std::vector<std::string>{"timedOut"}, listener.heard);
        EXPECT_FALSE(verifier->getConnector());
    }
}

TEST_F(JSpecVerifierClockTest, CancelReportsNothing) {
    vrtest::LogCapture log;
    vrtest::RecordingVerifyListener listener;
    JSpecVerifierPtr verifier = makeVerifier(listener);
    verifier->verify(&scheduler, 40000);
    untilConnected(1);
    verifier->cancel();
    EXPECT_FALSE(verifier->getConnector());
    // Covers the 40000 asked for as well as the 30000 it is cut to, so a deadline left behind by
    // cancel would have fired by now.
    advance(40000);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    EXPECT_TRUE(listener.heard.empty());
    EXPECT_TRUE(linesStarting(log, "Timeout: ").empty());
    EXPECT_TRUE(linesStarting(log, "Failed: ").empty());
}

// Each outcome's listener call may drop the verifier's last reference (ASan watches).
TEST_F(JSpecVerifierClockTest, ListenerMayReleaseTheVerifierInEachCall) {
    // Timed out.
    {
        vrtest::RecordingVerifyListener listener;
        JSpecVerifierPtr verifier = makeVerifier(listener);
        // The closure empties the test's own pointer during the callback. After calling its
        // listener, the verifier may touch its members only if it still holds itself alive.
        listener.onHeard = [&] { verifier.reset(); };
        verifier->verify(&scheduler, 1000);
        untilConnected(1);
        advance(1000);
        EXPECT_EQ(std::vector<std::string>{"timedOut"}, listener.heard);
        EXPECT_FALSE(verifier);
    }
    // Already verified, inside verify.
    {
        vrtest::RecordingVerifyListener listener;
        JSpecVerifierPtr verifier = makeVerifier(listener);
        auto extra = std::make_shared<JSpecExtra>();
        extra->verified = 1;
        verifier->setSpec(vrtest::VerifyRig::directSpec(silent.port()), extra);
        listener.onHeard = [&] { verifier.reset(); };
        // The callback empties verifier while verify is still on the stack, so the call goes
        // through a plain pointer that the reset does not change. After the call raw may dangle
        // and is not used again.
        JSpecVerifier* raw = verifier.get();
        raw->verify(&scheduler, 1000);
        EXPECT_EQ(std::vector<std::string>{"verified"}, listener.heard);
        EXPECT_FALSE(verifier);
    }
    // Failed (refused).
    {
        vrtest::ReservedPort refused;
        vrtest::RecordingVerifyListener listener;
        JSpecVerifierPtr verifier = makeVerifier(listener);
        // Replaces the spec from makeVerifier, so this attempt meets a refusal in place of
        // silence.
        verifier->setSpec(vrtest::VerifyRig::directSpec(refused.port()), std::make_shared<JSpecExtra>());
        listener.onHeard = [&] { verifier.reset(); };
        verifier->verify(&scheduler, 5000);
        // The refusal comes from the system in real time. With the manual clock standing still the
        // 5000 ms cannot run out, so a time-out cannot be mistaken for the failure.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (listener.heard.empty() && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
        ASSERT_EQ(1u, listener.heard.size());
        // A position of 0 means the text begins with "failed "; which code follows is not checked.
        EXPECT_EQ(0u, listener.heard[0].find("failed "));
        EXPECT_FALSE(verifier);
    }
    // Verified by a connection.
    {
        vrtest::RecordingVerifyListener listener;
        JSpecVerifierPtr verifier = makeVerifier(listener);
        // Points at the real nginx, the one peer in this test that completes the handshake.
        verifier->setSpec(vrtest::VerifyRig::directSpec(rig->nginx.port()), std::make_shared<JSpecExtra>());
        listener.onHeard = [&] { verifier.reset(); };
        verifier->verify(&scheduler, 5000);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (listener.heard.empty() && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
        EXPECT_EQ(std::vector<std::string>{"verified"}, listener.heard);
        EXPECT_FALSE(verifier);
    }
}

// ---- HTTP proxy candidates through squid with Basic -------------------------------------------

namespace {

class JSpecVerifierSquidTest : public JSpecVerifierTest {
protected:
    void SetUp() override {
        if (!vrtest::haveSquid()) GTEST_SKIP() << "squid not installed";
        JSpecVerifierTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function only. Without this check the
        // lines below would go on and start squid for a test that is already skipped.
        if (IsSkipped()) return;
        squid = &basicSquid();
        // The squid is shared and its log keeps growing, so the length at the start marks where
        // this test's own lines begin.
        logStart = squid->accessLog().size();
        // Any question to the user is answered with a cancel, so the stored record is the one
        // source of a password and a wrong one cannot leave the test waiting for input.
        ui->answerAlways(vrtest::answerCode(VrError::eUserCanceled));
    }
    std::string proxyText() const { return "127.0.0.1 : " + std::to_string(squid->port()); }
    // Order matters: the record is written first and the store is created after it, then the store
    // gets its UI and goes to the verifier inside the provider. The record is filed under
    // proxyText, so it must name the same port as the candidate.
    void useStoredPassword(const std::string& password) {
        env.setRecords(vrtest::credentialsRecord("Basic", proxyText(), kUser, password, ""));
        store = env.newStore();
        store->setCredentialsUI(ui);
        verifier->setAuthProvider(vrtest::installedAuthProvider(store));
    }
    // With with407 set, the extra looks as if detection had already met the proxy's challenge:
    // status 407 and a Basic challenge whose realm is the text squid runs with, kRealm. Otherwise
    // both stay unset and the verifier has to find out by itself.
    void proxyCandidate(bool with407) {
        spec = vrtest::httpProxySpec(rig->nginx.port(), squid->port());
        spec->originalDetector = JOriginalDetector::eCda;
        extra = std::make_shared<JSpecExtra>();
        if (with407) {
            extra->challengeStatus = 407;
            extra->challenges = {VrString("Basic realm=\"vrtest proxy\"")};
        }
        verifier->setSpec(spec, extra);
    }
    // squid writes a tunnel's line when it closes: release the verifier and wait for it.
    std::string accessLogAfterClose(const std::string& last) {
        // Empties the fixture's pointer, so a test has to make its checks on the verifier before
        // it asks for the log.
        verifier.reset();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        // Reads the log anew each round, from this test's start. After 10 seconds it returns
        // whatever is there, and the caller's counts then fail with that text printed.
        while ((text = squid->accessLog().substr(logStart)).find(last) == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return text;
    }
    vrtest::CredentialsStoreEnv env;
    std::shared_ptr<vrtest::ScriptedCredentialsUI> ui = std::make_shared<vrtest::ScriptedCredentialsUI>();
    std::shared_ptr<JCredentialsStore> store;
    // One squid for the suite; each test reads the access log from where it stood at its start.
    static vrtest::SquidServer& basicSquid() {
        struct Holder {
            static vrtest::SquidOptions options() {
                vrtest::SquidOptions o;
                o.basicUsers = {{kUser, kPassword}};
                o.basicRealm = kRealm;
                return o;
            }
            Holder() : server(dir, options()) {}
            // Declared before server, so the directory exists when squid starts in it and is
            // removed only after the server is gone.
            vrtest::TempDir dir;
            vrtest::SquidServer server;
        };
        // Built at the first call, so a run without squid, which skips earlier in SetUp, never
        // starts one; it then lives until the process ends.
        static Holder holder;
        return holder.server;
    }
    vrtest::SquidServer* squid = nullptr;
    size_t logStart = 0;
    JConnectionSpecPtr spec;
    JSpecExtraPtr extra;
};

}  // namespace

TEST_F(JSpecVerifierSquidTest, CandidateHolding407AuthenticatesFromTheStart) {
    useStoredPassword(kPassword);
    proxyCandidate(true);
    EXPECT_TRUE(verifier->isAuthKnown());
    verifier->verify(&scheduler, 30000);
    pump(scheduler, [&] { return !listener.heard.empty(); });
    ASSERT_EQ(std::vector<std::string>{"verified"}, listener.heard) << listener.result.getMessage() << squid->errors();
    EXPECT_EQ(1, extra->verified);
    EXPECT_EQ(1u, spec->auth.authType);
    const std::string description = "HTTPS " + std::string(rig->target()->toString().c_str()) + ":" +
                                    std::to_string(rig->nginx.port()) + " [127.0.0.1:" +
                                    std::to_string(squid->port()) +
                                    "(HTTP<ip/4>)], method=Proxy stage=CDA source=[_]";
    EXPECT_TRUE(log.has(1, "Verifying: " + description));
    // One "Verifying" line means one attempt: the candidate did not fail first and succeed on a
    // retry.
    EXPECT_EQ(1u, linesStarting(log, "Verifying: ").size());
    // No unauthenticated CONNECT: the 407 was detection's, and Basic goes with the first request.
    std::string access = accessLogAfterClose("/200 ");
    // The slash and the blank tie the match to squid's result field, as in TCP_TUNNEL/200, so a
    // byte count or port with the same digits is not counted.
    EXPECT_EQ(0u, countOf(access, "/407 ")) << access;
    EXPECT_EQ(1u, countOf(access, "/200 ")) << access;
}

TEST_F(JSpecVerifierSquidTest, CandidateWithout407RetriesOnceWithStoredCredentials) {
    useStoredPassword(kPassword);
    proxyCandidate(false);
    verifier->verify(&scheduler, 30000);
    pump(scheduler, [&] { return !listener.heard.empty(); });
    ASSERT_EQ(std::vector<std::string>{"verified"}, listener.heard) << listener.result.getMessage();
    // Each attempt writes its own "Verifying" line, while the plain attempt's failure leaves no
    // "Failed" line: a failure that leads to a retry is not an outcome, and the listener hears
    // only the last one.
    EXPECT_EQ(2u, linesStarting(log, "Verifying: ").size());
    EXPECT_TRUE(linesStarting(log, "Failed: ").empty());
    // The plain attempt's 407 (4005), then the retry's authenticated CONNECT.
    std::string access = accessLogAfterClose("/200 ");
    EXPECT_EQ(1u, countOf(access, "/407 ")) << access;
    EXPECT_EQ(1u, countOf(access, "/200 ")) << access;
    // The order proves that the refusal came first and the stored credentials were sent in answer
    // to it.
    EXPECT_LT(access.find("/407 "), access.find("/200 "));
}

TEST_F(JSpecVerifierSquidTest, WrongPasswordFailsAfterExactlyOneRetry) {
    useStoredPassword("not-the-password");
    proxyCandidate(false);
    verifier->verify(&scheduler, 30000);
    // Waits up to 30 seconds instead of the default 20, as long as the budget handed to verify, so
    // the test does not give up before the verifier does.
    pump(scheduler, [&] { return !listener.heard.empty(); }, 30000);
    // Both attempts fail, yet the listener hears one failure, the final one.
    ASSERT_EQ(std::vector<std::string>{"failed 4005"}, listener.heard) << listener.result.getMessage();
    EXPECT_EQ(2u, linesStarting(log, "Verifying: ").size());
    EXPECT_EQ(1u, linesStarting(log, "Failed: ").size());
    // The same candidate could retry at the outset, as an HTTP proxy without a recorded challenge;
    // after the retry it may not, which is what keeps a wrong password from looping.
    EXPECT_FALSE(verifier->mayRetryWithAuth());
    EXPECT_EQ(0, extra->verified);
    std::string access = accessLogAfterClose("/407 ");
    // No tunnel was opened at any point: both attempts were turned away by the proxy.
    EXPECT_EQ(0u, countOf(access, "/200 ")) << access;
}
