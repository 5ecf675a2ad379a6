#pragma once
// Named recursive mutex, the "Thread Mutex" variant and a scoped hold on either.
//
// Constructors never throw: a mutex whose creation failed logs once and answers 3000
// (VrThreadError::eNotInitialized) to every operation. A mutex has no timed lock of its own;
// wait for one with a time-out through VrSync::waitForSingleObject.
#include <atomic>
#include <pthread.h>
#include "VrNoncopyable.h"
#include "VrSync.h"

class VrCondition;

class VrMutex : public VrSync, private VrNoncopyable {
public:
    explicit VrMutex(const char* name = NULL);
    ~VrMutex() override;

    // Blocks until the calling thread holds the mutex (again, when it already holds it):
    // 2000; 3000 when not initialised or EINVAL; 3003 on EDEADLK; 2001 otherwise.
    VrResultCode lock();
    // Gives back one level and wakes the waiters of wait-for-multiple: 2000, 2001 on an error
    // (such as a thread that does not hold it), 3000 when not initialised.
    VrResultCode unlock();
    // Takes the mutex when free or already held by the caller: 1001; held elsewhere 1000;
    // 3000 when not initialised or EINVAL; 2001 otherwise. Never blocks.
    VrResult tryLock();

    VrResult tryAcquire() override;  // tryLock
    VrResult release() override;     // unlock: 1001, or the failure's code

    bool isInitialized() const { return _initialized; }
    // The thread holding the mutex, or 0 when nobody does.
    pthread_t getOwner() const { return _owner.load(std::memory_order_relaxed); }

private:
    friend class VrCondition;

    pthread_mutex_t* nativeMutex() { return &_nativeHandle.mutex; }
    void noteLocked();
    // Before a level is given back; true when it is the last one the owner holds.
    bool noteUnlocking();

    bool _initialized;
    std::atomic<pthread_t> _owner;
    vrint64 _depth;  // levels held by the owner; only the owner touches it
};

// The mutex of worker threads, pools and the OpenSSL lock table: always named "Thread Mutex".
class VrThreadMutex : public VrMutex {
public:
    VrThreadMutex();
};

// A scoped hold on a VrMutex with a count of the holds it took. lock() counts a lock result of
// 2000 or 3005; unlock() gives one hold back only while the count is at least 1. The destructor
// gives back every hold still counted. VrThread::terminate takes the caller's scoped lock so
// that it can give the hold up while it waits.
class VrScopedLock {
public:
    explicit VrScopedLock(VrMutex& mutex, bool lockNow = true);
    explicit VrScopedLock(VrMutex* mutex, bool lockNow = true);
    ~VrScopedLock();

    VrResultCode lock();
    // 2000 when a hold was given back; 2035 when no hold is counted; otherwise the mutex's answer.
    VrResultCode unlock();
    vrint64 getCount() const { return _count; }
    bool isLocked() const { return _count > 0; }
    VrMutex* getMutex() const { return _mutex; }

private:
    VrScopedLock(const VrScopedLock&) = delete;
    VrScopedLock& operator=(const VrScopedLock&) = delete;

    VrMutex* _mutex;
    vrint64 _count;
};
