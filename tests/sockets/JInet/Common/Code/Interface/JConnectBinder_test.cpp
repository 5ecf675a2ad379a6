// Connect binders over a scripted spec provider: one budget for the acquisition and the connect,
// the acquisition's time-out withdrawn at the provider, no report after cancel or after the binder
// is dropped, and the failure table (4005 and possible no-DNS failures ask for a verified spec for
// the address, with verify false and true; a spec that resolves by name passes the failure on).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JBasicAuth.h"
#include "JVrNtlmAuth.h"
#include "JConnectTestUtil.h"
#include "JCredentialsTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JJediConnectBinder.h"
#include "JScheduler.h"
#include "VrLogCaptureTestUtil.h"
#include "VrSquidTestUtil.h"
#include "VrTime.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// Answers only when the test says so; records every call.
class ScriptedSpecProvider : public IConnectionSpecProvider {
public:
    // The compiler is not owned; the protocol object passed in must outlive the provider.
    explicit ScriptedSpecProvider(ISpecCompiler* compiler) : compiler(compiler) {}
    void setConfig(JInetConfig*) override {}
    void setSpecStore(JConnectionSpecStore*) override {}
    void setAuthProvider(const JAuthProviderPtr&) override {}
    void setPorts(const PortList& p) override { ports = p; }
    const PortList& getPorts() override { return ports; }
    ISpecCompiler* getSpecCompiler() override { return compiler; }
    void addTargetAddresses(const JAddressList&) override {}
    void removeTargetAddresses(const JAddressList&) override {}
    // Reports the same key for any address, so no connect in these tests fails for want of one.
    // The length of 16 leaves out the terminating zero.
    bool findAddressKey(const JAddressPtr&, std::shared_ptr<VrMemBlock>& key) override {
        key = std::make_shared<VrMemBlock>("binder-test-key!", 16);
        return true;
    }
    void start() override {}
    void stop() override {}
    // Keeps the listener and returns without answering. There is room for one, so a new request
    // replaces the listener of the previous one.
    void acquireSpec(IScheduler*, IConnectionSpecListener* l) override {
        calls.push_back("acquire");
        listener = l;
    }
    void cancelAcquisition(IScheduler*, IConnectionSpecListener* l) override {
        calls.push_back("cancel");
        // Clears the listener only if it is the one that cancels, so a binder withdrawing late
        // cannot remove another binder's request.
        if (listener == l) listener = NULL;
    }
    void requestDetection() override { calls.push_back("detect"); }
    // Records the request as text, for example "verified true localhost", and waits like
    // acquireSpec(), so answer() and fail() serve both kinds of request.
    void acquireVerifiedSpec(const JAddressPtr& address, bool verify, IScheduler*, IConnectionSpecListener* l) override {
        calls.push_back(std::string("verified ") + (verify ? "true " : "false ") +
                        (address ? address->getHostText().c_str() : "<none>"));
        listener = l;
    }
    // Hands spec to the waiting listener (the scheduler's thread: the test's).
    void answer(const JConnectionSpecPtr& spec) {
        // The listener is copied and cleared before the call, because it may ask for another spec
        // from inside specAcquired(). Clearing it afterwards would wipe out that new request.
        // After a withdrawal it is NULL and the answer goes nowhere.
        IConnectionSpecListener* l = listener;
        listener = NULL;
        if (l) l->specAcquired(spec);
    }
    // Ends the waiting request with a code, with the same clear-before-call order as answer().
    void fail(VrResultCode code) {
        IConnectionSpecListener* l = listener;
        listener = NULL;
        if (l) l->specFailed(VrResult(code, "scripted"));
    }

    ISpecCompiler* compiler;
    PortList ports;
    // Not owned, and NULL when no request is open. A binder that goes away must have cleared it
    // through cancelAcquisition(), or the next answer would call a destroyed object.
    IConnectionSpecListener* listener = NULL;
    // In the order of the calls, so tests can compare whole sequences.
    std::vector<std::string> calls;
};

// A spec for a direct HTTPS connection to the given port. byName decides what a failed connect to
// a known address leads to: without it the binder asks for a verified spec, with it the listener
// hears the failure.
JConnectionSpecPtr directSpec(vruint16 port, bool byName = false) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->protocol = JProtocolId::eHttps;
    spec->connectionType = 1;
    spec->targetPort = port;
    spec->byName = byName ? 1 : 0;
    return spec;
}

// Exposes the coordinator's failure report to the test.
class OpenCifoBinder : public JCifoConnectBinder {
public:
    static std::shared_ptr<OpenCifoBinder> make() {
        JCifoConnectCoordinatorPtr coordinator;
        EXPECT_EQ(2000, JCifoConnectCoordinator::create(coordinator).getCode());
        // The constructor is private, so make_shared cannot reach it and the object is created
        // with new.
        return std::shared_ptr<OpenCifoBinder>(new OpenCifoBinder(coordinator));
    }
    // Injects a failure as the coordinator would report it: index is the address that failed, or
    // -1 when the failure belongs to no single address.
    void coordinatorFailed(VrResultCode code, vrint32 index) { handleConnectionFailed(code, index); }

private:
    explicit OpenCifoBinder(const JCifoConnectCoordinatorPtr& coordinator) : JCifoConnectBinder(coordinator) {}
};

// Builds a binder that is ready for start(). It keeps using the provider until it is destroyed, so
// tests declare the provider before the binder.
std::shared_ptr<JCifoConnectBinder> cifoBinder(vrtest::TlsNginxRig& rig, ScriptedSpecProvider& provider,
                                               const JAddressList& addresses, const std::shared_ptr<vrtest::SocketConnectOutcome>& outcome) {
    JCifoConnectBinderPtr binder;
    EXPECT_EQ(2000, JCifoConnectBinder::create(binder).getCode());
    binder->setLoggingEnabled(true);
    binder->setLogPrefix("Test connect");
    binder->setConfig(&rig.config);
    binder->setAuthProvider(JAuthProviderPtr());
    // The deleter does nothing because the provider lives on the test's stack; an ordinary shared
    // pointer would try to delete it.
    binder->setSpecProvider(std::shared_ptr<IConnectionSpecProvider>(&provider, [](IConnectionSpecProvider*) {}));
    binder->setAddresses(addresses, 0);
    binder->setListener(outcome);
    return binder;
}

}  // namespace

TEST(JConnectBinder, SpecThenConnectWithinOneBudget) {
    vrtest::TlsNginxRig rig(4096);
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    auto binder = cifoBinder(rig, provider, {rig.target()}, outcome);
    // Taken before start(), so the limit checked below covers both the wait for the spec and the
    // connect.
    vruint64 started = VrTime::getMonotonicMilliseconds();
    binder->start(&scheduler, 20000);
    // start() asks for the spec at once, before any scheduler step.
    EXPECT_EQ((std::vector<std::string>{"acquire"}), provider.calls);
    provider.answer(directSpec(rig.nginx.port()));
    ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 25000));
    ASSERT_EQ(2000, outcome->code) << rig.nginx.errors();
    EXPECT_EQ(0, outcome->index);
    vrtest::AsyncConsumer consumer;
    // Fetching a file over the socket shows that it is handed over ready for use, not merely
    // reported as connected.
    vrtest::getOverSocket(scheduler, outcome->socket, "/one.bin", consumer);
    EXPECT_TRUE(consumer.body == rig.data);
    EXPECT_LT(VrTime::getMonotonicMilliseconds() - started, 20000u);
    // The extra steps give a second report the chance to appear before the count is checked.
    for (int i = 0; i < 10; ++i) scheduler.runOnce(5);
    EXPECT_EQ(1, outcome->reports);
}

TEST(JConnectBinder, LateSpecLeavesTheCoordinatorTheRest) {
    vrtest::TlsNginxRig rig(16);
    vrtest::SilentListener silent("127.0.0.1", 0);
    ASSERT_TRUE(silent.ok());
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    auto binder = cifoBinder(rig, provider, {vrtest::ipv4Address("127.0.0.1")}, outcome);
    vruint64 started = VrTime::getMonotonicMilliseconds();
    binder->start(&scheduler, 3000);
    // Uses up 2000 of the 3000 ms before the spec arrives, which leaves the connect about 1000 ms.
    vrtest::runUntil(scheduler, [&] { return VrTime::getMonotonicMilliseconds() - started >= 2000; }, 5000);
    provider.answer(directSpec(silent.port()));
    ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { silent.poll(); return outcome->done(); }, 10000));
    EXPECT_EQ(2024, outcome->code);
    // The whole budget was 3000 ms: the connect did not get a fresh one.
    EXPECT_GE(outcome->at - started, 2900u);
    // A connect given a fresh 3000 ms would end about 5000 ms after the start, beyond this limit;
    // with the remaining 1000 ms it ends near 3000. The lower bound rules out giving up early.
    EXPECT_LT(outcome->at - started, 4500u);
}

TEST(JConnectBinder, NoSpecInTimeIsWithdrawnAnd2024) {
    vrtest::TlsNginxRig rig(16);
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    auto binder = cifoBinder(rig, provider, {rig.target()}, outcome);
    vrtest::LogCapture log;
    // The test never answers this request, so only the binder's own timer can end it.
    binder->start(&scheduler, 300);
    ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 10000));
    EXPECT_EQ(2024, outcome->code);
    EXPECT_TRUE(log.contains(1, "ConnSpec acqusition timeout"));
    EXPECT_TRUE(log.contains(1, "Test connect"));
    EXPECT_EQ((std::vector<std::string>{"acquire", "cancel"}), provider.calls);
    // The time-out also takes the binder's pointer out of the provider, so a late answer finds no
    // listener.
    EXPECT_EQ(nullptr, provider.listener);

    // A provider's failure is passed on with its code.
    auto second = std::make_shared<vrtest::SocketConnectOutcome>();
    auto other = cifoBinder(rig, provider, {rig.target()}, second);
    other->start(&scheduler, 5000);
    // The failure is delivered inside this call: the code is checked before the scheduler has run
    // a step. The steps that follow look for a second report, for instance from a timer left
    // running.
    provider.fail(4002);
    EXPECT_EQ(4002, second->code);
    EXPECT_EQ(1, second->reports);
    for (int i = 0; i < 5; ++i) scheduler.runOnce(5);
    EXPECT_EQ(1, second->reports);
}

TEST(JConnectBinder, CancelAndDropWithdrawAndReportNothing) {
    vrtest::TlsNginxRig rig(16);
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    auto binder = cifoBinder(rig, provider, {rig.target()}, outcome);
    binder->start(&scheduler, 300);
    binder->cancel();
    EXPECT_EQ((std::vector<std::string>{"acquire", "cancel"}), provider.calls);
    // 80 steps with a wait of 5 add up to 400 ms, past the 300 ms budget, so a timer that survived
    // cancel() would have fired.
    for (int i = 0; i < 80; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, outcome->reports);

    // Dropped while acquiring: the provider is left no pointer to it.
    provider.calls.clear();
    auto dropped = cifoBinder(rig, provider, {rig.target()}, outcome);
    dropped->start(&scheduler, 300);
    // Destruction alone has to withdraw the request, since nobody calls cancel() here.
    dropped.reset();
    EXPECT_EQ((std::vector<std::string>{"acquire", "cancel"}), provider.calls);
    EXPECT_EQ(nullptr, provider.listener);

    // Dropped while connecting: the coordinator is cancelled and nothing arrives.
    vrtest::SilentListener silent("127.0.0.1", 0);
    auto connecting = cifoBinder(rig, provider, {vrtest::ipv4Address("127.0.0.1")}, outcome);
    connecting->start(&scheduler, 500);
    provider.answer(directSpec(silent.port()));
    // One step after the spec gets the connect under way, so the drop hits the coordinator and not
    // the acquisition.
    scheduler.runOnce(5);
    connecting.reset();
    // Up to 1000 ms of steps, twice the 500 ms budget. The outcome is shared by all three binders,
    // so its count of 0 covers each of them.
    for (int i = 0; i < 200; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, outcome->reports);
}

TEST(JConnectBinder, FailureTable) {
    vrtest::TlsNginxRig rig(16);
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    JAddressList addresses = {vrtest::ipv4Address("127.0.0.5"), vrtest::ipv4Address("127.0.0.6")};
    struct Case {
        VrResultCode code;
        vrint32 index;
        bool byName;
        const char* line;
        const char* call;  // the verified request, or NULL when the listener hears code
    } cases[] = {
        {4002, -1, false, "connect failure, code=4002", NULL},
        {2024, -1, true, "connect failure, code=2024", NULL},
        {4005, 1, true, "authentication failure", "verified false 127.0.0.6"},
        {4005, 0, false, "authentication failure", "verified false 127.0.0.5"},
        {4002, 1, true, "connect failure, code=4002", NULL},
        {4002, 0, false, "possible no-DNS failure", "verified true 127.0.0.5"},
        // Another spec reaches the same server and the same certificate: never retried.
        {9000, 0, false, "connect failure, code=9000", NULL},
        {9001, -1, false, "connect failure, code=9001", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each row gets a new binder, since a row ends with the binder finished and its retry
        // possibly spent.
        auto binder = OpenCifoBinder::make();
        auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
        binder->setConfig(&rig.config);
        binder->setSpecProvider(std::shared_ptr<IConnectionSpecProvider>(&provider, [](IConnectionSpecProvider*) {}));
        binder->setAddresses(addresses, 0);
        binder->setListener(outcome);
        binder->start(&scheduler, 20000);
        // The binder must have received a spec first, because its byName value takes part in the
        // decision.
        provider.answer(directSpec(9, c.byName));
        vrtest::LogCapture log;
        // Removes the "acquire" of the start, so the list holds only what the failure causes.
        provider.calls.clear();
        // The scheduler is not run in this loop, so the injected failure is the one being judged,
        // not a result of the real connect.
        binder->coordinatorFailed(c.code, c.index);
        EXPECT_TRUE(log.contains(0, c.line));
        if (c.call) {
            // The listener must hear nothing yet: the binder is still trying to recover.
            EXPECT_EQ(0, outcome->reports);
            ASSERT_EQ(1u, provider.calls.size());
            EXPECT_EQ(c.call, provider.calls[0]);
            // The verified spec starts the coordinator again; its refusal is the binder's end.
            provider.fail(c.code);
            EXPECT_EQ(1, outcome->reports);
            EXPECT_EQ(c.code, outcome->code);
        } else {
            EXPECT_EQ(1, outcome->reports);
            EXPECT_EQ(c.code, outcome->code);
            EXPECT_TRUE(provider.calls.empty());
        }
        // Ends whatever the started coordinator may still have open before the next row uses the
        // same scheduler.
        binder->cancel();
    }
}

TEST(JConnectBinder, SimpleBinderRefusedAddress) {
    vrtest::TlsNginxRig rig(16);
    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName);
        vrtest::ReservedPort refused;
        JSimpleConnectBinderPtr binder;
        ASSERT_EQ(2000, JSimpleConnectBinder::create(rig.config.createTcpSocketCreator(false), binder).getCode());
        auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
        binder->setConfig(&rig.config);
        binder->setLogPrefix("Probe connect");
        binder->setSpecProvider(std::shared_ptr<IConnectionSpecProvider>(&provider, [](IConnectionSpecProvider*) {}));
        binder->setAddress(rig.target());
        binder->setListener(outcome);
        provider.calls.clear();
        vrtest::LogCapture log;
        binder->start(&scheduler, 10000);
        provider.answer(directSpec(refused.port(), byName));
        // The two variants end differently, by a report or by a second request to the provider, so
        // the loop stops at whichever comes first.
        ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done() || provider.calls.size() > 1; }, 15000));
        if (byName) {
            EXPECT_EQ(4002, outcome->code);
            // A spec that resolves by name has nothing to gain from the no-DNS retry, so the
            // provider sees no second request.
            EXPECT_EQ((std::vector<std::string>{"acquire"}), provider.calls);
        } else {
            EXPECT_EQ(0, outcome->reports);
            EXPECT_EQ((std::vector<std::string>{"acquire", "verified true localhost"}), provider.calls);
            // The same binder recovers: the first spec pointed at a refused port, this one points
            // at the running server, and the listener gets a single success.
            provider.answer(directSpec(rig.nginx.port(), false));
            ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 15000));
            EXPECT_EQ(2000, outcome->code) << rig.nginx.errors() << log.text();
            // This binder has one address, so the index it reports is 0.
            EXPECT_EQ(0, outcome->index);
        }
    }
}

// An NTLM spec against a Basic-only squid: the coordinator ends with 4005 at once.
TEST(JConnectBinder, SquidRefusingTheSpecsAuthenticationAsksForAVerifiedSpec) {
    if (!vrtest::haveSquid() || !vrtest::haveNginx()) GTEST_SKIP() << "squid or nginx not installed";
    vrtest::CredentialsStoreEnv env;
    vrtest::TlsNginxRig rig(16);
    vrtest::SquidOptions options;
    options.basicUsers = {{"carol", "Right-Pa55"}};
    vrtest::SquidServer squid(rig.dir, options);
    // The credentials record is filed under the proxy's address and port, and the port is known
    // only once squid is running.
    const std::string proxyText = "127.0.0.1 : " + std::to_string(squid.port());
    env.setRecords(vrtest::credentialsRecord("NTLM", proxyText, "carol", "Wrong-Pa55", "CORP"));
    auto auth = std::make_shared<JAuthProvider>();
    auth->setCredentialsStore(env.newStore());
    auth->setSystemCredentials(std::make_shared<JSystemCredentials>());
    // Both schemes are registered, so the failure comes from the spec insisting on NTLM while
    // squid offers Basic, not from a missing factory.
    auth->addCreator(std::make_shared<JVrNtlmAuthFactoryCreator>());
    auth->addCreator(std::make_shared<JBasicAuthFactoryCreator>());

    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eHttpProxy;
    spec->protocol = JProtocolId::eHttps;
    spec->targetPort = rig.nginx.port();
    // Resolving by name would make an ordinary connect failure final; setting it here shows that
    // 4005 is treated differently.
    spec->byName = 1;
    spec->proxy.type = JProxyType::eHttp;
    inet_pton(AF_INET, "127.0.0.1", &spec->proxy.ipv4);
    spec->proxy.port = squid.port();
    // 407 is the HTTP status of a proxy that demands authentication; the spec describes the proxy
    // as having asked for NTLM.
    spec->auth.status = 407;
    spec->auth.authType = 3;
    spec->auth.credentialKind = 2;
    spec->auth.challenge = "NTLM";

    JScheduler scheduler;
    ScriptedSpecProvider provider(&rig.https);
    auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
    auto binder = cifoBinder(rig, provider, {rig.target()}, outcome);
    binder->setAuthProvider(auth);
    vrtest::LogCapture log;
    binder->start(&scheduler, 20000);
    provider.answer(spec);
    // Also stops on a report to the listener, so a wrong outcome shows at once and not after the
    // full wait.
    ASSERT_TRUE(vrtest::runUntil(scheduler, [&] { return provider.calls.size() > 1 || outcome->done(); }, 25000));
    // Even with a spec that resolves by name, 4005 is not the listener's.
    EXPECT_EQ(0, outcome->reports) << outcome->code << squid.errors();
    EXPECT_EQ((std::vector<std::string>{"acquire", "verified false localhost"}), provider.calls);
    EXPECT_TRUE(log.contains(0, "authentication failure")) << log.text();
    // The password from the record must not reach the log at any level, even when authentication
    // fails.
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.second.find("Wrong-Pa55")) << line.second;
    // The verified request is still waiting at the provider; this withdraws it.
    binder->cancel();
}

TEST(JConnectBinder, WebSocketBinderWrapsTheProvidersCompiler) {
    JInetProtocolHttps https;
    ScriptedSpecProvider provider(&https);
    JWebSocketConnectBinderPtr binder;
    ASSERT_EQ(2000, JWebSocketConnectBinder::create("ws.test", "/socket", "chat", {}, true, false, nullptr, binder)
                        .getCode());
    binder->setSpecProvider(std::shared_ptr<IConnectionSpecProvider>(&provider, [](IConnectionSpecProvider*) {}));
    // The binder puts its own compiler around the provider's. It is a different object, but it
    // answers with the same protocol id and name.
    ISpecCompiler* compiler = binder->getSpecCompiler();
    ASSERT_NE(nullptr, compiler);
    // The cast brings both sides to the same interface type, so the comparison is between
    // interface pointers.
    EXPECT_NE(static_cast<ISpecCompiler*>(&https), compiler);
    EXPECT_EQ(https.getProtocolId(), compiler->getProtocolId());
    EXPECT_STREQ(https.getProtocolName(), compiler->getProtocolName());
    // The wrapper is kept rather than built anew for each call, so a pointer taken earlier still
    // refers to the compiler in use.
    EXPECT_EQ(compiler, binder->getSpecCompiler());
}
