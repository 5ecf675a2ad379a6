#include "VrEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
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

namespace {

// A pthread cancelled while it waits unwinds through the wait; the objects must come out clean.
struct CancelCase {
    const char* name;
    void (*wait)(VrEvent& event, VrMutex& mutex, VrCondition& condition, std::atomic<bool>& inside);
};

struct CancelArgs {
    const CancelCase* c;
    VrEvent* event;
    VrMutex* mutex;
    VrCondition* condition;
    std::atomic<bool> inside;
};

void* runCancelCase(void* arg) {
    auto* args = static_cast<CancelArgs*>(arg);
    args->c->wait(*args->event, *args->mutex, *args->condition, args->inside);
    return NULL;
}

TEST(VrEventMt, CancelledWaitLeavesObjectsUsable) {
    const std::vector<CancelCase> cases = {
        {"event wait", [](VrEvent& e, VrMutex&, VrCondition&, std::atomic<bool>&) { e.wait(kBoundMs); }},
        {"wait-any",
         [](VrEvent& e, VrMutex&, VrCondition&, std::atomic<bool>&) { VrSync::waitForSingleObject(e, kBoundMs); }},
        {"wait-all",
         [](VrEvent& e, VrMutex& m, VrCondition&, std::atomic<bool>&) {
             VrSync* objects[] = {&m, &e};
             VrSync::waitForMultipleObjects(objects, 2, kBoundMs, true, NULL);
         }},
        {"condition wait",
         [](VrEvent&, VrMutex& m, VrCondition& c, std::atomic<bool>& inside) {
             VrScopedLock lock(m);
             inside = true;  // the mutex is given up only inside the wait
             c.wait(m, kBoundMs);
         }},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        VrEvent event("cancelled on");
        VrMutex mutex("cancelled mutex");
        VrCondition condition;
        CancelArgs args{&c, &event, &mutex, &condition, {false}};
        pthread_t thread;
        ASSERT_EQ(0, pthread_create(&thread, NULL, &runCancelCase, &args));
        if (std::string(c.name) == "condition wait") {
            // Inside the condition wait once the mutex, taken before the flag was set, is free again.
            ASSERT_TRUE(waitUntil([&] { return args.inside.load(); }));
            ASSERT_TRUE(waitUntil([&] {
                if (mutex.tryLock().getCode() != VrStatus::eYes) return false;
                mutex.unlock();
                return true;
            }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return event.getWaiterCount() == 1; }));
        }
        ASSERT_EQ(0, pthread_cancel(thread));
        void* exitValue = NULL;
        ASSERT_EQ(0, pthread_join(thread, &exitValue));
        EXPECT_EQ(PTHREAD_CANCELED, exitValue);
        // Nothing registered, nothing held.
        EXPECT_EQ(0u, event.getWaiterCount());
        EXPECT_EQ(0u, mutex.getWaiterCount());
        EXPECT_EQ(VrStatus::eYes, mutex.tryLock().getCode());
        EXPECT_EQ(VrError::eNoError, mutex.unlock());
        // An internal lock left taken by the cancelled wait would block these for ever.
        std::future<void> usable = std::async(std::launch::async, [&] {
            EXPECT_EQ(VrError::eNoError, event.set().getCode());
            EXPECT_EQ(VrError::eNoError, event.wait(0).getCode());
        });
        if (usable.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the event stayed locked after the cancelled wait";
            fflush(stdout);
            std::abort();
        }
    }
}

}  // namespace

namespace {

// The runtime's conditions measure time-outs on CLOCK_MONOTONIC. A deadline read from the wall
// clock lies decades ahead on that clock, so a wait given one must block until signalled; on a
// wall-clock condition the same deadline would be (nearly) now and the wait would run out.
TEST(VrConditionMt, TimedWaitsRunOnTheMonotonicClock) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    ASSERT_EQ(0, vrInitMonotonicCond(&cond));
    bool signalled = false;  // guarded by mutex
    std::atomic<bool> inside(false);
    int rc = -1;
    std::thread waiter([&] {
        timespec wallNow;
        clock_gettime(CLOCK_REALTIME, &wallNow);
        pthread_mutex_lock(&mutex);
        inside = true;
        do {
            rc = pthread_cond_timedwait(&cond, &mutex, &wallNow);
        } while (rc == 0 && !signalled);
        pthread_mutex_unlock(&mutex);
    });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    // The waiter holds the mutex until it sleeps in the wait (or has left it).
    pthread_mutex_lock(&mutex);
    signalled = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    waiter.join();
    EXPECT_EQ(0, rc);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

}  // namespace
