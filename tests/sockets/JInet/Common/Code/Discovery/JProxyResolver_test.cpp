// The proxy resolver and the proxy collector together: one resolution per endpoint, merged
// registrations, the stored lists and the stored lists read back. Names other than "localhost"
// are answered by the test's resolver seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "JCredentialsTestUtil.h"
#include "JDnsSeamTestUtil.h"
#include "JProxyDiscovery.h"
#include "JProxyResolver.h"
#include "JScheduler.h"
#include "JStoredProxies.h"
#include "VrClearEntry.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV6;
using sockets::jscheduler::JDnsUtil;
using sockets::jscheduler::JParallelDirector;
using sockets::jscheduler::JScheduler;

namespace {

std::atomic<int> g_lookups{0};

// proxy and PROXY: 192.0.2.10; proxy-b: 192.0.2.10 and 2001:db8::10; nowhere: unknown.
int seamLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    std::string name(node ? node : "");
    if (name == "localhost") return vrtest::realLookupAsSeam(node, service, hints, result);
    ++g_lookups;
    if (name == "proxy" || name == "PROXY") {
        *result = vrtest::seamEntry(AF_INET, "192.0.2.10");
        return 0;
    }
    if (name == "proxy-b") {
        *result = vrtest::seamEntry(AF_INET, "192.0.2.10", vrtest::seamEntry(AF_INET6, "2001:db8::10"));
        return 0;
    }
    return EAI_NONAME;
}

struct Registration {
    std::string address;  // display text, host name first
    std::string host;
    unsigned type, value, count, word0, word1;
};

class RecordingListener : public IProxyListener {
public:
    void proxyRegistered(const ProxyAddress& a, const ProxyPriority& p, const ProxySourceFlags& f) override {
        seen.push_back({a.toString().c_str(), a.host.c_str(), a.type, p.value, p.count, f.word0(), f.word1()});
    }
    std::vector<Registration> seen;
};

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        JDnsUtil::setResolver(seamLookup, vrtest::seamRelease);
        ASSERT_EQ(2000, JParallelDirector::create(director).getCode());
        collector.setListener(&listener);
        collector.setConfig(&env.config);
        resolver.setDirector(director);
        resolver.setCollector(&collector);
    }
    void TearDown() override {
        director->cancel();
        JDnsUtil::setResolver(NULL, NULL);
    }
    // Runs the director until nothing is left running.
    void run() {
        if (!director->isActive()) director->start(&scheduler, 5000);
        ASSERT_TRUE(vrtest::pumpUntil(scheduler, [&] { return director->getRunningCount() == 0 && director->getQueuedCount() == 0; }));
    }
    std::string stored(const char* name) {
        VrString value;
        if (env.config.getStorageNodes().openConnectionInfoNode()->getString(name, value, "").getCode() != 2000)
            return "<none>";
        return value.c_str();
    }

    vrtest::CredentialsStoreEnv env;
    JScheduler scheduler;
    std::shared_ptr<JParallelDirector> director;
    RecordingListener listener;
    JProxyCollector collector;
    JProxyResolver resolver;
};

ProxyEndpoint http(const char* host, vruint16 port) { return ProxyEndpoint(1, host, port); }

}  // namespace

TEST_F(ResolverTest, TwoReportsWhileResolvingGiveOneResolutionAndOneMergedRegistration) {
    g_lookups = 0;
    // A sniffer task keeps the director running while the two reports arrive.
    resolver.resolveProxy(http("proxy", 8080), ProxyPriority(100, 1), ProxySourceFlags(4096, 0));
    resolver.resolveProxy(http("proxy", 8080), ProxyPriority(80, 1), ProxySourceFlags(4, 1024));
    run();
    EXPECT_EQ(1, g_lookups.load());
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("proxy:8080", listener.seen[0].address);
    EXPECT_EQ(100u, listener.seen[0].value);
    EXPECT_EQ(2u, listener.seen[0].count);
    EXPECT_EQ(4096u | 4u, listener.seen[0].word0);
    EXPECT_EQ(1024u, listener.seen[0].word1);
    // Stored with both words folded: 5124.
    collector.storeProxies();
    EXPECT_EQ("proxy:8080", stored("Proxy"));
    EXPECT_EQ("proxy:8080,5124", stored("ProxyNotes"));

    // After resolution a report registers again at once, with its own priority and flags.
    resolver.resolveProxy(http("proxy", 8080), ProxyPriority(50, 1), ProxySourceFlags(8192, 0));
    EXPECT_EQ(1, g_lookups.load());
    ASSERT_EQ(2u, listener.seen.size());
    EXPECT_EQ(100u, listener.seen[1].value);  // merged in the collector
    EXPECT_EQ(3u, listener.seen[1].count);
    EXPECT_EQ(4096u | 4u | 8192u, listener.seen[1].word0);
}

TEST_F(ResolverTest, EdgeCasesOfResolutionAndMerging) {
    // Literal hosts register with an empty host text; names differing in case are resolved apart
    // and merged by the collector; a name that does not resolve is never registered.
    resolver.resolveProxy(http("10.0.0.5", 3128), ProxyPriority(100, 1), ProxySourceFlags(4, 0));
    resolver.resolveProxy(http("::1", 3128), ProxyPriority(100, 1), ProxySourceFlags(4, 0));
    resolver.resolveProxy(http("proxy", 8080), ProxyPriority(100, 1), ProxySourceFlags(4096, 0));
    resolver.resolveProxy(http("PROXY", 8080), ProxyPriority(90, 1), ProxySourceFlags(1024, 0));
    resolver.resolveProxy(http("nowhere", 8080), ProxyPriority(100, 1), ProxySourceFlags(4096, 0));
    resolver.resolveProxy(ProxyEndpoint(2, "localhost", 1080), ProxyPriority(75, 1), ProxySourceFlags(4096, 0));
    g_lookups = 0;
    run();
    EXPECT_EQ(3, g_lookups.load());  // proxy, PROXY, nowhere; literals and localhost not through the seam
    EXPECT_EQ(6u, resolver.getHolderCount());

    std::vector<std::string> order;
    for (const auto& entry : collector.getProxies()) order.push_back(entry.first.toString().c_str());
    // Empty host texts order first; the two "proxy" spellings are one entry.
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ("[::1]:3128", order[0]);
    EXPECT_EQ("10.0.0.5:3128", order[1]);
    // The spelling registered first stays.
    EXPECT_EQ(0, strcasecmp("proxy:8080", order[2].c_str())) << order[2];
    EXPECT_EQ("localhost:1080", order[3]);
    const auto& merged = collector.getProxies().rbegin()->first.type == 2
                             ? *std::next(collector.getProxies().rbegin())
                             : *collector.getProxies().rbegin();
    EXPECT_EQ(100u, merged.second.first.value);
    EXPECT_EQ(2u, merged.second.first.count);
    EXPECT_EQ(4096u | 1024u, merged.second.second.word0());

    int literalRegistrations = 0;
    for (const Registration& r : listener.seen) {
        EXPECT_NE("nowhere:8080", r.address);
        if (r.address == "10.0.0.5:3128" || r.address == "[::1]:3128") {
            EXPECT_EQ("", r.host);
            ++literalRegistrations;
        }
    }
    EXPECT_EQ(2, literalRegistrations);
    EXPECT_EQ(5u, listener.seen.size());  // every endpoint that resolved, "PROXY" as a merge
}

TEST_F(ResolverTest, CollectorMergesByAddressAndStoresByKind) {
    // A name and its address are one proxy: the name completes the address-only entry.
    collector.registerProxy(ProxyAddress(1, "", 0x0a00000a, IPV6(), 3128), ProxyPriority(80, 1), ProxySourceFlags(4, 0));
    IPV6 none;
    memset(none.bytes, 0, 16);
    sockets::jscheduler::IPV4 v4 = 0;
    JDnsUtil::parseIpv4Address("10.0.0.5", v4);
    collector.registerProxy(ProxyAddress(1, "", v4, none, 3128), ProxyPriority(80, 1), ProxySourceFlags(4, 1024));
    collector.registerProxy(ProxyAddress(1, "proxy1", 0, none, 8080), ProxyPriority(100, 1), ProxySourceFlags(4096, 0));
    collector.registerProxy(ProxyAddress(1, "Proxy1", 0, none, 8080), ProxyPriority(90, 2), ProxySourceFlags(1024, 0));
    IPV6 v6;
    JDnsUtil::parseIpv6Address("::1", v6);
    collector.registerProxy(ProxyAddress(1, "", 0, v6, 3128), ProxyPriority(80, 1), ProxySourceFlags(4, 0));
    ASSERT_EQ(5u, listener.seen.size());
    EXPECT_EQ(3u, listener.seen[3].count);
    EXPECT_EQ(4096u | 1024u, listener.seen[3].word0);

    VrString proxy, notes, socks;
    collector.formatProxies(proxy, notes, socks);
    // Map order: empty host texts first, then by the IPv4 word (0 first), then the IPv6 bytes.
    EXPECT_STREQ("[::1]:3128;10.0.0.5:3128;10.0.0.10:3128;proxy1:8080", proxy.c_str());
    EXPECT_STREQ("[::1]:3128,4;10.0.0.5:3128,1028;10.0.0.10:3128,4;proxy1:8080,5120", notes.c_str());
    EXPECT_STREQ("", socks.c_str());

    // Only SOCKS found: "SOCKS" written, the older HTTP lists stay.
    auto node = env.config.getStorageNodes().openConnectionInfoNode();
    node->setString("Proxy", "old:1");
    node->setString("ProxyNotes", "old:1,4");
    JProxyCollector socksOnly;
    socksOnly.setConfig(&env.config);
    socksOnly.registerProxy(ProxyAddress(2, "socks.test", 0, none, 1080), ProxyPriority(75, 1), ProxySourceFlags(4096, 0));
    socksOnly.storeProxies();
    EXPECT_EQ("old:1", stored("Proxy"));
    EXPECT_EQ("old:1,4", stored("ProxyNotes"));
    EXPECT_EQ("socks.test:1080", stored("SOCKS"));

    // What is stored comes back, the IPv6 proxy included.
    collector.storeProxies();
    std::vector<std::string> back;
    parseStoredProxies(stored("ProxyNotes"), 1, [&](const StoredProxy& p) {
        back.push_back(std::string(p.endpoint.toString().c_str()) + "," + std::to_string(p.flags));
    });
    EXPECT_EQ((std::vector<std::string>{"[::1]:3128,4", "10.0.0.5:3128,1028", "10.0.0.10:3128,4", "proxy1:8080,5120"}),
              back);
}

TEST(StoredProxies, ReadingRules) {
    struct Case {
        const char* text;
        const char* expected;  // "host|port|flags" entries joined by " "
    } cases[] = {
        {"proxy:8080", "proxy|8080|0"},
        {" proxy1 :\t80 , 1028 ;;proxy2:3128", "proxy1|80|1028 proxy2|3128|0"},
        {"a:0;b:65536;c;d:65535", "d|65535|0"},
        {"p:80,abc", "p|80|0"},
        {"p:+81x,12y", "p|81|12"},
        {"p:-80", ""},
        {":80", ""},
        {"[::1]:3128,4", "::1|3128|4"},
        {" [fe80::1] : 8080", "fe80::1|8080|0"},
        {"[::1]", ""},
        {"[::1:3128", ""},
        {"[::1]x:3128", ""},
        {"p:99999999999999999999", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string got;
        parseStoredProxies(c.text, 1, [&](const StoredProxy& p) {
            if (!got.empty()) got += " ";
            got += std::string(p.endpoint.host.c_str()) + "|" + std::to_string(p.endpoint.port) + "|" +
                   std::to_string(p.flags);
        });
        EXPECT_EQ(c.expected, got) << c.text;
    }
}
