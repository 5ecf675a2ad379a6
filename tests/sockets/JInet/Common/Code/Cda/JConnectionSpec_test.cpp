// Connection specs and their value types: conversions, text forms, ordering, challenges and
// port sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JConnectionSpec.h"
#include "JHttpResponse.h"
#include "ProxySourceFlags.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV6;
using sockets::jscheduler::JDnsUtil;

namespace {

// A parse failure is recorded together with the offending text, but the function still returns,
// because the fatal ASSERT macros cannot be used in a function that returns a value.
IPV6 ipv6(const char* text) {
    IPV6 out;
    EXPECT_TRUE(JDnsUtil::parseIpv6Address(text, out).isSuccess()) << text;
    return out;
}

sockets::jscheduler::IPV4 ipv4(const char* text) {
    // Set to zero first, so a failed parse cannot hand back an indeterminate number.
    sockets::jscheduler::IPV4 out = 0;
    EXPECT_TRUE(JDnsUtil::parseIpv4Address(text, out).isSuccess()) << text;
    return out;
}

TEST(JConnectionSpec, NewRecordsHoldTheirDefaults) {
    JConnectionSpec spec;
    EXPECT_EQ(0u, spec.connectionType);
    // -1 marks the protocol as not set; 0 cannot do so, since it is a protocol value that passes
    // through the public conversion below unchanged.
    EXPECT_EQ(-1, spec.protocol);
    EXPECT_EQ(0, spec.targetPort);
    EXPECT_EQ(0, spec.byName);
    EXPECT_EQ(0, spec.ipv6);
    EXPECT_EQ(0u, spec.proxy.type);
    EXPECT_EQ(0u, spec.proxy.ipv4);
    EXPECT_FALSE(spec.proxy.hasIpv6());
    EXPECT_EQ(0u, spec.sources.toUInt32());
    EXPECT_EQ(0u, spec.auth.status);
    EXPECT_EQ(0u, spec.originalDetector);
    // The protocol is still -1 here, so an unset protocol counts as TCP; setting eUdp is what
    // turns the answer to false.
    EXPECT_TRUE(spec.isTcp());
    spec.protocol = JProtocolId::eUdp;
    EXPECT_FALSE(spec.isTcp());

    ConnectionSpec pub;
    // The public record holds the protocol unsigned, so "not set" is 0xFFFFFFFF, the same 32 bits
    // as the -1 in the internal and stored records.
    EXPECT_EQ(0xFFFFFFFFu, pub.protocol);
    EXPECT_EQ(0u, pub.connectionType);
    EXPECT_EQ(IPV6(), pub.proxyIpv6);
    EXPECT_TRUE(pub.reservedList.empty());

    StoredConnectionSpec stored;
    EXPECT_EQ(-1, stored.protocol);
    EXPECT_EQ(0u, stored.proxy.type);

    JSpecExtra extra;
    EXPECT_EQ(0, extra.verified);
    EXPECT_EQ(0u, extra.connectFlags);
    EXPECT_EQ(0u, extra.challengeStatus);
    EXPECT_TRUE(extra.challenges.empty());
    EXPECT_TRUE(extra.pingTimes.empty());
}

// Each row feeds raw numbers through fromJConnectionSpec and lists what must come out. An unknown
// value is replaced by that field's neutral value and the conversion still succeeds. Fields are
// judged separately: in the third row type 16 becomes 0 while status 401 is kept.
TEST(JConnectionSpec, PublicSpecTakesOnlyKnownValues) {
    struct Case {
        vruint32 type;
        vrint32 protocol;
        vruint32 status, authType, kind;
        // Same order as the five inputs above, so a row reads as five numbers in and five numbers
        // out.
        vruint32 wantType, wantProtocol, wantStatus, wantAuthType, wantKind;
    };
    // In the second row type 3, protocol 4, status 403 and kind 3 are all unknown and give 0,
    // 0xFFFFFFFF, 0 and 0. The fifth row loses only its status, since 200 is not an authentication
    // status, and the fourth keeps authentication type 5 where the third drops 6.
    const Case cases[] = {
        {1, 3, 407, 3, 2, 1, 3, 407, 3, 2},
        {3, 4, 403, 0, 3, 0, 0xFFFFFFFFu, 0, 0, 0},
        {16, -1, 401, 6, 1, 0, 0xFFFFFFFFu, 401, 0, 1},
        {64, 0, 0, 5, 0, 0, 0, 0, 5, 0},
        {32, 2, 200, 1, 2, 32, 2, 0, 1, 2},
        {8, 1, 407, 2, 1, 8, 1, 407, 2, 1},
    };
    for (const Case& c : cases) {
        JConnectionSpec spec;
        spec.connectionType = c.type;
        spec.protocol = c.protocol;
        spec.auth.status = c.status;
        spec.auth.authType = c.authType;
        spec.auth.credentialKind = c.kind;
        spec.originalDetector = JOriginalDetector::eCda;
        auto pub = ConnectionSpec::fromJConnectionSpec(spec);
        // Fatal on purpose: the checks below dereference the pointer.
        ASSERT_TRUE(pub);
        // The type differs in each row, so it is enough to tell which row failed.
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.wantType, pub->connectionType);
        EXPECT_EQ(c.wantProtocol, pub->protocol);
        EXPECT_EQ(c.wantStatus, pub->authStatus);
        EXPECT_EQ(c.wantAuthType, pub->authType);
        EXPECT_EQ(c.wantKind, pub->credentialKind);
    }
}

TEST(JConnectionSpec, PublicSpecProxyFieldsOnlyWithAProxyType) {
    JConnectionSpec spec;
    spec.connectionType = JConnectionType::eDirect;
    spec.targetPort = 443;
    // Host, both addresses and port are filled in while the type is 0, so the blank public fields
    // below can only be due to the type.
    spec.proxy = ProxyAddress(0, "proxy.example", ipv4("10.0.0.1"), ipv6("fd00::1"), 8080);
    spec.priority = ProxyPriority(100, 2);
    spec.byName = 1;
    spec.ipv6 = 1;
    spec.sources = ProxySourceFlags(4, 8192);
    spec.auth.challenge = "Basic realm=\"corp\"";
    auto pub = ConnectionSpec::fromJConnectionSpec(spec);
    ASSERT_TRUE(pub);
    EXPECT_EQ(0u, pub->proxyType);
    EXPECT_STREQ("", pub->proxyHost.c_str());
    EXPECT_EQ(0u, pub->proxyIpv4);
    EXPECT_EQ(IPV6(), pub->proxyIpv6);
    EXPECT_EQ(0, pub->proxyPort);
    // The public priority is a single number, the value plus the second part: 100 + 2 = 102.
    EXPECT_EQ(102u, pub->priority);
    // byName contributes bit 1 and ipv6 bit 2, giving 3; with byName cleared at the end of the
    // test, 2 is left.
    EXPECT_EQ(3u, pub->flags);
    EXPECT_EQ(443, pub->targetPort);
    // Sources, target port and challenge do not depend on the proxy type and are carried over even
    // though the proxy fields are blank.
    EXPECT_EQ(ProxySourceFlags(4, 8192), pub->sources);
    EXPECT_STREQ("Basic realm=\"corp\"", pub->challenge.c_str());

    // Type 3 is the edge case. It is published as 0, yet host, addresses and port are still
    // copied, so the copy is decided by the raw type being non-zero and not by the published one.
    for (vruint32 type : {1u, 2u, 3u}) {
        spec.proxy.type = type;
        pub = ConnectionSpec::fromJConnectionSpec(spec);
        EXPECT_EQ(type == 3 ? 0u : type, pub->proxyType);
        EXPECT_STREQ("proxy.example", pub->proxyHost.c_str());
        EXPECT_EQ(ipv4("10.0.0.1"), pub->proxyIpv4);
        EXPECT_EQ(ipv6("fd00::1"), pub->proxyIpv6);
        EXPECT_EQ(8080, pub->proxyPort);
    }
    spec.byName = 0;
    EXPECT_EQ(2u, ConnectionSpec::fromJConnectionSpec(spec)->flags);
}

TEST(JConnectionSpec, PersistedRecord) {
    JConnectionSpec spec;
    spec.connectionType = JConnectionType::eHttpProxy;
    spec.protocol = JProtocolId::eHttps;
    spec.targetPort = 443;
    spec.byName = 0;
    spec.ipv6 = 1;
    // With neither a host name nor an IPv4 address, the stored host text has to be derived from
    // the IPv6 address.
    spec.proxy = ProxyAddress(1, "", 0, ipv6("fd00::8"), 3128);
    spec.sources = ProxySourceFlags(4, 8192);
    spec.originalDetector = JOriginalDetector::eActive;
    StoredConnectionSpec stored;
    spec.toPersistedRecord(stored);
    EXPECT_EQ(2u, stored.connectionType);
    EXPECT_EQ(3, stored.protocol);
    EXPECT_EQ(443, stored.targetPort);
    EXPECT_EQ(2u, stored.flags);
    // Both source words are folded into one number: 4 | 8192 = 8196.
    EXPECT_EQ(8196u, stored.proxySource);
    EXPECT_EQ(3u, stored.originalDetector);
    EXPECT_EQ(1u, stored.proxy.type);
    EXPECT_STREQ("fd00::8", stored.proxy.host.c_str());
    // The host is stored without brackets; they are added when the port is appended, because the
    // colons of an IPv6 address would otherwise run into the port separator.
    EXPECT_STREQ("[fd00::8]:3128", stored.proxy.toString().c_str());
}

TEST(JConnectionSpec, ProxyAddressTexts) {
    ProxyAddress v6(1, "", 0, ipv6("::1"), 8080);
    EXPECT_STREQ("::1", v6.hostText().c_str());
    EXPECT_STREQ("[::1]:8080", v6.toString().c_str());
    EXPECT_STREQ("[::1] : 8080", v6.toDisplayString().c_str());
    EXPECT_STREQ("<none>:0", ProxyAddress().toString().c_str());
    // Both addresses are set, and the IPv4 one is used.
    ProxyAddress v4(2, "", ipv4("192.0.2.7"), ipv6("fd00::1"), 1080);
    EXPECT_STREQ("192.0.2.7:1080", v4.toString().c_str());
    ProxyAddress named(1, "proxy.example", ipv4("192.0.2.7"), IPV6(), 3128);
    EXPECT_STREQ("proxy.example : 3128", named.toDisplayString().c_str());
    // Never cut: the texts are stored and key credentials. A host name runs to 253 characters.
    const std::string host253(253, 'a');
    // The full texts are 253 + 5 = 258 characters with ":8080" and 253 + 7 = 260 with " : 8080",
    // so a fixed 256-byte buffer would be too small for either.
    ProxyAddress longName(1, host253.c_str(), 0, IPV6(), 8080);
    EXPECT_EQ(host253 + ":8080", longName.toString().c_str());
    EXPECT_EQ(host253 + " : 8080", longName.toDisplayString().c_str());
    EXPECT_EQ(host253 + ":8080", ProxyEndpoint::fromProxyAddress(longName).toString().c_str());
    // A 60-character host on ports 8080 and 8081: two proxies, two texts.
    ProxyAddress p8080(1, std::string(60, 'h').c_str(), 0, IPV6(), 8080);
    ProxyAddress p8081(1, std::string(60, 'h').c_str(), 0, IPV6(), 8081);
    // These two texts are 67 characters long and differ only in the last digit, so losing even one
    // character at the end would make the two proxies look the same.
    EXPECT_STRNE(p8080.toDisplayString().c_str(), p8081.toDisplayString().c_str());
    EXPECT_EQ(std::string(60, 'h') + ":8080", ProxyEndpoint::fromProxyAddress(p8080).toString().c_str());
    EXPECT_STREQ("proxy.example:3128", ProxyEndpoint(1, "proxy.example", 3128).toString().c_str());
    EXPECT_STREQ("10.1.1.1:80", ProxyEndpoint(1, "10.1.1.1", 80).toString().c_str());
}

// In matches the left side is the pattern. Type and port must be equal, the host name is compared
// as a whole and without regard to case, and an empty pattern field accepts anything.
TEST(JConnectionSpec, ProxyAddressMatchMergeAndOrder) {
    ProxyAddress pattern(1, "Proxy.Example", 0, IPV6(), 8080);
    EXPECT_TRUE(pattern.matches(ProxyAddress(1, "proxy.example", 0, IPV6(), 8080)));
    EXPECT_FALSE(pattern.matches(ProxyAddress(1, "proxy.example", 0, IPV6(), 3128)));
    EXPECT_FALSE(pattern.matches(ProxyAddress(2, "proxy.example", 0, IPV6(), 8080)));
    EXPECT_FALSE(pattern.matches(ProxyAddress(1, "proxy.example.net", 0, IPV6(), 8080)));
    EXPECT_FALSE(pattern.matches(ProxyAddress(1, "", 0, IPV6(), 8080)));  // empty candidate
    // The pattern names only an IPv4 address, so the candidate's host name and IPv6 address play
    // no part.
    ProxyAddress byAddress(1, "", ipv4("10.0.0.1"), IPV6(), 8080);
    EXPECT_TRUE(byAddress.matches(ProxyAddress(1, "x", ipv4("10.0.0.1"), ipv6("fd00::1"), 8080)));
    EXPECT_FALSE(byAddress.matches(ProxyAddress(1, "x", ipv4("10.0.0.2"), IPV6(), 8080)));
    ProxyAddress byV6(1, "", 0, ipv6("fd00::1"), 8080);
    EXPECT_TRUE(byV6.matches(ProxyAddress(1, "", 0, ipv6("fd00::1"), 8080)));
    EXPECT_FALSE(byV6.matches(ProxyAddress(1, "", 0, ipv6("fd00::2"), 8080)));
    // Only type and port are left to compare, and they are equal, so the unfamiliar address is
    // accepted.
    ProxyAddress anything(1, "", 0, IPV6(), 8080);
    EXPECT_TRUE(anything.matches(ProxyAddress(1, "", ipv4("10.0.0.9"), IPV6(), 8080)));

    ProxyAddress merged(2, "", 0, IPV6(), 1080);
    // Merging fills the empty fields only. Type 2 and port 1080 belong to the receiver and stay,
    // although the other side brings 1 and 9999.
    merged.merge(ProxyAddress(1, "socks.example", ipv4("10.0.0.3"), ipv6("fd00::3"), 9999));
    EXPECT_EQ(2u, merged.type);
    EXPECT_EQ(1080, merged.port);
    EXPECT_STREQ("socks.example", merged.host.c_str());
    EXPECT_EQ(ipv4("10.0.0.3"), merged.ipv4);
    EXPECT_EQ(ipv6("fd00::3"), merged.ipv6);
    // The host and addresses are already set here, so the merge must not replace them.
    ProxyAddress kept(2, "mine", ipv4("10.0.0.4"), ipv6("fd00::4"), 1080);
    kept.merge(merged);
    EXPECT_STREQ("mine", kept.host.c_str());
    EXPECT_EQ(ipv4("10.0.0.4"), kept.ipv4);

    // Order: type, host, IPv4, IPv6, port.
    std::vector<ProxyAddress> sorted = {
        ProxyAddress(1, "a", 0, IPV6(), 9), ProxyAddress(1, "b", 0, IPV6(), 1),
        ProxyAddress(1, "b", 1, IPV6(), 1), ProxyAddress(1, "b", 1, ipv6("::1"), 1),
        ProxyAddress(1, "b", 1, ipv6("::1"), 2), ProxyAddress(2, "", 0, IPV6(), 0)};
    // Neighbours are compared both ways, since ordered containers need a strict ordering. Writing
    // i + 1 < size() avoids the unsigned wrap that size() - 1 would give on an empty list.
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(sorted[i] < sorted[i + 1]) << i;
        EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
    }
    EXPECT_FALSE(sorted[0] < sorted[0]);
    EXPECT_TRUE(ProxyEndpoint(1, "b", 1) < ProxyEndpoint(2, "a", 0));
    EXPECT_TRUE(ProxyEndpoint(1, "a", 9) < ProxyEndpoint(1, "b", 0));
    EXPECT_TRUE(ProxyEndpoint(1, "a", 1) < ProxyEndpoint(1, "a", 2));
    EXPECT_FALSE(ProxyEndpoint(1, "a", 2) < ProxyEndpoint(1, "a", 2));
    EXPECT_EQ(1u, ProxyAddress(1, "", 0, IPV6(), 0).specProxyType());
    // A type with no public counterpart, here 4, is reported as 0.
    EXPECT_EQ(0u, ProxyAddress(4, "", 0, IPV6(), 0).specProxyType());
}

TEST(JConnectionSpec, Priorities) {
    ProxyPriority a(100, 2);
    // The larger value wins and the second parts add up: max(100, 80) = 100 and 2 + 1 = 3.
    a.merge(ProxyPriority(80, 1));
    EXPECT_EQ(ProxyPriority(100, 3), a);
    EXPECT_EQ(ProxyPriority(120, 2), ProxyPriority(100, 1).merged(ProxyPriority(120, 1)));
    // The first flag adds 2 and the second adds 1, so 200 becomes 203 with both, 202 with the
    // first alone and 201 with the second alone.
    EXPECT_EQ(ProxyPriority(203, 1), detectorPriority(ProxyPriority(200, 1), true, true));
    EXPECT_EQ(ProxyPriority(202, 1), detectorPriority(ProxyPriority(200, 1), true, false));
    EXPECT_EQ(ProxyPriority(201, 1), detectorPriority(ProxyPriority(200, 1), false, true));
    ProxyPriority p(10, 1);
    // The value is unsigned, so a decrease has to stop at zero: 10 - 20 gives 0, not a huge number
    // that would outrank everything.
    p.adjust(-20);
    EXPECT_EQ(0u, p.value);
    p.value = 25;
    p.adjust(-20);
    EXPECT_EQ(5u, p.value);
    p.adjust(-5);
    EXPECT_EQ(0u, p.value);
    p.adjust(7);
    EXPECT_EQ(7u, p.value);
    // This is the smallest 32-bit integer, written as a subtraction because 2147483648 does not
    // fit an int. It has no positive counterpart in that type, so adjust cannot simply negate it
    // as an int.
    p.adjust(-2147483647 - 1);
    EXPECT_EQ(0u, p.value);
    p.set(80);
    // set replaces the value and keeps the second part, still 1 from the constructor, so the rank
    // is 80 + 1.
    EXPECT_EQ(81u, p.rank());
    // Ranks are compared, not values: 80 + 2 = 82 beats 81 + 0. On the next line both ranks are
    // 81, and a tie is not greater.
    EXPECT_TRUE(ProxyPriority::isGreater(ProxyPriority(80, 2), ProxyPriority(81, 0)));
    EXPECT_FALSE(ProxyPriority::isGreater(ProxyPriority(80, 1), ProxyPriority(81, 0)));
    p.clear();
    EXPECT_EQ(0u, p.rank());
}

// A quoted realm runs to the closing quote, or to the end if there is none, and may contain
// commas. An unquoted one stops at a comma or line break. The keyword is matched by exact case, so
// "Realm=" finds nothing.
TEST(JConnectionSpec, Realms) {
    struct Case {
        const char* challenge;
        const char* realm;
    } cases[] = {
        {"Basic realm=\"corp\"", "corp"},
        {"Basic realm=corp, charset=\"UTF-8\"", "corp"},
        {"Basic realm=corp", "corp"},
        {"Basic realm=", ""},
        {"NTLM", ""},
        {"Basic Realm=corp", ""},
        {"Basic   \r\n realm=\"a, b\" x", "a, b"},
        {"Basic realm=\"open", "open"},
        {"Basic realm=corp\r\nmore", "corp"},
        {"Basic ", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Starting from "stale" shows that a challenge without a realm clears the output instead
        // of leaving the old text.
        VrString out("stale");
        parseRealm(c.challenge, out);
        EXPECT_STREQ(c.realm, out.c_str()) << c.challenge;
    }
}

TEST(JConnectionSpec, Challenges) {
    sockets::jhttp::JHttpResponse proxyAuth;
    proxyAuth.setStatusLine(407, "HTTP/1.1", "Proxy Authentication Required");
    proxyAuth.addHeader("Proxy-Authenticate", "NTLM");
    proxyAuth.addHeader("WWW-Authenticate", "Negotiate");
    proxyAuth.addHeader("proxy-authenticate", "Basic realm=\"corp\"");
    JSpecExtra extra;
    // A 407 selects the Proxy-Authenticate headers, whatever the case of their name, and keeps
    // them in the order received. The Negotiate entry is left out because it belongs to
    // WWW-Authenticate.
    collectAuthChallenges(extra, proxyAuth);
    EXPECT_EQ(407u, extra.challengeStatus);
    EXPECT_EQ(std::list<VrString>({"NTLM", "Basic realm=\"corp\""}), extra.challenges);

    sockets::jhttp::JHttpResponse serverAuth;
    serverAuth.setStatusLine(401, "HTTP/1.1", "Unauthorized");
    serverAuth.addHeader("WWW-Authenticate", "Basic realm=\"site\"");
    // The same record is passed again, so this also checks that new challenges replace the earlier
    // two rather than being appended.
    collectAuthChallenges(extra, serverAuth);
    EXPECT_EQ(401u, extra.challengeStatus);
    EXPECT_EQ(std::list<VrString>({"Basic realm=\"site\""}), extra.challenges);

    sockets::jhttp::JHttpResponse ok;
    ok.setStatusLine(200, "HTTP/1.1", "OK");
    ok.addHeader("Proxy-Authenticate", "NTLM");
    // The status decides, not the header: on a 200 the challenge is ignored and the earlier
    // results are cleared.
    collectAuthChallenges(extra, ok);
    EXPECT_EQ(0u, extra.challengeStatus);
    EXPECT_TRUE(extra.challenges.empty());

    // A 407 without challenges empties what was there.
    extra.challenges.push_back("old");
    sockets::jhttp::JHttpResponse bare;
    bare.setStatusLine(407, "HTTP/1.1", "Proxy Authentication Required");
    collectAuthChallenges(extra, bare);
    EXPECT_EQ(407u, extra.challengeStatus);
    EXPECT_TRUE(extra.challenges.empty());
}

// Order and repeats do not count, so {443, 80} equals {80, 443, 443}. A subset is not enough in
// either direction, and an empty set equals only another empty set.
TEST(JConnectionSpec, PortSets) {
    EXPECT_TRUE(samePortSet({443, 80}, {80, 443, 443}));
    EXPECT_FALSE(samePortSet({443}, {}));
    EXPECT_FALSE(samePortSet({}, {443}));
    EXPECT_TRUE(samePortSet({}, {}));
    EXPECT_FALSE(samePortSet({443, 80}, {443}));
    EXPECT_FALSE(samePortSet({443}, {443, 8443}));
}

TEST(JConnectionSpec, NameTables) {
    // The arrays below are read by position, not by value: types[4] is the name for values[4]. A
    // new value needs an entry at the same place in all four, or the loop reads past the end of
    // the shorter one.
    const vruint32 values[] = {0, 1, 2, 3, 4, 5, 8, 32, 7, 64};
    const char* types[] = {"none", "Direct", "Proxy", "none", "SOCKS", "none", "Transparent", "SSL", "none", "none"};
    const char* detectors[] = {"unknown", "Manual", "LastGood", "Active", "CDA",
                               "unknown", "unknown",  "unknown", "unknown", "unknown"};
    const char* proxies[] = {"None", "HTTP", "SOCKS", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown"};
    const char* auths[] = {"", "Basic", "Basic", "NTLM", "NTLM", "NTLM", "", "", "", ""};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        EXPECT_STREQ(types[i], connectionTypeName(values[i])) << values[i];
        EXPECT_STREQ(detectors[i], originalDetectorName(values[i])) << values[i];
        EXPECT_STREQ(proxies[i], proxyTypeName(values[i])) << values[i];
        EXPECT_STREQ(auths[i], authTypeName(values[i])) << values[i];
    }
    // 6 is the first number past the known authentication types and is missing from the table
    // above.
    EXPECT_STREQ("", authTypeName(6));
}

TEST(ProxySourceFlags, LettersAndWords) {
    EXPECT_STREQ("_", ProxySourceFlags::sourceLetters(0).c_str());
    EXPECT_STREQ("R", ProxySourceFlags::sourceLetters(4).c_str());
    // All 14 known bits are set, lowest first. Some bits have a two-letter name, which is why the
    // text has 18 letters.
    EXPECT_STREQ("INRDPiPnWTUCFPfSPs", ProxySourceFlags::sourceLetters(0x3FFF).c_str());
    // The underscore stands for zero only; an unknown bit on its own yields an empty text.
    EXPECT_STREQ("", ProxySourceFlags::sourceLetters(1u << 14).c_str());
    // The second word follows a semicolon and has its own letters: 1024 is "f" there. With both
    // words zero the separator is dropped as well.
    EXPECT_STREQ("R;f", ProxySourceFlags(4, 1024).toString().c_str());
    EXPECT_STREQ("_", ProxySourceFlags().toString().c_str());
    EXPECT_STREQ("SPs;pf", ProxySourceFlags(4096 | 8192, 2048).toString().c_str());
    ProxySourceFlags flags(4, 0);
    // The words are combined separately: 4 | 1 = 5 in the first and 0 | 8192 in the second.
    flags |= ProxySourceFlags(1, 8192);
    EXPECT_EQ(ProxySourceFlags(5, 8192), flags);
    EXPECT_EQ(ProxySourceFlags(5, 8192 | 2), flags | ProxySourceFlags(0, 2));
    // 5 | 8192 = 8197. The single number no longer tells which word a bit came from, so word0 and
    // word1 are checked on their own.
    EXPECT_EQ(8197u, flags.toUInt32());
    EXPECT_EQ(5u, flags.word0());
    EXPECT_EQ(8192u, flags.word1());
}

}  // namespace
