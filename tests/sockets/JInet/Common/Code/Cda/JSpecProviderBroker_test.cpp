// Spec-provider broker: the shared provider per protocol and port set, the direct fall-back, the
// "ForceVerify", "ForceRescan" and customParam_ForceMultProv switches, the UDP and cached steps,
// the creator numbers and the reset.
#include <gtest/gtest.h>

#include "JAddress.h"
#include "JSpecBrokerTestUtil.h"
#include "JSpecProviderBroker.h"
#include "JSpecStoreTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV6;
using vrtest::RecordingCreator;

namespace {

// The address is known by its name alone, with no IPv4 or IPv6 value.
JAddressPtr address(const char* name) { return std::make_shared<JAddress>(nullptr, name, 0, IPV6()); }

// A broker wired to recording creators, which the tests keep so that they can look at the
// providers made. The broker is given plain pointers to the configuration and the store; both
// belong to the base class, which is destroyed after the members, so they outlive the broker.
struct BrokerEnv : vrtest::SpecStoreEnv {
    BrokerEnv() {
        // 104 and 105 are left unregistered; the HTTPS, JEDI, UDP and cached requests in these
        // tests do not need them.
        for (vrint32 n : {100, 101, 102, 103, 106, 107}) {
            creators[n] = std::make_shared<RecordingCreator>(n);
            EXPECT_EQ(2000, broker.addCreator(n, creators[n]));
        }
        auth = std::make_shared<JAuthProvider>();
        broker.setConfig(&config);
        broker.setSpecStore(store.get());
        broker.setAuthProvider(auth);
    }
    void setSwitch(const char* name, vrint32 value) { node("/ConnectionInfo")->setInt32(name, value); }

    JSpecProviderBroker broker;
    std::map<vrint32, std::shared_ptr<RecordingCreator>> creators;
    JAuthProviderPtr auth;
};

// Looks the name up through a newly made address object, so a hit means the provider matched the
// content and not the pointer. The key itself is not needed.
bool hasAddress(const IConnectionSpecProviderPtr& provider, const char* name) {
    std::shared_ptr<VrMemBlock> key;
    return provider->findAddressKey(address(name), key);
}

}  // namespace

TEST(JSpecProviderBroker, SharedProviderPerPortSet) {
    BrokerEnv env;
    vrtest::LogCapture log;
    IConnectionSpecProviderPtr first, second, third;
    bool shared = false;
    EXPECT_EQ(2000, env.broker.getHttpsProvider({address("a.test")}, {443}, first, shared));
    EXPECT_TRUE(shared);
    EXPECT_TRUE(log.contains(1, "getHttpsProvider"));
    EXPECT_TRUE(log.contains(1, ": Creating the singleton connection spec provider"));
    ASSERT_TRUE(first);
    // The recorded order matters: configuration, store, authentication, ports and addresses must
    // all be in place before start.
    EXPECT_EQ((std::vector<std::string>{"config", "store", "auth", "ports", "addresses", "start"}),
              env.creators[106]->last()->calls());
    EXPECT_EQ(env.store.get(), std::static_pointer_cast<JConnSpecProviderBase>(first)->getSpecStore());
    EXPECT_EQ(env.auth, std::static_pointer_cast<JConnSpecProviderBase>(first)->getAuthProvider());

    log.clear();
    // {443, 443} is the same port set as {443}, so the existing provider is returned and the new
    // address is added to it, without a second creation.
    EXPECT_EQ(2000, env.broker.getHttpsProvider({address("b.test")}, {443, 443}, second, shared));
    EXPECT_TRUE(shared);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(log.contains(1, ": Matched the singleton connection spec provider"));
    EXPECT_TRUE(hasAddress(first, "b.test"));
    EXPECT_EQ(1, env.creators[106]->created.load());

    log.clear();
    // Preset to true, so the false expected below must have been written by the call.
    shared = true;
    // The shared provider serves {443} only, so {443, 80} goes to creator 107. The address is
    // given to that direct provider and the shared one stays unchanged.
    EXPECT_EQ(2000, env.broker.getHttpsProvider({address("c.test")}, {443, 80}, third, shared));
    EXPECT_FALSE(shared);
    EXPECT_NE(first, third);
    EXPECT_EQ(third, env.creators[107]->last());
    EXPECT_TRUE(log.contains(1, ": Port mismatch - returning direct connection spec provider"));
    EXPECT_EQ((std::vector<std::string>{"config", "store", "auth", "ports", "addresses"}),
              env.creators[107]->last()->calls());  // not started
    EXPECT_FALSE(hasAddress(first, "c.test"));

    // JEDI has its own slot.
    IConnectionSpecProviderPtr jedi;
    EXPECT_EQ(2000, env.broker.getJediProvider({address("j.test")}, {443}, jedi, shared));
    EXPECT_TRUE(shared);
    EXPECT_EQ(jedi, env.creators[100]->last());
}

TEST(JSpecProviderBroker, ForceMultProvAndForceVerifyMakeNewProviders) {
    // Either switch alone must have the same effect, so the body runs once for each with a fresh
    // environment.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "customParam_ForceMultProv" : "ForceVerify");
        BrokerEnv env;
        if (which == 0)
            env.config.setParameter(IJInetParam::eForceMultProv, 1);
        else
            env.setSwitch("ForceVerify", 1);
        vrtest::LogCapture log;
        IConnectionSpecProviderPtr a, b, c;
        bool shared = true;
        EXPECT_EQ(2000, env.broker.getJediProvider({address("a.test")}, {443}, a, shared));
        EXPECT_FALSE(shared);
        EXPECT_EQ(2000, env.broker.getJediProvider({address("a.test")}, {443}, b, shared));
        EXPECT_EQ(2000, env.broker.getHttpsProvider({address("a.test")}, {443}, c, shared));
        EXPECT_FALSE(shared);
        EXPECT_NE(a, b);
        EXPECT_TRUE(log.contains(1, ": Creating new connection spec provider"));
        // Unlike the direct fall-back, these unshared providers are started.
        EXPECT_EQ("start", env.creators[100]->last()->calls().back());
        EXPECT_EQ(2, env.creators[100]->created.load());
        if (which == 1) {
            // ForceVerify is only read, so it affects each request until someone clears it,
            // whereas ForceRescan is removed once seen.
            EXPECT_EQ("1", env.number("/ConnectionInfo", "ForceVerify"));  // stays set
        }
        // The slots were neither read nor filled.
        env.config.setParameter(IJInetParam::eForceMultProv, 0);
        env.setSwitch("ForceVerify", 0);
        log.clear();
        // With both switches off, a "Creating the singleton" message rather than a "Matched" one
        // proves that the earlier requests left the slot empty.
        EXPECT_EQ(2000, env.broker.getJediProvider({address("a.test")}, {443}, a, shared));
        EXPECT_TRUE(shared);
        EXPECT_TRUE(log.contains(1, ": Creating the singleton connection spec provider"));
    }
}

TEST(JSpecProviderBroker, ForceRescanDropsTheSharedProvidersOnce) {
    BrokerEnv env;
    IConnectionSpecProviderPtr jedi, https, again;
    bool shared;
    env.broker.getJediProvider({}, {443}, jedi, shared);
    env.broker.getHttpsProvider({}, {443}, https, shared);
    // A value of 0 is removed from the store like any other but does not trigger a reset, so the
    // same JEDI provider comes back.
    env.setSwitch("ForceRescan", 0);
    env.broker.getJediProvider({}, {443}, again, shared);
    EXPECT_EQ(jedi, again);
    EXPECT_EQ("<none>", env.number("/ConnectionInfo", "ForceRescan"));

    // UDP and cached requests never look at the switches.
    env.setSwitch("ForceRescan", 5);
    IConnectionSpecProviderPtr udp, cached;
    EXPECT_EQ(2000, env.broker.getUdpProvider({address("u.test")}, {8200}, udp, shared));
    EXPECT_FALSE(shared);
    EXPECT_EQ(udp, env.creators[103]->last());
    EXPECT_EQ(2000, env.broker.getCachedProvider(address("k.test"), {443}, cached));
    EXPECT_EQ(cached, env.creators[101]->last());
    EXPECT_TRUE(hasAddress(cached, "k.test"));
    EXPECT_EQ("5", env.number("/ConnectionInfo", "ForceRescan"));

    vrtest::LogCapture log;
    // One HTTPS request with the switch at 5 drops the JEDI provider too: both old ones are
    // stopped before the new HTTPS provider is made.
    env.broker.getHttpsProvider({}, {443}, again, shared);
    EXPECT_TRUE(log.has(1, "JSpecProviderBroker::_checkForCleanup: Resetting the singleton connection spec provider"));
    EXPECT_TRUE(shared);
    // The test still holds the old provider, so its memory cannot be reused and the pointer
    // comparison is reliable.
    EXPECT_NE(https, again);
    EXPECT_TRUE(env.creators[100]->made[0]->wasStopped());
    EXPECT_TRUE(env.creators[106]->made[0]->wasStopped());
    EXPECT_EQ("<none>", env.number("/ConnectionInfo", "ForceRescan"));
    IConnectionSpecProviderPtr newJedi;
    env.broker.getJediProvider({}, {443}, newJedi, shared);
    EXPECT_NE(jedi, newJedi);

    // reset stops the current shared providers but keeps the registered creators, so later
    // requests can still be served.
    env.broker.reset();
    EXPECT_TRUE(env.creators[106]->last()->wasStopped());
    EXPECT_TRUE(env.creators[100]->last()->wasStopped());
    EXPECT_TRUE(env.broker.getCreator(100));
}

// Numbers 100 to 107 are accepted and those outside give 2018. A number already taken gives 2009
// and the first creator stays. This broker has neither configuration nor store, and must cope
// without them.
TEST(JSpecProviderBroker, CreatorNumbersAndMissingCreators) {
    JSpecProviderBroker broker;
    auto creator = std::make_shared<RecordingCreator>(100);
    EXPECT_EQ(2018, broker.addCreator(99, creator));
    EXPECT_EQ(2018, broker.addCreator(108, creator));
    // The creator was built with 100 but is filed under 104: the number passed to addCreator is
    // the one that counts.
    EXPECT_EQ(2000, broker.addCreator(104, creator));
    EXPECT_EQ(2009, broker.addCreator(104, std::make_shared<RecordingCreator>(104)));
    EXPECT_EQ(creator, broker.getCreator(104));
    EXPECT_FALSE(broker.getCreator(105));

    // A real provider is passed in to show that a failed request clears the output instead of
    // leaving the old pointer.
    IConnectionSpecProviderPtr provider = std::make_shared<JConnSpecProviderDirect>(nullptr);
    bool shared = true;
    EXPECT_EQ(2018, broker.getHttpsProvider({}, {443}, provider, shared));
    EXPECT_FALSE(provider);
    EXPECT_FALSE(shared);
    EXPECT_EQ(2018, broker.getUdpProvider({}, {8200}, provider, shared));
    EXPECT_EQ(2018, broker.getCachedProvider(JAddressPtr(), {443}, provider));

    // Creator 100 without 102: the mismatch has no fall-back.
    EXPECT_EQ(2000, broker.addCreator(100, creator));
    // This fills the JEDI slot with {443}, which is what makes the {80} request on the next line a
    // mismatch.
    EXPECT_EQ(2000, broker.getJediProvider({}, {443}, provider, shared));
    EXPECT_EQ(2018, broker.getJediProvider({}, {80}, provider, shared));
    // Creators that make nothing.
    EXPECT_EQ(2000, broker.addCreator(106, std::make_shared<RecordingCreator>(106, true)));
    EXPECT_EQ(2000, broker.addCreator(107, std::make_shared<RecordingCreator>(107, true)));
    EXPECT_EQ(2000, broker.addCreator(103, std::make_shared<RecordingCreator>(103, true)));
    EXPECT_EQ(2008, broker.getHttpsProvider({}, {443}, provider, shared));
    EXPECT_EQ(2008, broker.getUdpProvider({}, {8200}, provider, shared));
}
