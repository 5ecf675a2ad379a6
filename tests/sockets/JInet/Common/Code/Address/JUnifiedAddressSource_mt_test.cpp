// The unified address source's decision table (flags x name x literals x lookup answer) over
// the resolver seam, cancellation, and a connect manager reaching a loopback listener through
// it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "JAddress.h"
#include "JAddressResolver.h"
#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JInetTestUtil.h"
#include "JSocketTestPeer.h"
#include "JUnifiedAddressSource.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// Checks which address a unified source hands over for each tested mix of flags, name, literals
// and lookup answer. A row builds a JAddress on the fixture's resolver, wraps it in a
// JUnifiedAddressSource and passes a Target to getAddresses(); the scheduler is then turned until
// the Target has recorded an outcome as text. Names are answered by seamLookup, and this counter
// shows whether a row needed a lookup at all. The remaining cases cover the NAT64 form, cancelled
// or released targets, and a real connection on loopback.
std::atomic<int> g_lookups{0};

// "v4.example" 192.0.2.1; "v6.example" 2001:db8::1; "both.example" 192.0.2.2 and
// 2001:db8::2; "missing.example" unknown.
int seamLookup(const char* node, const char*, const addrinfo*, addrinfo** result) {
    ++g_lookups;
    *result = NULL;
    std::string host = node ? node : "";
    if (host == "v4.example") *result = vrtest::seamAddrInfo(AF_INET, "192.0.2.1", NULL);
    else if (host == "v6.example") *result = vrtest::seamAddrInfo(AF_INET6, "2001:db8::1", NULL);
    else if (host == "both.example") *result = vrtest::seamAddrInfo(AF_INET6, "2001:db8::2", vrtest::seamAddrInfo(AF_INET, "192.0.2.2", NULL));
    else return EAI_NONAME;
    return 0;
}

// Empty or null text gives 0, which the rows use for "no IPv4 literal".
IPV4 v4(const char* text) {
    in_addr a{};
    if (text && *text) inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Empty or null text leaves all sixteen bytes zero, meaning "no IPv6 literal".
IPV6 v6(const char* text) {
    IPV6 a;
    memset(a.bytes, 0, 16);
    if (text && *text) inet_pton(AF_INET6, text, a.bytes);
    return a;
}

// Each callback adds to the same count, so 1 means exactly one address or one failure. Plain
// fields are enough because the test thread is the one turning the scheduler.
class Target : public IAddressTarget {
public:
    void addIpv4(IPV4 a) override {
        ++outcomes;
        text = "v4 " + std::string(JDnsUtil::ipv4ToString(a).c_str());
    }
    void addIpv6(const IPV6& a) override {
        ++outcomes;
        text = "v6 " + std::string(JDnsUtil::ipv6ToString(a).c_str());
    }
    // Expected on failure only. A source that gave an address and then called this as well would
    // show two outcomes and the text "fail".
    void addressesDone(const VrResult& r) override {
        ++outcomes;
        code = r.getCode();
        message = r.getMessage();
        text = "fail";
    }
    int outcomes = 0;
    std::string text;
    VrResultCode code = 0;
    std::string message;
};

class JUnifiedAddressSourceMt : public ::testing::Test {
protected:
    void SetUp() override {
        g_lookups = 0;
        JDnsUtil::setResolver(seamLookup, vrtest::seamFreeAddrInfo);
    }
    void TearDown() override {
        // The pool goes before the lookup function is reset, so no pool thread is still in a
        // lookup when it changes.
        resolver.reset();
        JDnsUtil::setResolver(NULL, NULL);
    }
    void runUntil(const std::shared_ptr<Target>& target) {
        for (int i = 0; i < 2000 && target->outcomes == 0; ++i) scheduler.runOnce(10);
        for (int i = 0; i < 3; ++i) scheduler.runOnce(0);  // and nothing more comes
    }
    std::shared_ptr<JAddressResolver> resolver = std::make_shared<JAddressResolver>();
    JScheduler scheduler;
};

const int kLookupFailure = -1;  // the resolver's code for an unknown name, filled in below

}  // namespace

TEST_F(JUnifiedAddressSourceMt, DecisionTable) {
    const VrResultCode unknown = JDnsUtil::resultCodeFromResolverError(EAI_NONAME);
    const char* L4 = "10.1.2.3";
    const char* L6 = "2001:db8::99";
    struct Case {
        // Passed to the source in this order. With byName and ipv6 set, "v4.example" gives
        // 64:ff9b::c000:201 made from the looked-up IPv4 address; adding noFallback turns the same
        // row into failure 2025.
        bool byName, ipv6, noFallback;
        const char* name;
        const char* lit4;
        const char* lit6;
        const char* outcome;  // "v4 ..." / "v6 ..." / "fail"
        // In these rows 2008 means that a needed name or literal was absent and no lookup was
        // made, while 2025 means that the lookup succeeded without the wanted family.
        VrResultCode code;    // failures; kLookupFailure: the lookup's code
        const char* message;  // a part of the failure text
        // 0 where a literal or a missing name settles the matter, otherwise 1. With ipv6 set,
        // fallback allowed and only L4 given, "v4.example" is still looked up and its answer is
        // preferred to the literal.
        int lookups;
    } cases[] = {
        // Resolve by name with a name: the answer decides.
        {true, false, false, "v4.example", "", "", "v4 192.0.2.1", 0, "", 1},
        {true, true, false, "v4.example", "", "", "v6 64:ff9b::c000:201", 0, "", 1},
        {true, true, true, "v4.example", "", "", "fail", 2025, "IPv6 address not available", 1},
        {true, false, false, "v6.example", L4, "", "v4 10.1.2.3", 0, "", 1},
        {true, false, true, "v6.example", L4, "", "fail", 2025, "IPv4 address not available", 1},
        {true, false, false, "v6.example", "", "", "fail", 2025, "IPv4 address not available", 1},
        {true, true, false, "both.example", "", "", "v6 2001:db8::2", 0, "", 1},
        {true, false, false, "both.example", "", "", "v4 192.0.2.2", 0, "", 1},
        {true, false, false, "missing.example", L4, "", "v4 10.1.2.3", 0, "", 1},
        {true, true, false, "missing.example", L4, L6, "v6 2001:db8::99", 0, "", 1},
        {true, true, false, "missing.example", L4, "", "v6 64:ff9b::a01:203", 0, "", 1},
        {true, false, true, "missing.example", L4, "", "fail", kLookupFailure, "Error occurred", 1},
        {true, true, false, "missing.example", "", "", "fail", kLookupFailure, "Error occurred", 1},
        // Resolve by name without a name.
        {true, false, true, "", L4, L6, "fail", 2008, "Missing hostname", 0},
        {true, true, true, "", L4, "", "fail", 2008, "Missing hostname", 0},
        {true, false, false, "", L4, "", "v4 10.1.2.3", 0, "", 0},
        {true, false, false, "", "", L6, "fail", 2008, "Missing IPv4 address", 0},
        {true, true, false, "", L4, L6, "v6 2001:db8::99", 0, "", 0},
        {true, true, false, "", L4, "", "v6 64:ff9b::a01:203", 0, "", 0},
        {true, true, false, "", "", "", "fail", 2008, "Missing IPv6 address", 0},
        // Literals first, IPv4.
        {false, false, false, "v4.example", L4, "", "v4 10.1.2.3", 0, "", 0},
        {false, false, true, "v4.example", "", L6, "fail", 2008, "Missing IPv4 address", 0},
        {false, false, false, "v4.example", "", "", "v4 192.0.2.1", 0, "", 1},
        {false, false, false, "", "", L6, "fail", 2008, "Missing hostname", 0},
        // Literals first, IPv6 with fallback.
        {false, true, false, "v4.example", L4, L6, "v6 2001:db8::99", 0, "", 0},
        {false, true, false, "v4.example", L4, "", "v6 64:ff9b::c000:201", 0, "", 1},
        {false, true, false, "", L4, "", "v6 64:ff9b::a01:203", 0, "", 0},
        {false, true, false, "", "", "", "fail", 2008, "Cannot obtain an IPv6 address", 0},
        // Literals only, IPv6 without fallback.
        {false, true, true, "v4.example", L4, L6, "v6 2001:db8::99", 0, "", 0},
        {false, true, true, "v4.example", L4, "", "v6 64:ff9b::a01:203", 0, "", 0},
        {false, true, true, "v4.example", "", "", "fail", 2008, "Missing IPv6 address", 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        // The row number is needed to find a failing row, because many rows share a name.
        SCOPED_TRACE(::testing::Message() << "row " << row++ << ": " << c.name << " byName=" << c.byName
                                          << " ipv6=" << c.ipv6 << " noFallback=" << c.noFallback);
        g_lookups = 0;
        // A new address for each row keeps an answer stored by an earlier row from deciding this
        // one.
        auto address = std::make_shared<JAddress>(resolver, VrString(c.name), v4(c.lit4), v6(c.lit6));
        auto source = std::make_shared<JUnifiedAddressSource>(address, c.byName, c.ipv6, c.noFallback);
        auto target = std::make_shared<Target>();
        source->getAddresses(&scheduler, target);
        runUntil(target);
        EXPECT_EQ(1, target->outcomes);
        EXPECT_EQ(c.outcome, target->text);
        if (std::string(c.outcome) == "fail") {
            // The marker -1 is replaced here by the code that the resolver error really maps to,
            // which is known only at run time.
            EXPECT_EQ(c.code == kLookupFailure ? unknown : c.code, target->code);
            EXPECT_NE(std::string::npos, target->message.find(c.message)) << target->message;
            if (c.code == 2008 || c.code == 2025) {
                // The source's own failures must match the whole text. A lookup failure is wrapped
                // in further text, so only a part of it is looked for.
                EXPECT_EQ(c.message, target->message);
            }
        }
        EXPECT_EQ(c.lookups, g_lookups.load());
    }
}

TEST_F(JUnifiedAddressSourceMt, Nat64OfTheWellKnownPrefix) {
    // The IPv4 address fills the last 32 bits behind 64:ff9b::/96, and leading zeros are dropped:
    // 0a01:0203 prints as a01:203.
    EXPECT_STREQ("64:ff9b::a01:203", JDnsUtil::ipv6ToString(JDnsUtil::makeNat64Address(v4("10.1.2.3"))).c_str());
}

TEST_F(JUnifiedAddressSourceMt, CancelledOrGoneTargetHearsNothing) {
    auto address = std::make_shared<JAddress>(resolver, VrString("v4.example"), 0, v6(""));
    auto source = std::make_shared<JUnifiedAddressSource>(address, true, false, false);
    auto target = std::make_shared<Target>();
    source->start(&scheduler, target);
    // Cancelled before the scheduler has had a turn, so even a lookup that is already finished
    // cannot have reached the target.
    source->cancel();
    // Nothing may come once the lookup is done and its answers have had their turn.
    for (int i = 0; i < 2000 && !address->isResolved(); ++i) scheduler.runOnce(10);
    // Without this check the silence below would prove nothing, as the lookup might simply not
    // have finished.
    EXPECT_TRUE(address->isResolved());
    for (int i = 0; i < 50; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, target->outcomes);

    auto gone = std::make_shared<Target>();
    source->getAddresses(&scheduler, gone);
    // The test's only reference goes while the request is still open. The turns that follow let
    // the answer arrive with nobody to receive it.
    gone.reset();
    for (int i = 0; i < 50; ++i) scheduler.runOnce(5);

    // A later call with a live target is answered again.
    auto again = std::make_shared<Target>();
    source->getAddresses(&scheduler, again);
    runUntil(again);
    // The same source has been cancelled once and has lost a target once, and neither may stop it
    // from serving a new one.
    EXPECT_EQ("v4 192.0.2.1", again->text);
}

TEST_F(JUnifiedAddressSourceMt, ConnectManagerReachesLocalhostThroughTheSource) {
    JDnsUtil::setResolver(NULL, NULL);  // a real lookup
    vrtest::LoopbackListener listener(AF_INET);
    ASSERT_TRUE(listener.ok());
    // No literals are given, so the address can only come from looking up the name.
    auto address = std::make_shared<JAddress>(resolver, VrString("localhost"), 0, v6(""));
    std::shared_ptr<JSocketConnectManager> manager;
    ASSERT_EQ(2000, JSocketConnectManager::create(manager).getCode());
    manager->setSocketCreator(std::make_shared<JTcpSocketCreator>(false));
    // The source supplies addresses and the port is given separately. The flags ask for IPv4 by
    // name, matching the AF_INET listener even where localhost also has ::1.
    manager->setAddressSource(std::make_shared<JUnifiedAddressSource>(address, true, false, false), listener.port());
    auto outcome = std::make_shared<vrtest::ConnectOutcome>();
    manager->start(&scheduler, outcome);
    for (int i = 0; i < 2000 && !outcome->done(); ++i) scheduler.runOnce(10);
    // Stops the case here when no connection was made, since accept() below would have nothing to
    // take.
    ASSERT_TRUE(outcome->socket);
    // Accepting this late works because the system completes a loopback connection in the listen
    // queue, so one thread can serve both ends.
    int peer = listener.accept();
    EXPECT_GE(peer, 0);
    if (peer >= 0) ::close(peer);
    manager->releaseSocket();
}
