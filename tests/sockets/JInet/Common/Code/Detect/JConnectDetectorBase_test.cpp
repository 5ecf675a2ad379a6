// The detectors the HTTPS and JEDI protocols make for a port list and for a proxy: class,
// target port (and the port a transparent-proxy detector shows), connection type, address-form
// flags, priority, proxy, sources and the verified flag; the parts each detector owns.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "JConnectDetectorBase.h"
#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JPlanTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// Turns a detector into its class name so that a table can hold plain strings. The casts run in
// the listed order and the first match wins; a cast also matches a subclass, so a class derived
// from a listed one would have to stand before its base. A null pointer gives "none", an unlisted
// class "other".
std::string className(const JConnectDetectorBasePtr& d) {
    if (!d) return "none";
// The stringized argument is the class name exactly as spelled in the list, so the strings in the
// tables below must change along with a renamed class.
#define NAME_OF(T) \
    if (dynamic_cast<T*>(d.get())) return #T;
    NAME_OF(JHttpsDirectDetector443)
    NAME_OF(JHttpsDirectDetectorOther)
    NAME_OF(JHttpsSocksProxyDetector)
    NAME_OF(JHttpsHttpProxyDetector)
    NAME_OF(JHttpsTransparentProxyDetector)
    NAME_OF(JJediDirectDetector443)
    NAME_OF(JJediDirectDetectorOther)
    NAME_OF(JJediSocksProxyDetector)
    NAME_OF(JJediHttpProxyDetector)
    NAME_OF(JJediTransparentProxyDetector)
#undef NAME_OF
    return "other";
}

}  // namespace

// Each row runs eight times: by name or by address, IPv4 or IPv6, HTTPS or JEDI. Port 80 yields
// the transparent detector only when 443 is in the list too; alone it is an ordinary other port,
// while 8080 stays one even beside 443. Cutting 0x101BB to 16 bits would give 0x1BB, which is 443,
// so that row catches a narrowing done before the range check.
TEST(JConnectDetectorBase, DirectDetectorsByPortList) {
    struct Case {
        PortList ports;
        vruint32 index;
        const char* https;
        const char* jedi;
        // Differs from the shown port only in the transparent row, where the spec aims at 443
        // while the detector shows 80.
        vruint16 specPort;   // the candidate spec's target port
        vruint16 shownPort;  // getTargetPort
        vruint32 type;       // connection type (JEDI other-port: decided when the plan is built)
        vruint32 priority;   // value before the address-form bonus
    } cases[] = {
        {{443}, 0, "JHttpsDirectDetector443", "JJediDirectDetector443", 443, 443, 32, 200},
        {{80, 443}, 0, "JHttpsTransparentProxyDetector", "JJediTransparentProxyDetector", 443, 80, 8, 160},
        {{80, 443}, 1, "JHttpsDirectDetector443", "JJediDirectDetector443", 443, 443, 32, 200},
        {{80}, 0, "JHttpsDirectDetectorOther", "JJediDirectDetectorOther", 80, 80, 32, 180},
        {{8080, 443}, 0, "JHttpsDirectDetectorOther", "JJediDirectDetectorOther", 8080, 8080, 32, 180},
        // Outside the list or no list: nothing.
        {{443}, 1, "none", "none", 0, 0, 0, 0},
        {{}, 0, "none", "none", 0, 0, 0, 0},
        // Entries that hold no port do not wrap to one.
        {{0x101BB, 443}, 0, "none", "none", 0, 0, 0, 0},
        {{0, 443}, 0, "none", "none", 0, 0, 0, 0},
    };
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(true);
    for (const Case& c : cases) {
        for (bool byName : {false, true})
            for (bool ipv6 : {false, true})
                for (int p = 0; p < 2; ++p) {
                    SCOPED_TRACE(testing::Message() << "index " << c.index << " byName " << byName << " ipv6 " << ipv6
                                                    << " protocol " << p);
                    ICandidateGenerator* generator = p ? jedi.getCandidateGenerator() : https.getCandidateGenerator();
                    JConnectDetectorBasePtr d = generator->createDirectDetector(byName, ipv6, c.ports, c.index);
                    // className returns a std::string, so this compares text and not pointers. A
                    // mismatch ends the whole test, since the checks below would mean nothing for
                    // another class.
                    ASSERT_EQ(p ? c.jedi : c.https, className(d));
                    // Rows expecting "none" stop here, so the zeros in their remaining columns are
                    // never compared.
                    if (!d) continue;
                    EXPECT_EQ(c.specPort, d->getSpec()->targetPort);
                    EXPECT_EQ(c.shownPort, d->getTargetPort());
                    // Priority 180 serves as the mark of the other-port rows. A new row with that
                    // value is taken for one, and its JEDI connection type is then expected to be
                    // 0.
                    const bool jediOther = p && c.priority == 180;
                    EXPECT_EQ(jediOther ? 0u : c.type, d->getSpec()->connectionType);
                    EXPECT_EQ(byName ? 1 : 0, d->getSpec()->byName);
                    EXPECT_EQ(ipv6 ? 1 : 0, d->getSpec()->ipv6);
                    // By name adds 2 and IPv6 adds 1, so a direct 443 candidate ranges from 200 to
                    // 203. The steps between the classes are larger than the bonus: 163 at most
                    // for transparent, 183 for another port, so the address form never lifts one
                    // class above the next.
                    EXPECT_EQ(c.priority + (byName ? 2 : 0) + (ipv6 ? 1 : 0), d->getSpec()->priority.value);
                    EXPECT_EQ(1u, d->getSpec()->priority.count);
                    EXPECT_EQ(JOriginalDetector::eCda, d->getSpec()->originalDetector);
                    // Expected of both protocols' detectors, so p plays no part here.
                    EXPECT_EQ(JProtocolId::eJedi, d->getSpec()->protocol);
                    // HTTPS detectors prove their route; of the JEDI ones only the direct ones.
                    const bool verified = !p || c.type != 8;
                    // Type 8 is the transparent row, the one case here where a JEDI detector
                    // starts with the flag at 0.
                    EXPECT_EQ(verified ? 1 : 0, d->getExtra()->verified);
                    EXPECT_EQ(JConnectDetectorBase::eIdle, d->getState());
                    EXPECT_EQ(JProxyType::eNone, d->getSpec()->proxy.type);
                    if (p) {
                        EXPECT_TRUE(std::dynamic_pointer_cast<JLinearJediDetectorBase>(d)->getPreferFakeSsl());
                    }
                    // Its own parts, with the detector as the director's listener.
                    auto linear = std::dynamic_pointer_cast<JLinearDetectorBase>(d);
                    ASSERT_TRUE(linear && linear->getStageDirector() && d->getConnectManager());
                }
    }
}

// The HTTP proxy rows need 443 somewhere in the list and give nothing without it. The SOCKS rows
// prefer 443 too but fall back to another port: {8080, 9000} gives 8080. An entry such as 0x10050
// is passed over, not cut down to 0x50, which is port 80.
TEST(JConnectDetectorBase, ProxyDetectorsByProxyTypeAndPorts) {
    const ProxyAddress http(JProxyType::eHttp, VrString("proxy.example"), 0, vrtest::noIpv6(), 3128);
    const ProxyAddress socks(JProxyType::eSocks, VrString("socks.example"), 0, vrtest::noIpv6(), 1080);
    // Host and port are filled in, so the type alone is what makes this proxy yield no detector.
    const ProxyAddress none(JProxyType::eNone, VrString("x"), 0, vrtest::noIpv6(), 1);
    struct Case {
        const ProxyAddress* proxy;
        PortList ports;
        const char* https;
        const char* jedi;
        vruint16 port;
        vruint32 type;
    } cases[] = {
        {&http, {443}, "JHttpsHttpProxyDetector", "JJediHttpProxyDetector", 443, 2},
        {&http, {8080, 443}, "JHttpsHttpProxyDetector", "JJediHttpProxyDetector", 443, 2},
        {&http, {8080}, "none", "none", 0, 0},
        {&socks, {8080, 9000}, "JHttpsSocksProxyDetector", "JJediSocksProxyDetector", 8080, 4},
        {&socks, {8080, 443}, "JHttpsSocksProxyDetector", "JJediSocksProxyDetector", 443, 4},
        {&socks, {}, "none", "none", 0, 0},
        {&socks, {0x10050}, "none", "none", 0, 0},
        {&socks, {0x10050, 443}, "JHttpsSocksProxyDetector", "JJediSocksProxyDetector", 443, 4},
        {&none, {443}, "none", "none", 0, 0},
    };
    // Unlike a direct detector's priority, this one must arrive unchanged: the candidates are by
    // name, yet 120 does not become 122.
    const ProxyPriority priority(120, 3);
    const ProxySourceFlags sources(0x104, 0x2);
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(false);
    for (const Case& c : cases) {
        for (int p = 0; p < 2; ++p) {
            SCOPED_TRACE(testing::Message() << c.proxy->toString().c_str() << " protocol " << p);
            ICandidateGenerator* generator = p ? jedi.getCandidateGenerator() : https.getCandidateGenerator();
            JConnectDetectorBasePtr d = generator->createProxyDetector(true, false, *c.proxy, priority, sources, c.ports);
            ASSERT_EQ(p ? c.jedi : c.https, className(d));
            if (!d) continue;
            EXPECT_EQ(c.port, d->getSpec()->targetPort);
            EXPECT_EQ(c.port, d->getTargetPort());
            EXPECT_EQ(c.type, d->getSpec()->connectionType);
            EXPECT_EQ(1, d->getSpec()->byName);
            EXPECT_EQ(0, d->getSpec()->ipv6);
            EXPECT_TRUE(priority == d->getSpec()->priority);
            EXPECT_TRUE(sources == d->getSpec()->sources);
            EXPECT_EQ(c.proxy->type, d->getSpec()->proxy.type);
            EXPECT_STREQ(c.proxy->host.c_str(), d->getSpec()->proxy.host.c_str());
            EXPECT_EQ(c.proxy->port, d->getSpec()->proxy.port);
            // With a proxy the flag depends on the protocol alone: 1 for HTTPS, 0 for JEDI,
            // whatever the proxy type.
            EXPECT_EQ(p ? 0 : 1, d->getExtra()->verified);
        }
    }
}

TEST(JConnectDetectorBase, DescribeAndPlans) {
    JInetProtocolHttps https;
    // Port 80 with 443 in the list selects the transparent detector, whose plan is compiled
    // further down.
    JConnectDetectorBasePtr d = https.createDirectDetector(true, false, PortList{80, 443}, 0);
    ASSERT_TRUE(d);
    d->setTarget(std::make_shared<JAddress>(IAddressResolverPtr(), VrString("server.example"), 0, vrtest::noIpv6()), nullptr);
    const std::string text = d->describe().c_str();
    EXPECT_EQ(0u, text.find("server.example")) << text;
    // The text carries the shown port 80, not the spec's 443; "dns/4" reflects by name and IPv4.
    EXPECT_NE(std::string::npos, text.find(":80 <dns/4> [_]")) << text;

    const ProxyAddress socks(JProxyType::eSocks, VrString("socks.example"), 0, vrtest::noIpv6(), 1080);
    JConnectDetectorBasePtr s = https.createProxyDetector(false, true, socks, ProxyPriority(), ProxySourceFlags(), {443});
    ASSERT_TRUE(s);
    const std::string proxyText = s->describe().c_str();
    // This detector was given no target, so only the part from the port onwards is checked. By
    // address and IPv6 appear as "ip/6".
    EXPECT_NE(std::string::npos, proxyText.find(":443 (proxy: SOCKS=socks.example:1080<ip/6>) [_]")) << proxyText;

    // The transparent detector's plan: "TCP connect" to port 80, "TRANSPARENT", then TLS.
    JInetConfig config;
    auto factory = std::make_shared<vrtest::RecordingSslFactory>(JInetServiceId::eSslConnectorFactory);
    config.setSslConnectorFactory(factory);
    // The submitter keeps a pointer to this vector, so it is declared before the plan and outlives
    // it.
    std::vector<vrtest::SubmittedStage> stages;
    JConnectPlan plan;
    plan.useSsl = true;
    plan.spec = d->getSpec();
    plan.target = std::make_shared<JAddress>(IAddressResolverPtr(), VrString("server.example"), 0, vrtest::noIpv6());
    plan.simpleSubmitter = std::make_shared<vrtest::RecordingSubmitter>(&stages, "simple");
    JPlanBuilder builder(&config, &plan);
    // The detector's own connect manager goes into the builder before compilePlan uses the
    // builder.
    builder.setConnectManager(d->getConnectManager());
    VrResult r = std::dynamic_pointer_cast<JLinearDetectorBase>(d)->compilePlan(builder);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::vector<std::string> names;
    for (const auto& s2 : stages) names.push_back(s2.name);
    // Comparing whole vectors fixes the order as well as the names, and a missing or extra stage
    // fails too.
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "TRANSPARENT", "SSL"}), names);
}
