/*
 * Checks the platform clocks against each other and against the system's wall clock, using ranges
 * because time passes between the calls.
 */
#include "VrPlatformClock.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

TEST(VrPlatformClock, BootClockAndBootInstantAgreeWithTheWallClock) {
    uint64_t first = vrplatform::microsecondsSinceBoot();
    int64_t bootSeconds = 0;
    // Starts outside the valid range, so a value that was never written fails the check below.
    int32_t bootMicros = -1;
    ASSERT_TRUE(vrplatform::bootTime(&bootSeconds, &bootMicros));
    uint64_t second = vrplatform::microsecondsSinceBoot();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, second);
    EXPECT_GE(bootMicros, 0);
    EXPECT_LT(bootMicros, 1000000);

    // Boot instant plus time since boot is the wall clock, within a second.
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    // Both parts lose their fractions, hence the second of slack: boot at 1000.7 plus 5.6 gives
    // 1000 + 5 = 1005, while the wall clock at 1006.3 reads 1006.
    int64_t sum = bootSeconds + static_cast<int64_t>(second / 1000000u);
    EXPECT_LE(sum - 1, static_cast<int64_t>(wall.tv_sec));
    EXPECT_GE(sum + 1, static_cast<int64_t>(wall.tv_sec));
}

TEST(VrPlatformClock, MonotonicClockDoesNotGoBack) {
    uint64_t a = vrplatform::monotonicMicroseconds();
    uint64_t b = vrplatform::monotonicMicroseconds();
    EXPECT_GT(a, 0u);
    // Equal readings are allowed, as two calls may fall within the same microsecond.
    EXPECT_LE(a, b);
}

}  // namespace
