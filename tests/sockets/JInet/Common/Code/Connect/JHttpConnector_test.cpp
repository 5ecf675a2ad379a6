// The "HTTP proxy" stage over its authentication coordinator against the fixture server, which
// plays the proxy over one or more connections: reconnects after "close" and after 407 bodies
// that are not framed by Content-Length, drained bodies on a kept connection, challenge
// selection, refusals and their codes, the CONNECT request's headers, a drained 200 body, the
// deadline; and the CONNECT target text.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "JDirectConnectorStage.h"
#include "JHttpAuthCoordinator.h"
#include "JHttpConnector.h"
#include "JHttpPieceServer.h"
#include "JInetConfig.h"
#include "JProxyAuthTestUtil.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSslStageTestUtil.h"
#include "VrBase64.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNtlmTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;
using sockets::jhttp::JHttpResponse;

namespace {

// These tests drive a director through two stages, a direct connect to a scripted loopback server
// and then the proxy stage that sends CONNECT over that socket, and judge the outcome by its
// result code, its message and the bytes the server recorded. `runPlan` wires both stages to one
// connect manager, which is how the socket passes from the first to the second, and `requests`
// splits the recording afterwards. The manager, stages, run and recorded responses live in the
// fixture class, so they must be dropped before the server local to a test is destroyed. The
// target text tests at the end mostly skip the network and ask the stage for its CONNECT target
// directly.
JInetConfig& config() {
    static JInetConfig* instance = new JInetConfig();
    return *instance;
}

// An all-zero address stands for "no IPv6 address" when the helper below builds a target.
IPV6 noIpv6() {
    IPV6 none;
    memset(&none, 0, sizeof(none));
    return none;
}

// A null `ipv4` or `ipv6` leaves that part zero, which is how the target tests describe a host
// with just a name or just one kind of address. An empty name with an IPv4 address gives a target
// known by number alone.
JAddressPtr address(const char* name, const char* ipv4, const char* ipv6 = NULL) {
    IPV4 ip = 0;
    if (ipv4 != NULL) inet_pton(AF_INET, ipv4, &ip);
    IPV6 six = noIpv6();
    if (ipv6 != NULL) inet_pton(AF_INET6, ipv6, &six);
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString(name), ip, six);
}

// Builds the value of a Proxy-Authenticate header: the scheme name, a blank, then the Base64 text
// of a challenge message made by the test helper.
std::string ntlmChallenge() {
    VrMemBlock message = vrtest::nlmpChallenge("33828ae2", true);
    VrString encoded;
    VrBase64::encode(encoded, message.getData(), message.getSize(), 0);
    return std::string("NTLM ") + encoded.c_str();
}

// `headers` must hold complete lines, each with its own CRLF, because `rest` follows directly.
// `rest` has to supply the empty line that ends the head, plus the body if there is one; the
// default ends the head with a zero length.
std::string proxy407(const std::string& headers, const std::string& rest = "Content-Length: 0\r\n\r\n") {
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + headers + rest;
}

// Carries neither a length nor a body, so the head's empty line is the last thing before the
// tunnel.
const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Keeps copies, so a test can look at the responses after the run has ended. They pile up from run
// to run within one test unless the test clears the list.
struct ResponseRecorder : public sockets::jhttp::IHttpResponseListener {
    void onResponse(const JHttpResponse& response) override { responses.push_back(response); }
    std::vector<JHttpResponse> responses;
};

// A test that makes several runs calls `TearDown` itself after each one, while that run's server
// still exists, and the framework calls it again at the end. It therefore has to work on members
// that are already reset.
class JHttpConnectorTest : public ::testing::Test {
protected:
    // Direct connect to the fixture, then CONNECT 127.0.0.1:443 with the factory.
    VrResult runPlan(vrtest::ConnectionScriptServer& server, const IAuthFactoryPtr& factory, vruint32 timeoutMs = 20000) {
        // The checks in this method are EXPECT and not ASSERT, since ASSERT returns without a
        // value and this method returns a result.
        EXPECT_TRUE(server.started());
        EXPECT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(config().createTcpSocketCreator(false));
        auto direct = std::make_shared<JDirectConnectorStage>(false, false, false);
        direct->setConfig(&config());
        // The direct stage connects to the fixture's own port. Port 443 below is just the text
        // asked for in the CONNECT request; nothing connects to it.
        direct->setTarget(address("", "127.0.0.1"), server.port());
        direct->setConnectManager(manager);
        EXPECT_EQ(VrError::eNoError, JHttpProxyConnectorStageJedi::create(stage).getCode());
        stage->setConfig(&config());
        stage->setTarget(address("", "127.0.0.1"), 443);
        stage->setConnectManager(manager);
        stage->setAuthFactory(factory);
        // The recorder belongs to the test object and outlives the run, so handing the stage a
        // plain pointer to it holds.
        stage->setResponseListener(&responses);
        run = vrtest::DirectorRun::create();
        // The order matters: the proxy stage writes to the socket that the direct stage has put
        // into the shared manager.
        run->director->addStage(direct);
        run->director->addStage(stage);
        return run->run(scheduler, timeoutMs);
    }

    // The requests the fixture received, split at their empty lines (none has a body).
    std::vector<std::string> requests(vrtest::ConnectionScriptServer& server) {
        std::vector<std::string> out;
        std::string all = server.recorded();
        size_t at = 0;
        // `end` is the start of the empty line's four bytes, and they are kept with the request.
        // For "A\r\n\r\nB\r\n\r\n" the first round finds 1, stores five bytes and goes on at 5. A
        // request cut off before its empty line is not returned.
        for (size_t end; (end = all.find("\r\n\r\n", at)) != std::string::npos; at = end + 4)
            out.push_back(all.substr(at, end + 4 - at));
        return out;
    }

    // Drops every connection, so the fixture's threads end; called before the fixture goes.
    void TearDown() override {
        // The null checks make a second call harmless. The stages and the run go before the socket
        // is released, so nothing is still working on the socket at that point.
        if (run) run->director->clearStages();
        stage.reset();
        run.reset();
        if (manager) manager->releaseSocket();
        manager.reset();
    }

    JScheduler scheduler;
    std::shared_ptr<JSocketConnectManager> manager;
    std::shared_ptr<JHttpProxyConnectorStageJedi> stage;
    std::shared_ptr<vrtest::DirectorRun> run;
    ResponseRecorder responses;
};

// The password is a text that would not turn up by chance, because one test searches the whole log
// for it.
std::shared_ptr<vrtest::FixedCredentialsSource> ntlmUser() {
    return std::make_shared<vrtest::FixedCredentialsSource>("CORP", "bob", "pw-ntlm");
}

// The default source is made anew at each call. A test that wants to change the source's
// behaviour, such as making it fail, passes its own.
IAuthFactoryPtr ntlmFactory(const std::shared_ptr<vrtest::FixedCredentialsSource>& source = ntlmUser()) {
    return vrtest::proxyAuthenticator<JVrNtlmAuthenticator>("127.0.0.1 : 3128", "NTLM", source);
}

// A scheme of the test's own: the first token is "Test first", every challenge is answered with
// an empty token (the request goes out without the header).
class EmptySecondTokenFactory : public IAuthFactory {
public:
    // The status tells which side the factory authenticates to: 407 makes it a proxy
    // authenticator, 401 a server one. The tests use both.
    explicit EmptySecondTokenFactory(vruint32 status) : _status(status) {}
    vruint32 getAuthStatus() override { return _status; }
    const char* getSchemeName() override { return "Test"; }
    bool supportsScheme(const VrString& challenge) override { return strncmp(challenge.c_str(), "Test", 4) == 0; }
    IAuthSessionPtr createSession() override { return std::make_shared<Session>(); }

private:
    // Answers from inside the call, with no scheduling, so the stage gets its token before
    // `requestCredentials` or `handleChallenge` returns. The listener must be set before either is
    // called, as it is used without a null check.
    struct Session : public IAuthSession {
        VrResult init(const VrString&, const VrString&) override { return VrResult(VrError::eNoError); }
        void setListener(IAuthListener* l) override { listener = l; }
        void requestCredentials(IScheduler*, vruint32, void*) override { listener->onAuthToken("Test first"); }
        void handleChallenge(const VrString&) override { listener->onAuthToken(VrString()); }
        void cancelCredentials() override {}
        IAuthListener* listener = NULL;
    };
    vruint32 _status;
};

std::string connection(const std::vector<std::string>& responses, bool close) {
    return vrtest::ConnectionScriptServer::connection(responses, close);
}

}  // namespace

// Each case runs the NTLM exchange to its end and fixes whether the second request may reuse the
// connection. The header's value is compared as a whole and without regard to case: "CLOSE" forces
// a new connection, "keep-alive, close" does not. A chunked body has an end of its own, yet it
// still leads to a reconnect, since just a Content-Length body is drained.
TEST_F(JHttpConnectorTest, ConnectionHandlingAfterA407) {
    vrtest::LogCapture capture;
    const std::string challenge = "Proxy-Authenticate: " + ntlmChallenge() + "\r\n";
    struct Case {
        const char* name;
        std::string first;      // the 407
        bool secondConnection;  // the 200 comes on a new connection
    } cases[] = {
        {"Connection close", proxy407(challenge + "Connection: close\r\n"), true},
        {"Proxy-Connection close", proxy407(challenge + "Proxy-Connection: CLOSE\r\n"), true},
        {"keep-alive, close is no close", proxy407(challenge + "Connection: keep-alive, close\r\n"), false},
        {"Content-Length body drained", proxy407(challenge, "Content-Length: 20\r\n\r\n01234567890123456789"), false},
        {"chunked body", proxy407(challenge, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), true},
        {"body until close", proxy407(challenge, "\r\nsome text until the end"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is a list with one entry per expected connection. With two entries the 200
        // waits on the second, so a stage that stayed on the first would never get it; with one
        // entry, a stage that reconnected would find no script for it.
        std::string script = c.secondConnection
                                 ? "[" + connection({c.first}, false) + ", " + connection({kOk}, false) + "]"
                                 : "[" + connection({c.first, kOk}, false) + "]";
        vrtest::ConnectionScriptServer server(script);
        VrResult r = runPlan(server, ntlmFactory());
        EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        std::vector<std::string> sent = requests(server);
        ASSERT_EQ(2u, sent.size());
        // The two prefixes differ in one letter, B for the negotiate message and D for the
        // authenticate message. Finding them in this order shows that the exchange went on across
        // the reconnect and did not start over.
        EXPECT_NE(std::string::npos, sent[0].find("\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAA"));
        EXPECT_NE(std::string::npos, sent[1].find("\r\nProxy-Authorization: NTLM TlRMTVNTUAADAAAA"));
        EXPECT_EQ(3u, manager->getFlags());
        // The server is local to this round of the loop, so its connections have to be dropped
        // here and not at the end of the test.
        TearDown();
    }
    // Neither the password nor a token reaches the log.
    for (const auto& line : capture.lines()) {
        // The text searched for below is the start shared by the negotiate and authenticate
        // tokens, so one search covers both.
        EXPECT_EQ(std::string::npos, line.second.find("pw-ntlm")) << line.second;
        EXPECT_EQ(std::string::npos, line.second.find("TlRMTVNTUA")) << line.second;
    }
}

// A proxy that answers every authenticate with a fresh challenge: one authenticate, then 4005.
TEST_F(JHttpConnectorTest, NtlmRechallengeAfterTheAuthenticateEndsTheExchange) {
    const std::string again = proxy407("Proxy-Authenticate: " + ntlmChallenge() + "\r\n");
    for (bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "one connection" : "a connection per answer");
        std::string script;
        if (kept) {
            // Five answers are on offer although two are expected. A stage that kept answering
            // challenges would get replies and send more requests, and the count below would show
            // it.
            script = "[" + connection({again, again, again, again, again}, false) + "]";
        } else {
            const std::string closing = proxy407("Proxy-Authenticate: " + ntlmChallenge() + "\r\nConnection: close\r\n");
            // Here the proxy closes after each answer, so the limit of one authenticate must also
            // hold when the exchange moves to a new connection.
            script = "[" + connection({closing}, false) + ", " + connection({closing}, false) + "]";
        }
        vrtest::ConnectionScriptServer server(script);
        VrResult r = runPlan(server, ntlmFactory());
        EXPECT_EQ(VrNetworkError::eAuthError, r.getCode()) << r.getMessage();
        EXPECT_STREQ("NTLM authentication failed: the proxy challenged the authenticate message again", r.getMessage());
        std::vector<std::string> sent = requests(server);
        ASSERT_EQ(2u, sent.size());  // the negotiate and one authenticate
        int authenticates = 0;
        for (const std::string& request : sent) {
            EXPECT_EQ(0u, request.find("CONNECT 127.0.0.1:443 HTTP/1.1\r\n")) << request;
            if (request.find("\r\nProxy-Authorization: NTLM TlRMTVNTUAADAAAA") != std::string::npos) ++authenticates;
        }
        EXPECT_EQ(1, authenticates);
        TearDown();
    }
}

TEST_F(JHttpConnectorTest, ConnectRequestHeaders) {
    vrtest::ConnectionScriptServer server("[" + connection({kOk}, false) + "]");
    // Without a factory the stage has no token to send, hence the check that Proxy-Authorization
    // is absent.
    VrResult r = runPlan(server, IAuthFactoryPtr());
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::vector<std::string> sent = requests(server);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0u, sent[0].find("CONNECT 127.0.0.1:443 HTTP/1.1\r\n")) << sent[0];
    EXPECT_NE(std::string::npos, sent[0].find("\r\nHost: 127.0.0.1:443\r\n"));
    EXPECT_NE(std::string::npos, sent[0].find("\r\nProxy-Connection: Keep-Alive\r\n"));
    EXPECT_NE(std::string::npos, sent[0].find("\r\nUser-Agent: "));
    EXPECT_EQ(std::string::npos, sent[0].find("\r\nAccept:"));
    // The leading CRLF keeps this search from matching inside "Proxy-Connection:", which is
    // present.
    EXPECT_EQ(std::string::npos, sent[0].find("\r\nConnection:"));
    EXPECT_EQ(std::string::npos, sent[0].find("Proxy-Authorization"));
    ASSERT_EQ(1u, responses.responses.size());
    EXPECT_EQ(200u, responses.responses[0].getStatusCode());
    TearDown();
}

// The response and the first tunnel bytes arrive in one piece: five bytes of body, "hello", then
// "TUNNEL". The stage must take exactly the five, as one more would damage the tunnel's data.
TEST_F(JHttpConnectorTest, OkBodyIsDrainedOnce) {
    vrtest::ConnectionScriptServer server(
        "[" + connection({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloTUNNEL"}, false) + "]");
    VrResult r = runPlan(server, IAuthFactoryPtr());
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    ASSERT_EQ(1u, responses.responses.size());
    VrString length;
    // The listener's copy of the response says 0 where the wire said 5, so whoever reads the
    // length later does not try to take the body a second time.
    sockets::jhttp::JHttpHeaderInterpreter(&responses.responses[0].getHeaders()).getValue("Content-Length", length);
    EXPECT_STREQ("0", length.c_str());
    // What follows the five bytes belongs to the tunnel.
    std::string rest;
    vrtest::readUpTo(*manager->getSocket(), rest, 6, 10000);
    EXPECT_EQ("TUNNEL", rest);
    TearDown();
}

// A bare "NTLM" after the authenticate message means refused credentials and gives `eNoAccess`,
// while a new challenge with data at that point is an `eAuthError` in the test above. A 401 is not
// answered even though a factory is set, and its code differs from that of a 400.
TEST_F(JHttpConnectorTest, ChallengeSelectionAndRefusals) {
    const std::string ntlm = "Proxy-Authenticate: " + ntlmChallenge() + "\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> responses;
        bool withFactory;
        VrResultCode code;
        const char* text;
    } cases[] = {
        {"Negotiate then NTLM", {proxy407("Proxy-Authenticate: Negotiate\r\n" + ntlm), kOk}, true, VrError::eNoError, ""},
        {"Negotiate alone", {proxy407("Proxy-Authenticate: Negotiate\r\n")}, true, VrNetworkError::eAuthError,
         "NTLM authentication failed"},
        {"NTLM refused", {proxy407(ntlm), proxy407("Proxy-Authenticate: NTLM\r\n")}, true, VrError::eNoAccess, ""},
        {"407 without authenticator", {proxy407(ntlm)}, false, VrNetworkError::eAuthError, "No authenticator"},
        {"401", {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"}, true,
         VrNetworkError::eHTTPError, "HTTP request failed: 401 Unauthorized"},
        {"400", {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, false, VrError::eNotFound,
         "HTTP request failed: 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrtest::ConnectionScriptServer server("[" + connection(c.responses, false) + "]");
        // The recorder still holds the previous case's responses, and `back()` below must not see
        // one of those.
        responses.responses.clear();
        VrResult r = runPlan(server, c.withFactory ? ntlmFactory() : IAuthFactoryPtr());
        EXPECT_EQ(c.code, r.getCode()) << r.getMessage();
        // An empty `text` is found in any message, so those cases check the code alone.
        EXPECT_NE(nullptr, strstr(r.getMessage(), c.text)) << r.getMessage();
        // As many requests as scripted answers means that the stage neither stopped early nor
        // tried again after the last one.
        EXPECT_EQ(c.responses.size(), requests(server).size());
        if (c.code != VrError::eNoError) {
            // The director hears the refusal's status and challenges.
            ASSERT_FALSE(responses.responses.empty());
            EXPECT_NE(0u, responses.responses.back().getStatusCode());
        }
        TearDown();
    }
}

// The first token must not linger: once the session answers with an empty token, the header from
// the first request has to be gone from the second. The search for plain "Authorization" covers
// both the proxy's and the server's header name.
TEST_F(JHttpConnectorTest, EmptyTokenRemovesTheHeader) {
    vrtest::ConnectionScriptServer server("[" + connection({proxy407("Proxy-Authenticate: Test\r\n"), kOk}, false) + "]");
    VrResult r = runPlan(server, std::make_shared<EmptySecondTokenFactory>(407));
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::vector<std::string> sent = requests(server);
    ASSERT_EQ(2u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("\r\nProxy-Authorization: Test first\r\n"));
    EXPECT_EQ(std::string::npos, sent[1].find("Authorization"));
    TearDown();
}

TEST_F(JHttpConnectorTest, NestedAuthenticationIsRefused) {
    // A server authenticator (401) meets a proxy's 407.
    vrtest::ConnectionScriptServer server("[" + connection({proxy407("Proxy-Authenticate: Test\r\n")}, false) + "]");
    VrResult r = runPlan(server, std::make_shared<EmptySecondTokenFactory>(401));
    EXPECT_EQ(VrNetworkError::eAuthError, r.getCode());
    EXPECT_STREQ("Nested authentication not supported", r.getMessage());
    // Its token went out under the server's header name.
    std::vector<std::string> sent = requests(server);
    // A single request shows that the 407 ended the run and was not answered with the server's
    // token.
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("\r\nAuthorization: Test first\r\n"));
    TearDown();
}

TEST_F(JHttpConnectorTest, FactoryWithoutSessionFails) {
    // A Basic authenticator whose stored challenge is NTLM makes no session.
    auto source = std::make_shared<vrtest::FixedCredentialsSource>("", "alice", "secret");
    auto factory = vrtest::proxyAuthenticator<JBasicAuthenticator>("127.0.0.1 : 3128", "NTLM", source);
    // This is the precondition of the test: the factory exists but hands out no session, which the
    // stage must report and not take for "no authentication needed".
    ASSERT_FALSE(factory->createSession());
    vrtest::ConnectionScriptServer server("[" + connection({}, false) + "]");
    VrResult r = runPlan(server, factory);
    EXPECT_EQ(VrNetworkError::eAuthError, r.getCode()) << r.getMessage();
    // The connection was made, but the failure comes before the CONNECT request is written.
    EXPECT_TRUE(requests(server).empty());
}

TEST_F(JHttpConnectorTest, CredentialsFailureIsPassedOn) {
    auto source = ntlmUser();
    // The session is created normally here and it is the request for credentials that fails. The
    // source's own code must come out of the run, not a general authentication error.
    source->failWith = VrError::eNoAccess;
    vrtest::ConnectionScriptServer server("[" + connection({}, false) + "]");
    VrResult r = runPlan(server, ntlmFactory(source));
    EXPECT_EQ(VrError::eNoAccess, r.getCode()) << r.getMessage();
    EXPECT_TRUE(requests(server).empty());
}

TEST_F(JHttpConnectorTest, DeadlineDuringA407IsATimeOut) {
    // The status line comes at once and the rest after 1500 ms. The deadline of 600 ms therefore
    // falls while the stage is waiting in the middle of the response head.
    vrtest::ConnectionScriptServer server(
        "[{\"close\": false, \"responses\": [{\"pieces\": [\"" +
        vrtest::toHex("HTTP/1.1 407 Proxy Authentication Required\r\n") + "\", \"" +
        vrtest::toHex("Proxy-Authenticate: " + ntlmChallenge() + "\r\nContent-Length: 0\r\n\r\n") +
        "\"], \"pauses\": [0, 1500]}]}]");
    VrResult r = runPlan(server, ntlmFactory(), 600);
    EXPECT_EQ(vrtest::DirectorRun::eTimedOut, run->outcome) << r.getMessage();
    // The end of the run must be reported once, even though the stage was still busy when the
    // deadline struck.
    EXPECT_EQ(1, run->reports);
    TearDown();
}

// A 407 declaring 100 GB of body that the proxy keeps sending as fast as it can: the body is
// dropped before the authenticate message goes out, and the deadline still ends the run on time.
TEST_F(JHttpConnectorTest, DeadlineHoldsWhileAnEndless407BodyIsDropped) {
    // The head is sent once and the 64 KB piece is repeated, so there is always more to read. A
    // stage that looped until the socket ran dry would never return to the scheduler and the
    // deadline could not fire.
    vrtest::ConnectionScriptServer server(
        "[{\"close\": false, \"responses\": [{\"pieces\": [\"" +
        vrtest::toHex(proxy407("Proxy-Authenticate: " + ntlmChallenge() + "\r\n",
                               "Content-Length: 100000000000\r\n\r\n")) +
        "\", \"" + vrtest::toHex(std::string(65536, 'x')) + "\"], \"repeat_last\": true}]}]");
    const vruint32 kDeadlineMs = 500;
    auto start = std::chrono::steady_clock::now();
    VrResult r = runPlan(server, ntlmFactory(), kDeadlineMs);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(vrtest::DirectorRun::eTimedOut, run->outcome) << r.getMessage();
    EXPECT_EQ(1, run->reports);
    // The clock also covers the set-up in `runPlan`, so connecting and stopping together have 50
    // ms beyond the 500 ms deadline.
    EXPECT_LE(took, kDeadlineMs + 50);
    // The authenticate message must wait for the end of the body, which never comes, so the first
    // CONNECT stays the only request.
    EXPECT_EQ(1u, requests(server).size());
    TearDown();
}

TEST(JHttpConnectTarget, TargetTexts) {
    const std::string suffix = config().getDomainSuffix().c_str();
    struct Case {
        JAddressPtr target;
        bool resolveByName, noFallback;
        std::string expected;
    } cases[] = {
        {address("www.example.com", "192.0.2.1"), true, false, "www.example.com:443"},
        {address("", "192.0.2.1"), true, false, "192-0-2-1" + suffix + ":443"},
        {address("www.example.com", "192.0.2.1"), false, false, "192.0.2.1:443"},
        {address("www.example.com", NULL), false, false, "www.example.com:443"},
        {address("www.example.com", NULL), false, true, ""},
        {address("", NULL, "::1"), true, false, ""},
        {address("", NULL, "::1"), false, false, ""},
        {address("::1", NULL, "::1"), true, false, "[::1]:443"},
        {address("2001:db8::7", NULL), false, false, "[2001:db8::7]:443"},
    };
    for (const Case& c : cases) {
        // A new stage per row keeps the target and options of one row from reaching the next.
        std::shared_ptr<JHttpProxyConnectorStageJedi> stage;
        ASSERT_EQ(VrError::eNoError, JHttpProxyConnectorStageJedi::create(stage).getCode());
        stage->setConfig(&config());
        stage->setTarget(c.target, 443);
        stage->setAddressOptions(c.resolveByName, c.noFallback);
        EXPECT_EQ(c.expected, stage->getConnectTarget().c_str()) << c.target->getHostText().c_str();
    }
}

// Shows what an empty target text leads to in a real run: the stage ends with `eNotFound`.
TEST(JHttpConnectTarget, NoHostFailsTheStage) {
    JScheduler scheduler;
    // A bare listener is enough, because the direct stage just needs a connection to succeed
    // before the proxy stage starts, and the test expects no CONNECT to be answered.
    vrtest::LoopbackListener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    std::shared_ptr<JSocketConnectManager> manager;
    ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
    manager->setSocketCreator(config().createTcpSocketCreator(false));
    auto direct = std::make_shared<JDirectConnectorStage>(false, false, false);
    direct->setTarget(address("", "127.0.0.1"), listener.port());
    direct->setConnectManager(manager);
    std::shared_ptr<JHttpProxyConnectorStageJedi> stage;
    ASSERT_EQ(VrError::eNoError, JHttpProxyConnectorStageJedi::create(stage).getCode());
    stage->setConfig(&config());
    // A target with neither a name nor an IPv4 address is one of those that give an empty text in
    // the table above.
    stage->setTarget(address("", NULL, "::1"), 443);
    stage->setConnectManager(manager);
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(direct);
    run->director->addStage(stage);
    VrResult r = run->run(scheduler);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    // Compares the first seven characters, so the rest of the message may change freely.
    EXPECT_EQ(0, strncmp("No host", r.getMessage(), 7)) << r.getMessage();
}
