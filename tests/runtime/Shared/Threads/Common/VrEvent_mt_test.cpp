#include "VrEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VrCondition.h"
#include "VrSyncTestUtil.h"

namespace {

using vrsynctest::kBoundMs;
using vrsynctest::waitUntil;

TEST(VrEventMt, AutoResetSetOnceWithThreeWaitersReleasesOne) {
    VrEvent event("auto");
    std::atomic<int> released(0);
    std::atomic<int> failures(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.wait(kBoundMs).getCode() == VrError::eNoError) {
                ++released;
            } else {
                ++failures;
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return event.getWaiterCount() == 3; }));
    // Each set releases exactly one: the count steps 1, 2, 3 and no permit is left over.
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(VrError::eNoError, event.set().getCode());
        ASSERT_TRUE(waitUntil([&] { return released.load() >= round; }));
        EXPECT_EQ(round, released.load());
        // The permit went to a waiter; none is free for a taker.
        EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(3, released.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
    EXPECT_EQ(VrError::eTimeout, event.wait(0).getCode());
}

TEST(VrEventMt, ManualResetSetOnceReleasesEveryWaiter) {
    VrEvent event("manual", VrEvent::eManualReset);
    std::atomic<int> released(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            VrResultCode code = (i % 2 == 0) ? event.wait(kBoundMs).getCode()
                                             : VrSync::waitForSingleObject(event, kBoundMs).getCode();
            if (code == VrError::eNoError) ++released;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return event.getWaiterCount() == 4; }));
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(4, released.load());
    EXPECT_EQ(VrError::eNoError, event.wait(0).getCode());
}

TEST(VrEventMt, EventWaitersAndWaitAnyThreadsOnOneEvent) {
    // Both kinds of waiters on one event: the set must lock them in the safe order.
    for (int round = 0; round < 50; ++round) {
        VrEvent event("mixed");
        VrEvent other("other");
        std::atomic<int> released(0);
        std::thread direct([&] {
            if (event.wait(kBoundMs).getCode() == VrError::eNoError) ++released;
        });
        std::thread multi([&] {
            VrSync* objects[] = {&other, &event};
            vrint32 index = -1;
            if (VrSync::waitForMultipleObjects(objects, 2, kBoundMs, false, &index).getCode() == VrError::eNoError &&
                index == 1)
                ++released;
        });
        ASSERT_TRUE(waitUntil([&] { return event.getWaiterCount() == 2; }));
        ASSERT_EQ(VrError::eNoError, event.set().getCode());
        ASSERT_TRUE(waitUntil([&] { return released.load() == 1; }));
        ASSERT_EQ(VrError::eNoError, event.set().getCode());
        direct.join();
        multi.join();
        EXPECT_EQ(2, released.load());
    }
}

TEST(VrConditionMt, SignalAndBroadcastWakeWaitersOfAPredicate) {
    VrMutex mutex("predicate");
    VrCondition condition;
    int ready = 0;  // guarded by mutex
    std::atomic<int> woke(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            mutex.lock();
            while (ready == 0) {
                if (condition.wait(mutex, kBoundMs).getCode() == VrError::eTimeout) break;
            }
            if (ready > 0) {
                --ready;
                ++woke;
            }
            mutex.unlock();
        });
    }
    mutex.lock();
    ready = 1;
    EXPECT_EQ(VrError::eNoError, condition.signal().getCode());
    mutex.unlock();
    ASSERT_TRUE(waitUntil([&] { return woke.load() == 1; }));
    mutex.lock();
    ready = 2;
    EXPECT_EQ(VrError::eNoError, condition.broadcast().getCode());
    mutex.unlock();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(3, woke.load());
    EXPECT_EQ(pthread_t(0), mutex.getOwner());
}

}  // namespace
