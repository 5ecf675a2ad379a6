/*
 * Reads the kernel's clocks through one helper and turns the readings into whole microseconds. A
 * failed read gives 0 from the two counters but false from the boot-time query.
 */
#include "VrPlatformClock.h"

#include <time.h>

namespace vrplatform {

namespace {
bool readClock(clockid_t clock, struct timespec* out) { return clock_gettime(clock, out) == 0; }

uint64_t toMicroseconds(const struct timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

uint64_t microsecondsSinceBoot() {
    struct timespec ts;
    if (!readClock(CLOCK_BOOTTIME, &ts)) return 0;
    return toMicroseconds(ts);
}

bool bootTime(int64_t* seconds, int32_t* microseconds) {
    struct timespec wall, boot;
    if (!readClock(CLOCK_REALTIME, &wall) || !readClock(CLOCK_BOOTTIME, &boot)) return false;
    // A negative nanosecond difference simply lowers the sum: wall 100.0 s and boot 40.5 s give
    // 60000000 - 500000 = 59500000, split below into 59 s and 500000 us.
    int64_t us = (static_cast<int64_t>(wall.tv_sec) - boot.tv_sec) * 1000000 + (wall.tv_nsec - boot.tv_nsec) / 1000;
    if (seconds) *seconds = us / 1000000;
    if (microseconds) *microseconds = static_cast<int32_t>(us % 1000000);
    return true;
}

uint64_t monotonicMicroseconds() {
    struct timespec ts;
    if (!readClock(CLOCK_MONOTONIC, &ts)) return 0;
    return toMicroseconds(ts);
}

}  // namespace vrplatform
