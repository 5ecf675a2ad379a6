// The ten linear detectors against real peers on the ports they fix (443 and 80), in a network
// namespace of this test process's own: nginx (TLS 1.2) on 127.0.0.1:443, squid open on a free
// port and on 127.0.0.1:80 (the transparent proxy), squid with Basic, danted, the fixture server
// speaking JEDI behind TLS on 127.0.0.2:443 (and plainly on 127.0.0.2:8080) or answering 400 on
// 127.0.0.2:80, a refused port and a silent listener. Each row checks the "Trying" and "Detect:"
// lines, the outcome and the candidate spec; the silent listener meets the 10,000 ms limit on
// the manual clock. Also: the detectors the protocols make per port list, and stage logging.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JConnectDetectorBase.h"
#include "JConnectTestUtil.h"
#include "JHttpPieceServer.h"
#include "JManualClockTestUtil.h"
#include "VrDanteTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrOwnNetnsTestUtil.h"
#include "VrSquidTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Before any thread exists: the whole process, and every peer it starts, in its own namespace.
const bool g_ownNetns = vrtest::enterOwnNetworkNamespace().entered;

// The fixture sends this line once per ping, so a JEDI connection with three ping stages needs it
// three times in its script.
const char kPong[] = "JEDI response=0&jedi=100 HTTP/1.0\r\n\r\n";

// The name is "localhost" whatever ip says, there is no resolver, and the IPv6 address is all
// zero: the peer is chosen by the IPv4 text alone. Text that inet_pton can't parse leaves ip4 at
// 0.
JAddressPtr target(const char* ip) {
    IPV4 ip4 = 0;
    IPV6 ip6;
    memset(&ip6, 0, sizeof(ip6));
    inet_pton(AF_INET, ip, &ip4);
    return std::make_shared<JAddress>(IAddressResolverPtr(), VrString("localhost"), ip4, ip6);
}

// The host name stays empty, so the proxy is known by its address; port is in host order, as the
// descriptions below show it.
ProxyAddress proxyAt(vruint32 type, vruint16 port) {
    IPV4 ip4 = 0;
    inet_pton(AF_INET, "127.0.0.1", &ip4);
    return ProxyAddress(type, "", ip4, IPV6(), port);
}

// The peers, started once for the executable inside the namespace; the proxies side by side.
struct Peers {
    // The member rig, and with it nginx, is built before the body runs; the three proxies then
    // start in parallel and use its folder. Each thread fills a pointer of its own, so failures is
    // the one thing they share.
    Peers() : rig(1024, nginxOptions()) {
        std::string failures;
        std::mutex failuresMutex;
        // An exception that left a thread's function would end the process, so its text is kept
        // for the constructor to throw. start is captured by copy because the parameter is gone
        // once guarded returns; the strings and the mutex, captured by reference, last until the
        // joins.
        auto guarded = [&](const std::function<void()>& start) {
            return std::thread([&, start] {
                try {
                    start();
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> hold(failuresMutex);
                    failures += e.what();
                }
            });
        };
        std::thread a = guarded([this] { squid.reset(new vrtest::SquidServer(rig.dir, openSquid())); });
        std::thread b = guarded([this] { basicSquid.reset(new vrtest::SquidServer(basicDir, basicOptions())); });
        std::thread c = guarded([this] { dante.reset(new vrtest::DanteServer(rig.dir)); });
        // The throw below has to wait for all three joins: destroying a thread that is still
        // joinable terminates the process. After them failures can be read without the mutex.
        a.join();
        b.join();
        c.join();
        if (!failures.empty()) throw std::runtime_error(failures);
    }
    static vrtest::NginxOptions nginxOptions() {
        vrtest::NginxOptions o;
        o.serverDirectives = "listen 127.0.0.1:443 ssl;";
        return o;
    }
    static vrtest::SquidOptions openSquid() {
        vrtest::SquidOptions o;
        // The port the transparent rows connect to on 127.0.0.1.
        o.extraPorts = {80};
        return o;
    }
    static vrtest::SquidOptions basicOptions() {
        vrtest::SquidOptions o;
        // The proxy rows hand no user to the detector, so this squid answers with a 407 challenge;
        // its realm text is compared in the row checks.
        o.basicUsers = {{"dora", "Detect-secret"}};
        o.basicRealm = "vrtest proxy";
        return o;
    }
    // Members go in reverse order, so the two folders, declared first, outlive the servers that
    // keep files in them.
    vrtest::TlsNginxRig rig;
    vrtest::TempDir basicDir;  // squid keeps its files under <dir>/squid: one folder each
    std::unique_ptr<vrtest::SquidServer> squid;
    std::unique_ptr<vrtest::SquidServer> basicSquid;
    std::unique_ptr<vrtest::DanteServer> dante;
};

// Filled when the peers can't be made; REQUIRE_PEERS prints it as the reason for the skip.
std::string g_peerFailure;

Peers* peers() { return vrtest::madeOnce<Peers>(g_peerFailure); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test body. The order counts: peers() starts servers on ports 443 and 80, so the
// namespace and the installed programs are checked before it is called.
#define REQUIRE_PEERS()                                                                                  \
    do {                                                                                                 \
        VR_REQUIRE_OWN_NETNS();                                                                          \
        if (!vrtest::haveNginx() || !vrtest::haveSquid() || !vrtest::haveDante())                        \
            GTEST_SKIP() << "nginx, squid or danted not installed";                                     \
        if (peers() == nullptr) GTEST_SKIP() << "peers did not come up: " << g_peerFailure;                                 \
    } while (0)

// Keeps each report in order, so a detector that reported twice would show two entries and fail
// the comparison with a one-entry list.
class Collector : public ICandidateCollector {
public:
    void candidateSucceeded(JConnectDetectorBase*) override { outcomes.push_back("succeeded"); }
    void candidateFailed(JConnectDetectorBase*) override { outcomes.push_back("failed"); }
    std::vector<std::string> outcomes;
};

// Tells the director finishing on its own from its time limit. With one task per director, a free
// slot needs no reaction.
class DirectorOutcome : public IParallelDirectorListener {
public:
    void onParallelDone(bool success) override { heard.push_back(success ? "done true" : "done false"); }
    void onParallelTimedOut() override { heard.push_back("timed out"); }
    void onParallelSlotFree() override {}
    std::vector<std::string> heard;
};

// A detector set up as the processor would, run under a parallel director.
struct DetectorRun {
    // The detector gets raw pointers to the config and to this object's collector, so a run must
    // stay where it was built and the config must outlive it. Everything is set before addTask;
    // nothing connects until start.
    DetectorRun(const JConnectDetectorBasePtr& d, vrint32 protocol, JInetConfig* config, const JAddressPtr& address)
        : detector(d), listener(std::make_shared<DirectorOutcome>()) {
        detector->setProtocolId(protocol);
        detector->setConfig(config);
        detector->setTarget(address, std::make_shared<VrMemBlock>());
        detector->setCollector(&collector);
        EXPECT_EQ(VrError::eNoError, JParallelDirector::create(director).getCode());
        director->setListener(listener);
        director->addTask(detector);
    }
    // The director's 30,000 ms lie well above the detectors' own 10,000 ms, so a silent peer ends
    // as a failed detector and not as "timed out".
    void start(IScheduler* scheduler) { director->start(scheduler, 30000); }
    // True after a finish as well as after a timeout; the tests then look at which of the two was
    // heard.
    bool ended() const { return !listener->heard.empty(); }

    JConnectDetectorBasePtr detector;
    std::shared_ptr<DirectorOutcome> listener;
    std::shared_ptr<JParallelDirector> director;
    Collector collector;
};

// The "Detect:" lines a plan's stages log: each started stage, then its end.
std::vector<std::string> stageLines(const std::string& description,
                                    const std::vector<std::pair<std::string, std::string>>& stages, size_t count) {
    // count is the length of the whole plan and may exceed the stages given, since stages after a
    // failed one don't start and log nothing. One stage {"TCP connect", "ERR"} with count 2 gives
    // two lines, the second ending in "stage 1/2 >ERR<".
    std::vector<std::string> out;
    for (size_t i = 0; i < stages.size(); ++i) {
        out.push_back("Detect: " + stages[i].first + " to " + description);
        out.push_back("Detect: " + stages[i].first + " to " + description + " stage " + std::to_string(i + 1) + "/" +
                      std::to_string(count) + " >" + stages[i].second + "<");
    }
    return out;
}

// Keeps the lines of level 1 that begin with the 8 characters "Detect: ", in order, so that they
// can be compared with stageLines as a whole: an extra stage line fails as surely as a lacking
// one.
std::vector<std::string> detectLines(vrtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.first == 1 && line.second.compare(0, 8, "Detect: ") == 0) out.push_back(line.second);
    return out;
}

typedef std::pair<std::string, std::string> Stage;
// Stage title and logged result. An ERR stage doesn't settle the outcome: the rows with kProxyErr
// and kTransparentErr expect "succeeded".
const Stage kTcpOk{"TCP connect", "OK"}, kTcpErr{"TCP connect", "ERR"}, kSslOk{"SSL", "OK"},
    kSocksOk{"SOCKS", "OK"}, kProxyOk{"HTTP proxy", "OK"}, kProxyErr{"HTTP proxy", "ERR"},
    kTransparentOk{"TRANSPARENT", "OK"}, kTransparentErr{"TRANSPARENT", "ERR"}, kPingOk{"JEDI PING", "OK"};

}  // namespace

// The table is built first, the fixtures' scripts are derived from it, and then the rows run one
// after another on this thread, each with its own scheduler, log capture and director.
TEST(JLinearDetectors, TenDetectorsAgainstRealPeers) {
    REQUIRE_PEERS();
    Peers& p = *peers();
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(false);
    // The order within a list matters: 80 followed by 443 makes index 0 the transparent detector.
    const PortList p443{443}, p80443{80, 443}, p8080{8080};
    const std::string tls = p.rig.dir.file("server.crt"), key = p.rig.dir.file("server.key");

    // A plain listener on 127.0.0.1:8080 for the HTTPS other-port detector (no TLS stage there).
    vrtest::SilentListener plain8080("127.0.0.1", 8080);
    ASSERT_TRUE(plain8080.ok());

    struct Row {
        const char* name;
        // A factory and not a detector, so that each one is made in its own turn of the loop
        // below.
        std::function<JConnectDetectorBasePtr()> make;
        vrint32 protocol;
        const char* address;
        // The fixture this row needs: none, "jedi-tls" (127.0.0.2:443), "jedi-plain" (127.0.0.2:8080),
        // "http-400" (127.0.0.2:80).
        const char* fixture;
        std::vector<Stage> stages;
        // Stages planned, which can be more than the stages listed as run.
        size_t stageCount;
        const char* outcome;
        vruint32 type;
        // The port in the spec and the port the detector connects to and shows. They differ for a
        // working transparent proxy: the spec says 443 while the connection goes to 80.
        vruint16 specPort, shownPort;
        // Not a sign of success: the refused HTTPS rows expect 1 too. For the "jedi-tls" rows it
        // also decides whether the fixture's script holds pongs.
        vruint8 verified;
        bool downgraded;
        // Direct detectors derive it from the kind of port: 200 for 443, 180 for another port, 160
        // for transparent. By name over IPv6 adds 3, so 443 gives 203. Proxy detectors keep the
        // one they are given.
        ProxyPriority priority;
        vruint32 challengeStatus;
    };
    const ProxyPriority proxyPriority(120, 1);
    // The returned closure outlives this call, so it copies type, port and ports; the generator is
    // held by reference and has to live as long as the rows.
    auto proxy = [&](ICandidateGenerator& g, vruint32 type, vruint16 port, const PortList& ports) {
        return [&g, type, port, ports, proxyPriority]() {
            return g.createProxyDetector(false, false, proxyAt(type, port), proxyPriority, ProxySourceFlags(4096, 0),
                                         ports);
        };
    };
    // index picks the position in ports for which the detector is made.
    auto direct = [](ICandidateGenerator& g, const PortList& ports, vruint32 index, bool byName, bool ipv6) {
        return [&g, ports, index, byName, ipv6]() { return g.createDirectDetector(byName, ipv6, ports, index); };
    };
    // Two kinds of row succeed after an ERR stage. The Basic squid's 407 counts as a candidate,
    // unverified, with its challenge kept. A web server answering 400 where a transparent proxy
    // was expected leaves a downgraded candidate: type 1 with spec port 80 in place of type 8 with
    // 443.
    Row rows[] = {
        {"https direct 443 to nginx", direct(https, p443, 0, false, false), 3, "127.0.0.1", "", {kTcpOk, kSslOk}, 2,
         "succeeded", 32, 443, 443, 1, false, ProxyPriority(200, 1), 0},
        {"https direct 443 by name over IPv6, refused", direct(https, p443, 0, true, true), 3, "127.0.0.4", "",
         {kTcpErr}, 2, "failed", 32, 443, 443, 1, false, ProxyPriority(203, 1), 0},
        {"https other port 8080, no TLS", direct(https, p8080, 0, false, false), 3, "127.0.0.1", "", {kTcpOk}, 1,
         "succeeded", 32, 8080, 8080, 1, false, ProxyPriority(180, 1), 0},
        {"https SOCKS through danted", proxy(https, JProxyType::eSocks, p.dante->port(), p443), 3, "127.0.0.1", "",
         {kTcpOk, kSocksOk, kSslOk}, 3, "succeeded", 4, 443, 443, 1, false, proxyPriority, 0},
        {"https HTTP proxy through open squid", proxy(https, JProxyType::eHttp, p.squid->port(), p443), 3, "127.0.0.1",
         "", {kTcpOk, kProxyOk, kSslOk}, 3, "succeeded", 2, 443, 443, 1, false, proxyPriority, 0},
        {"https HTTP proxy through squid with Basic", proxy(https, JProxyType::eHttp, p.basicSquid->port(), p443), 3,
         "127.0.0.1", "", {kTcpOk, kProxyErr}, 3, "succeeded", 2, 443, 443, 0, false, proxyPriority, 407},
        {"https transparent through squid on port 80", direct(https, p80443, 0, false, false), 3, "127.0.0.1", "",
         {kTcpOk, kTransparentOk, kSslOk}, 3, "succeeded", 8, 443, 80, 1, false, ProxyPriority(160, 1), 0},
        {"https transparent meets a web server on port 80", direct(https, p80443, 0, false, false), 3, "127.0.0.2",
         "http-400", {kTcpOk, kTransparentErr}, 3, "succeeded", 1, 80, 80, 0, true, ProxyPriority(160, 1), 0},
        {"jedi direct 443 with pings behind TLS", direct(jedi, p443, 0, false, false), 1, "127.0.0.2", "jedi-tls",
         {kTcpOk, kSslOk, kPingOk, kPingOk, kPingOk}, 5, "succeeded", 32, 443, 443, 1, false, ProxyPriority(200, 1), 0},
        {"jedi other port 8080 with pings", direct(jedi, p8080, 0, false, false), 1, "127.0.0.2", "jedi-plain",
         {kTcpOk, kPingOk, kPingOk, kPingOk}, 4, "succeeded", 1, 8080, 8080, 1, false, ProxyPriority(180, 1), 0},
        {"jedi SOCKS through danted", proxy(jedi, JProxyType::eSocks, p.dante->port(), p443), 1, "127.0.0.2",
         "jedi-tls", {kTcpOk, kSocksOk, kSslOk}, 3, "succeeded", 4, 443, 443, 0, false, proxyPriority, 0},
        {"jedi HTTP proxy through open squid", proxy(jedi, JProxyType::eHttp, p.squid->port(), p443), 1, "127.0.0.2",
         "jedi-tls", {kTcpOk, kProxyOk, kSslOk}, 3, "succeeded", 2, 443, 443, 0, false, proxyPriority, 0},
        {"jedi transparent through squid on port 80", direct(jedi, p80443, 0, false, false), 1, "127.0.0.1", "",
         {kTcpOk, kTransparentOk, kSslOk}, 3, "succeeded", 8, 443, 80, 0, false, ProxyPriority(160, 1), 0},
        {"jedi transparent meets a web server on port 80", direct(jedi, p80443, 0, false, false), 1, "127.0.0.2",
         "http-400", {kTcpOk, kTransparentErr}, 3, "succeeded", 1, 80, 80, 0, true, ProxyPriority(160, 1), 0},
        {"https direct 443, refused", direct(https, p443, 0, false, false), 3, "127.0.0.4", "", {kTcpErr}, 2, "failed",
         32, 443, 443, 1, false, ProxyPriority(200, 1), 0},
    };
    // The fixtures serve their rows' connections in row order; started side by side, since a
    // Python start-up is slow on a loaded machine.
    typedef vrtest::ConnectionScriptServer Script;
    // Each script is a bracketed list. A size above 1 means an entry already follows the opening
    // bracket and a comma is due; the closing bracket is added when the server is made.
    std::string jediTls = "[", jediPlain = "[", http400 = "[";
    for (const Row& row : rows) {
        const std::string kind = row.fixture;
        if (kind == "jedi-tls") {
            std::vector<std::string> pongs;
            // The two JEDI rows through a proxy end after the TLS stage and send no ping, but
            // still need a connection to be served. The TLS script thus holds three connections,
            // the first with three pongs and the others with none.
            if (row.verified) pongs = {kPong, kPong, kPong};
            jediTls += (jediTls.size() > 1 ? ", " : "") + Script::connection(pongs, false);
        } else if (kind == "jedi-plain") {
            jediPlain += (jediPlain.size() > 1 ? ", " : "") + Script::connection({kPong, kPong, kPong}, false);
        } else if (kind == "http-400") {
            http400 += (http400.size() > 1 ? ", " : "") +
                       Script::connection({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
                                          true);
        }
    }
    std::unique_ptr<Script> tlsFixture, plainFixture, fixture400;
    {
        // Each thread fills its own pointer, so no lock is needed. An empty certificate and key
        // make the fixture speak plainly.
        std::thread a([&] { tlsFixture.reset(new Script(jediTls + "]", tls, key, "127.0.0.2", 443)); });
        std::thread b([&] { plainFixture.reset(new Script(jediPlain + "]", "", "", "127.0.0.2", 8080)); });
        std::thread c([&] { fixture400.reset(new Script(http400 + "]", "", "", "127.0.0.2", 80)); });
        a.join();
        b.join();
        c.join();
    }
    // Checked after the joins, since a failing ASSERT returns from the test and must not leave a
    // joinable thread behind.
    ASSERT_TRUE(tlsFixture->started());
    ASSERT_TRUE(plainFixture->started());
    ASSERT_TRUE(fixture400->started());

    // Rows have to run in table order: a row that made one connection too many or too few would
    // shift the scripted replies of the rows after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared first, gone last: sockets leave its monitor as their owners go.
        JScheduler scheduler;
        JConnectDetectorBasePtr detector = row.make();
        // The factories return null for port lists they have no detector for, and the lines below
        // dereference the result.
        ASSERT_TRUE(detector);
        vrtest::LogCapture log;
        DetectorRun run(detector, row.protocol, &p.rig.config, target(row.address));
        EXPECT_EQ(row.priority, detector->getSpec()->priority);
        // Taken before the start, because a downgrade changes the spec during the run; the log
        // lines are expected to keep this text.
        const std::string description = detector->describe().c_str();
        run.start(&scheduler);
        // Real time, and longer than the detectors' 10,000 ms, so a hanging row fails by its own
        // limit first and this loop still ends if that limit doesn't come.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!run.ended() && std::chrono::steady_clock::now() < until) {
            // Sockets and timers move on only inside runOnce; the plain listener has to be polled
            // in the same loop.
            scheduler.runOnce(10);
            plain8080.poll();
        }
        // Every outcome reaches the director as a failure: one success cancels nobody.
        EXPECT_EQ(std::vector<std::string>{"done false"}, run.listener->heard);
        EXPECT_EQ(std::vector<std::string>{row.outcome}, run.collector.outcomes);
        EXPECT_TRUE(log.has(1, "Trying " + description));
        EXPECT_EQ(stageLines(description, row.stages, row.stageCount), detectLines(log));
        // State 2 is succeeded and 3 failed; the clock test below sees 1 while the detector runs.
        EXPECT_EQ(std::string(row.outcome) == "succeeded" ? 2u : 3u, detector->getState());
        const JConnectionSpec& spec = *detector->getSpec();
        EXPECT_EQ(row.type, spec.connectionType);
        EXPECT_EQ(row.protocol, spec.protocol);
        EXPECT_EQ(row.specPort, spec.targetPort);
        EXPECT_EQ(row.shownPort, detector->getTargetPort());
        EXPECT_EQ(4u, spec.originalDetector);
        EXPECT_EQ(row.verified, detector->getExtra()->verified);
        EXPECT_EQ(row.downgraded, detector->isDowngraded());
        EXPECT_EQ(row.challengeStatus, detector->getExtra()->challengeStatus);
        if (row.challengeStatus == 407) {
            const std::list<VrString>& challenges = detector->getExtra()->challenges;
            // Must be an ASSERT: front() on an empty list is undefined.
            ASSERT_EQ(1u, challenges.size());
            EXPECT_STREQ("Basic realm=\"vrtest proxy\"", challenges.front().c_str());
        }
        if (row.downgraded) {
            EXPECT_EQ(description, detector->describe().c_str());  // still shown on port 80
        }
        // Cancelled while the scheduler, the collector and the log capture still exist; they go at
        // the end of this turn.
        run.director->cancel();
    }
}

TEST(JLinearDetectors, DescriptionsNameTargetProxyFormAndSources) {
    JInetProtocolHttps https;
    // Nothing is started here, so no peers are needed. The first two flags give the form: false,
    // false shows <ip/4> and true, true shows <dns/6>. The source flags show as [R;f], and a
    // detector without sources shows [_].
    JConnectDetectorBasePtr viaProxy = https.createProxyDetector(
        false, false, proxyAt(JProxyType::eHttp, 3128), ProxyPriority(100, 1), ProxySourceFlags(4, 1024), {443});
    ASSERT_TRUE(viaProxy);
    JAddressPtr address = target("127.0.0.1");
    viaProxy->setTarget(address, std::make_shared<VrMemBlock>());
    // The address's own text is taken as it comes, so the test fixes just what the detector adds
    // to it.
    const std::string at = address->toString().c_str();
    EXPECT_EQ(at + ":443 (proxy: HTTP=127.0.0.1:3128<ip/4>) [R;f]", viaProxy->describe().c_str());
    JConnectDetectorBasePtr transparent = https.createDirectDetector(true, true, {80, 443}, 0);
    ASSERT_TRUE(transparent);
    transparent->setTarget(address, std::make_shared<VrMemBlock>());
    EXPECT_EQ(at + ":80 <dns/6> [_]", transparent->describe().c_str());
    EXPECT_EQ(443, transparent->getSpec()->targetPort);
    // 160 for transparent plus 3 for by name over IPv6.
    EXPECT_EQ(ProxyPriority(163, 1), transparent->getSpec()->priority);
}

// What the protocols make for a port list, with TLS on other ports off.
TEST(JLinearDetectors, DetectorsPerPortList) {
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(false);
    struct Case {
        PortList ports;
        // {80, 443} gives the transparent detector at 0 and the plain 443 one at 1. {80} alone has
        // no 443 after it and gives an ordinary direct detector to port 80. Index 1 of {443} is
        // past the end and gives none.
        vruint32 index;
        vruint32 type;  // 0: none
        vruint16 specPort, shownPort;
    } directCases[] = {
        {{443}, 0, 32, 443, 443},
        {{80, 443}, 0, 8, 443, 80},
        {{80, 443}, 1, 32, 443, 443},
        {{8080}, 0, 32, 8080, 8080},
        {{80}, 0, 32, 80, 80},
        {{443}, 1, 0, 0, 0},
    };
    for (const Case& c : directCases) {
        SCOPED_TRACE(testing::Message() << c.ports.size() << "/" << c.index << "/" << c.type);
        JConnectDetectorBasePtr d = https.createDirectDetector(false, false, c.ports, c.index);
        if (c.type == 0) {
            EXPECT_FALSE(d);
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_EQ(c.type, d->getSpec()->connectionType);
        EXPECT_EQ(c.specPort, d->getSpec()->targetPort);
        EXPECT_EQ(c.shownPort, d->getTargetPort());
        EXPECT_TRUE(jedi.createDirectDetector(false, false, c.ports, c.index));
    }
    const ProxySourceFlags sources(4096, 0);
    EXPECT_TRUE(https.createProxyDetector(false, false, proxyAt(1, 3128), ProxyPriority(100, 1), sources, {443}));
    // An HTTP proxy detector is made for {443} but not for {8080}; the SOCKS one below accepts
    // 8080.
    EXPECT_FALSE(https.createProxyDetector(false, false, proxyAt(1, 3128), ProxyPriority(100, 1), sources, {8080}));
    JConnectDetectorBasePtr socks =
        https.createProxyDetector(true, false, proxyAt(2, 1080), ProxyPriority(95, 1), sources, {8080});
    ASSERT_TRUE(socks);
    EXPECT_EQ(8080, socks->getSpec()->targetPort);
    // Two numberings meet here: proxy type 2 makes a detector with connection type 4, the same as
    // in the SOCKS rows above.
    EXPECT_EQ(4u, socks->getSpec()->connectionType);
    EXPECT_EQ(ProxyPriority(95, 1), socks->getSpec()->priority);  // the factory's adjusted priority as given
}

// ---- the 10,000 ms limit on the manual clock --------------------------------------------------

namespace {
// Time stands still for the scheduler until a test calls advance, while the sockets are real.
class JLinearDetectorClockTest : public vrtest::ManualClockTest {
protected:
    JLinearDetectorClockTest() : vrtest::ManualClockTest(3000000) {}
};
}  // namespace

TEST_F(JLinearDetectorClockTest, SilentListenerMeetsTheTenSecondLimit) {
    REQUIRE_PEERS();
    vrtest::SilentListener silent("127.0.0.3", 443);
    ASSERT_TRUE(silent.ok());
    JInetProtocolHttps https;
    JConnectDetectorBasePtr detector = https.createDirectDetector(false, false, {443}, 0);
    vrtest::LogCapture log;
    DetectorRun run(detector, 3, &peers()->rig.config, target("127.0.0.3"));
    run.start(&scheduler);
    // The connection needs real time, so this wait is bounded by the steady clock; the manual
    // clock doesn't move and none of the 10,000 ms is used up.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (silent.count() == 0 && std::chrono::steady_clock::now() < until) {
        scheduler.runOnce(10);
        silent.poll();
    }
    ASSERT_EQ(1u, silent.count());
    // The listener may have accepted before the detector has noticed its connect. These rounds let
    // it finish the TCP stage and begin the SSL stage, which the log checks at the end rely on.
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    // One millisecond short of the limit the detector still runs and has reported nothing; the
    // next one ends it.
    advance(9999);
    EXPECT_EQ(1u, detector->getState());
    EXPECT_TRUE(run.collector.outcomes.empty());
    advance(1);
    EXPECT_EQ(3u, detector->getState());
    EXPECT_EQ(std::vector<std::string>{"failed"}, run.collector.outcomes);
    // "done false" and not "timed out": at 10,000 ms the director's own 30,000 are far off.
    EXPECT_EQ(std::vector<std::string>{"done false"}, run.listener->heard);
    const std::string description = detector->describe().c_str();
    std::vector<std::string> lines = detectLines(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("Detect: TCP connect to " + description + " stage 1/2 >OK<", lines[1]);
    EXPECT_EQ("Detect: SSL to " + description, lines[2]);
}

// ---- stage logging ----------------------------------------------------------------------------

TEST(JDetectStageSubmitter, NamedStagesAreLoggedUnnamedOnesAreNot) {
    std::vector<std::string> steps;
    auto director = std::make_shared<JStageDirector>();
    JDetectStageSubmitter submitter("target:443 <ip/4> [_]", director);
    // The stage reports its completion from inside its own start, so the whole plan runs within
    // director->start and no runOnce is needed.
    auto completes = [&steps](const std::string& name) {
        auto stage = std::make_shared<vrtest::LoggedStep<JStageBase>>(&steps, name);
        stage->onStart = [](vrtest::LoggedStep<JStageBase>& s) { s.reportCompleted(); };
        return stage;
    };
    submitter.submit(completes("first"), "Named");
    // NULL and an empty name both keep a stage out of the log, but it still runs and counts: the
    // last stage is logged as 4/4 and not 2/2.
    submitter.submit(completes("second"), NULL);
    submitter.submit(completes("third"), "");
    auto failing = std::make_shared<vrtest::LoggedStep<JStageBase>>(&steps, "fourth");
    failing->onStart = [](vrtest::LoggedStep<JStageBase>& s) { s.reportFailed(VrResult(VrError::eNotFound)); };
    submitter.submit(failing, "Last");
    vrtest::LogCapture log;
    JScheduler scheduler;
    // Started after the four submissions, so "Named" already shows the full count as stage 1/4.
    director->start(&scheduler, 1000);
    EXPECT_EQ((std::vector<std::string>{"start first", "start second", "start third", "start fourth"}), steps);
    EXPECT_EQ((std::vector<std::string>{"Detect: Named to target:443 <ip/4> [_]",
                                        "Detect: Named to target:443 <ip/4> [_] stage 1/4 >OK<",
                                        "Detect: Last to target:443 <ip/4> [_]",
                                        "Detect: Last to target:443 <ip/4> [_] stage 4/4 >ERR<"}),
              detectLines(log));
}

// The collector may drop the detector's last reference from inside its report (ASan watches):
// a refused other-port detector (TLS off there) run without a director.
TEST(JLinearDetectors, CollectorMayReleaseTheDetector) {
    vrtest::ReservedPort refused;  // bound, never listening
    // Owns the detector while the detector holds a plain pointer back. Resetting held inside the
    // report may destroy the detector while its own method is still on the stack, so that code
    // must not touch its members afterwards unless something else keeps it alive.
    struct Dropping : public ICandidateCollector {
        void candidateSucceeded(JConnectDetectorBase*) override { held.reset(); }
        void candidateFailed(JConnectDetectorBase*) override {
            ++failed;
            held.reset();
        }
        JConnectDetectorBasePtr held;
        int failed = 0;
    } collector;
    JScheduler scheduler;
    JInetConfig config;
    JInetProtocolHttps https;
    // The port is neither 80 nor 443 and TLS is off there, so the refused connect alone decides
    // the outcome.
    collector.held = https.createDirectDetector(false, false, {refused.port()}, 0);
    ASSERT_TRUE(collector.held);
    collector.held->setProtocolId(3);
    collector.held->setConfig(&config);
    collector.held->setTarget(target("127.0.0.1"), std::make_shared<VrMemBlock>());
    collector.held->setCollector(&collector);
    collector.held->start(&scheduler);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (collector.held && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
    // Still held here would mean that the loop ran out of time without a report.
    EXPECT_FALSE(collector.held);
    EXPECT_EQ(1, collector.failed);

    // No configuration: failed at once, from inside start.
    collector.failed = 0;
    collector.held = https.createDirectDetector(false, false, {443}, 0);
    collector.held->setCollector(&collector);
    // held is emptied while start runs, so the call goes through a plain pointer. It owns nothing
    // and must not be used once start has returned.
    JConnectDetectorBase* raw = collector.held.get();
    raw->start(&scheduler);
    EXPECT_FALSE(collector.held);
    // Reported once, without a single runOnce: the failure came from within start.
    EXPECT_EQ(1, collector.failed);
}
