// Connect coordinators against real peers: HTTPS specs of several types through the simple
// coordinator to nginx (TLS 1.2), directly and through danted, each followed by a 1 MiB GET;
// refused and silent servers; the staggered coordinator's timing with listeners that accept and
// never speak, measured on the monotonic clock with a tolerance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JConnectTestUtil.h"
#include "VrDanteTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Scheduler turns are short, so a start is seen within a few ms; the machine may be loaded.
const vruint64 kEarly = 50;
// Added to upper bounds, as kEarly is taken from lower ones: a start due at 4000 ms passes from
// 3950 to 5500 ms. The windows for 4 s and 5 s overlap, so they check each start by itself and not
// the gap between two.
const vruint64 kLate = 1500;

// Leaves the proxy fields at their defaults; a caller that wants a proxy fills them in.
JConnectionSpecPtr httpsSpec(vruint32 type, vruint16 port) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = type;
    spec->protocol = JProtocolId::eHttps;
    spec->targetPort = port;
    return spec;
}

// Drives everything on the calling thread. It returns silently at the limit, so the caller must
// check the outcome afterwards. With a condition that stays false it simply runs the scheduler for
// limitMs, which is how the tests look for late reports.
void runUntil(JScheduler& scheduler, const std::function<bool()>& done, vruint32 limitMs,
              const std::function<void()>& each = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < until) {
        scheduler.runOnce(5);
        // Runs after every turn, so listeners polled here note an arrival about one turn late at
        // most.
        if (each) each();
    }
}

// The config, compiler and outcome are kept as raw pointers, so callers declare them before the
// coordinator and they are destroyed after it.
JSimpleConnectCoordinatorPtr simpleCoordinator(JInetConfig& config, ISpecCompiler* compiler,
                                               const JConnectionSpecPtr& spec, const JAddressPtr& address,
                                               vrtest::CoordinatorOutcome& outcome) {
    JSimpleConnectCoordinatorPtr coordinator;
    EXPECT_EQ(VrError::eNoError, JSimpleConnectCoordinator::create(coordinator).getCode());
    coordinator->setLogPrefix("test");
    coordinator->setSpecCompiler(compiler);
    coordinator->setConfig(&config);
    coordinator->setListener(&outcome);
    coordinator->setConnSpec(spec);
    coordinator->setSocketCreator(config.createTcpSocketCreator(false));
    coordinator->setAddress(address);
    return coordinator;
}

}  // namespace

TEST(JSimpleConnectCoordinator, HttpsSpecsDeliverASocketForAGet) {
    vrtest::TlsNginxRig rig;
    std::unique_ptr<vrtest::DanteServer> dante;
    // Without danted the pointer stays null: the SOCKS case is then counted as a failure, while
    // the direct and SSL cases still run.
    if (vrtest::haveDante()) dante.reset(new vrtest::DanteServer(rig.dir));

    struct Case {
        vruint32 type;
        bool socks;
    } cases[] = {{JConnectionType::eDirect, false}, {JConnectionType::eSsl, false}, {JConnectionType::eSocks, true}};
    for (const Case& c : cases) {
        // Adds the connection type to any failure message, since the three cases share the same
        // checks.
        SCOPED_TRACE(c.type);
        if (c.socks && !dante) {
            ADD_FAILURE() << "danted is not installed";
            continue;
        }
        // The scheduler, spec and outcome are new for each case, so the report count starts from
        // zero.
        JScheduler scheduler;
        JConnectionSpecPtr spec = httpsSpec(c.type, rig.nginx.port());
        // Marker values that must reappear in the socket's connection info: eManual as 1, and the
        // flags as the words 0x100 and 0x4.
        spec->originalDetector = JOriginalDetector::eManual;
        spec->sources = ProxySourceFlags(0x100, 0x4);
        if (c.socks) {
            // inet_pton writes network byte order; the check further down compares the same raw
            // form, so no conversion is needed.
            inet_pton(AF_INET, "127.0.0.1", &spec->proxy.ipv4);
            spec->proxy.type = JProxyType::eSocks;
            spec->proxy.port = dante->port();
        }
        vrtest::CoordinatorOutcome outcome;
        auto coordinator = simpleCoordinator(rig.config, &rig.https, spec, rig.target(), outcome);
        coordinator->start(&scheduler, 20000);
        // The limit exceeds the coordinator's 20 s, so its own time-out would be seen as an
        // outcome.
        runUntil(scheduler, [&] { return outcome.done(); }, 25000);
        ASSERT_EQ(VrError::eNoError, outcome.code) << rig.nginx.errors() << (dante ? dante->log() : "");
        ASSERT_TRUE(outcome.socket);
        EXPECT_EQ(0, outcome.index);
        const JSocketConnectionInfo& info = outcome.socket->getConnectionInfo();
        EXPECT_EQ(c.type, info.connectionType);
        EXPECT_EQ(0x100u, info.proxySource0);
        EXPECT_EQ(0x4u, info.proxySource1);
        EXPECT_EQ(1u, info.originalDetector);
        EXPECT_EQ(spec->proxy.ipv4, info.proxyIpv4);
        // Direct and SSL specs have no proxy, so their port must read 0.
        EXPECT_EQ(c.socks ? dante->port() : 0, info.proxyPort);
        vrtest::AsyncConsumer consumer;
        vrtest::getOverSocket(scheduler, outcome.socket, "/one.bin", consumer);
        EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
        EXPECT_EQ(200u, consumer.status);
        EXPECT_TRUE(consumer.body == rig.data);
        // Nothing more after the one report.
        for (int i = 0; i < 10; ++i) scheduler.runOnce(5);
        // Ten more turns have run since the GET, enough to show a second report that was already
        // queued.
        EXPECT_EQ(1, outcome.reports);
    }
}

TEST(JSimpleConnectCoordinator, RefusedPortGives4002AndSilenceGives2024) {
    vrtest::TlsNginxRig rig(16);
    {
        vrtest::ReservedPort refused;
        JScheduler scheduler;
        vrtest::LogCapture log;
        vrtest::CoordinatorOutcome outcome;
        auto coordinator = simpleCoordinator(rig.config, &rig.https, httpsSpec(1, refused.port()), rig.target(), outcome);
        coordinator->start(&scheduler, 10000);
        runUntil(scheduler, [&] { return outcome.done(); }, 15000);
        EXPECT_EQ(VrNetworkError::eConnectError, outcome.code);
        // A failed attempt carries the index of its address, here 0; the time-out below belongs to
        // no attempt and carries -1.
        EXPECT_EQ(0, outcome.index);
        EXPECT_TRUE(log.has(0, "test: Start connect to localhost(127.0.0.1<initial>)"));
    }
    {
        // The TCP connect succeeds but the TLS handshake gets no answer, so only the coordinator's
        // timer can end the attempt.
        vrtest::SilentListener silent("127.0.0.1", 0);
        ASSERT_TRUE(silent.ok());
        JScheduler scheduler;
        vrtest::LogCapture log;
        vrtest::CoordinatorOutcome outcome;
        auto coordinator = simpleCoordinator(rig.config, &rig.https, httpsSpec(1, silent.port()), rig.target(), outcome);
        // Read before start(), so the measured span covers the whole time-out.
        const vruint64 start = VrTime::getMonotonicMilliseconds();
        coordinator->start(&scheduler, 400);
        runUntil(scheduler, [&] { return outcome.done(); }, 10000);
        EXPECT_EQ(VrError::eTimeout, outcome.code);
        EXPECT_EQ(-1, outcome.index);
        // With a 400 ms time-out, anything from 350 ms on passes.
        EXPECT_GE(outcome.at - start, 400u - kEarly);
        EXPECT_TRUE(log.has(0, "test: Connect timeout"));
        for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
        EXPECT_EQ(1, outcome.reports);
    }
    {
        // Cancelled: nothing is reported.
        vrtest::SilentListener silent("127.0.0.1", 0);
        JScheduler scheduler;
        vrtest::CoordinatorOutcome outcome;
        auto coordinator = simpleCoordinator(rig.config, &rig.https, httpsSpec(1, silent.port()), rig.target(), outcome);
        // The 300 ms must still be running when cancel() comes after five short turns; otherwise
        // the time-out would be reported first.
        coordinator->start(&scheduler, 300);
        for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
        coordinator->cancel();
        // Runs 600 ms, well past the 300 ms time-out, so a timer that survived cancel() would show
        // up as a report.
        runUntil(scheduler, [&] { return false; }, 600);
        EXPECT_EQ(0, outcome.reports);
    }
}

namespace {

// A staggered coordinator wired to its own outcome. Addresses are numbered from firstIndex, which
// defaults to 10 so that a reported index cannot be mistaken for a position in the list: the third
// address is 12.
struct CifoRig {
    CifoRig(JInetConfig& config, ISpecCompiler* compiler, const JConnectionSpecPtr& spec,
            const std::vector<JAddressPtr>& addresses, vruint32 firstIndex = 10) {
        EXPECT_EQ(VrError::eNoError, JCifoConnectCoordinator::create(coordinator).getCode());
        coordinator->setLogPrefix("cifo");
        coordinator->setSpecCompiler(compiler);
        coordinator->setConfig(&config);
        coordinator->setListener(&outcome);
        coordinator->setConnSpec(spec);
        coordinator->setAddresses(addresses, firstIndex);
    }
    JCifoConnectCoordinatorPtr coordinator;
    vrtest::CoordinatorOutcome outcome;
};

}  // namespace

// The port refuses at once, yet the failure is held back until 5 s have passed. It then speaks for
// the whole list and carries -1, unlike the simple coordinator, which names the address.
TEST(JCifoConnectCoordinator, OneRefusedAddressFailsNoEarlierThanTheMinimum) {
    vrtest::TlsNginxRig rig(16);
    vrtest::ReservedPort refused;
    JScheduler scheduler;
    CifoRig cifo(rig.config, &rig.https, httpsSpec(1, refused.port()), {rig.target()});
    vrtest::LogCapture log;
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    cifo.coordinator->start(&scheduler, 20000);
    runUntil(scheduler, [&] { return cifo.outcome.done(); }, 25000);
    EXPECT_EQ(VrNetworkError::eConnectError, cifo.outcome.code);
    EXPECT_EQ(-1, cifo.outcome.index);
    // No kEarly here: 5000 ms is a firm minimum, and the report may come up to 6500 ms.
    EXPECT_GE(cifo.outcome.at - start, 5000u);
    EXPECT_LE(cifo.outcome.at - start, 5000u + kLate);
    EXPECT_TRUE(log.has(2, "cifo: Connect failed"));
}

// Three silent addresses: attempts at about 0, 4 and 5 s after the grant, then the time-out.
TEST(JCifoConnectCoordinator, SilentAddressesStartStaggeredAndTimeOut) {
    vrtest::TlsNginxRig rig(16);
    vrtest::SilentListener first("127.0.0.1", 0);
    ASSERT_TRUE(first.ok());
    // The spec has one target port for all addresses, so the first listener takes a free port and
    // the other two bind the same number on their own loopback addresses.
    vrtest::SilentListener second("127.0.0.2", first.port());
    vrtest::SilentListener third("127.0.0.3", first.port());
    ASSERT_TRUE(second.ok() && third.ok());
    JScheduler scheduler;
    CifoRig cifo(rig.config, &rig.https, httpsSpec(1, first.port()),
                 {vrtest::ipv4Address("127.0.0.1"), vrtest::ipv4Address("127.0.0.2"), vrtest::ipv4Address("127.0.0.3")});
    vrtest::LogCapture log;
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    // Leaves 1.5 s after the third start at 5 s, so all three attempts are under way when the
    // time-out ends them.
    cifo.coordinator->start(&scheduler, 6500);
    runUntil(scheduler, [&] { return cifo.outcome.done(); }, 15000, [&] {
        // Polled on each turn, because the arrival times compared below are taken from these
        // listeners.
        first.poll();
        second.poll();
        third.poll();
    });
    EXPECT_EQ(VrError::eTimeout, cifo.outcome.code);
    EXPECT_EQ(-1, cifo.outcome.index);
    // ASSERT, since the firstAt values below mean nothing for a listener that saw no connection.
    ASSERT_EQ(1u, first.count());
    ASSERT_EQ(1u, second.count());
    ASSERT_EQ(1u, third.count());
    EXPECT_LE(first.firstAt - start, kLate);
    EXPECT_GE(second.firstAt - start, 4000u - kEarly);
    EXPECT_LE(second.firstAt - start, 4000u + kLate);
    EXPECT_GE(third.firstAt - start, 5000u - kEarly);
    EXPECT_LE(third.firstAt - start, 5000u + kLate);
    EXPECT_GE(cifo.outcome.at - start, 6500u - kEarly);
    EXPECT_TRUE(log.has(2, "cifo: Connect timeout"));
    // Index 12 is the first index 10 plus position 2.
    EXPECT_TRUE(log.has(5, "cifo: Start connect to 127.0.0.3 (index=12)"));
    // Both units must be free again. The subtraction is unsigned, so a count of 1 would wrap to a
    // huge number and fail as well.
    EXPECT_EQ(0u, rig.config.getConnectSemaphore()->getCount() - 2u);
}

// The first address refused at once: the second still waits for the fourth tick.
TEST(JCifoConnectCoordinator, EarlyRefusalDoesNotHurryTheNextAttempt) {
    vrtest::TlsNginxRig rig(16);
    vrtest::SilentListener second("127.0.0.2", 0);
    ASSERT_TRUE(second.ok());
    // It listens although it should not be reached: if the refusal moved the schedule forward, the
    // connection would be counted here.
    vrtest::SilentListener third("127.0.0.3", second.port());
    ASSERT_TRUE(third.ok());
    JScheduler scheduler;
    // Nothing listens on 127.0.0.4 at that port: refused.
    CifoRig cifo(rig.config, &rig.https, httpsSpec(1, second.port()),
                 {vrtest::ipv4Address("127.0.0.4"), vrtest::ipv4Address("127.0.0.2"), vrtest::ipv4Address("127.0.0.3")}, 0);
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    // Chosen between the second start at 4 s and the third at 5 s, so the time-out comes while the
    // third address is still waiting.
    cifo.coordinator->start(&scheduler, 4600);
    runUntil(scheduler, [&] { return cifo.outcome.done(); }, 15000, [&] {
        second.poll();
        third.poll();
    });
    EXPECT_EQ(VrError::eTimeout, cifo.outcome.code);
    ASSERT_EQ(1u, second.count());
    EXPECT_GE(second.firstAt - start, 4000u - kEarly);
    EXPECT_EQ(0u, third.count());
}

namespace {

// A stage that fails with 4005 at once (the target 127.0.0.2) or never reports (others).
class AuthVerdictStage : public JStageBase {
public:
    // Stands in for a network stage, so the verdict and its moment are fixed by the target
    // address.
    explicit AuthVerdictStage(bool refuse) : _refuse(refuse) {}
    void start(IScheduler*) override {
        // Reports from inside start(), so the coordinator gets the verdict while it is still
        // launching the attempt.
        if (_refuse) reportFailed(VrResult(VrNetworkError::eAuthError, "All authenticators failed"));
    }
    // Counted in a static, because the stages are made inside the compiler and the test holds no
    // pointer to them. A test must set it to zero before use.
    void cancel() override { ++cancels; }
    static int cancels;

private:
    bool _refuse;
};
int AuthVerdictStage::cancels = 0;

class AuthVerdictCompiler : public ISpecCompiler {
public:
    vruint32 getProtocolId() override { return 3; }
    const char* getProtocolName() override { return "test"; }
    // Runs for each attempt with that attempt's address as the plan's target, which lets one
    // compiler give different results within a single coordinator.
    VrResult buildPlan(JPlanBuilder& builder) override {
        bool refuse = builder.getPlan()->target->toString() == VrString("127.0.0.2");
        // A single stage makes up the plan, so its result is the result of the attempt.
        builder.getPlan()->simpleSubmitter->submit(std::make_shared<AuthVerdictStage>(refuse), "HTTP proxy");
        return VrResult(VrError::eNoError);
    }
};

}  // namespace

TEST(JCifoConnectCoordinator, AuthFailureEndsEverythingWithItsIndex) {
    // No servers are needed: the stages open no sockets and the addresses serve only to pick a
    // verdict.
    JInetConfig config;
    AuthVerdictCompiler compiler;
    JScheduler scheduler;
    CifoRig cifo(config, &compiler, httpsSpec(2, 443),
                 {vrtest::ipv4Address("127.0.0.1"), vrtest::ipv4Address("127.0.0.2"), vrtest::ipv4Address("127.0.0.3")}, 20);
    AuthVerdictStage::cancels = 0;
    const vruint64 start = VrTime::getMonotonicMilliseconds();
    cifo.coordinator->start(&scheduler, 20000);
    runUntil(scheduler, [&] { return cifo.outcome.done(); }, 15000);
    EXPECT_EQ(VrNetworkError::eAuthError, cifo.outcome.code);
    // First index 20 plus position 1: the failure belongs to 127.0.0.2.
    EXPECT_EQ(21, cifo.outcome.index);
    // The second address starts at 4 s and fails at once. The report comes then, without the 5 s
    // minimum that applies to a refused connection.
    EXPECT_GE(cifo.outcome.at - start, 4000u - kEarly);
    EXPECT_LE(cifo.outcome.at - start, 4000u + kLate);
    // The first attempt was cancelled, the third never started.
    EXPECT_EQ(1, AuthVerdictStage::cancels);
    EXPECT_EQ(2u, cifo.coordinator->getStartedCount());
    // Both units are already free when the failure is seen, with no further turns needed.
    EXPECT_EQ(2u, config.getConnectSemaphore()->getCount());
    // From about 4 s this runs past the 5 s mark, where the third address would have started.
    runUntil(scheduler, [&] { return false; }, 1200);
    EXPECT_EQ(1, cifo.outcome.reports);
}

TEST(JCifoConnectCoordinator, NoAddressesEndWithTheTimeOut) {
    JInetConfig config;
    JInetProtocolHttps https;
    JScheduler scheduler;
    // An empty list is not an error by itself: the coordinator starts nothing and waits for its
    // time-out.
    CifoRig cifo(config, &https, httpsSpec(1, 443), {});
    cifo.coordinator->start(&scheduler, 300);
    runUntil(scheduler, [&] { return cifo.outcome.done(); }, 10000);
    EXPECT_EQ(VrError::eTimeout, cifo.outcome.code);
    EXPECT_EQ(0u, cifo.coordinator->getStartedCount());
}

namespace {

// Records the advisory calls in one order list shared with the owner's outcome.
class AdvisoryRecorder : public IConnectAdvisoryListener {
public:
    // The list belongs to the test and must outlive the recorder. OrderedOutcome writes to the
    // same one, so the order of calls between the two listeners becomes visible.
    explicit AdvisoryRecorder(std::vector<std::string>* order) : _order(order) {}
    void handleConnectSucceeded(vruint32 index, const JSocketPtr& socket) override {
        // The word "socket" is added only for a non-null pointer, so comparing the strings also
        // checks that a socket was passed.
        _order->push_back("advisory succeeded " + std::to_string(index) + (socket ? " socket" : ""));
    }
    void handleConnectFailed() override { _order->push_back("advisory failed"); }

private:
    std::vector<std::string>* _order;
};

class OrderedOutcome : public vrtest::CoordinatorOutcome {
public:
    explicit OrderedOutcome(std::vector<std::string>* order) : _order(order) {}
    void onCoordinatorConnected(const JSocketPtr& s, vruint32 i) override {
        // Noted before the base class stores the result, which the test's done() condition depends
        // on.
        _order->push_back("owner connected " + std::to_string(i));
        vrtest::CoordinatorOutcome::onCoordinatorConnected(s, i);
    }
    void handleConnectionFailed(VrResultCode c, vrint32 i) override {
        _order->push_back("owner failed " + std::to_string(c));
        vrtest::CoordinatorOutcome::handleConnectionFailed(c, i);
    }

private:
    std::vector<std::string>* _order;
};

}  // namespace

// The first address answers: the advisory listener hears first, the socket carries the spec's
// type, and the unit goes back.
TEST(JCifoConnectCoordinator, SuccessTellsTheAdvisoryListenerFirst) {
    vrtest::SilentListener open("127.0.0.1", 0);
    ASSERT_TRUE(open.ok());
    JInetConfig config;
    JInetProtocolJedi jedi(false);  // a plan of one TCP stage
    JScheduler scheduler;
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eDirect;
    spec->protocol = JProtocolId::eJedi;
    spec->targetPort = open.port();
    // Declared before both listeners, which keep its address.
    std::vector<std::string> order;
    AdvisoryRecorder advisory(&order);
    OrderedOutcome outcome(&order);
    JCifoConnectCoordinatorPtr coordinator;
    ASSERT_EQ(VrError::eNoError, JCifoConnectCoordinator::create(coordinator).getCode());
    coordinator->setSpecCompiler(&jedi);
    coordinator->setConfig(&config);
    coordinator->setListener(&outcome);
    coordinator->setAdvisoryListener(&advisory);
    coordinator->setConnSpec(spec);
    coordinator->setAddresses({vrtest::ipv4Address("127.0.0.1"), vrtest::ipv4Address("127.0.0.2")}, 7);
    coordinator->start(&scheduler, 10000);
    runUntil(scheduler, [&] { return outcome.done(); }, 10000);
    ASSERT_EQ(VrError::eNoError, outcome.code);
    // The index is 7, the first index plus position 0, and both listeners get the same one.
    EXPECT_EQ((std::vector<std::string>{"advisory succeeded 7 socket", "owner connected 7"}), order);
    ASSERT_TRUE(outcome.socket);
    // 1 is the direct type set in the spec above.
    EXPECT_EQ(1u, outcome.socket->getConnectionInfo().connectionType);
    // The unit is back although the test still holds the socket: it covers connecting, not the
    // life of the connection.
    EXPECT_EQ(2u, config.getConnectSemaphore()->getCount());
    // The tick is gone: nothing starts or reports later.
    runUntil(scheduler, [] { return false; }, 1200);
    EXPECT_EQ(1, outcome.reports);
    // The second address was not started, even with the extra time.
    EXPECT_EQ(1u, coordinator->getStartedCount());
}

TEST(JCifoConnectCoordinator, TimeOutTellsTheAdvisoryListenerFirst) {
    JInetConfig config;
    JInetProtocolHttps https;
    JScheduler scheduler;
    std::vector<std::string> order;
    AdvisoryRecorder advisory(&order);
    OrderedOutcome outcome(&order);
    JCifoConnectCoordinatorPtr coordinator;
    ASSERT_EQ(VrError::eNoError, JCifoConnectCoordinator::create(coordinator).getCode());
    coordinator->setSpecCompiler(&https);
    coordinator->setConfig(&config);
    coordinator->setListener(&outcome);
    coordinator->setAdvisoryListener(&advisory);
    coordinator->setConnSpec(httpsSpec(1, 443));
    // No addresses were set, so the 200 ms time-out is the one thing that can end the run.
    coordinator->start(&scheduler, 200);
    runUntil(scheduler, [&] { return outcome.done(); }, 10000);
    // 2024 is the time-out code. The advisory call carries no code or index, so the reason reaches
    // the owner alone.
    EXPECT_EQ((std::vector<std::string>{"advisory failed", "owner failed 2024"}), order);
}
