/*
 * Drives asynchronous name lookups on a JScheduler and checks which callback the owner gets, on
 * which thread, and when it must get none. Apart from the literal, localhost and refusal cases,
 * the tests swap in a fake resolver whose slow name parks on the fixture's event until the test
 * sets it. The test thread runs the loop itself through runOnce, so callbacks arrive between its
 * own statements and the counters need no lock. A lookup still in progress uses the event and the
 * fake resolver, which is why teardown has a fixed order.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <atomic>
#include <string>
#include "JDnsResolver.h"
#include "JScheduler.h"

using namespace sockets::jscheduler;

namespace {

// The resolver seam: "slow.example" blocks until released, "missing.example" is unknown,
// every other name answers 192.0.2.<length of the name>.
VrEvent* g_release = NULL;
// Atomic because lookups raise it on another thread while a test polls it. It is not reset between
// tests, so a test compares it with a value read beforehand.
std::atomic<int> g_lookups{0};

int seamLookup(const char* node, const char*, const struct addrinfo*, struct addrinfo** result) {
    // Counted before the wait below, so a changed count tells a test that the lookup has begun
    // even though it is still blocked.
    ++g_lookups;
    *result = NULL;
    std::string host = node ? node : "";
    if (host == "slow.example") g_release->wait(kVrWaitInfinite);
    if (host == "missing.example") return EAI_NONAME;
    struct addrinfo* ai = new struct addrinfo();
    sockaddr_in* in = new sockaddr_in();
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xC0000200u + static_cast<uint32_t>(host.size()));
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_addr = reinterpret_cast<sockaddr*>(in);
    *result = ai;
    return 0;
}

// Mirrors the allocations of seamLookup: the address is deleted as the sockaddr_in it was created
// as, and the next pointer is read before its node is freed. A null list does nothing.
void seamRelease(struct addrinfo* list) {
    while (list) {
        struct addrinfo* next = list->ai_next;
        delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
    }
}

// Keeps what the last callback delivered and the thread it ran on. It has to be held by a
// shared_ptr, since resolve() refuses an owner that is not.
class Owner : public JDnsResolveRefHelper<Owner>, public std::enable_shared_from_this<Owner> {
public:
    void resolved(const TIpv4List& ipv4, const TIpv6List& ipv6) override {
        ++resolvedCalls;
        v4 = ipv4;
        v6 = ipv6;
        thread = pthread_self();
        releaseQuery();
    }
    void failed(const VrResult& result) override {
        ++failedCalls;
        failure = result.getCode();
        thread = pthread_self();
        releaseQuery();
    }
    int resolvedCalls = 0;
    int failedCalls = 0;
    VrResultCode failure = 0;
    TIpv4List v4;
    TIpv6List v6;
    pthread_t thread{};
};

class JDnsResolverMt : public ::testing::Test {
protected:
    void SetUp() override { g_release = &release; }
    void TearDown() override {
        // Lets blocked lookups end and joins the pool before the seam goes away.
        release.set();
        // Destroyed here and not by the member destructors, which would run only after the
        // resolver had been restored.
        owned.reset();
        JDnsUtil::setResolver(NULL, NULL);
    }
    void useSeam() { JDnsUtil::setResolver(seamLookup, seamRelease); }
    // Runs loop steps until the owner heard back or the step budget is spent.
    void runUntilReported(const std::shared_ptr<Owner>& owner, int steps = 3000) {
        // A spent budget raises no error here; the caller's check of the counters is what fails
        // then.
        for (int i = 0; i < steps && owner->resolvedCalls + owner->failedCalls == 0; ++i) scheduler.runOnce(10);
    }
    // Manual reset, so one set() frees a waiting lookup and also any later lookup of the slow
    // name.
    VrEvent release{"release", VrEvent::eManualReset};
    std::unique_ptr<JScheduler> owned{new JScheduler()};
    // Needs owned to be declared before it, and refers to a destroyed object once TearDown has
    // reset that pointer.
    JScheduler& scheduler = *owned;
};

// Returns network byte order, the form the address lists hold. The text must be a valid literal,
// because the result of inet_pton is not looked at.
IPV4 ipv4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

}  // namespace

// No loop step runs here, so both callbacks must come from inside resolve(). The second one
// replaces both lists, which is why v4 is empty again.
TEST_F(JDnsResolverMt, LiteralsAreReportedBeforeResolveReturns) {
    auto owner = std::make_shared<Owner>();
    EXPECT_EQ(VrError::eNoError, owner->resolve(VrString("192.0.2.7"), &scheduler).getCode());
    ASSERT_EQ(1, owner->resolvedCalls);
    EXPECT_EQ(TIpv4List(1, ipv4("192.0.2.7")), owner->v4);
    EXPECT_TRUE(owner->v6.empty());
    EXPECT_EQ(VrError::eNoError, owner->resolve(VrString("2001:db8::1"), &scheduler).getCode());
    ASSERT_EQ(2, owner->resolvedCalls);
    EXPECT_TRUE(owner->v4.empty());
    ASSERT_EQ(1u, owner->v6.size());
    EXPECT_EQ(0x20, owner->v6[0].bytes[0]);
    EXPECT_EQ(0x01, owner->v6[0].bytes[15]);
    EXPECT_FALSE(scheduler.hasInterThreadPool());
}

TEST_F(JDnsResolverMt, LocalhostCompletesOnTheSchedulerThread) {
    auto owner = std::make_shared<Owner>();
    EXPECT_EQ(VrError::eNoError, owner->resolve(VrString("localhost"), &scheduler).getCode());
    // Nothing may be reported yet: the answer for a name is delivered by a later loop step, even
    // for localhost.
    EXPECT_EQ(0, owner->resolvedCalls + owner->failedCalls);
    EXPECT_TRUE(owner->isResolving());
    runUntilReported(owner);
    ASSERT_EQ(1, owner->resolvedCalls);
    EXPECT_TRUE(pthread_equal(pthread_self(), owner->thread));
    bool loopback = false;
    for (IPV4 a : owner->v4) loopback = loopback || a == ipv4("127.0.0.1");
    for (const IPV6& a : owner->v6) loopback = loopback || (a.bytes[15] == 1 && a.bytes[0] == 0);
    EXPECT_TRUE(loopback);
    EXPECT_FALSE(owner->isResolving());
}

TEST_F(JDnsResolverMt, FailureReachesTheOwnerWithTheResolverCode) {
    useSeam();
    auto owner = std::make_shared<Owner>();
    owner->resolve(VrString("missing.example"), &scheduler);
    runUntilReported(owner);
    ASSERT_EQ(1, owner->failedCalls);
    EXPECT_EQ(JDnsUtil::resultCodeFromResolverError(EAI_NONAME), owner->failure);
    EXPECT_TRUE(pthread_equal(pthread_self(), owner->thread));
}

TEST_F(JDnsResolverMt, CancelDuringLookupGivesNoCallback) {
    useSeam();
    auto owner = std::make_shared<Owner>();
    int before = g_lookups.load();
    owner->resolve(VrString("slow.example"), &scheduler);
    while (g_lookups.load() == before) VrThread::sleep(1);
    owner->cancel(&scheduler);
    EXPECT_FALSE(owner->isResolving());
    release.set();
    // The held lookup can finish now. These steps give a late answer the chance to arrive, and the
    // counters must still read zero.
    for (int i = 0; i < 20; ++i) scheduler.runOnce(10);
    EXPECT_EQ(0, owner->resolvedCalls + owner->failedCalls);
}

TEST_F(JDnsResolverMt, SecondResolveCancelsTheFirst) {
    useSeam();
    auto owner = std::make_shared<Owner>();
    owner->resolve(VrString("slow.example"), &scheduler);
    owner->resolve(VrString("abc.example"), &scheduler);
    runUntilReported(owner);
    release.set();
    for (int i = 0; i < 20; ++i) scheduler.runOnce(10);
    ASSERT_EQ(1, owner->resolvedCalls);
    EXPECT_EQ(0, owner->failedCalls);
    EXPECT_EQ(TIpv4List(1, htonl(0xC0000200u + 11)), owner->v4);
}

TEST_F(JDnsResolverMt, OwnerGoneBeforeTheAnswerIsNotCalled) {
    useSeam();
    std::weak_ptr<Owner> weak;
    {
        auto owner = std::make_shared<Owner>();
        weak = owner;
        owner->resolve(VrString("slow.example"), &scheduler);
    }
    // A pending query must not keep its owner alive: the only strong reference went with the block
    // while the lookup was unanswered.
    EXPECT_TRUE(weak.expired());
    release.set();
    for (int i = 0; i < 20; ++i) scheduler.runOnce(10);
    SUCCEED();
}

TEST_F(JDnsResolverMt, OwnerWithoutSharedPointerIsRefusedWithoutThrowing) {
    // On the stack, so no shared_ptr owns it and shared_from_this() has nothing to hand out. The
    // refusal has to come back as a result code, with no callback.
    Owner unowned;
    VrResult result = unowned.resolve(VrString("name.example"), &scheduler);
    EXPECT_EQ(VrError::eBadState, result.getCode());
    EXPECT_FALSE(unowned.isResolving());
    EXPECT_EQ(0, unowned.resolvedCalls + unowned.failedCalls);
}
