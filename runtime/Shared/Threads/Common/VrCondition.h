#pragma once
// POSIX condition variable for use with a VrMutex.
//
// Timed waits run against the monotonic clock: a step of the wall clock can neither cut a
// time-out short nor stretch it. absoluteTimeFromNow stays for callers that need a wall-clock
// instant.
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include "VrSync.h"

class VrMutex;

class VrCondition {
public:
    VrCondition();
    ~VrCondition();

    // Wakes one / every waiting thread: 2000, 2001 on error, 3000 when not initialised.
    VrResult signal();
    VrResult broadcast();
    // The caller holds mutex exactly once. Waits until woken or the time-out passed:
    // 2000; ETIMEDOUT 2024; EINVAL 3000; other errors 2001; not initialised 3000.
    // kVrWaitInfinite waits without limit. Wake-ups may be spurious: re-check the predicate.
    VrResult wait(VrMutex& mutex, vruint32 timeoutMs = kVrWaitInfinite);

    bool isInitialized() const { return _initialized; }

private:
    VrCondition(const VrCondition&) = delete;
    VrCondition& operator=(const VrCondition&) = delete;

    bool _initialized;
    pthread_cond_t _cond;
};

// The wall-clock instant ms milliseconds from now (gettimeofday plus ms, nanoseconds < 10^9).
void absoluteTimeFromNow(vruint32 ms, timespec* out);
// The same from a given wall-clock reading.
void absoluteTimeFrom(const timeval& now, vruint32 ms, timespec* out);
// The CLOCK_MONOTONIC instant ms milliseconds from now, for the runtime's timed waits.
void vrMonotonicTimeFromNow(vruint32 ms, timespec* out);
// Creates a condition variable whose timed waits use CLOCK_MONOTONIC; answers the pthread error.
int vrInitMonotonicCond(pthread_cond_t* cond);
