#include "VrProcessManager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "VrMacProcessManager.h"

namespace {

// Threads asking at once for the current process while one handle is held all get that handle;
// with none held they may make new ones, but never race on the cache.
TEST(VrProcessManagerMt, CurrentProcessCacheIsShared) {
    auto manager = std::make_shared<VrMacProcessManager>();
    std::shared_ptr<vrrt::IProcess> held;
    ASSERT_EQ(VrError::eNoError, manager->getCurrentProcess(held).getCode());
    const int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> same(kThreads, 0);  // not vector<bool>: its bits share words
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            bool all = true;
            for (int i = 0; i < 500; ++i) {
                std::shared_ptr<vrrt::IProcess> p;
                all = all && manager->getCurrentProcess(p).getCode() == VrError::eNoError && p == held;
            }
            same[t] = all;
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(same[t]);

    held.reset();
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::shared_ptr<vrrt::IProcess> p;
                manager->getCurrentProcess(p);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace
