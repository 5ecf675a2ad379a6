/*
 * Eight threads ask for the manager at once and must all get the same, already initialised object.
 */
#include "LibraryMgr.h"
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using wexcrypto::openssl::LibraryMgr;

TEST(LibraryMgrMt, ConcurrentFirstCallsGetOneManager) {
    const int kThreads = 8;
    std::vector<std::shared_ptr<LibraryMgr>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread writes its own element of a vector that no longer grows, so no lock is
        // needed; join comes before the reading.
        threads.emplace_back([&seen, i] { seen[i] = LibraryMgr::getInstance(); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(seen[i]);
        EXPECT_EQ(seen[0].get(), seen[i].get());
        EXPECT_TRUE(seen[i]->isInitialized());
    }
}
