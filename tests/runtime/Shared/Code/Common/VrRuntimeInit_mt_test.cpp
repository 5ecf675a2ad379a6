/*
 * Eight threads race to construct a RaceInit, and the counters must show one initializer run
 * however they interleave. The main thread checks for no shutdown while all eight references are
 * held, then releases them and expects exactly one.
 */
#include "VrRuntimeInit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VrSyncTestUtil.h"

namespace {

// Namespace scope lets the captureless callbacks reach these counters.
std::atomic<int> g_initRuns(0);
std::atomic<int> g_shutdownRuns(0);
std::atomic<int> g_failures(0);

// Empty tag that gives this test its own instantiation of the template.
struct RaceRuntime {};
typedef vrrt::CRuntimeInitT<RaceRuntime, vrrt::detail::RuntimeInitializersStore> RaceInit;

TEST(VrRuntimeInitMt, FirstReferencesTakenAtOnceInitialiseOnce) {
    RaceInit::registerInitializer(2, +[]() -> VrResult {
        ++g_initRuns;
        RaceInit::registerShutdown(+[]() -> VrResult {
            ++g_shutdownRuns;
            return VrResult(VrError::eNoError);
        });
        return VrResult(VrError::eNoError);
    });
    const int kThreads = 8;
    std::atomic<int> holding(0);
    std::atomic<bool> letGo(false);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            RaceInit reference;
            // Failures are tallied atomically here and asserted on the main thread after the
            // joins.
            if (reference.initResult().getCode() != VrError::eNoError) ++g_failures;
            ++holding;
            // Every reference stays alive until all were taken, so none sees a shut-down store.
            vrsynctest::waitUntil([&] { return letGo.load(); });
        });
    }
    ASSERT_TRUE(vrsynctest::waitUntil([&] { return holding.load() == kThreads; }));
    EXPECT_EQ(1, g_initRuns.load());
    EXPECT_EQ(0, g_shutdownRuns.load());
    letGo = true;
    // Joining first ensures each thread's reference has been destroyed before the final counts are
    // read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, g_initRuns.load());
    EXPECT_EQ(1, g_shutdownRuns.load());
    EXPECT_EQ(0, g_failures.load());
}

}  // namespace
