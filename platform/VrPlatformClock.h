#pragma once
// Linux clock readings that stand in for the kernel boot-time query of other systems.
#include <cstdint>

namespace vrplatform {

// Microseconds since the machine booted, suspend time included (CLOCK_BOOTTIME); never goes
// backwards when the wall clock is set.
uint64_t microsecondsSinceBoot();

// The wall-clock instant of the boot (wall clock less the time since boot), as seconds and
// microseconds since 1970; false when a clock cannot be read.
bool bootTime(int64_t* seconds, int32_t* microseconds);

// CLOCK_MONOTONIC in microseconds.
uint64_t monotonicMicroseconds();

}  // namespace vrplatform
