/*
 * Checks VrSync's waits for one, any or all objects when several threads compete for mutexes and
 * events. A typical test starts a waiter, watches getWaiterCount() until that thread is
 * registered, and only then changes the object, so that the wake-up itself is tested and not the
 * first try. Mutexes belong to threads, so whichever thread took one also unlocks it. Waits meant
 * to succeed are limited by kBoundMs, which turns a lost wake-up into a failure and not a hang.
 */
#include "VrSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VrEvent.h"
#include "VrMutex.h"
#include "VrSyncTestUtil.h"

namespace {

using vrsynctest::kBoundMs;
using vrsynctest::waitUntil;

// Holds a mutex on its own thread until told to let go.
class Holder {
public:
    // The thread starts in the body, after the members it uses have been constructed. The
    // constructor returns once the mutex is really held, or after recording a failure if that
    // takes too long, so a test can rely on it being busy from the next line on.
    explicit Holder(VrMutex& mutex) : _mutex(mutex), _letGo("let go", VrEvent::eManualReset), _locked(false) {
        _thread = std::thread([this] {
            if (_mutex.lock() != VrError::eNoError) return;
            _locked = true;
            _letGo.wait(kBoundMs);
            _mutex.unlock();
        });
        EXPECT_TRUE(waitUntil([this] { return _locked.load(); }));
    }
    // Returns only after the thread has ended, so the mutex is free by then. It may be called more
    // than once, as the destructor does after an explicit call: the event stays set and joinable()
    // is false after the first join.
    void release() {
        _letGo.set();
        if (_thread.joinable()) _thread.join();
    }
    ~Holder() { release(); }

private:
    // Only a reference, so the mutex must outlive the holder; the tests declare it first.
    VrMutex& _mutex;
    VrEvent _letGo;
    std::atomic<bool> _locked;
    std::thread _thread;
};

TEST(VrSyncMt, TryLockOnAMutexHeldElsewhereDoesNotBlock) {
    VrMutex mutex("held");
    Holder holder(mutex);
    EXPECT_EQ(VrStatus::eNo, mutex.tryLock().getCode());
    EXPECT_EQ(VrStatus::eNo, mutex.tryAcquire().getCode());
    // Another thread's hold can't be given back from here, and the refusal leaves the holder's own
    // unlock valid.
    EXPECT_EQ(VrError::eSomeError, mutex.unlock());  // not ours to give back
    holder.release();
    EXPECT_EQ(VrStatus::eYes, mutex.tryLock().getCode());
    EXPECT_EQ(VrError::eNoError, mutex.unlock());
}

TEST(VrSyncMt, WaitAnyOverHeldAndFreeTakesTheFreeOne) {
    VrMutex held("held"), free("free");
    Holder holder(held);
    VrSync* objects[] = {&held, &free};
    vrint32 index = -1;
    EXPECT_EQ(VrError::eNoError, VrSync::waitForMultipleObjects(objects, 2, kBoundMs, false, &index).getCode());
    EXPECT_EQ(1, index);
    // The unlock succeeds only if the wait really took the mutex for this thread and didn't just
    // report it as free.
    EXPECT_EQ(VrError::eNoError, free.unlock());
    // With only held objects, a time-out of 0 answers at once.
    EXPECT_EQ(VrError::eTimeout, VrSync::waitForMultipleObjects(objects, 1, 0, false, &index).getCode());
    EXPECT_EQ(VrError::eTimeout, VrSync::waitForSingleObject(held, 10).getCode());
}

TEST(VrSyncMt, WaitAnyWakesWhenAMutexIsUnlocked) {
    VrMutex mutex("contended");
    Holder holder(mutex);
    std::atomic<int> answer(0);
    std::thread waiter([&] {
        VrSync* objects[] = {&mutex};
        vrint32 index = -1;
        answer = VrSync::waitForMultipleObjects(objects, 1, kBoundMs, false, &index).getCode();
        // The successful wait made this thread the owner, so it has to unlock here; the main
        // thread couldn't do it.
        if (answer == VrError::eNoError) mutex.unlock();
    });
    // Without this step the holder might let go before the waiter's first try, and the test would
    // pass without any wake-up.
    ASSERT_TRUE(waitUntil([&] { return mutex.getWaiterCount() == 1; }));
    holder.release();
    waiter.join();
    EXPECT_EQ(VrError::eNoError, answer.load());
    EXPECT_EQ(0u, mutex.getWaiterCount());
}

TEST(VrSyncMt, WaitAnyAnswersTheReadyObjectWhileWaiting) {
    VrEvent e0("e0"), e1("e1"), e2("e2");
    std::atomic<int> answer(0);
    std::atomic<int> index(-1);
    std::thread waiter([&] {
        VrSync* objects[] = {&e0, &e1, &e2};
        vrint32 i = -1;
        answer = VrSync::waitForMultipleObjects(objects, 3, kBoundMs, false, &i).getCode();
        index = i;
    });
    // The event to be set is the last of the three, so an answer of 2 can't come from a default or
    // from the first entry.
    ASSERT_TRUE(waitUntil([&] { return e2.getWaiterCount() == 1; }));
    ASSERT_EQ(VrError::eNoError, e2.set().getCode());
    waiter.join();
    EXPECT_EQ(VrError::eNoError, answer.load());
    EXPECT_EQ(2, index.load());
    EXPECT_EQ(VrStatus::eNo, e2.tryWait().getCode());  // the one set was consumed
    // The waiter must leave the two events that were never set as well as the one that woke it.
    EXPECT_EQ(0u, e0.getWaiterCount() + e1.getWaiterCount() + e2.getWaiterCount());
}

// While it waits for one object, wait-all holds none of the others.
TEST(VrSyncMt, WaitAllNeverHoldsAFreeObjectWhileWaiting) {
    VrMutex free("free"), busy("busy");
    Holder holder(busy);
    std::atomic<int> answer(0);
    // Two manual-reset events order the threads: done tells the main thread that the answer is
    // stored, and letGo keeps the waiter holding both mutexes until they have been inspected.
    VrEvent done("done", VrEvent::eManualReset);
    VrEvent letGo("let go", VrEvent::eManualReset);
    std::thread waiter([&] {
        VrSync* objects[] = {&free, &busy};
        vrint32 index = -1;
        answer = VrSync::waitForMultipleObjects(objects, 2, kBoundMs, true, &index).getCode();
        done.set();
        letGo.wait(kBoundMs);
        if (answer == VrError::eNoError) {
            free.unlock();
            busy.unlock();
        }
    });
    // Registered with the busy mutex: the waiter is past its first try and has given back the free one.
    ASSERT_TRUE(waitUntil([&] { return busy.getWaiterCount() == 1; }));
    // Had the waiter kept the free mutex while waiting for the busy one, this would answer eNo.
    // Such a hold could deadlock two wait-alls that want the same objects.
    EXPECT_EQ(VrStatus::eYes, free.tryLock().getCode());
    EXPECT_EQ(VrError::eNoError, free.unlock());
    holder.release();
    EXPECT_EQ(VrError::eNoError, done.wait(kBoundMs).getCode());
    EXPECT_EQ(VrError::eNoError, answer.load());
    // Both are held by the waiter now.
    EXPECT_EQ(VrStatus::eNo, free.tryLock().getCode());
    EXPECT_EQ(VrStatus::eNo, busy.tryLock().getCode());
    letGo.set();
    waiter.join();
    EXPECT_EQ(0u, busy.getWaiterCount());
}

TEST(VrSyncMt, WaitAllTimesOutWithoutKeepingAnything) {
    VrMutex free("free"), busy("busy");
    Holder holder(busy);
    std::atomic<int> answer(0);
    // The wait runs on its own thread because the mutex is recursive: on the main thread the
    // tryLock below would succeed even if the wait had kept a hold.
    std::thread waiter([&] {
        VrSync* objects[] = {&free, &busy};
        // 30 ms is enough to get past the first try, and the holder keeps the busy mutex
        // throughout. NULL means that the caller doesn't want an index.
        answer = VrSync::waitForMultipleObjects(objects, 2, 30, true, NULL).getCode();
    });
    waiter.join();
    EXPECT_EQ(VrError::eTimeout, answer.load());
    EXPECT_EQ(VrStatus::eYes, free.tryLock().getCode());
    EXPECT_EQ(VrError::eNoError, free.unlock());
}

// A permit given back by wait-all wakes a thread that found the event taken.
TEST(VrSyncMt, ReleasedPermitWakesAWaitAnyThread) {
    VrEvent event("auto");
    std::atomic<int> answer(0);
    std::thread waiter([&] { answer = VrSync::waitForSingleObject(event, kBoundMs).getCode(); });
    ASSERT_TRUE(waitUntil([&] { return event.getWaiterCount() == 1; }));
    // The event was never set, so the permit that wakes the waiter can only come from this
    // release. The last check shows that it was used up.
    EXPECT_EQ(VrStatus::eYes, event.release().getCode());
    waiter.join();
    EXPECT_EQ(VrError::eNoError, answer.load());
    EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
}

// Many threads mixing every way of taking one auto-reset event: each set is taken exactly once.
TEST(VrSyncMt, EverySetIsTakenOnceUnderContention) {
    VrEvent event("contended");
    VrMutex mutex("contended mutex");
    const int kThreads = 6;
    const int kRounds = 200;
    std::atomic<int> taken(0);
    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    // Six threads over three ways give two threads to each: a direct wait, a wait for a single
    // object, and a wait-all that also needs the mutex.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                VrResultCode code;
                switch (t % 3) {
                    // The short time-outs bring each thread back to the loop condition often, so
                    // it notices stop soon after it is set.
                    case 0: code = event.wait(5).getCode(); break;
                    case 1: code = VrSync::waitForSingleObject(event, 5).getCode(); break;
                    default: {
                        // The two wait-all threads compete for this mutex, so one of them may find
                        // the event free and the mutex taken. It must then put the permit back
                        // where another thread can get it.
                        VrSync* objects[] = {&event, &mutex};
                        code = VrSync::waitForMultipleObjects(objects, 2, 5, true, NULL).getCode();
                        // Only the mutex is returned. The permit stays consumed and is counted
                        // below.
                        if (code == VrError::eNoError) mutex.unlock();
                        break;
                    }
                }
                if (code == VrError::eNoError) ++taken;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        int before = taken;
        ASSERT_EQ(VrError::eNoError, event.set().getCode());
        // The next set must wait until this one is counted, because two sets with no take between
        // them would merge into one permit and the total would fall short.
        ASSERT_TRUE(waitUntil([&] { return taken > before; }));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    // A lost permit would already have stopped a round above; a permit handed out twice would push
    // the total beyond 200.
    EXPECT_EQ(kRounds, taken.load());
    EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
}

}  // namespace
