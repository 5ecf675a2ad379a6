/*
 * Wraps a pthread condition variable that runs on the monotonic clock, and turns relative
 * millisecond time-outs into the absolute deadlines pthread waits take. The constructor records
 * whether the native condition exists; the other methods test that flag before they touch it. A
 * wait also clears the mutex's owner and depth while the native call has it unlocked, and restores
 * them afterwards. Since pthread waits may wake spuriously, callers test their own predicate again
 * after a wait answers 2000.
 */
#include "VrCondition.h"

#include <cerrno>

#include "VrLog.h"
#include "VrMutex.h"

namespace {
const long kNanosecondsPerSecond = 1000000000L;

void addMilliseconds(timespec* t, vruint32 ms) {
    t->tv_sec += static_cast<time_t>(ms / 1000u);
    t->tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
    // The nanoseconds must stay below one second, or the timed wait fails with EINVAL. Adding 1500
    // ms to 10 s and 700000000 ns first gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
    if (t->tv_nsec >= kNanosecondsPerSecond) {
        t->tv_sec += t->tv_nsec / kNanosecondsPerSecond;
        t->tv_nsec %= kNanosecondsPerSecond;
    }
}
}  // namespace

void absoluteTimeFrom(const timeval& now, vruint32 ms, timespec* out) {
    if (out == NULL) return;
    out->tv_sec = now.tv_sec;
    out->tv_nsec = static_cast<long>(now.tv_usec) * 1000L;
    addMilliseconds(out, ms);
}

// Counts from the wall clock, so the outcome does not fit conditions from vrInitMonotonicCond,
// whose deadlines come from vrMonotonicTimeFromNow.
void absoluteTimeFromNow(vruint32 ms, timespec* out) {
    timeval now;
    gettimeofday(&now, NULL);
    absoluteTimeFrom(now, ms, out);
}

void vrMonotonicTimeFromNow(vruint32 ms, timespec* out) {
    if (out == NULL) return;
    clock_gettime(CLOCK_MONOTONIC, out);
    addMilliseconds(out, ms);
}

int vrInitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

VrCondition::VrCondition() : _initialized(false) {
    int rc = vrInitMonotonicCond(&_cond);
    // A failure is only logged: the object stays usable, but its signal, broadcast and wait then
    // answer 3000.
    switch (rc) {
        case 0:
            _initialized = true;
            break;
        case ENOMEM:
            vrLog(3, NULL, NULL, "%s",
                  "VrCondition::VrCondition() The process cannot allocate enough memory to create another "
                  "condition variable.");
            break;
        case EAGAIN:
            vrLog(3, NULL, NULL, "%s",
                  "VrCondition::VrCondition() The system temporarily lacks the resources to create another "
                  "condition variable.");
            break;
        case EINVAL:
            vrLog(3, NULL, NULL, "%s", "VrCondition::VrCondition() The value specified by attr is invalid.");
            break;
        default:
            vrLog(3, NULL, NULL, "%s", "VrCondition::VrCondition() Could not initialize the condition variable.");
            break;
    }
}

VrCondition::~VrCondition() {
    if (!_initialized) return;
    int rc = pthread_cond_destroy(&_cond);
    switch (rc) {
        case 0:
            break;
        case EBUSY:
            vrLog(3, NULL, NULL, "%s", "VrCondition::~VrCondition() The variable cond is locked by another thread.");
            break;
        case EINVAL:
            vrLog(3, NULL, NULL, "%s", "VrCondition::~VrCondition() The value specified by cond is invalid.");
            break;
        default:
            vrLog(3, NULL, NULL, "%s", "VrCondition::~VrCondition() Could not destroy the condition variable.");
            break;
    }
}

VrResult VrCondition::signal() {
    if (!_initialized) return VrResult(VrThreadError::eNotInitialized);
    // A signal sent while nobody waits is not remembered, so the state it announces has to be
    // changed under the mutex the waiter uses.
    return VrResult(pthread_cond_signal(&_cond) == 0 ? VrError::eNoError : VrError::eSomeError);
}

VrResult VrCondition::broadcast() {
    if (!_initialized) return VrResult(VrThreadError::eNotInitialized);
    return VrResult(pthread_cond_broadcast(&_cond) == 0 ? VrError::eNoError : VrError::eSomeError);
}

VrResult VrCondition::wait(VrMutex& mutex, vruint32 timeoutMs) {
    if (!_initialized || !mutex.isInitialized()) return VrResult(VrThreadError::eNotInitialized);
    // A recursive mutex held more than once would stay locked inside the wait, and nobody could
    // then take it to signal us.
    bool mine = pthread_equal(mutex.getOwner(), pthread_self());
    // The depth is read only when the caller is the owner, because another holder could be
    // changing it.
    if (mine && mutex._depth > 1)
        return VrResult(VrError::eBadState, "Condition wait with mutex \"%s\" held %lld times", mutex.getName(),
                        static_cast<long long>(mutex._depth));

    // The native wait gives the mutex up and takes it back; the holder's bookkeeping follows it.
    // A guard object, so that a thread cancelled inside the wait (which unwinds holding the
    // mutex again) still leaves the bookkeeping right for the scoped locks that unwind after it.
    struct HolderBookkeeping {
        HolderBookkeeping(VrMutex& m, bool held) : mutex(m), holds(held), depth(held ? m._depth : 0) {
            // Cleared while the mutex is still held: once the native wait lets go, another thread
            // may lock it and record itself.
            if (holds) {
                mutex._depth = 0;
                mutex._owner.store(0, std::memory_order_relaxed);
            }
        }
        ~HolderBookkeeping() {
            // The native wait has taken the mutex back by now, after a time-out too, so writing
            // these fields is again the caller's right.
            if (holds) {
                mutex._owner.store(pthread_self(), std::memory_order_relaxed);
                mutex._depth = depth;
            }
        }
        VrMutex& mutex;
        bool holds;
        vrint64 depth;
    };
    int rc;
    {
        HolderBookkeeping bookkeeping(mutex, mine);
        if (timeoutMs == kVrWaitInfinite) {
            rc = pthread_cond_wait(&_cond, mutex.nativeMutex());
        } else {
            timespec deadline;
            // The deadline is absolute; with 0 ms it is the present moment.
            vrMonotonicTimeFromNow(timeoutMs, &deadline);
            rc = pthread_cond_timedwait(&_cond, mutex.nativeMutex(), &deadline);
        }
    }
    switch (rc) {
        case 0: return VrResult(VrError::eNoError);
        case ETIMEDOUT: return VrResult(VrError::eTimeout);
        case EINVAL: return VrResult(VrThreadError::eNotInitialized);
        default: return VrResult(VrError::eSomeError);
    }
}
