#include <gtest/gtest.h>

#include <thread>

#include "CServicesManager.h"
#include "PluginTestUtil.h"

using namespace plugintest;

// Threads dropping and getting the manager at once: whenever two of them hold it, they hold the
// same instance, so a service registered through one is found through the other.
TEST(CServicesManagerMt, DropAndGetNeverGiveTwoLiveInstances) {
    AppScope scope;
    CPluginApplication& app = *scope.app;
    ASSERT_EQ(app.addPluginRegistrant(createServicesManagerRegistrant()).getCode(), VrError::eNoError);
    ASSERT_EQ(app.loadPlugins().getCode(), VrError::eNoError);
    std::atomic<int> failures{0};
    auto work = [&](int seed) {
        for (int i = 0; i < 2000; ++i) {
            std::shared_ptr<IPlugin> mine;
            if (getPluginByName("ServicesManager", mine).isError() || !mine) {
                ++failures;
                continue;
            }
            std::shared_ptr<IPlugin> again;
            if (getPluginByName("ServicesManager", again).isError() || again != mine) ++failures;
            if ((i + seed) % 3 == 0) std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
