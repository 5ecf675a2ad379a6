// Plans that cannot be made whole fail: a TLS factory that refuses, and every allocation of a
// building block (stage, proxy address, TLS identity) failing in turn through the builder's
// seam. The failure carries its code after the block's log line, and the caller learns it
// instead of running a plan that lacks a stage.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JPlanBuilder.h"
#include "JPlanTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;
using vrtest::PlanRig;

namespace {

bool isPrefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

TEST(JPlanBuilder, RefusingTlsFactoryFailsThePlanWithItsCode) {
    for (VrResultCode code : {VrResultCode(VrNetworkError::eSSLError), VrResultCode(VrError::eNoMemory),
                              VrResultCode(VrSecurityError::eBadCertificate)}) {
        PlanRig rig;
        rig.plan.spec->connectionType = 1;
        rig.real->refusal = VrResult(code, "factory says no");
        vrtest::LogCapture log;
        JInetProtocolHttps https;
        VrResult r = rig.build(https);
        EXPECT_EQ(code, r.getCode());
        EXPECT_EQ((std::vector<std::string>{"TCP connect"}), rig.names());
        EXPECT_TRUE(log.contains(2, "JInet: Failed to create SSL connector"));
        EXPECT_FALSE(log.contains(0, "JInet: Use SSL connector"));
    }
}

TEST(JPlanBuilder, NoSubmitterIsRefused) {
    PlanRig rig;
    rig.plan.spec->connectionType = 1;
    rig.plan.simpleSubmitter.reset();
    JInetProtocolHttps https;
    EXPECT_EQ(VrError::eBadState, rig.build(https).getCode());
}

// Every allocation of every plan fails once in turn: the plan fails with 2004 (its text holds
// "Error returned"), after the block's log line, with only the stages before the failed one.
TEST(JPlanBuilder, EachAllocationFailureFailsThePlan) {
    struct Case {
        const char* label;
        int protocol;
        vruint32 type;
        bool pingTest;
        bool emptyKey;
        bool webSocket;
        std::vector<std::string> full;
    } cases[] = {
        {"https direct", 3, 1, false, true, false, {"TCP connect", "SSL"}},
        {"https socks", 3, 4, false, true, false, {"TCP connect", "SOCKS", "SSL"}},
        {"https proxy", 3, 2, false, false, false, {"TCP connect", "HTTP proxy", "SSL"}},
        {"https transparent", 3, 8, false, false, false, {"TCP connect", "TRANSPARENT", "SSL"}},
        {"jedi direct pings", 1, 32, true, false, false, {"TCP connect", "JEDI PING", "JEDI PING", "JEDI PING"}},
        {"udp", 2, 1, false, false, false, {"UDP connect", "UDP"}},
        {"websocket", 3, 32, false, false, true, {"TCP connect", "SSL", "WebSocket"}},
    };
    const char* texts[] = {"Failed to create direct connect stage",
                           "Failed to create direct connect with DNS resolution stage",
                           "Failed to create proxy address",
                           "Failed to create SOCKS stage",
                           "Failed to create HTTP stage",
                           "Failed to create UDP stage",
                           "Failed to create JEDI ping stage",
                           "Failed to create WebSocket connector"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int failures = 0;
        for (int n = 1; n < 20; ++n) {
            SCOPED_TRACE(n);
            PlanRig rig;
            rig.plan.spec->connectionType = c.type;
            rig.plan.pingTest = c.pingTest;
            if (c.emptyKey) rig.plan.addressKey.reset();
            std::unique_ptr<ISpecCompiler> protocol;
            if (c.protocol == 1) protocol.reset(new JInetProtocolJedi(false));
            if (c.protocol == 2) protocol.reset(new JInetProtocolUdp());
            if (c.protocol == 3) protocol.reset(new JInetProtocolHttps());
            JWebSocketCompilerAddOn addOn(VrString("server.example"), VrString("/"), VrString(), {}, false, false,
                                          nullptr);
            addOn.setInnerCompiler(protocol.get());
            vrtest::LogCapture log;
            JPlanBuilder::failAllocationForTest(n);
            VrResult r = rig.build(c.webSocket ? static_cast<ISpecCompiler&>(addOn) : *protocol);
            JPlanBuilder::failAllocationForTest(0);
            if (r.getCode() == VrError::eNoError) {
                // Past the last allocation: the whole plan.
                EXPECT_EQ(c.full, rig.names());
                break;
            }
            ++failures;
            EXPECT_EQ(VrError::eNoMemory, r.getCode()) << r.getMessage();
            EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
            EXPECT_TRUE(isPrefix(rig.names(), c.full));
            EXPECT_LT(rig.names().size(), c.full.size());
            bool logged = false;
            for (const char* text : texts) logged = logged || log.contains(2, text);
            // The TLS identity has no line of its own beyond the missing server id.
            if (!logged) {
                EXPECT_TRUE(log.contains(0, "JInet: Server ID not specified for SSL"));
            }
        }
        EXPECT_GE(failures, static_cast<int>(c.full.size()) - (c.emptyKey ? 0 : 1));
    }
}
