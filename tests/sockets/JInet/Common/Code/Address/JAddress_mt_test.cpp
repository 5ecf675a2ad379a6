// Addresses and the address resolver service over the resolver seam: shared lookups answered
// on each asker's scheduler thread, failures, dropped addresses and listeners, a stopped pool,
// and the log texts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JAddress.h"
#include "JAddressResolver.h"
#include "JInetTestUtil.h"
#include "JScheduler.h"
#include "VrEvent.h"
#include "VrThreadTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// The seam: "slow.example" blocks until released; "slow-missing.example" too, then is unknown;
// "both.example" has 192.0.2.2 and 2001:db8::2; "flip.example" answers 2001:db8::1 only on
// odd lookups and 192.0.2.4 only on even ones; anything else 192.0.2.1.
VrEvent* g_release = NULL;
// These counters are atomic because the lookup function raises them on pool threads while the test
// thread reads them. This one counts lookups begun, whatever their result.
std::atomic<int> g_lookups{0};
// Lookups held on g_release at this moment. Cases wait for it to reach a number before they
// release, drop or stop anything.
std::atomic<int> g_slowWaiting{0};
std::atomic<int> g_flips{0};

// Takes the place of getaddrinfo: 0 with a list in *result, or an EAI code with *result left NULL.
// The host decides the answer, and service and hints are ignored.
int seamLookup(const char* node, const char*, const addrinfo*, addrinfo** result) {
    ++g_lookups;
    *result = NULL;
    std::string host = node ? node : "";
    // Lower case lets "Both.Example" match "both.example". The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (host == "slow.example" || host == "slow-missing.example") {
        // Raised before the wait, so a test that sees the count knows the lookup has begun and has
        // not yet answered. The event is manual-reset, so a set() that falls between this line and
        // the wait is not lost.
        ++g_slowWaiting;
        g_release->wait(kVrWaitInfinite);
        --g_slowWaiting;
    }
    // Checked after the wait, so this failure too arrives only once the test has released it.
    if (host == "slow-missing.example") return EAI_NONAME;
    if (host == "both.example") {
        *result = vrtest::seamAddrInfo(AF_INET, "192.0.2.2", vrtest::seamAddrInfo(AF_INET6, "2001:db8::2", NULL));
    } else if (host == "flip.example") {
        *result = (++g_flips % 2 == 1) ? vrtest::seamAddrInfo(AF_INET6, "2001:db8::1", NULL) : vrtest::seamAddrInfo(AF_INET, "192.0.2.4", NULL);
    } else {
        *result = vrtest::seamAddrInfo(AF_INET, "192.0.2.1", NULL);
    }
    return 0;
}

// The result keeps the network byte order that inet_pton writes, the form in which the expected
// values are compared.
IPV4 v4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

IPV6 v6(const char* text) {
    IPV6 a;
    inet_pton(AF_INET6, text, a.bytes);
    return a;
}

// All sixteen bytes zero stand for "no IPv6 address", as 0 does for IPv4.
IPV6 noV6() {
    IPV6 a;
    memset(a.bytes, 0, 16);
    return a;
}

// Keeps the last outcome and counts successes and failures separately. A second answer overwrites
// the fields but adds to the count, which is how a case notices a duplicate.
class Listener : public IAddressResolvedCallback {
public:
    void onAddressResolved(IPV4 a4, IPV6 a6) override {
        ipv4 = a4;
        ipv6 = a6;
        thread = pthread_self();
        // Raised after the fields are written, so a thread that sees the new count also sees the
        // addresses and the thread that go with it. onAddressResolveFailed keeps the same order.
        ++resolved;
    }
    void onAddressResolveFailed(const VrResult& r) override {
        result = r;
        thread = pthread_self();
        ++failed;
    }
    int outcomes() const { return resolved.load() + failed.load(); }
    std::atomic<int> resolved{0};
    std::atomic<int> failed{0};
    IPV4 ipv4 = 0;
    IPV6 ipv6 = noV6();
    VrResult result;
    pthread_t thread{};
};

// Sets up the lookup function, one resolver and one scheduler for each case. The scheduler turns
// only when the test thread calls runUntil() or runSteps(), so callbacks asked for through it
// arrive inside those calls, on the test thread.
class JAddressMt : public ::testing::Test {
protected:
    void SetUp() override {
        g_release = &release;
        // Starting from zero makes the first flip.example lookup of each case number 1, which is
        // odd and so answers IPv6.
        g_flips = 0;
        g_lookups = 0;
        g_slowWaiting = 0;
        JDnsUtil::setResolver(seamLookup, vrtest::seamFreeAddrInfo);
    }
    void TearDown() override {
        // Must come before the resolver is dropped: a lookup still held on the event would keep
        // the join waiting forever.
        release.set();
        resolver.reset();  // joins the pool before the seam goes
        JDnsUtil::setResolver(NULL, NULL);
    }
    JAddressPtr address(const char* name, IPV4 ipv4 = 0, IPV6 ipv6 = noV6()) {
        return std::make_shared<JAddress>(resolver, VrString(name), ipv4, ipv6);
    }
    // The count is cumulative over the listener's life, so a second answer is awaited with
    // outcomes = 2. After 2000 turns it returns without failing, which is why callers check the
    // count themselves.
    void runUntil(const std::shared_ptr<Listener>& listener, int outcomes = 1) {
        for (int i = 0; i < 2000 && listener->outcomes() < outcomes; ++i) scheduler.runOnce(10);
    }
    // Turns the scheduler without waiting, to deliver what is already due or to show that nothing
    // more comes.
    void runSteps(int n = 5) {
        for (int i = 0; i < n; ++i) scheduler.runOnce(0);
    }

    // Manual reset lets one set() free all held lookups, as many as ten, and lets later ones pass
    // straight through.
    VrEvent release{"release", VrEvent::eManualReset};
    std::shared_ptr<JAddressResolver> resolver = std::make_shared<JAddressResolver>();
    JScheduler scheduler;
};

}  // namespace

TEST_F(JAddressMt, TwoSchedulerThreadsShareOneLookup) {
    JAddressPtr target = address("slow.example");
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    std::atomic<int> asked{0};
    // Each asker has its own scheduler and turns it on its own thread, so the answer must come
    // back there and not on the pool thread or the other asker's.
    auto asker = [&](const std::shared_ptr<Listener>& listener) {
        JScheduler own;
        target->resolve(&own, listener);
        // Raised after resolve() has returned, so asked == 2 means that both requests are in.
        ++asked;
        for (int i = 0; i < 2000 && listener->outcomes() == 0; ++i) own.runOnce(10);
    };
    std::thread a(asker, first);
    std::thread b(asker, second);
    // The release has to wait for both requests. If the lookup ended before the second one asked,
    // that one would start a lookup of its own and the count below would be 2.
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return asked.load() == 2 && g_slowWaiting.load() == 1; }));
    EXPECT_TRUE(target->isResolving());
    release.set();
    a.join();
    b.join();
    EXPECT_EQ(1, g_lookups.load());
    // Both threads are joined by now, so nothing writes to the listeners' plain fields while they
    // are read.
    ASSERT_EQ(1, first->resolved.load());
    ASSERT_EQ(1, second->resolved.load());
    EXPECT_EQ(v4("192.0.2.1"), first->ipv4);
    EXPECT_EQ(v4("192.0.2.1"), second->ipv4);
    EXPECT_TRUE(JAddress::isNone(first->ipv6));
    // Each on its own thread.
    EXPECT_FALSE(pthread_equal(first->thread, second->thread));
    EXPECT_FALSE(pthread_equal(first->thread, pthread_self()));
    EXPECT_FALSE(target->isResolving());
    EXPECT_TRUE(target->isResolved());
}

TEST_F(JAddressMt, EveryResolveWhileIdleStartsAFreshLookup) {
    JAddressPtr target = address("both.example");
    auto listener = std::make_shared<Listener>();
    target->resolve(&scheduler, listener);
    runUntil(listener);
    // The address already has an answer, yet asking again makes a new lookup instead of repeating
    // the stored one. Sharing happens only while a lookup is running.
    target->resolve(&scheduler, listener);
    runUntil(listener, 2);
    EXPECT_EQ(2, listener->resolved.load());
    EXPECT_EQ(2, g_lookups.load());
    EXPECT_EQ(v4("192.0.2.2"), listener->ipv4);
    EXPECT_EQ(v6("2001:db8::2"), listener->ipv6);
    EXPECT_TRUE(pthread_equal(pthread_self(), listener->thread));
}

TEST_F(JAddressMt, LocalhostIsLookedUpForReal) {
    // Undoes the replacement made in SetUp, so this case uses the system's own lookup.
    JDnsUtil::setResolver(NULL, NULL);
    JAddressPtr target = address("localhost");
    auto listener = std::make_shared<Listener>();
    target->resolve(&scheduler, listener);
    runUntil(listener);
    ASSERT_EQ(1, listener->resolved.load());
    // Either family is enough, since a machine may map localhost to only one of them.
    EXPECT_TRUE(listener->ipv4 == v4("127.0.0.1") || listener->ipv6 == v6("::1"));
}

TEST_F(JAddressMt, LookupFailureIsWrappedForEveryRequest) {
    // The lookup is held until both requests wait on it: one failed lookup answers both.
    JAddressPtr target = address("slow-missing.example");
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    target->resolve(&scheduler, first);
    target->resolve(&scheduler, second);
    ASSERT_TRUE(vrthreadtest::waitUntil([] { return g_slowWaiting.load() == 1; }));
    // Both requests were made from this thread before the wait, so the one held lookup has to
    // answer the two of them.
    release.set();
    runUntil(first);
    runUntil(second);
    for (auto& l : {first, second}) {
        ASSERT_EQ(1, l->failed.load());
        EXPECT_EQ(JDnsUtil::resultCodeFromResolverError(EAI_NONAME), l->result.getCode());
        std::string message = l->result.getMessage();
        size_t at = message.find("Error occurred");
        ASSERT_NE(std::string::npos, at);
        // The search starts again one character after the first match, so the text must appear
        // twice: the failure is wrapped in more than one layer.
        EXPECT_NE(std::string::npos, message.find("Error occurred", at + 1));
    }
    EXPECT_EQ(1, g_lookups.load());
    EXPECT_FALSE(target->isResolved());
}

TEST_F(JAddressMt, DroppedAddressFailsItsWaitingRequests) {
    auto listener = std::make_shared<Listener>();
    {
        // The only reference the test keeps. Leaving the block drops the address while its lookup
        // is still held on the event.
        JAddressPtr target = address("slow.example");
        target->resolve(&scheduler, listener);
        ASSERT_TRUE(vrthreadtest::waitUntil([] { return g_slowWaiting.load() == 1; }));
    }
    // The event is not yet set, so this failure comes from dropping the address and not from the
    // lookup's answer.
    runUntil(listener);
    ASSERT_EQ(1, listener->failed.load());
    EXPECT_EQ(2014, listener->result.getCode());
    EXPECT_NE(nullptr, strstr(listener->result.getMessage(), "Address resolution did not complete"));
    EXPECT_NE(nullptr, strstr(listener->result.getMessage(), "Error occurred"));
    // The lookup still running finds the address gone and reports nothing.
    release.set();
    // Stopping waits for the running lookup, so anything it might report has been posted before
    // the scheduler is turned again.
    resolver->stop();
    runSteps();
    EXPECT_EQ(1, listener->outcomes());
}

TEST_F(JAddressMt, GoneListenerGetsNothing) {
    JAddressPtr target = address("both.example");
    auto listener = std::make_shared<Listener>();
    auto kept = std::make_shared<Listener>();
    std::weak_ptr<Listener> gone = listener;
    target->resolve(&scheduler, listener);
    target->resolve(&scheduler, kept);
    // Dropped after the request but before the scheduler has had a turn. The answer then finds no
    // listener, while the one still held gets its own.
    listener.reset();
    runUntil(kept);
    EXPECT_EQ(1, kept->resolved.load());
    // Neither the address nor the scheduler may keep a listener alive; a strong reference left in
    // either would show here.
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST_F(JAddressMt, StoppedPoolFailsEveryRequestAtOnce) {
    resolver->stop();
    JAddressPtr target = address("both.example");
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    target->resolve(&scheduler, first);
    // A refused lookup must not leave the address marked as resolving, or the next request would
    // wait for an answer that never comes.
    EXPECT_FALSE(target->isResolving());
    target->resolve(&scheduler, second);
    // A single turn delivers both failures, as they were posted during resolve() itself.
    runSteps(1);
    for (auto& l : {first, second}) {
        ASSERT_EQ(1, l->failed.load());
        EXPECT_EQ(VrError::eSomeError, l->result.getCode());
        EXPECT_NE(nullptr, strstr(l->result.getMessage(), "Error returned"));
    }
    EXPECT_EQ(0, g_lookups.load());
}

TEST_F(JAddressMt, LookupsDroppedByAStoppingPoolStillReport) {
    // Ten lookups hold every worker; the rest wait in the pool's queue when it stops.
    std::vector<JAddressPtr> targets;
    std::vector<std::shared_ptr<Listener>> listeners;
    // Twelve separate addresses with the same name make twelve lookups, because sharing is per
    // address. Ten of them occupy the workers and two stay queued.
    for (int i = 0; i < 12; ++i) {
        targets.push_back(address("slow.example"));
        listeners.push_back(std::make_shared<Listener>());
        targets.back()->resolve(&scheduler, listeners.back());
    }
    ASSERT_TRUE(vrthreadtest::waitUntil([] { return g_slowWaiting.load() == 10; }));
    // Runs on a thread of its own because stop() waits for the held workers, and only this thread
    // can release them.
    std::thread stopper([&] { resolver->stop(); });
    // Once the pool refuses work (a failure at once) it is stopping.
    std::vector<JAddressPtr> probes;
    EXPECT_TRUE(vrthreadtest::waitUntil([&] {
        // A new address for each probe makes it ask the pool itself, rather than join the lookup
        // of an earlier probe that is still queued.
        probes.push_back(address("probe.example"));
        auto l = std::make_shared<Listener>();
        probes.back()->resolve(&scheduler, l);
        runSteps(1);
        return l->failed.load() == 1;
    }));
    // Released only after a probe was refused, so the two queued lookups are still in the queue
    // when the pool begins to stop.
    release.set();
    stopper.join();
    for (auto& l : listeners) runUntil(l);
    // Success and failure are both accepted here; what counts is that each listener hears exactly
    // once.
    for (auto& l : listeners) EXPECT_EQ(1, l->outcomes());
}

TEST_F(JAddressMt, HostTextAndLogText) {
    // Before any lookup.
    struct Case {
        const char* name;
        IPV4 ipv4;
        IPV6 ipv6;
        const char* hostText;
        const char* text;
    } cases[] = {
        {"Mixed.Example.COM", 0, noV6(), "mixed.example.com", "Mixed.Example.COM"},
        {"", 0, noV6(), "0.0.0.0", "0.0.0.0"},
        {"", v4("10.1.2.3"), noV6(), "10.1.2.3", "10.1.2.3"},
        {"Host.Example", v4("192.0.2.9"), noV6(), "host.example", "Host.Example(192.0.2.9<initial>)"},
        {"v6.example", 0, v6("2001:db8::9"), "v6.example", "v6.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JAddressPtr a = address(c.name, c.ipv4, c.ipv6);
        // The host text is the lower-cased name, or the IPv4 text when there is no name. The log
        // text below keeps the name's case and adds an initial IPv4 address, but not an initial
        // IPv6 one.
        EXPECT_STREQ(c.hostText, a->getHostText().c_str());
        EXPECT_STREQ(c.text, a->toString().c_str());
        EXPECT_STREQ(c.name, a->getHostName().c_str());
        EXPECT_EQ(c.ipv4, a->getIpv4());
        EXPECT_EQ(c.ipv6, a->getIpv6());
    }

    // After lookups: both families, then IPv6 only, then IPv4 only (the IPv6 answer stays).
    JAddressPtr both = address("Both.Example", v4("198.51.100.1"));
    auto l = std::make_shared<Listener>();
    both->resolve(&scheduler, l);
    runUntil(l);
    EXPECT_STREQ("Both.Example(192.0.2.2, 2001:db8::2<resolved>)", both->toString().c_str());
    EXPECT_EQ(v4("198.51.100.1"), both->getIpv4());

    JAddressPtr flip = address("flip.example", v4("198.51.100.7"));
    auto f = std::make_shared<Listener>();
    flip->resolve(&scheduler, f);
    runUntil(f);
    ASSERT_EQ(1, f->resolved.load());
    // The first lookup gives IPv6 only. The listener gets 0 for IPv4 and not the initial
    // 198.51.100.7.
    EXPECT_EQ(0u, f->ipv4);
    EXPECT_EQ(v6("2001:db8::1"), f->ipv6);
    EXPECT_STREQ("flip.example(2001:db8::1<resolved>)", flip->toString().c_str());
    flip->resolve(&scheduler, f);
    runUntil(f, 2);
    ASSERT_EQ(2, f->resolved.load());
    EXPECT_EQ(v4("192.0.2.4"), f->ipv4);
    // The second lookup gives IPv4 only, and the listener sees just that answer, while the log
    // text below still shows 2001:db8::1 from the first lookup.
    EXPECT_TRUE(JAddress::isNone(f->ipv6));
    EXPECT_STREQ("flip.example(192.0.2.4, 2001:db8::1<resolved>)", flip->toString().c_str());
}

TEST_F(JAddressMt, InstallerInstallsTheResolverAsService408) {
    vrtest::ServiceMapHost host;
    JAddressResolverInstaller installer;
    EXPECT_EQ(0, installer.getServiceId());
    EXPECT_EQ(VrError::eNoError, installer.install(&host));
    // The cast gives null if some other type is registered under 408, so the next check covers
    // both presence and type.
    auto installed = std::dynamic_pointer_cast<JAddressResolver>(host.getService(408));
    ASSERT_TRUE(installed);
    EXPECT_EQ(408, installed->getServiceId());
    // A second install on the same host is refused and does not replace the service.
    EXPECT_EQ(VrError::eExists, installer.install(&host));
    EXPECT_EQ(VrError::eBadParameter, installer.install(NULL));

    // The installed resolver answers lookups.
    JAddressPtr target = std::make_shared<JAddress>(installed, VrString("both.example"), 0, noV6());
    auto l = std::make_shared<Listener>();
    target->resolve(&scheduler, l);
    runUntil(l);
    EXPECT_EQ(1, l->resolved.load());
}

namespace {
// Looks through the process's thread names for the pool's; 15 is the length of "AddressResolver",
// so a suffix does not matter.
bool resolverThreadsLeft() {
    for (const std::string& name : vrthreadtest::allSystemThreadNames())
        if (name.compare(0, 15, "AddressResolver") == 0) return true;
    return false;
}
}  // namespace

// The address can be the resolver's last owner and be released on the pool thread that
// reports to it: the pool is then stopped and freed by another thread, never by itself.
TEST_F(JAddressMt, ResolverReleasedWithItsLastAddressOnAnyThread) {
    // The fixture's own pool must be gone first, or its threads could be mistaken for leftovers of
    // the rounds below.
    resolver.reset();
    // Which thread drops the last reference depends on timing, so the round is repeated to meet
    // both orders.
    for (int round = 0; round < 50; ++round) {
        auto own = std::make_shared<JAddressResolver>();
        JAddressPtr target = std::make_shared<JAddress>(own, VrString("both.example"), 0, noV6());
        // From here the address alone keeps the resolver alive.
        own.reset();
        auto listener = std::make_shared<Listener>();
        target->resolve(&scheduler, listener);
        runUntil(listener);
        ASSERT_EQ(1, listener->resolved.load());
        // The pool thread that reported may still hold the address for a moment. Whichever of the
        // two lets go last also releases the resolver.
        target.reset();
    }
    // Polled because the pool may be ended by another thread after the last release has returned.
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !resolverThreadsLeft(); }));
}
