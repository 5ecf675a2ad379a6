/*
 * Wraps a recursive pthread mutex that can also take part in a wait for several objects. The
 * native mutex does the blocking, while an owner id and a depth count record who holds it and how
 * often. Each successful release signals the waiters registered on the object, and those threads
 * then retry through tryAcquire(). The scoped lock counts the holds it took itself and gives back
 * only those.
 */
#include "VrMutex.h"

#include <cerrno>

#include "VrLog.h"

// A failed native init is only logged. _initialized then stays false, and lock(), unlock() and
// tryLock() answer eNotInitialized without touching the handle.
VrMutex::VrMutex(const char* name) : VrSync(), _initialized(false), _owner(0), _depth(0) {
    if (name != NULL) setNameText(name);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) vrLog(3, NULL, NULL, "VrMutex::VrMutex(\"%s\") Cannot set mutex attributes. (%d)", getName(), rc);
    rc = pthread_mutex_init(nativeMutex(), &attr);
    pthread_mutexattr_destroy(&attr);
    switch (rc) {
        case 0:
            _initialized = true;
            break;
        case ENOMEM:
            vrLog(3, NULL, NULL,
                  "VrMutex::VrMutex(\"%s\") The process cannot allocate enough memory to create another mutex.",
                  getName());
            break;
        case EAGAIN:
            vrLog(3, NULL, NULL,
                  "VrMutex::VrMutex(\"%s\") The temporarily lacks the resources to create another mutex.", getName());
            break;
        case EINVAL:
            vrLog(3, NULL, NULL, "VrMutex::VrMutex(\"%s\") The value specified by attr is invalid.", getName());
            break;
        default:
            vrLog(3, NULL, NULL, "VrMutex::VrMutex(\"%s\") Could not initialize mutex.", getName());
            break;
    }
    if (!_initialized) clearNativeHandle();
}

VrMutex::~VrMutex() {
    if (!_initialized) return;
    // An unlock() on another thread keeps this lock until it has notified its waiters, so
    // destruction waits for that to finish.
    lockWaiterList();
    int rc = pthread_mutex_destroy(nativeMutex());
    switch (rc) {
        case 0:
            break;
        case EBUSY:
            vrLog(3, NULL, NULL, "VrMutex::~VrMutex() Mutex \"%s\" is locked.", getName());
            break;
        case EINVAL:
            vrLog(3, NULL, NULL, "VrMutex::~VrMutex() The value specified by mutex \"%s\" is invalid.", getName());
            break;
        default:
            vrLog(3, NULL, NULL, "VrMutex::~VrMutex() Error %d destroying mutex \"%s\".", rc, getName());
            break;
    }
    unlockWaiterList();
}

// Call only after the native mutex has been obtained: _depth is a plain counter that the mutex
// itself protects.
void VrMutex::noteLocked() {
    _owner.store(pthread_self(), std::memory_order_relaxed);
    ++_depth;
}

bool VrMutex::noteUnlocking() { return _depth == 1; }

VrResultCode VrMutex::lock() {
    if (!_initialized) return VrThreadError::eNotInitialized;
    int rc = pthread_mutex_lock(nativeMutex());
    switch (rc) {
        case 0:
            noteLocked();
            return VrError::eNoError;
        case EINVAL: return VrThreadError::eNotInitialized;
        case EDEADLK: return VrThreadError::eWaitFailed;
        default: return VrError::eSomeError;
    }
}

VrResultCode VrMutex::unlock() {
    if (!_initialized) return VrThreadError::eNotInitialized;
    // The waiter-list lock is held across the release, so a thread registering with this mutex
    // either sees it held and waits, or is notified.
    lockWaiterList();
    // Only the holder may give a level back; anyone else is refused without touching the mutex.
    if (!pthread_equal(_owner.load(std::memory_order_relaxed), pthread_self())) {
        unlockWaiterList();
        return VrError::eSomeError;
    }
    // Asked before the decrement. After two lock() calls the depth is 2, so the first unlock()
    // keeps the owner and the second, at depth 1, clears it.
    bool last = noteUnlocking();
    --_depth;
    // Cleared while the mutex is still held; after the native unlock this store could wipe out the
    // id of the next owner.
    if (last) _owner.store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(nativeMutex());
    if (rc != 0) {
        // The native unlock failed, so the hold remains and the bookkeeping is put back.
        ++_depth;
        _owner.store(pthread_self(), std::memory_order_relaxed);
        unlockWaiterList();
        return VrError::eSomeError;
    }
    // Takes the waiter-list lock a second time, which works because that lock is recursive.
    _notifyWaiters();
    unlockWaiterList();
    return VrError::eNoError;
}

// A thread that already holds the mutex gets eYes and one more level, which needs its own
// unlock().
VrResult VrMutex::tryLock() {
    if (!_initialized) return VrResult(VrThreadError::eNotInitialized);
    int rc = pthread_mutex_trylock(nativeMutex());
    switch (rc) {
        case 0:
            noteLocked();
            return VrResult(VrStatus::eYes);
        case EBUSY: return VrResult(VrStatus::eNo);
        case EINVAL: return VrResult(VrThreadError::eNotInitialized);
        default: return VrResult(VrError::eSomeError);
    }
}

VrResult VrMutex::tryAcquire() { return tryLock(); }

VrResult VrMutex::release() {
    VrResultCode code = unlock();
    if (code == VrError::eNoError) return VrResult(VrStatus::eYes);
    return VrResult(code);
}

VrThreadMutex::VrThreadMutex() : VrMutex("Thread Mutex") {}

// ---- VrScopedLock ----

VrScopedLock::VrScopedLock(VrMutex& mutex, bool lockNow) : _mutex(&mutex), _count(0) {
    if (lockNow) lock();
}

VrScopedLock::VrScopedLock(VrMutex* mutex, bool lockNow) : _mutex(mutex), _count(0) {
    if (lockNow) lock();
}

VrScopedLock::~VrScopedLock() {
    // Every hold this lock counted is given back, so none outlives the scope.
    while (_count > 0) {
        // A failed unlock leaves _count unchanged, so without the break this loop would not end.
        if (unlock() != VrError::eNoError) break;
    }
}

VrResultCode VrScopedLock::lock() {
    if (_mutex == NULL) return VrError::eNullPointer;
    VrResultCode code = _mutex->lock();
    if (code == VrError::eNoError || code == VrThreadError::eWaitAbandoned) ++_count;
    return code;
}

VrResultCode VrScopedLock::unlock() {
    if (_mutex == NULL) return VrError::eNullPointer;
    // Refuses to give back a hold taken outside this object, even if the calling thread owns the
    // mutex.
    if (_count < 1) return VrError::eBadState;
    VrResultCode code = _mutex->unlock();
    if (code == VrError::eNoError) --_count;
    return code;
}
