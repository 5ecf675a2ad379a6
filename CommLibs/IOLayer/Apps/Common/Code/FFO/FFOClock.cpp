/*
 * Reads the time through a process-wide atomic function pointer, using the boot clock while it is
 * null.
 */
#include "FFOClock.h"

#include <atomic>

#include "VrTime.h"

namespace comm {
namespace io {
namespace ffo {

namespace {
std::atomic<FFOClockSource> g_source(nullptr);
}

vruint64 ffoNowMicros() {
    // One load into a local keeps a concurrent reset to null from falling between the test and the
    // call.
    FFOClockSource source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : VrTime::getMicrosecondsSinceBoot();
}

void setFFOClockSource(FFOClockSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace ffo
}  // namespace io
}  // namespace comm
