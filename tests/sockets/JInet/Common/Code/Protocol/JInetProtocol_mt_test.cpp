// One set of protocol objects and one configuration (with a real TLS connector factory) serve
// plan building on several threads at once, as the connecting schedulers do; the builder's
// allocation seam stays on the thread that set it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JPlanTestUtil.h"
#include "JSslConnectorFactory.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

// Lets four threads build plans through the same protocol objects and the same configuration, and
// compares each plan with the stage names it should have. Each build gets its own rig and builder,
// so just the protocols and the configuration are shared. One thread makes its allocations fail
// throughout, which must not disturb the other three. Mismatches are counted and judged once the
// threads have been joined.
TEST(JInetProtocolMt, SharedProtocolsAndConfigurationBuildPlansOnManyThreads) {
    vrtest::MintedCert root = vrtest::mintRootCa("Plan Mt Root", vrtest::CertKeyType::eEcP256);
    JInetConfig config;
    ASSERT_EQ(VrError::eNoError,
              config.setSslConnectorFactory(std::make_shared<JSslConnectorFactory>(vrtest::bareConnManager(root))));
    JInetProtocolHttps https;
    JInetProtocolJedi jedi(false);
    JInetProtocolUdp udp;

    struct Case {
        ISpecCompiler* compiler;
        vruint32 type;
        bool pingTest;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {&https, 1, false, {"TCP connect", "SSL"}},
        {&https, 2, false, {"TCP connect", "HTTP proxy", "SSL"}},
        {&https, 4, false, {"TCP connect", "SOCKS", "SSL"}},
        {&https, 8, false, {"TCP connect", "TRANSPARENT", "SSL"}},
        {&jedi, 32, true, {"TCP connect", "SSL", "JEDI PING", "JEDI PING", "JEDI PING"}},
        {&udp, 1, false, {"UDP connect", "UDP"}},
    };

    const int kThreads = 4;
    const int kRounds = 60;
    // A counter instead of checks inside the threads: 4 threads x 60 rounds x 6 cases make 1440
    // builds, reported as one number.
    std::atomic<int> mismatches(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those locals end.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (const Case& c : cases) {
                    vrtest::PlanRig rig(vrtest::eNoFactory);
                    rig.plan.spec->connectionType = c.type;
                    rig.plan.pingTest = c.pingTest;
                    rig.plan.useSsl = true;
                    sockets::jinet::JPlanBuilder builder(&config, &rig.plan);
                    builder.setConnectManager(rig.manager);
                    // Thread 0 refuses its first allocation every time; the others are unaffected.
                    if (t == 0) JPlanBuilder::failAllocationForTest(1);
                    VrResult r = c.compiler->buildPlan(builder);
                    // Set back to 0 after each build, so an unused request cannot carry over into
                    // the next one.
                    JPlanBuilder::failAllocationForTest(0);
                    const bool ok = t == 0 ? r.getCode() == VrError::eNoMemory
                                           : r.getCode() == VrError::eNoError && rig.names() == c.names;
                    if (!ok) ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, mismatches.load());
}
