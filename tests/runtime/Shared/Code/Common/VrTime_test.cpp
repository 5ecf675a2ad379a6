/*
 * Tests time conversion under chosen time zones and compares the clock functions with direct
 * system calls. ZoneOverride changes the process environment for one scope, while the clock tests
 * read the system first and use that reading as a lower bound.
 */
#include "VrTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/time.h>
#include <time.h>
#include <vector>

namespace {

// Sets TZ for the life of the object.
class ZoneOverride {
public:
    explicit ZoneOverride(const char* zone) {
        // The old value is copied into _old before setenv(), which may invalidate the pointer from
        // getenv(). tzset() then makes the C library take up the new zone.
        const char* old = getenv("TZ");
        _had = old != NULL;
        if (_had) _old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneOverride() {
        // An unset TZ differs from an empty one, so _had decides between restoring and removing.
        if (_had) {
            setenv("TZ", _old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool _had;
    std::string _old;
};

TEST(VrTimeValue, LocalTimeOfTheEpoch) {
    struct Case {
        const char* zone;
        vruint32 year, month, day, hour;
    };
    // In POSIX zone strings a positive offset lies west of UTC: PST8 takes 8 hours from midnight
    // and gives 16:00 on 31 December, while JST-9 adds 9.
    const std::vector<Case> cases = {
        {"UTC0", 1970, 1, 1, 0},
        {"PST8", 1969, 12, 31, 16},  // west of UTC: the evening before
        {"JST-9", 1970, 1, 1, 9},
    };
    for (const Case& c : cases) {
        ZoneOverride zone(c.zone);
        // Minute and second start at 99 because their expected value is 0, which an untouched
        // variable would otherwise match.
        vruint32 year = 0, month = 0, day = 0, hour = 0, minute = 99, second = 99;
        VrResult r = VrTimeValue().getLocalTime(year, month, day, hour, minute, second);
        EXPECT_EQ(VrError::eNoError, r.getCode()) << c.zone;
        EXPECT_EQ(c.year, year) << c.zone;
        EXPECT_EQ(c.month, month) << c.zone;
        EXPECT_EQ(c.day, day) << c.zone;
        EXPECT_EQ(c.hour, hour) << c.zone;
        EXPECT_EQ(0u, minute);
        EXPECT_EQ(0u, second);
    }
}

TEST(VrTimeValue, ComparesAndExposesItsSeconds) {
    VrTimeValue a;
    EXPECT_EQ(0, a.getSeconds());
    VrTimeValue b(1622549106);
    EXPECT_TRUE(a != b);
    a.getSeconds() = 1622549106;
    EXPECT_FALSE(a != b);
}

TEST(VrTimeValue, UnrepresentableTimeFailsAsSystemCall) {
    // So many seconds give a year beyond the int that struct tm holds, so localtime must fail.
    VrTimeValue huge(0x7FFFFFFFFFFFFFFFll);
    vruint32 y, mo, d, h, mi, s;
    VrResult r = huge.getLocalTime(y, mo, d, h, mi, s);
    EXPECT_TRUE(r.isError());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Method \"localtime\" returned CRT error"));
}

TEST(VrTime, ClocksAgreeWithTheSystem) {
    struct timeval before;
    gettimeofday(&before, NULL);
    vruint64 ms = VrTime::getEpochMilliseconds();
    vruint64 s = VrTime::getEpochSeconds();
    EXPECT_GE(ms, static_cast<vruint64>(before.tv_sec) * 1000u);
    EXPECT_GE(s, static_cast<vruint64>(before.tv_sec));
    // The seconds are read after the milliseconds and may have ticked over: 5999 ms followed by 6
    // s is valid, as 6 <= 5 + 1.
    EXPECT_LE(s, ms / 1000u + 1);

    struct timespec boot;
    clock_gettime(CLOCK_BOOTTIME, &boot);
    vruint64 us = VrTime::getMicrosecondsSinceBoot();
    EXPECT_GE(us, static_cast<vruint64>(boot.tv_sec) * 1000000u);
    vruint32 bootMs = VrTime::getMillisecondsSinceBoot();
    // Subtracting in 32 bits keeps the difference right when the millisecond counter wraps, after
    // about 49.7 days.
    EXPECT_LE(static_cast<vruint32>(bootMs - static_cast<vruint32>(us / 1000u)), 1000u);
}

TEST(VrTime, MillisecondsSourceSeamReplacesAndRestores) {
    VrTime::setMillisecondsSinceBootSource(+[]() -> vruint32 { return 0xFFFFFFF0u; });
    EXPECT_EQ(0xFFFFFFF0u, VrTime::getMillisecondsSinceBoot());
    // The source is shared by the whole process, so NULL must bring back the real clock before
    // other tests read it.
    VrTime::setMillisecondsSinceBootSource(NULL);
    EXPECT_NE(0xFFFFFFF0u, VrTime::getMillisecondsSinceBoot());
}

}  // namespace
