// Connections from several scheduler threads at once through one started network stack: each
// thread asks session 0 for its own HTTPS socket provider (the broker hands all of them the one
// shared spec provider) and connects to nginx again and again while the others do the same and
// the staggered coordinators share the instance's connect semaphore; then the ordered shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "InetAPI_Config.h"
#include "JConnectTestUtil.h"
#include "JHttpExchangeTestUtil.h"
#include "JInetInterface.h"
#include "JScheduler.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocketPtr;

namespace {

}  // namespace

TEST(InetConnect, SchedulerThreadsShareTheStack) {
    vrtest::TempDir dir;
    vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
    vrtest::TlsNginxRig rig(16);
    InetAPI::InetConfig config;
    config.regPath = "Software/Vantrel/TestProduct";
    config.useSsl = true;
    ASSERT_EQ(2000, InetAPI::initializeWithConfig(config, VrQueryString()).getCode());
    ASSERT_EQ(2000, InetAPI::initializeSocketMonitor().getCode());

    const int kThreads = 3, kConnects = 4;
    std::atomic<int> connected(0), failed(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            JScheduler scheduler;
            IHttpsSocketProviderPtr provider;
            if (JInetInterface::createHttpsSocketProvider(0, {"127.0.0.1"}, {"localhost"}, {rig.nginx.port()},
                                                          provider) != VrError::eNoError) {
                ++failed;
                return;
            }
            for (int i = 0; i < kConnects; ++i) {
                auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
                ISocketConnectorPtr handle;
                if (provider->connectToServer(&scheduler, 30000, outcome, handle, -1) != VrError::eNoError ||
                    !vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 40000) ||
                    outcome->code != VrError::eNoError) {
                    ++failed;
                    continue;
                }
                ++connected;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load()) << rig.nginx.errors();
    EXPECT_EQ(kThreads * kConnects, connected.load());
    InetAPI::shutdown();
    vrplatform::Preferences::shared().setRoots("", "");
}
