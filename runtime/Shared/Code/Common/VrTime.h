#pragma once
// The runtime's clocks: milliseconds since boot for time-outs, the wall clock for time stamps,
// and the monotonic clock for timed waits.
//
// VrTime is a namespace so that other time helpers can add to it from their own headers.
#include "VrResult.h"

namespace VrTime {

// Microseconds since the machine booted (suspend time included); never goes backwards.
vruint64 getMicrosecondsSinceBoot();
// Milliseconds since boot kept to 32 bits: wraps after 2^32 ms (about 49.7 days), so compare
// such values by the sign of their 32-bit difference.
vruint32 getMillisecondsSinceBoot();
// Wall clock (gettimeofday) since 1970.
vruint64 getEpochMilliseconds();
vruint64 getEpochSeconds();
// CLOCK_MONOTONIC in milliseconds; the time base of the runtime's timed waits.
vruint64 getMonotonicMilliseconds();

// Test seam: replaces the source of getMillisecondsSinceBoot process-wide (NULL restores the
// real clock), so that a test can put the 32-bit count next to its wrap.
typedef vruint32 (*MillisecondsSinceBootSource)();
void setMillisecondsSinceBootSource(MillisecondsSinceBootSource source);

}  // namespace VrTime

// Seconds since 1970 (the platform's time_t), as file times carry them.
class VrTimeValue {
public:
    VrTimeValue() : _seconds(0) {}
    explicit VrTimeValue(vrint64 seconds) : _seconds(seconds) {}

    bool operator!=(const VrTimeValue& other) const { return _seconds != other._seconds; }
    bool operator==(const VrTimeValue& other) const { return _seconds == other._seconds; }
    vrint64& getSeconds() { return _seconds; }
    const vrint64& getSeconds() const { return _seconds; }
    void setSeconds(vrint64 seconds) { _seconds = seconds; }

    // The seconds broken down in the machine's time zone: four-digit year, month 1-12, day 1-31,
    // hour, minute, second. 2000, or the failed-call result of "localtime" with errno.
    VrResult getLocalTime(vruint32& year, vruint32& month, vruint32& day, vruint32& hour, vruint32& minute,
                          vruint32& second) const;

private:
    vrint64 _seconds;
};
