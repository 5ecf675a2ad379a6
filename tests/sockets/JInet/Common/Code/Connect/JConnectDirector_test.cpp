// The connect director over the real protocol objects: the plan's TLS request by port and
// setting, a plan that cannot be built, JEDI pings timed into the extra record against the
// fixture server, a proxy's 407 answer kept, cancel; and the stage director handing a stage's
// 2000 "failure" on unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JConnectTestUtil.h"
#include "JHttpPieceServer.h"
#include "JHttpResponse.h"
#include "JInetConfig.h"
#include "JInetProductConfig.h"
#include "JInetProtocol.h"
#include "JPlanTestUtil.h"
#include "JSocketCreator.h"
#include "JSslStageTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;
using namespace sockets::jhttp;

namespace {

// A ping answer that counts as success; the refused answer used further down carries response=1
// and no jedi value. The empty line ends the header and no body follows it.
const char* const kPong = "JEDI response=0&jedi=100 HTTP/1.0\r\n\r\n";

// Only the last argument varies between tests: it is the setting that makes a plan ask for TLS on
// ports other than 443.
std::shared_ptr<JInetProductConfig> product(bool sslOnOtherPorts) {
    return std::make_shared<JInetProductConfig>(1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old",
                                                "http://www.example.com/", false, sslOnOtherPorts);
}

// Fills in just the three fields the plan depends on here. The proxy and auth parts keep their
// defaults, so a test that needs them has to set them itself.
JConnectionSpecPtr makeSpec(vruint32 type, vrint32 protocol, vruint16 port) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = type;
    spec->protocol = protocol;
    spec->targetPort = port;
    return spec;
}

// The director is handed plain addresses of config, outcome and the caller's compiler. The rig
// must therefore stay where it was built, and the compiler has to be declared before it so that it
// is destroyed after it.
struct DirectorRig {
    // EXPECT is used because a fatal ASSERT cannot stand in a constructor. A null compiler is
    // accepted, which one test uses on purpose.
    explicit DirectorRig(ISpecCompiler* compiler) {
        EXPECT_EQ(VrError::eNoError, JConnectDirector::create(director).getCode());
        // The 7 is the index the listener must get back with the outcome; the failure and cancel
        // tests compare against it.
        director->setTarget(vrtest::ipv4Address("127.0.0.1"), 7, VrMemBlockPtr());
        director->setSpecCompiler(compiler);
        director->setConfig(&config);
        director->setListener(&outcome);
        director->setSocketCreator(std::make_shared<JTcpSocketCreator>(false));
    }
    JInetConfig config;
    JConnectDirectorPtr director;
    vrtest::ConnectorOutcome outcome;
    JScheduler scheduler;
};

}  // namespace

TEST(JConnectDirector, PlanAsksForTlsBy443OrTheSetting) {
    // Port 443 asks for TLS whatever the setting, 8443 only with sslOther, and forSsl turns the
    // request off in both cases. So {8443, true, false} expects TLS and {8443, true, true} does
    // not.
    struct Case {
        vruint16 port;
        bool sslOther;
        bool forSsl;
        bool tls;
    } cases[] = {
        {443, false, false, true}, {443, true, false, true}, {8443, false, false, false},
        {8443, true, false, true}, {443, true, true, false}, {8443, true, true, false},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message, since the checks below are the same lines for all
        // six rows.
        SCOPED_TRACE(testing::Message() << c.port << " sslOther=" << c.sslOther << " forSsl=" << c.forSsl);
        JInetProtocolJedi jedi(false);
        // A new rig for each row, so no stage or recorded request from the row before can enter
        // the counts.
        DirectorRig rig(&jedi);
        ASSERT_EQ(2000, rig.config.setProductConfig(product(c.sslOther)));
        // Records each host a TLS connector is requested for, so the number of hosts equals the
        // number of TLS stages the plan asked for.
        auto tls = std::make_shared<vrtest::RecordingSslFactory>(JInetServiceId::eSslConnectorFactory);
        ASSERT_EQ(2000, rig.config.setSslConnectorFactory(tls));
        // The rule is checked alone first, then the built plan must agree with it. For {8443,
        // true, false} that means one recorded host and two stages; for {443, true, true} no host
        // and one stage.
        EXPECT_EQ(c.tls, JConnectDirector::planUsesSsl(c.port, c.forSsl, &rig.config));
        // The JEDI plan of an SSL spec has its TLS stage only on request.
        rig.director->setConnSpec(makeSpec(JConnectionType::eSsl, JProtocolId::eJedi, c.port), JSpecExtraPtr());
        // Must be set before connect, because the plan is built inside that call.
        rig.director->setForSsl(c.forSsl);
        // The scheduler is not turned before the counts are read: they depend on the plan alone,
        // so nothing needs to listen on the port.
        rig.director->connect(&rig.scheduler, 10000);
        EXPECT_EQ(c.tls ? 1u : 0u, tls->hosts.size());
        EXPECT_EQ(c.tls ? 2u : 1u, rig.director->getStageDirector()->getStageCount());
        // Ends the pending run while the rig's config, outcome and scheduler still exist.
        rig.director->cancel();
    }
}

TEST(JConnectDirector, CompileFailureReportsAtOnceAndKeepsTheFlags) {
    JInetProtocolJedi jedi(false);
    DirectorRig rig(&jedi);
    auto extra = std::make_shared<JSpecExtra>();
    // TLS asked for on 443 but no TLS service: "TCP connect" was added, "SSL" cannot be.
    rig.director->setConnSpec(makeSpec(JConnectionType::eSsl, JProtocolId::eJedi, 443), extra);
    rig.director->connect(&rig.scheduler, 10000);
    // There is no scheduler turn between connect and this check, so the failure has to reach the
    // listener from inside connect itself.
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, rig.outcome.kind);
    EXPECT_EQ(4003, rig.outcome.result.getCode()) << rig.outcome.result.getMessage();
    EXPECT_EQ(7u, rig.outcome.index);
    // Bit 1 stands for "TCP connect". The record shows how far the build got before it stopped,
    // not what was actually run.
    EXPECT_EQ(1u, extra->connectFlags);
    // One stage had already been added, but a half-built plan must not be started.
    EXPECT_FALSE(rig.director->getStageDirector()->isRunning());

    // A connection type the protocol does not handle: nothing added.
    DirectorRig other(&jedi);
    auto extra2 = std::make_shared<JSpecExtra>();
    // A stale value that connect must overwrite. Starting from 0, the check below could not tell a
    // reset record from an untouched one.
    extra2->connectFlags = 99;
    other.director->setConnSpec(makeSpec(64, JProtocolId::eJedi, 443), extra2);
    other.director->connect(&other.scheduler, 10000);
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, other.outcome.kind);
    EXPECT_EQ(4002, other.outcome.result.getCode());
    EXPECT_EQ(0u, extra2->connectFlags);

    // No spec compiler: a clear failure rather than a crash.
    DirectorRig bare(nullptr);
    // The record from the first part is passed again, but only the result code matters in this
    // part.
    bare.director->setConnSpec(makeSpec(JConnectionType::eDirect, JProtocolId::eJedi, 443), extra);
    bare.director->connect(&bare.scheduler, 10000);
    EXPECT_EQ(2005, bare.outcome.result.getCode());
}

// Three answered pings: three times in stage order, verified before handleConnected; a refused
// third ping adds no time and leaves the record unverified; without markResult no pings run.
TEST(JConnectDirector, JediPingsAreTimedAndMarkTheResult) {
    // The answers are the script for a single connection; kind and times are what must come out.
    // In the second row two pings succeed before the third is refused, so two times stay in the
    // record even though the connect fails.
    struct Case {
        std::vector<std::string> answers;
        bool mark;
        vrtest::ConnectorOutcome::Kind kind;
        size_t times;
    } cases[] = {
        {{kPong, kPong, kPong}, true, vrtest::ConnectorOutcome::eConnected, 3},
        {{kPong, kPong, "JEDI response=1 HTTP/1.0\r\n\r\n"}, true, vrtest::ConnectorOutcome::eFailed, 2},
        {{kPong}, false, vrtest::ConnectorOutcome::eConnected, 0},
    };
    for (const Case& c : cases) {
        // Wraps the one scripted connection in brackets, as the server takes a list of
        // connections.
        vrtest::HttpConnectionsServer server("[" + vrtest::HttpConnectionsServer::connection(c.answers, false) + "]");
        ASSERT_TRUE(server.started());
        JInetProtocolJedi jedi(false);
        DirectorRig rig(&jedi);
        auto extra = std::make_shared<JSpecExtra>();
        rig.director->setConnSpec(makeSpec(JConnectionType::eDirect, JProtocolId::eJedi, server.port()), extra);
        rig.director->setMarkResult(c.mark);
        vruint8 verifiedAtConnect = 0;
        // Copies the flag at the moment of the report. Reading it after the wait could not show
        // whether it was set before or after the listener was called. The lambda holds references
        // to locals, which is fine because the run ends inside this loop body.
        rig.outcome.onConnected = [&] { verifiedAtConnect = extra->verified; };
        rig.director->connect(&rig.scheduler, 20000);
        rig.outcome.wait(rig.scheduler);
        ASSERT_EQ(c.kind, rig.outcome.kind) << rig.outcome.result.getMessage();
        // One report for the whole connect, however many pings were run.
        EXPECT_EQ(1, rig.outcome.reports);
        EXPECT_EQ(c.times, extra->pingTimes.size());
        // 0x10001 is the "TCP connect" bit 1 plus 0x10000, which appears only when marking was
        // requested. The row with the refused ping expects it too, so the bit tells that pings
        // were planned, not that they succeeded.
        EXPECT_EQ(c.mark ? 0x10001u : 1u, extra->connectFlags);
        if (c.kind == vrtest::ConnectorOutcome::eConnected) {
            EXPECT_EQ(c.mark ? 1 : 0, verifiedAtConnect);
            ASSERT_TRUE(rig.outcome.socket);
            // The listener receives the very socket the manager holds, not a second connection.
            EXPECT_EQ(rig.outcome.socket, rig.director->getConnectManager()->getSocket());
        } else {
            EXPECT_EQ(2025, rig.outcome.result.getCode());
            EXPECT_EQ(0, extra->verified);
            // After a refused ping the TCP connection that had already been made must not stay
            // with the manager.
            EXPECT_FALSE(rig.director->getConnectManager()->getSocket());
        }
    }
}

namespace {

// Stands in for a proxy stage: hands the plan's response listener a 407 and fails.
class ProxyAnswerStage : public JStageBase {
public:
    // The listener is only borrowed, so it has to stay valid until start has run.
    explicit ProxyAnswerStage(IHttpResponseListener* listener) : _listener(listener) {}
    // Does all its work inside the call. The answer goes to the listener before the failure is
    // reported, so the director has seen the 407 by the time the stage ends.
    void start(IScheduler*) override {
        JHttpResponse response;
        response.setStatusLine(407, "HTTP/1.1", "Proxy Authentication Required");
        // The two challenge headers differ in case and have an unrelated one between them. Whoever
        // collects them must compare names without regard to case, skip "Via" and keep the order.
        response.getHeaders().push_back({VrString("Proxy-Authenticate"), VrString("NTLM")});
        response.getHeaders().push_back({VrString("Via"), VrString("1.1 squid")});
        response.getHeaders().push_back({VrString("proxy-authenticate"), VrString("Basic realm=\"Squid\"")});
        _listener->onResponse(response);
        reportFailed(VrResult(VrNetworkError::eHTTPError, "Proxy refused"));
    }
    // Nothing to stop: start has already reported by the time it returns.
    void cancel() override {}

private:
    IHttpResponseListener* _listener;
};

class ProxyAnswerCompiler : public ISpecCompiler {
public:
    vruint32 getProtocolId() override { return 3; }
    const char* getProtocolName() override { return "test"; }
    // Succeeds with a plan of one stage, so the failure the test sees comes from running the plan
    // and not from building it.
    VrResult buildPlan(JPlanBuilder& builder) override {
        // The listener pointer is read while the plan is being built, so it has to be in the plan
        // by then.
        builder.getPlan()->simpleSubmitter->submit(std::make_shared<ProxyAnswerStage>(builder.getPlan()->responseListener),
                                                   "HTTP proxy");
        return VrResult(VrError::eNoError);
    }
};

}  // namespace

TEST(JConnectDirector, ProxyAnswerFillsTheExtraRecord) {
    ProxyAnswerCompiler compiler;
    DirectorRig rig(&compiler);
    auto extra = std::make_shared<JSpecExtra>();
    rig.director->setConnSpec(makeSpec(JConnectionType::eHttpProxy, JProtocolId::eHttps, 443), extra);
    rig.director->connect(&rig.scheduler, 10000);
    rig.outcome.wait(rig.scheduler);
    ASSERT_EQ(vrtest::ConnectorOutcome::eFailed, rig.outcome.kind);
    // The stage's own eHTTPError arrives as the result of the connect; keeping the challenges does
    // not replace it.
    EXPECT_EQ(4004, rig.outcome.result.getCode());
    EXPECT_EQ(407u, extra->challengeStatus);
    // Two of the three headers are kept, in the order they came, and each without its header name.
    ASSERT_EQ(2u, extra->challenges.size());
    EXPECT_STREQ("NTLM", extra->challenges.front().c_str());
    EXPECT_STREQ("Basic realm=\"Squid\"", extra->challenges.back().c_str());
}

TEST(JConnectDirector, CancelReportsCancelledAndLeavesNoSocket) {
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    JInetProtocolJedi jedi(false);
    DirectorRig rig(&jedi);
    auto extra = std::make_shared<JSpecExtra>();
    rig.director->setConnSpec(makeSpec(JConnectionType::eDirect, JProtocolId::eJedi, silent.port()), extra);
    // Needed to keep the run open: without pings the connect would succeed as soon as TCP is up,
    // leaving nothing to cancel.
    rig.director->setMarkResult(true);
    rig.director->connect(&rig.scheduler, 20000);
    // The TCP stage connects; the first ping then waits for an answer that never comes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends either with a socket or after ten seconds; the assertion behind it tells the
    // two apart.
    while (!rig.director->getConnectManager()->getSocket() && std::chrono::steady_clock::now() < until)
        rig.scheduler.runOnce(10);
    ASSERT_TRUE(rig.director->getConnectManager()->getSocket());
    // The report is expected from inside cancel, as the outcome is checked with no scheduler turn
    // in between.
    rig.director->cancel();
    EXPECT_EQ(vrtest::ConnectorOutcome::eCancelled, rig.outcome.kind);
    EXPECT_EQ(7u, rig.outcome.index);
    EXPECT_FALSE(rig.director->getConnectManager()->getSocket());
    EXPECT_EQ(0, extra->verified);
    // Nothing more arrives afterwards.
    for (int i = 0; i < 20; ++i) rig.scheduler.runOnce(5);
    EXPECT_EQ(1, rig.outcome.reports);
    // Cancelling a run that has already ended must not produce a second report.
    rig.director->cancel();
    EXPECT_EQ(1, rig.outcome.reports);
}

TEST(JConnectDirector, TimeOutIsReportedAsTimedOut) {
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    JInetProtocolJedi jedi(false);
    DirectorRig rig(&jedi);
    rig.director->setConnSpec(makeSpec(JConnectionType::eDirect, JProtocolId::eJedi, silent.port()), JSpecExtraPtr());
    // Makes the silent peer matter. The TCP connection alone would succeed, so it is the
    // unanswered ping that uses up the 300 ms.
    rig.director->setMarkResult(true);
    rig.director->connect(&rig.scheduler, 300);
    rig.outcome.wait(rig.scheduler);
    EXPECT_EQ(vrtest::ConnectorOutcome::eTimedOut, rig.outcome.kind);
    EXPECT_FALSE(rig.director->getConnectManager()->getSocket());
}

namespace {
class SuccessAsFailureStage : public JStageBase {
public:
    // Reports through the failure path with a success code, the one combination a director might
    // mistake for "go on to the next stage".
    void start(IScheduler*) override { reportFailed(VrResult(VrError::eNoError)); }
    void cancel() override {}
};
}  // namespace

// A stage that ends its run early with code 2000 reaches the listener as exactly that.
TEST(JConnectDirector, StageDirectorPassesCode2000On) {
    JScheduler scheduler;
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(std::make_shared<SuccessAsFailureStage>());
    auto never = std::make_shared<SuccessAsFailureStage>();
    run->director->addStage(never);
    run->run(scheduler, 5000);
    // The path the stage reported through decides the outcome, and the code is merely carried
    // along: eFailed together with eNoError.
    EXPECT_EQ(vrtest::DirectorRun::eFailed, run->outcome);
    EXPECT_EQ(VrError::eNoError, run->result.getCode());
    EXPECT_EQ(1, run->reports);
}
