// Plans the HTTPS, JEDI and UDP protocols build through the plan builder, read back from
// recording submitters: stage names in order, targets and ports, address-selection flags, the
// TLS factory and identity, which submitter takes the pings, and the failures that leave a plan
// unusable (unknown connection type, no TLS factory, a stage that cannot be made).
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JConnectDetectorBase.h"
#include "JDirectConnectorStage.h"
#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JPlanBuilder.h"
#include "JPlanTestUtil.h"
#include "JSslConnectorStage.h"
#include "JUdpConnector.h"
#include "JWebSocketConnectorStage.h"
#include "VrLogCaptureTestUtil.h"

#include "JJediPingStage.h"
#include "JHttpConnector.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;
using vrtest::PlanRig;
using vrtest::SubmittedStage;
using vrtest::ipv4Of;
using vrtest::noIpv6;

namespace {

// Checks which stages each protocol puts into a plan, and with what settings, without connecting
// anywhere. A rig holds the plan, the recording submitters and the recording TLS factories; a test
// changes the plan, builds it through a protocol and reads the recorded stages back. A large sweep
// works out the expected stages from the inputs and compares them, while the smaller tests pin
// down single cases such as ports, fall-back between factories and identities. The last test
// covers the add-on that appends a WebSocket stage to another compiler's plan.
std::shared_ptr<JConnectStageBase> connectStage(const SubmittedStage& s) {
    return std::dynamic_pointer_cast<JConnectStageBase>(s.stage);
}

// "TCP connect" / "UDP connect" towards host:port with the given selection flags.
void expectDirect(const SubmittedStage& s, const char* name, const char* host, vruint16 port, bool resolveByName,
                  bool ipv6, bool noFallback) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, s.name);
    EXPECT_EQ("simple", s.via);
    // A stage of another type gives a null pointer. The ASSERT then leaves this helper only, and
    // the calling test goes on with the failure recorded.
    auto stage = std::dynamic_pointer_cast<JDirectConnectorStage>(s.stage);
    ASSERT_TRUE(stage);
    EXPECT_STREQ(host, stage->getTarget()->getHostName().c_str());
    EXPECT_EQ(port, stage->getPort());
    EXPECT_EQ(resolveByName, stage->getResolveByName());
    EXPECT_EQ(ipv6, stage->getAddressOption());
    EXPECT_EQ(noFallback, stage->getNoFallback());
}

// One combination of the sweep. preferFake has a meaning for JEDI alone, whose constructor takes
// it.
struct Row {
    int protocol;  // 1 JEDI, 2 UDP, 3 HTTPS
    vruint32 type;
    bool useSsl;
    bool pingTest;
    vrtest::PlanFactories factories;
    bool pingSubmitter;
    bool preferFake;
};

}  // namespace

// Sweeps the combinations of protocol, connection type, TLS, ping and factories. The expected
// result is worked out in the loop from the same inputs, so a changed rule in a protocol must be
// matched by a change here.
TEST(JInetProtocol, PlansByProtocolTypeTlsPingAndFactories) {
    // 0 and 64 are in the list as types that no protocol knows.
    const vruint32 types[] = {1, 2, 4, 8, 32, 0, 64};
    int rows = 0;
    for (int protocol : {1, 2, 3})
        for (vruint32 type : types)
            for (bool useSsl : {false, true})
                for (bool pingTest : {false, true})
                    for (vrtest::PlanFactories factories : {vrtest::eRealAndFake, vrtest::eFakeOnly, vrtest::eNoFactory})
                        for (bool pingSubmitter : {true, false})
                            for (bool preferFake : {false, true}) {
                                // For UDP and HTTPS the value is not used, so a second row would
                                // only repeat the first.
                                if (protocol != 1 && preferFake) continue;
                                Row row{protocol, type, useSsl, pingTest, factories, pingSubmitter, preferFake};
                                SCOPED_TRACE(testing::Message() << "protocol " << protocol << " type " << type
                                                                << " ssl " << useSsl << " ping " << pingTest
                                                                << " factories " << factories << " pingSubmitter "
                                                                << pingSubmitter << " preferFake " << preferFake);
                                const bool knownType = type == 1 || type == 2 || type == 4 || type == 8 || type == 32;
                                // pingTest is swept for the other protocols as well, to show that
                                // it adds nothing to their plans.
                                const bool wantsPing = protocol == 1 && pingTest && knownType;
                                ++rows;

                                PlanRig rig(row.factories, row.pingSubmitter);
                                rig.plan.useSsl = row.useSsl;
                                rig.plan.pingTest = row.pingTest;
                                // Made before the build and new for each row, so a line logged by
                                // an earlier row cannot satisfy a check on this one.
                                vrtest::LogCapture log;
                                std::unique_ptr<ISpecCompiler> owner;
                                if (protocol == 1) owner.reset(new JInetProtocolJedi(row.preferFake));
                                if (protocol == 2) owner.reset(new JInetProtocolUdp());
                                if (protocol == 3) owner.reset(new JInetProtocolHttps());
                                rig.plan.spec->connectionType = type;
                                VrResult r = rig.build(*owner);

                                // What the plan must hold.
                                std::vector<std::string> expected;
                                VrResultCode code = VrError::eNoError;
                                // UDP works with types 1 and 32 only. A type that needs a proxy or
                                // tunnel, such as 2, gives it the same error as an unknown one.
                                if (!knownType || (protocol == 2 && type != 1 && type != 32)) {
                                    code = VrNetworkError::eConnectError;
                                } else if (protocol == 2) {
                                    expected = {"UDP connect", "UDP"};
                                } else {
                                    // Types 2, 4 and 8 add one tunnel stage after the TCP connect,
                                    // while 1 and 32 add none.
                                    expected.push_back("TCP connect");
                                    if (type == 2) expected.push_back("HTTP proxy");
                                    if (type == 4) expected.push_back("SOCKS");
                                    if (type == 8) expected.push_back("TRANSPARENT");
                                    // HTTPS has a TLS stage even when useSsl is false. JEDI has
                                    // one only when asked, and not on type 1: with useSsl, type 32
                                    // gives TCP connect and SSL, type 1 just TCP connect.
                                    const bool tls = protocol == 3 || (useSsl && type != 1);
                                    if (tls) {
                                        // The stages before TLS have been submitted by then and
                                        // stay recorded. HTTPS on type 2 without a factory thus
                                        // ends with eSSLError and the names TCP connect and HTTP
                                        // proxy.
                                        if (factories == vrtest::eNoFactory)
                                            code = VrNetworkError::eSSLError;
                                        else
                                            expected.push_back("SSL");
                                    }
                                    // The pings come last, three in a row, and are left out when
                                    // the TLS stage could not be made.
                                    if (code == VrError::eNoError && wantsPing)
                                        expected.insert(expected.end(), {"JEDI PING", "JEDI PING", "JEDI PING"});
                                }
                                ASSERT_EQ(code, r.getCode()) << r.getMessage();
                                if (code == VrNetworkError::eConnectError) {
                                    EXPECT_STREQ("no connection to host", r.getMessage());
                                }
                                // Has to be an ASSERT: the checks below reach into rig.stages by
                                // position and rely on this match.
                                ASSERT_EQ(expected, rig.names());
                                if (code == VrNetworkError::eSSLError) {
                                    EXPECT_TRUE(log.has(2, "JInet: No SSL service installed!"));
                                }

                                // The manager must hold exactly the flags of the submitted stages
                                // joined by OR. For a plan refused at once that is 0, and after a
                                // TLS failure the bits of the earlier stages remain.
                                vruint32 flags = 0;
                                for (const SubmittedStage& s : rig.stages)
                                    flags |= std::dynamic_pointer_cast<JConnectorStageBase>(s.stage)->getStageFlags();
                                EXPECT_EQ(flags, rig.manager->getFlags());

                                // Targets, ports and address selection.
                                if (expected.empty()) continue;
                                if (type == 1 || type == 32) {
                                    // The protocol decides the flags here: TCP resolves by name
                                    // and may fall back (true, false), while UDP does neither
                                    // (false, true).
                                    expectDirect(rig.stages[0], protocol == 2 ? "UDP connect" : "TCP connect",
                                                 "server.example", 443, protocol != 2, true, protocol == 2);
                                } else if (type == 2 || type == 4) {
                                    // The proxy as given: no name resolution, no fall-back.
                                    expectDirect(rig.stages[0], "TCP connect", "proxy.example", 8080, false, true,
                                                 true);
                                    // The first stage goes to the proxy on 8080; this second one
                                    // carries the real server and port, 443, that the proxy is
                                    // asked to reach.
                                    auto tunnel = connectStage(rig.stages[1]);
                                    ASSERT_TRUE(tunnel);
                                    EXPECT_STREQ("server.example", tunnel->getTarget()->getHostName().c_str());
                                    EXPECT_EQ(443, tunnel->getPort());
                                    if (type == 2) {
                                        // The plan's resolveByName and noFallback.
                                        EXPECT_TRUE(tunnel->getResolveByName());
                                        EXPECT_FALSE(tunnel->getAddressOption());
                                    }
                                } else if (type == 8) {
                                    // Type 8 connects to the server itself, but on port 80. The
                                    // tunnel stage after it then asks for 443.
                                    expectDirect(rig.stages[0], "TCP connect", "server.example", 80, true, true,
                                                 false);
                                    auto tunnel = connectStage(rig.stages[1]);
                                    ASSERT_TRUE(tunnel);
                                    EXPECT_EQ(443, tunnel->getPort());
                                    // Here the tunnel does not resolve by name, unlike the HTTP
                                    // proxy tunnel above, although the first connect does.
                                    EXPECT_FALSE(tunnel->getResolveByName());
                                }
                                if (protocol == 2) {
                                    EXPECT_TRUE(std::dynamic_pointer_cast<JUdpConnectorStage>(rig.stages[1].stage));
                                }

                                // The TLS stage: its factory, label, identity and host.
                                auto ssl = std::find(expected.begin(), expected.end(), "SSL");
                                if (ssl != expected.end()) {
                                    // Names and expected list are known to be equal, so a position
                                    // in one is an index into the other: 1 for a direct plan, 2
                                    // behind a tunnel.
                                    const SubmittedStage& s = rig.stages[ssl - expected.begin()];
                                    EXPECT_TRUE(std::dynamic_pointer_cast<JSslConnectorStage>(s.stage));
                                    EXPECT_EQ("simple", s.via);
                                    // The fake factory is used when it is the only one, or when
                                    // both are there and JEDI prefers it. HTTPS takes the real one
                                    // whenever it is installed.
                                    const bool fakeChosen =
                                        factories == vrtest::eFakeOnly || (factories == vrtest::eRealAndFake && protocol == 1 && preferFake);
                                    // Both recorders exist in the rig whatever the configuration
                                    // was given, so the one that should stay idle can be checked
                                    // too.
                                    vrtest::RecordingSslFactory& used = fakeChosen ? *rig.fake : *rig.real;
                                    vrtest::RecordingSslFactory& unused = fakeChosen ? *rig.real : *rig.fake;
                                    // One connector per plan, from one factory; asking both, or
                                    // the same one twice, would show here.
                                    ASSERT_EQ(1u, used.serverIds.size());
                                    EXPECT_TRUE(unused.serverIds.empty());
                                    EXPECT_EQ("key-of-the-entry", used.serverIds[0]);
                                    EXPECT_EQ("server.example", used.hosts[0]);
                                    EXPECT_TRUE(log.has(0, fakeChosen ? "JInet: Use Fake SSL connector"
                                                                      : "JInet: Use SSL connector"));
                                } else {
                                    // Without a TLS stage no factory may have been called. This
                                    // also covers the plans that failed for want of one.
                                    EXPECT_TRUE(rig.real->serverIds.empty());
                                    EXPECT_TRUE(rig.fake->serverIds.empty());
                                }

                                // Pings: the ping submitter when there is one, else the simple one.
                                size_t pings = 0;
                                for (const SubmittedStage& s : rig.stages) {
                                    if (s.name != "JEDI PING") continue;
                                    ++pings;
                                    // The submitter matters to the pings alone; the direct and TLS
                                    // stages are expected on the simple one in both cases.
                                    EXPECT_EQ(pingSubmitter ? "ping" : "simple", s.via);
                                }
                                if (pings) {
                                    EXPECT_TRUE(log.has(0, "Add ping stage: JEDI PING"));
                                }
                            }
    // Guards against a sweep that skips its rows. JEDI has 7 x 2 x 2 x 3 x 2 x 2 = 336 and the
    // other two 168 each, 672 in all.
    EXPECT_GT(rows, 100);
}

// The plan allows fall-back, yet the connect to the proxy must report none: that flag is fixed for
// a proxy. The address option does follow the plan, as useIpv6 is false here and so is the
// expected value.
TEST(JInetProtocol, HttpsThroughAnHttpProxyOn8080To443) {
    PlanRig rig;
    rig.plan.spec->connectionType = 2;
    rig.plan.resolveByName = false;
    rig.plan.noFallback = false;
    rig.plan.useIpv6 = false;
    JInetProtocolHttps https;
    ASSERT_EQ(VrError::eNoError, rig.build(https).getCode());
    ASSERT_EQ((std::vector<std::string>{"TCP connect", "HTTP proxy", "SSL"}), rig.names());
    expectDirect(rig.stages[0], "TCP connect", "proxy.example", 8080, false, false, true);
    auto direct = std::dynamic_pointer_cast<JDirectConnectorStage>(rig.stages[0].stage);
    // The first stage must carry the proxy's own address, so that it can connect without resolving
    // the proxy's name.
    EXPECT_EQ(ipv4Of("10.0.0.9"), direct->getTarget()->getIpv4());
    auto connect = std::dynamic_pointer_cast<JHttpProxyConnectorStageJedi>(rig.stages[1].stage);
    ASSERT_TRUE(connect);
    EXPECT_EQ(443, connect->getPort());
    // The server's name goes into the tunnel request, so the proxy's name and address appear in
    // the first stage alone.
    EXPECT_STREQ("server.example", connect->getTarget()->getHostName().c_str());
}

// Two ports show which number is fixed. With 8443 in the spec the connect still goes to 80, and
// 8443 turns up only in the tunnel stage.
TEST(JInetProtocol, TransparentConnectsToPort80AndAsksForTheSpecsPort) {
    for (vruint16 port : {443, 8443}) {
        PlanRig rig;
        rig.plan.spec->connectionType = 8;
        rig.plan.spec->targetPort = port;
        JInetProtocolHttps https;
        ASSERT_EQ(VrError::eNoError, rig.build(https).getCode());
        ASSERT_EQ((std::vector<std::string>{"TCP connect", "TRANSPARENT", "SSL"}), rig.names());
        expectDirect(rig.stages[0], "TCP connect", "server.example", 80, true, true, false);
        // The transparent stage is of the same class as the HTTP proxy stage; its label and the
        // target of the connect before it set them apart.
        auto connect = std::dynamic_pointer_cast<JHttpProxyConnectorStageJedi>(rig.stages[1].stage);
        ASSERT_TRUE(connect);
        EXPECT_EQ(port, connect->getPort());
    }
}

// useSsl is not set here and no SSL stage is expected, so the pings follow the tunnel directly at
// positions 2 to 4.
TEST(JInetProtocol, JediTransparentWithoutTlsEndsWithThreePings) {
    PlanRig rig;
    rig.plan.spec->connectionType = 8;
    rig.plan.pingTest = true;
    JInetProtocolJedi jedi(false);
    ASSERT_EQ(VrError::eNoError, rig.build(jedi).getCode());
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "TRANSPARENT", "JEDI PING", "JEDI PING", "JEDI PING"}),
              rig.names());
    // The label is only text given at submission; the cast shows that a ping stage stands behind
    // it.
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(std::dynamic_pointer_cast<JJediPingStage>(rig.stages[i].stage));
}

// Both types open the same plain TCP connection and both plans ask for TLS, so the type alone
// makes the difference between the two lists.
TEST(JInetProtocol, JediTlsOnlyBeyondPlainDirect) {
    for (vruint32 type : {1u, 32u}) {
        PlanRig rig;
        rig.plan.spec->connectionType = type;
        rig.plan.useSsl = true;
        JInetProtocolJedi jedi(false);
        ASSERT_EQ(VrError::eNoError, rig.build(jedi).getCode());
        const std::vector<std::string> plain{"TCP connect"};
        const std::vector<std::string> tls{"TCP connect", "SSL"};
        EXPECT_EQ(type == 1 ? plain : tls, rig.names());
    }
}

// A preference for the fake factory is a wish, not a condition: with only the real one installed
// the plan must use that and not fail.
TEST(JInetProtocol, RealFactoryAloneServesAFakePreference) {
    PlanRig rig(vrtest::eFakeOnly);
    JInetConfig config;
    auto real = std::make_shared<vrtest::RecordingSslFactory>(JInetServiceId::eSslConnectorFactory);
    config.setSslConnectorFactory(real);
    rig.plan.spec->connectionType = 32;
    rig.plan.useSsl = true;
    vrtest::LogCapture log;
    // Built by hand on the local configuration, which holds the real factory alone. The rig lends
    // its plan, manager and submitters, while its own configuration is left out.
    JPlanBuilder builder(&config, &rig.plan);
    builder.setConnectManager(rig.manager);
    JInetProtocolJedi jedi(true);
    ASSERT_EQ(VrError::eNoError, jedi.buildPlan(builder).getCode());
    EXPECT_EQ((std::vector<std::string>{"TCP connect", "SSL"}), rig.names());
    EXPECT_EQ(1u, real->serverIds.size());
    EXPECT_TRUE(log.has(0, "JInet: Use SSL connector"));
}

// A null key in the first round and an empty block in the other two both count as not given. Each
// plan then gets a new 16-byte identity, so unrelated plans do not share one.
TEST(JInetProtocol, EmptyAddressKeyGivesAFreshIdentityPerPlan) {
    std::set<std::string> identities;
    for (int i = 0; i < 3; ++i) {
        PlanRig rig;
        rig.plan.spec->connectionType = 1;
        rig.plan.addressKey = i == 0 ? nullptr : std::make_shared<VrMemBlock>();
        vrtest::LogCapture log;
        JInetProtocolHttps https;
        ASSERT_EQ(VrError::eNoError, rig.build(https).getCode());
        ASSERT_EQ(1u, rig.real->serverIds.size());
        EXPECT_EQ(16u, rig.real->serverIds[0].size());
        identities.insert(rig.real->serverIds[0]);
        EXPECT_TRUE(log.has(0, "JInet: Server ID not specified for SSL"));
    }
    // A set drops duplicates, so a size of 3 proves that the three identities differ.
    EXPECT_EQ(3u, identities.size());
}

// A refused type must leave nothing behind: no submitted stage and no flag in the manager.
TEST(JInetProtocol, UdpRefusesProxiesAndRanksEverythingLast) {
    PlanRig rig;
    rig.plan.spec->connectionType = 2;
    JInetProtocolUdp udp;
    VrResult r = rig.build(udp);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_STREQ("no connection to host", r.getMessage());
    EXPECT_TRUE(rig.stages.empty());
    EXPECT_EQ(0u, rig.manager->getFlags());

    auto spec = std::make_shared<JConnectionSpec>();
    spec->priority = ProxyPriority(150, 2);
    auto extra = std::make_shared<JSpecExtra>();
    // The largest 32-bit value, given even for a complete spec that the other two protocols rank
    // at 152.
    EXPECT_EQ(0xFFFFFFFFu, udp.rankSpec(spec, extra));
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(false);
    // HTTPS and JEDI are expected to rank alike, here asked through the ranker interface.
    for (ISpecRanker* ranker : {https.getSpecRanker(), jedi.getSpecRanker()}) {
        // The two parts of the priority are added: 150 + 2 = 152.
        EXPECT_EQ(152u, ranker->rankSpec(spec, extra));
        // A missing spec or extra gives the last rank instead of being read.
        EXPECT_EQ(0xFFFFFFFFu, ranker->rankSpec(spec, nullptr));
        EXPECT_EQ(0xFFFFFFFFu, ranker->rankSpec(nullptr, extra));
    }
}

// One object serves as compiler, ranker and candidate generator. The ids and names are asked
// through different interfaces, and each must lead back to the same protocol.
TEST(JInetProtocol, IdsNamesAndFaces) {
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(true);
    JInetProtocolUdp udp;
    EXPECT_EQ(3u, https.getProtocolId());
    EXPECT_STREQ("HTTPS", https.getSpecCompiler()->getProtocolName());
    EXPECT_EQ(1u, jedi.getCandidateGenerator()->getProtocolId());
    EXPECT_STREQ("Jedi", jedi.getSpecRanker()->getProtocolName());
    EXPECT_EQ(2u, udp.getSpecCompiler()->getProtocolId());
    EXPECT_STREQ("UDP", udp.getProtocolName());
    PortList ports{443, 80};
    // UDP has no detectors. Both calls give an empty pointer even with usable ports and a proxy,
    // so callers have to expect that.
    EXPECT_FALSE(udp.createDirectDetector(true, true, ports, 0));
    EXPECT_FALSE(udp.createProxyDetector(true, true, ProxyAddress(JProxyType::eSocks, VrString("p"), 0, noIpv6(), 1080),
                                         ProxyPriority(), ProxySourceFlags(), ports));
}

namespace {

// Fails without submitting a stage, with a code and text of its own, so an error passed on by the
// add-on can be told from one it makes itself.
class InnerCompiler : public ISpecCompiler {
public:
    vruint32 getProtocolId() override { return 77; }
    const char* getProtocolName() override { return "Inner"; }
    VrResult buildPlan(JPlanBuilder&) override { return VrResult(VrError::eBadFormat, "inner says no"); }
};

}  // namespace

// The add-on has no protocol of its own: id, name and first stages come from the inner compiler,
// and its own stage follows them. One object is taken through three states here: no inner
// compiler, HTTPS, and one that fails.
TEST(JInetProtocol, WebSocketAddOn) {
    sockets::jhttp::THttpHeaderList headers{{VrString("X-Extra"), VrString("1")}};
    JWebSocketCompilerAddOn addOn(VrString("server.example"), VrString("/ws"), VrString("chat"), headers, true, false,
                                  nullptr);
    EXPECT_FALSE(addOn.hasInnerCompiler());
    {
        PlanRig rig;
        rig.plan.spec->connectionType = 1;
        VrResult r = rig.build(addOn);
        // Without an inner compiler there is no connection to put a WebSocket on, so the build is
        // refused before anything is submitted.
        EXPECT_EQ(VrError::ePreconditionFailed, r.getCode());
        EXPECT_TRUE(rig.stages.empty());
    }
    JInetProtocolHttps https;
    addOn.setInnerCompiler(https.getSpecCompiler());
    EXPECT_TRUE(addOn.hasInnerCompiler());
    // The id and name are now those of HTTPS, taken from the inner compiler just set.
    EXPECT_EQ(3u, addOn.getProtocolId());
    EXPECT_STREQ("HTTPS", addOn.getProtocolName());
    {
        PlanRig rig;
        rig.plan.spec->connectionType = 1;
        vrtest::LogCapture log;
        ASSERT_EQ(VrError::eNoError, rig.build(addOn).getCode());
        ASSERT_EQ((std::vector<std::string>{"TCP connect", "SSL", "WebSocket"}), rig.names());
        EXPECT_TRUE(std::dynamic_pointer_cast<JWebSocketConnectorStage>(rig.stages[2].stage));
        // The inner HTTPS plan gives 1 and 16 and the WebSocket stage adds 64, together 81.
        EXPECT_EQ(1u | 16u | 64u, rig.manager->getFlags());
        EXPECT_TRUE(log.has(0, "JInet: Use WebSocket connector"));
    }
    {
        // The inner plan fails: wrapped, and no WebSocket stage.
        InnerCompiler inner;
        // Setting a compiler again replaces the earlier one; the HTTPS stages must not appear in
        // the plan below.
        addOn.setInnerCompiler(&inner);
        PlanRig rig;
        rig.plan.spec->connectionType = 1;
        VrResult r = rig.build(addOn);
        EXPECT_EQ(VrError::eBadFormat, r.getCode());
        // The code stays that of the inner error, but the message gains text around it, so both
        // parts are searched for instead of comparing the whole.
        EXPECT_NE(nullptr, strstr(r.getMessage(), "inner says no"));
        EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
        EXPECT_TRUE(rig.stages.empty());
    }
}
