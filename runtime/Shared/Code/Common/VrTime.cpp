/*
 * Reads the platform's clocks and scales microseconds down to the unit asked for. Boot and
 * monotonic times come from vrplatform, wall-clock times from one gettimeofday helper. The shared
 * state is an atomic function pointer that can stand in for the 32-bit boot count; the 64-bit boot
 * time ignores it.
 */
#include "VrTime.h"

#include <atomic>
#include <cerrno>
#include <sys/time.h>
#include <time.h>

#include "VrPlatformClock.h"

namespace {
std::atomic<VrTime::MillisecondsSinceBootSource> g_millisecondsSource(nullptr);

vruint64 epochMicroseconds() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    // The seconds are widened before the multiplication, so the product is formed in 64 bits.
    return static_cast<vruint64>(tv.tv_sec) * 1000000u + static_cast<vruint64>(tv.tv_usec);
}
}  // namespace

namespace VrTime {

vruint64 getMicrosecondsSinceBoot() {
    // The boot clock counts from boot directly, so a step of the wall clock cannot move it.
    return vrplatform::microsecondsSinceBoot();
}

vruint32 getMillisecondsSinceBoot() {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    MillisecondsSinceBootSource source = g_millisecondsSource.load(std::memory_order_acquire);
    if (source) return source();
    return static_cast<vruint32>(getMicrosecondsSinceBoot() / 1000u);
}

vruint64 getEpochMilliseconds() { return epochMicroseconds() / 1000u; }

vruint64 getEpochSeconds() { return epochMicroseconds() / 1000000u; }

vruint64 getMonotonicMilliseconds() { return vrplatform::monotonicMicroseconds() / 1000u; }

void setMillisecondsSinceBootSource(MillisecondsSinceBootSource source) {
    g_millisecondsSource.store(source, std::memory_order_release);
}

}  // namespace VrTime

VrResult VrTimeValue::getLocalTime(vruint32& year, vruint32& month, vruint32& day, vruint32& hour,
                                   vruint32& minute, vruint32& second) const {
    time_t t = static_cast<time_t>(_seconds);
    struct tm parts;
    errno = 0;
    if (localtime_r(&t, &parts) == NULL) {
        int err = errno;
        return VrResult("localtime", err);
    }
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 come out as 2024 and 1. On failure the
    // outputs stay untouched.
    year = static_cast<vruint32>(parts.tm_year + 1900);
    month = static_cast<vruint32>(parts.tm_mon + 1);
    day = static_cast<vruint32>(parts.tm_mday);
    hour = static_cast<vruint32>(parts.tm_hour);
    minute = static_cast<vruint32>(parts.tm_min);
    second = static_cast<vruint32>(parts.tm_sec);
    return VrResult(VrError::eNoError);
}
