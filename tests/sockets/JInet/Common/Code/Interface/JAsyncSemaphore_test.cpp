// The asynchronous semaphore and its lock on hand-run schedulers: immediate and queued grants,
// withdrawals, hand-over to the oldest waiter and the unit coming back exactly once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <thread>
#include <vector>

#include "JAsyncSemaphore.h"
#include "JScheduler.h"
#include "VrThreadTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;

namespace {

// Counts grants and keeps the thread of the latest one. The fields are plain, not atomic, so a
// test that lets another thread deliver the grant must join that thread before it relies on them.
class Listener : public ISemaphoreListener {
public:
    void onSemaphoreAcquired() override {
        ++grants;
        thread = pthread_self();
    }
    int grants = 0;
    pthread_t thread{};
};

// Members are destroyed in reverse order: the locks first, then the listeners whose addresses they
// were given, then the semaphore, and the scheduler last. Keep the declarations in this order.
class JAsyncSemaphoreTest : public ::testing::Test {
protected:
    // holder has the one unit, waiter's request is queued.
    void holdAndWait() {
        holder = std::make_shared<JAsyncSemaphoreLock>(semaphore, &first);
        waiter = std::make_shared<JAsyncSemaphoreLock>(semaphore, &second);
        // The order decides the roles: with a single unit the first acquire is granted at once, so
        // the second can only queue.
        holder->acquire(&scheduler);
        waiter->acquire(&scheduler);
    }
    // Runs several steps, not one, so that work which one step triggers, such as a unit passed on
    // from a listener that is gone, can still run in the next.
    void run(int steps = 3) {
        for (int i = 0; i < steps; ++i) scheduler.runOnce(0);
    }
    JScheduler scheduler;
    JAsyncSemaphorePtr semaphore = std::make_shared<JAsyncSemaphore>(1);
    Listener first, second;
    JAsyncSemaphoreLockPtr holder, waiter;
};

}  // namespace

TEST_F(JAsyncSemaphoreTest, FreeUnitIsGrantedBeforeAcquireReturns) {
    auto a = std::make_shared<Listener>();
    EXPECT_EQ(2000, semaphore->acquire(&scheduler, a).getCode());
    // No scheduler step has run yet, so this grant was made inside acquire() itself, on the
    // caller's thread.
    EXPECT_EQ(1, a->grants);
    EXPECT_TRUE(pthread_equal(pthread_self(), a->thread));
    EXPECT_EQ(0u, semaphore->getCount());
    // An immediate grant leaves no task behind; only a queued request registers one.
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    semaphore->release(a.get());
    EXPECT_EQ(1u, semaphore->getCount());
    // A second release, or one by a listener that never had a unit, returns nothing.
    semaphore->release(a.get());
    auto stranger = std::make_shared<Listener>();
    semaphore->release(stranger.get());
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, WaitingListenerThatReleasesWithdrawsItsRequest) {
    auto a = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    semaphore->acquire(&scheduler, a);
    EXPECT_EQ(2000, semaphore->acquire(&scheduler, b).getCode());
    EXPECT_EQ(0, b->grants);
    EXPECT_EQ(1u, semaphore->getWaiterCount());
    EXPECT_EQ(1u, scheduler.getTriggeredTaskCount());

    // b holds nothing here, so its release must not raise the count: a still has the one unit.
    semaphore->release(b.get());
    EXPECT_EQ(0u, semaphore->getCount());
    EXPECT_EQ(0u, semaphore->getWaiterCount());
    // The withdrawn request's task is cancelled, not left registered.
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    // The unit comes back only after the withdrawal, and steps are run, so a request of b that had
    // survived would show up as a grant. Instead the count rises to 1.
    semaphore->release(a.get());
    run();
    EXPECT_EQ(0, b->grants);
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, ReleaseHandsTheUnitToTheOldestWaiter) {
    auto a = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    auto c = std::make_shared<Listener>();
    semaphore->acquire(&scheduler, a);
    semaphore->acquire(&scheduler, b);
    semaphore->acquire(&scheduler, c);
    semaphore->release(a.get());
    // The released unit goes straight to b's request and does not pass through the free count,
    // which therefore stays 0 although a has let go and b has not yet been called.
    EXPECT_EQ(0u, semaphore->getCount());
    EXPECT_EQ(0, b->grants);  // only on the scheduler's thread
    run();
    EXPECT_EQ(1, b->grants);
    EXPECT_EQ(0, c->grants);
    EXPECT_EQ(0u, semaphore->getCount());
    // The chain ends with c: after b's release c is granted, and only c's release, with nobody
    // waiting, raises the count to 1.
    semaphore->release(b.get());
    run();
    EXPECT_EQ(1, c->grants);
    semaphore->release(c.get());
    EXPECT_EQ(1u, semaphore->getCount());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

TEST_F(JAsyncSemaphoreTest, GrantRunsOnTheWaitersOwnScheduler) {
    auto a = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    semaphore->acquire(&scheduler, a);
    JScheduler other;
    std::thread waiter([&] {
        semaphore->acquire(&other, b);
        // The loop is bounded, so a grant that never comes ends the thread and fails the count
        // below instead of blocking join().
        for (int i = 0; i < 1000 && b->grants == 0; ++i) other.runOnce(10);
    });
    // The release must wait until b is queued. If it came earlier, b would find a free unit and be
    // granted inside acquire(), and no hand-over between threads would take place.
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return semaphore->getWaiterCount() == 1; }));
    semaphore->release(a.get());
    // Joining first makes the other thread's writes to b's plain fields visible here.
    waiter.join();
    EXPECT_EQ(1, b->grants);
    EXPECT_FALSE(pthread_equal(pthread_self(), b->thread));
}

TEST_F(JAsyncSemaphoreTest, GrantForAGoneListenerPassesTheUnitOn) {
    auto a = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    auto c = std::make_shared<Listener>();
    semaphore->acquire(&scheduler, a);
    semaphore->acquire(&scheduler, b);
    semaphore->acquire(&scheduler, c);
    // The semaphore is given a weak pointer, so this destroys b while its request is still queued
    // ahead of c's.
    b.reset();
    semaphore->release(a.get());
    // The unit goes to b's place in the queue first, finds no listener and moves on to c, without
    // any further release from the test.
    run();
    EXPECT_EQ(1, c->grants);
    semaphore->release(c.get());
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, RefusesMissingArguments) {
    auto a = std::make_shared<Listener>();
    EXPECT_EQ(2005, semaphore->acquire(NULL, a).getCode());
    // An empty weak pointer is refused with the same code as a missing scheduler, and the count
    // below shows that neither call used up the unit.
    EXPECT_EQ(2005, semaphore->acquire(&scheduler, std::weak_ptr<ISemaphoreListener>()).getCode());
    EXPECT_EQ(0, a->grants);
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, DestroyedSemaphoreLeavesNoWaiterRegistered) {
    auto a = std::make_shared<Listener>();
    auto b = std::make_shared<Listener>();
    semaphore->acquire(&scheduler, a);
    semaphore->acquire(&scheduler, b);
    // No lock was made in this test, so this is the last reference: the semaphore goes away while
    // a holds the unit and b is queued, and b's task must leave the scheduler with it.
    semaphore.reset();
    run();
    EXPECT_EQ(0, b->grants);
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
}

// ----- the lock ------------------------------------------------------------------------------

TEST_F(JAsyncSemaphoreTest, LockGrantsItsOwnerAndReturnsTheUnit) {
    // The lock gets a bare pointer to its owner, so the owner is declared first and outlives it.
    Listener owner;
    auto lock = std::make_shared<JAsyncSemaphoreLock>(semaphore, &owner);
    EXPECT_EQ(2000, lock->acquire(&scheduler).getCode());
    EXPECT_EQ(1, owner.grants);
    EXPECT_TRUE(lock->isHeld());
    EXPECT_FALSE(lock->isPending());
    // A lock carries one request at a time. A second acquire while it holds the unit is refused
    // with 2035 and does not queue behind itself.
    EXPECT_EQ(2035, lock->acquire(&scheduler).getCode());
    lock->release();
    EXPECT_FALSE(lock->isHeld());
    EXPECT_EQ(1u, semaphore->getCount());
    lock->release();  // nothing left to give back
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, LockReleasedWhileQueuedWithdrawsItsRequest) {
    holdAndWait();
    EXPECT_TRUE(waiter->isPending());
    // Same rule as for a bare listener: releasing a lock that is still queued removes both the
    // waiter and its task at once, without a scheduler step.
    waiter->release();
    EXPECT_FALSE(waiter->isPending());
    EXPECT_EQ(0u, semaphore->getWaiterCount());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    holder->release();
    run();
    EXPECT_EQ(0, second.grants);
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, LockReleasedBetweenGrantAndRunGivesTheUnitBackOnce) {
    holdAndWait();
    holder->release();  // the grant to waiter is signalled, not yet run
    // The unit already belongs to waiter although its listener has not been called, so it does not
    // count as free.
    EXPECT_EQ(0u, semaphore->getCount());
    // Here release() has to revoke the signalled grant and return the unit. If it did only the
    // first, the unit would be lost; if the grant still ran, second would be told of a unit that
    // has gone back.
    waiter->release();
    EXPECT_EQ(1u, semaphore->getCount());
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    run();
    EXPECT_EQ(0, second.grants);
    EXPECT_EQ(1u, semaphore->getCount());
    // The semaphore still counts right afterwards.
    EXPECT_EQ(2000, waiter->acquire(&scheduler).getCode());
    EXPECT_EQ(1, second.grants);
    EXPECT_EQ(0u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, LockDestroyedBetweenGrantAndRunIsNeverCalled) {
    holdAndWait();
    holder->release();
    waiter.reset();  // freed while its grant waits for the scheduler
    // The destructor returns the unit itself: the count is right before the scheduler runs again.
    EXPECT_EQ(1u, semaphore->getCount());
    run();
    EXPECT_EQ(0, second.grants);
    EXPECT_EQ(1u, semaphore->getCount());
}

TEST_F(JAsyncSemaphoreTest, LockDestroyedOnAnotherThreadLeavesNothingRegistered) {
    holdAndWait();
    // The join ends the withdrawal before anything is checked. The waiter count is read at once,
    // the task count only after steps on the scheduler's own thread.
    std::thread([&] { waiter.reset(); }).join();
    EXPECT_EQ(0u, semaphore->getWaiterCount());
    run();
    EXPECT_EQ(0u, scheduler.getTriggeredTaskCount());
    holder->release();
    EXPECT_EQ(1u, semaphore->getCount());
    EXPECT_EQ(0, second.grants);
}

TEST_F(JAsyncSemaphoreTest, LockNotOwnedBySharedPointerIsRefused) {
    Listener owner;
    // No shared pointer owns this lock, so it has none of itself to give the semaphore as a
    // listener. acquire() refuses before a unit is taken.
    JAsyncSemaphoreLock lock(semaphore, &owner);
    EXPECT_EQ(2035, lock.acquire(&scheduler).getCode());
    EXPECT_EQ(0, owner.grants);
    EXPECT_EQ(1u, semaphore->getCount());
}
