// Plain connection-spec providers: the direct spec, the cached and UDP answers from the store,
// one answer per request, withdrawals, providers dropped while their answers wait, verified-spec
// requests answered on the next turn, the creators and the manual settings' switches.
#include <gtest/gtest.h>

#include "JConnSpecProviders.h"
#include "JConnSpecProviderCda.h"
#include "JInetProtocol.h"
#include "JScheduler.h"
#include "JSpecStoreTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using vrtest::makeSpec;
using vrtest::RecordingSpecListener;

namespace {

// A creator makes a provider, made gives it a store and ports, and acquireSpec then either calls
// the listener before it returns or leaves a request in the store. A waiting request is answered
// after storeSpec, by a task that runs when runSteps turns the scheduler on the test's own thread.
// The listener keeps each answer as a line, "spec 1/32/443" for protocol, connection type and
// port, or "failed" with a code and a text. Tests that check lines without runSteps therefore
// demand an immediate answer.
void runSteps(JScheduler& scheduler, int steps = 3) {
    for (int i = 0; i < steps; ++i) scheduler.runOnce(0);
}

// The rvalue reference lets callers pass a temporary creator, as the provider is used after the
// creator is gone. The store may be NULL, which one test uses to get the answer for a missing
// store.
IConnectionSpecProviderPtr made(IConnectionSpecProviderCreator&& creator, JConnectionSpecStore* store,
                                const PortList& ports) {
    IConnectionSpecProviderPtr provider = creator.createProvider();
    if (provider) {
        provider->setSpecStore(store);
        provider->setPorts(ports);
    }
    return provider;
}

}  // namespace

TEST(JConnSpecProviderDirect, DirectSpecBeforeReturning) {
    JScheduler scheduler;
    struct Case {
        IConnectionSpecProviderCreatorPtr creator;
        vrint32 service;
        vrint32 protocol;
    } cases[] = {
        {std::make_shared<JConnSpecProviderHttpsDirectCreator>(), 107, 3},
        {std::make_shared<JConnSpecProviderJediDirectCreator>(true), 102, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        EXPECT_EQ(c.service, c.creator->getServiceId());
        IConnectionSpecProviderPtr provider = c.creator->createProvider();
        ASSERT_TRUE(provider);
        ASSERT_NE(nullptr, provider->getSpecCompiler());
        EXPECT_EQ(static_cast<vruint32>(c.protocol), provider->getSpecCompiler()->getProtocolId());
        // The first entry decides the port: with 443 and 8080 the spec is made for 443.
        provider->setPorts({443, 8080});
        RecordingSpecListener listener;
        provider->acquireSpec(&scheduler, &listener);
        // The scheduler has not run at this point, so the line can only come from the acquireSpec
        // call itself.
        ASSERT_EQ(std::vector<std::string>{"spec " + std::to_string(c.protocol) + "/1/443"}, listener.lines());
        JConnectionSpecPtr spec = listener.specs()[0];
        // A direct spec starts plain: detector 1, no proxy type and no authentication status.
        EXPECT_EQ(1u, spec->originalDetector);
        EXPECT_EQ(0, spec->byName);
        EXPECT_EQ(0u, spec->proxy.type);
        EXPECT_EQ(0u, spec->auth.status);
        provider->acquireSpec(&scheduler, &listener);
        EXPECT_NE(spec, listener.specs()[1]);  // a new spec each time
    }
    auto jedi = std::dynamic_pointer_cast<JConnSpecProviderBase>(JConnSpecProviderJediDirectCreator(true).createProvider());
    ASSERT_TRUE(jedi);
    // The flag given to the creator has to reach the protocol object that the provider was built
    // over.
    EXPECT_TRUE(std::dynamic_pointer_cast<JInetProtocolJedi>(jedi->getProtocol())->getPreferFakeSsl());

    // The low 16 bits of the first entry; no entry: no spec.
    IConnectionSpecProviderPtr provider = JConnSpecProviderHttpsDirectCreator().createProvider();
    // 0x101BB is 65536 + 443, so the low 16 bits leave 443 and the line reads "spec 3/1/443".
    provider->setPorts({0x101BB});
    RecordingSpecListener listener;
    provider->acquireSpec(&scheduler, &listener);
    provider->setPorts({});
    provider->acquireSpec(&scheduler, &listener);
    EXPECT_EQ((std::vector<std::string>{"spec 3/1/443", "failed 2008 No ConnSpec for port"}), listener.lines());
}

// Services 100 and 106 make the detection-based provider over their protocol.
TEST(JConnSpecProviderCda, CreatorsMakeTheDetectionBasedProvider) {
    struct Case {
        IConnectionSpecProviderCreatorPtr creator;
        vrint32 service;
        vrint32 protocol;
    } cases[] = {
        {std::make_shared<JConnSpecProviderHttpsCreator>(), 106, 3},
        {std::make_shared<JConnSpecProviderJediCreator>(true), 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        EXPECT_EQ(c.service, c.creator->getServiceId());
        IConnectionSpecProviderPtr provider = c.creator->createProvider();
        // createProvider returns only the interface, so the cast is what shows which provider
        // class stands behind it.
        auto cda = std::dynamic_pointer_cast<JConnSpecProviderCda>(provider);
        ASSERT_TRUE(cda);
        ASSERT_NE(nullptr, provider->getSpecCompiler());
        EXPECT_EQ(static_cast<vruint32>(c.protocol), provider->getSpecCompiler()->getProtocolId());
    }
    // As with the direct creator, the constructor's flag must arrive in the JEDI protocol.
    auto jedi = std::dynamic_pointer_cast<JConnSpecProviderBase>(JConnSpecProviderJediCreator(true).createProvider());
    ASSERT_TRUE(jedi);
    EXPECT_TRUE(std::dynamic_pointer_cast<JInetProtocolJedi>(jedi->getProtocol())->getPreferFakeSsl());
}

TEST(JConnSpecProviderCached, StoredSpecOnlyForItsPorts) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    JConnectionSpecPtr stored = makeSpec(1, 1, 80);
    env.store->storeSpec(stored);
    // This is the object the store holds, fetched so that the provider's answer can be compared
    // with it by identity.
    JConnectionSpecPtr held = env.store->getStoredSpec(1);

    // The stored spec is for port 80, so only the list that contains 80 gets it, and an empty list
    // matches nothing. 0x10050 is 65536 + 80 and does not match either: the whole entry is
    // compared here, while the direct provider cuts it to 16 bits.
    struct Case {
        PortList ports;
        std::string line;
    } cases[] = {
        {{443}, "failed 2008 No ConnSpec for port"},
        {{}, "failed 2008 No ConnSpec for port"},
        {{80, 443}, "spec 1/1/80"},
        {{0x10050}, "failed 2008 No ConnSpec for port"},
    };
    for (const Case& c : cases) {
        auto provider = made(JConnSpecProviderJediCachedCreator(false), env.store.get(), c.ports);
        EXPECT_EQ(101, JConnSpecProviderJediCachedCreator(false).getServiceId());
        RecordingSpecListener listener;
        provider->acquireSpec(&scheduler, &listener);
        ASSERT_EQ(std::vector<std::string>{c.line}, listener.lines());
        if (!listener.specs().empty()) {
            EXPECT_EQ(held, listener.specs()[0]);  // the store's object itself
        }
    }
    // With no store to wait on, the request fails at once with 2007 and does not stay open.
    auto noStore = made(JConnSpecProviderJediCachedCreator(false), NULL, {80});
    RecordingSpecListener listener;
    noStore->acquireSpec(&scheduler, &listener);
    EXPECT_EQ(std::vector<std::string>{"failed 2007 No connection spec store"}, listener.lines());
}

TEST(JConnSpecProviderCached, EachRequestAnsweredOnceToItsListener) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    auto provider = made(JConnSpecProviderJediCachedCreator(false), env.store.get(), {443});
    RecordingSpecListener first, second, third;
    // The store is still empty, so these three requests wait in it, each with its own listener.
    provider->acquireSpec(&scheduler, &first);
    provider->acquireSpec(&scheduler, &second);
    provider->acquireSpec(&scheduler, &third);
    // The listener identifies the request: only the third is withdrawn, and the pending count goes
    // from 3 to 2.
    provider->cancelAcquisition(&scheduler, &third);
    EXPECT_EQ(2u, env.store->getPendingCount());
    env.store->storeSpec(makeSpec(1, 32, 443));
    runSteps(scheduler);
    EXPECT_EQ(std::vector<std::string>{"spec 1/32/443"}, first.lines());
    EXPECT_EQ(std::vector<std::string>{"spec 1/32/443"}, second.lines());
    EXPECT_EQ(0u, third.count());
    // The provider keeps its own list of requests, and both answered and cancelled ones must have
    // left it.
    EXPECT_EQ(0u, std::static_pointer_cast<JConnSpecProviderCached>(provider)->getRequestCount());
}

TEST(JConnSpecProviderCached, DroppedWhileWaitingOrBetweenPublishAndTask) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    RecordingSpecListener listener;
    {
        // The provider dies at the end of this block with its request still open. Its destruction
        // must withdraw the request, which takes the pending count from 1 to 0.
        auto waiting = made(JConnSpecProviderJediCachedCreator(false), env.store.get(), {443});
        waiting->acquireSpec(&scheduler, &listener);
        EXPECT_EQ(1u, env.store->getPendingCount());
    }
    EXPECT_EQ(0u, env.store->getPendingCount());
    // This provider waits for a JEDI spec. Storing one moves the request from pending to
    // published, but the task that delivers it has not run yet.
    auto published = made(JConnSpecProviderUdpFakeCreator(), env.store.get(), {8200});
    published->acquireSpec(&scheduler, &listener);
    env.store->storeSpec(makeSpec(1, 1, 443));
    EXPECT_EQ(1u, env.store->getPublishedCount());
    // Dropping the provider now has to take back the published answer as well. Otherwise the task
    // would later call into an object that no longer exists.
    published.reset();
    EXPECT_EQ(0u, env.store->getPublishedCount());
    runSteps(scheduler);
    EXPECT_EQ(0u, listener.count());
    // No task may stay behind on the scheduler for either of the two dropped providers.
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST(JConnSpecProviderUdpFake, DirectUdpCopyOfTheJediSpec) {
    JScheduler scheduler;
    {
        vrtest::SpecStoreEnv env;
        auto provider = made(JConnSpecProviderUdpFakeCreator(), env.store.get(), {8200, 8201});
        EXPECT_EQ(103, JConnSpecProviderUdpFakeCreator().getServiceId());
        EXPECT_EQ(2u, provider->getSpecCompiler()->getProtocolId());
        RecordingSpecListener listener;
        provider->acquireSpec(&scheduler, &listener);  // waits for the JEDI spec
        env.store->storeSpec(makeSpec(2, 1, 9000));     // a UDP spec is not what it waits for
        runSteps(scheduler);
        EXPECT_EQ(0u, listener.count());
        // From this spec the provider makes "spec 2/1/8200": protocol 2, connection type 1 and the
        // first of its own ports replace 1, 32 and 443. The name flag, the detector and the
        // sources are carried over.
        JConnectionSpecPtr jedi = makeSpec(1, 32, 443, 3);
        jedi->byName = 1;
        jedi->sources = ProxySourceFlags(4, 0);
        env.store->storeSpec(jedi);
        runSteps(scheduler);
        ASSERT_EQ(std::vector<std::string>{"spec 2/1/8200"}, listener.lines());
        JConnectionSpecPtr copy = listener.specs()[0];
        // The answer must be a separate object, because changing the protocol and port of the held
        // one would spoil the JEDI spec for others.
        EXPECT_NE(env.store->getStoredSpec(1), copy);
        EXPECT_EQ(1, copy->byName);
        EXPECT_EQ(3u, copy->originalDetector);
        EXPECT_EQ(ProxySourceFlags(4, 0), copy->sources);
    }
    {
        vrtest::SpecStoreEnv env;
        // A JEDI spec of connection type 2 gives no UDP copy, unlike type 32 above. It is already
        // in the store, so the failure arrives before acquireSpec returns.
        env.store->storeSpec(makeSpec(1, 2, 443));
        auto provider = made(JConnSpecProviderUdpFakeCreator(), env.store.get(), {8200});
        RecordingSpecListener listener;
        provider->acquireSpec(&scheduler, &listener);
        EXPECT_EQ(std::vector<std::string>{"failed 2008 No direct connection"}, listener.lines());
    }
}

TEST(JConnSpecProviderSimple, VerifiedRequestFailsOnTheNextTurn) {
    vrtest::SpecStoreEnv env;
    JScheduler scheduler;
    auto direct = made(JConnSpecProviderHttpsDirectCreator(), env.store.get(), {443});
    auto cached = made(JConnSpecProviderJediCachedCreator(false), env.store.get(), {443});
    RecordingSpecListener a, b, c, d;
    // The direct provider is asked with false and ends with 4005, the cached one with true and
    // ends with 4002. The text is the same in both.
    direct->acquireVerifiedSpec(JAddressPtr(), false, &scheduler, &a);
    cached->acquireVerifiedSpec(JAddressPtr(), true, &scheduler, &b);
    cached->acquireVerifiedSpec(JAddressPtr(), true, &scheduler, &c);
    // Cancelling also reaches verified requests that wait for their turn: b still gets its answer
    // and c hears nothing.
    cached->cancelAcquisition(&scheduler, &c);
    {
        // This provider is gone before the scheduler turns, and its listener must stay silent.
        auto dropped = made(JConnSpecProviderUdpFakeCreator(), env.store.get(), {8200});
        dropped->acquireVerifiedSpec(JAddressPtr(), true, &scheduler, &d);
    }
    // A caller may rely on not being called back from inside acquireVerifiedSpec, even though the
    // outcome is already certain.
    EXPECT_EQ(0u, a.count() + b.count());
    runSteps(scheduler);
    EXPECT_EQ(std::vector<std::string>{"failed 4005 No verified connection spec"}, a.lines());
    EXPECT_EQ(std::vector<std::string>{"failed 4002 No verified connection spec"}, b.lines());
    EXPECT_EQ(0u, c.count());
    EXPECT_EQ(0u, d.count());
    EXPECT_EQ(0u, scheduler.getPostedTaskCount());
}

TEST(ManualConnectionSettings, Switches) {
    // Manual use needs Enabled as a non-zero number, so 7 counts and the text "1" does not.
    // Detection is switched off only when manual use is on and Use is 2: "enabled, use 2" gives
    // true and false, while "disabled, use 2" leaves detection allowed.
    struct Case {
        const char* name;
        int enabled;  // -1 missing, -2 a text
        int use;      // -1 missing
        bool manual, detection;
    } cases[] = {
        {"nothing", -1, -1, false, true},     {"enabled, use 2", 1, 2, true, false},
        {"disabled, use 2", 0, 2, false, true}, {"enabled, use missing", 1, -1, true, true},
        {"enabled 7, use 1", 7, 1, true, true}, {"enabled as text", -2, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrtest::SpecStoreEnv env;
        auto node = env.node("/ConnectionInfo/Manual");
        if (c.enabled >= 0) node->setInt32("Enabled", c.enabled);
        if (c.enabled == -2) node->setString("Enabled", "1");
        if (c.use >= 0) node->setInt32("Use", c.use);
        ManualConnectionSettings settings;
        // No config has been set yet, so this load finds nothing and must leave the defaults,
        // manual off and detection allowed, whatever the node holds.
        settings.load();
        EXPECT_FALSE(settings.isManualEnabled());
        EXPECT_TRUE(settings.isDetectionAllowed());
        settings.setConfig(&env.config);
        settings.load();
        EXPECT_EQ(c.manual, settings.isManualEnabled());
        EXPECT_EQ(c.detection, settings.isDetectionAllowed());
    }
}
