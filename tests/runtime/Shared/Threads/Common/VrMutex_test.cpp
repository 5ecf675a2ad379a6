/*
 * Checks VrMutex and the VrScopedLock built on it from a single thread: recursion and ownership,
 * diagnostic names, the log entry for a mutex destroyed while locked, and the counting of holds.
 * The tests judge the state by getOwner(), which is pthread_t(0) when nobody holds the mutex, and
 * by the code returned from one unlock more than there were locks.
 */
#include "VrMutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "VrString.h"
#include "VrSyncTestUtil.h"

namespace {

TEST(VrMutex, IsRecursiveForItsOwner) {
    VrMutex mutex("recursive");
    EXPECT_EQ(VrError::eNoError, mutex.lock());
    EXPECT_EQ(VrError::eNoError, mutex.lock());
    // A successful tryLock by the owner counts as a hold like lock() does. That makes three holds
    // here, given back by two unlocks and one release.
    EXPECT_EQ(VrStatus::eYes, mutex.tryLock().getCode());
    EXPECT_TRUE(pthread_equal(pthread_self(), mutex.getOwner()));
    EXPECT_EQ(VrError::eNoError, mutex.unlock());
    EXPECT_EQ(VrError::eNoError, mutex.unlock());
    EXPECT_TRUE(pthread_equal(pthread_self(), mutex.getOwner()));  // still held once
    // release() gives back one hold just as unlock() does, but answers with a status, so success
    // is eYes here and not eNoError.
    EXPECT_EQ(VrStatus::eYes, mutex.release().getCode());
    EXPECT_EQ(pthread_t(0), mutex.getOwner());
    // One unlock too many is refused.
    EXPECT_EQ(VrError::eSomeError, mutex.unlock());
    EXPECT_EQ(VrError::eSomeError, mutex.release().getCode());
}

TEST(VrMutex, NamesForDiagnostics) {
    VrMutex unnamed;
    EXPECT_STREQ("", unnamed.getName());
    VrMutex named("Mutex to protect registry file");
    EXPECT_STREQ("Mutex to protect registry file", named.getName());
    named.setName(VrString("renamed"));
    EXPECT_STREQ("renamed", named.getName());
    VrThreadMutex threadMutex;
    EXPECT_STREQ("Thread Mutex", threadMutex.getName());
    EXPECT_TRUE(threadMutex.isInitialized());
}

TEST(VrMutex, DestroyingALockedMutexIsLogged) {
    // The capture has to exist before the mutex is destroyed, since the message is written by the
    // destructor when the inner block ends.
    vrsynctest::LogCapture capture;
    {
        std::unique_ptr<VrMutex> mutex(new VrMutex("left locked"));
        ASSERT_EQ(VrError::eNoError, mutex->lock());
    }
    EXPECT_TRUE(capture.contains(3, "VrMutex::~VrMutex() Mutex \"left locked\" is locked."));
}

TEST(VrScopedLock, CountsHoldsAndGivesThemAllBack) {
    VrMutex mutex("scoped");
    {
        VrScopedLock lock(mutex);
        EXPECT_EQ(1, lock.getCount());
        EXPECT_EQ(VrError::eNoError, lock.lock());
        EXPECT_EQ(2, lock.getCount());
        // This gives back only the inner hold: the count goes from 2 to 1 and the mutex stays
        // locked.
        EXPECT_EQ(VrError::eNoError, lock.unlock());
        EXPECT_EQ(1, lock.getCount());
        EXPECT_EQ(VrError::eNoError, lock.unlock());
        EXPECT_FALSE(lock.isLocked());
        // Without a counted hold nothing is unlocked.
        EXPECT_EQ(VrError::eBadState, lock.unlock());
        EXPECT_EQ(0, lock.getCount());
        EXPECT_EQ(VrError::eNoError, lock.lock());
        // The block ends with two holds counted. The destructor must return both, otherwise the
        // recursive mutex would still belong to this thread and the owner check below would fail.
        EXPECT_EQ(VrError::eNoError, lock.lock());
    }
    EXPECT_EQ(pthread_t(0), mutex.getOwner());
    EXPECT_EQ(VrError::eSomeError, mutex.unlock());  // nothing left held

    // With false the constructor leaves the mutex alone, so the destructor has no hold to give
    // back.
    VrScopedLock deferred(mutex, false);
    EXPECT_FALSE(deferred.isLocked());
    EXPECT_EQ(pthread_t(0), mutex.getOwner());
}

}  // namespace
