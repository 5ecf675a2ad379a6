#pragma once
// The fast fail-over transport's clock: microseconds since boot, replaceable process-wide so that
// tests drive groups and the scheduler by hand.
#include "VrTypes.h"

namespace comm {
namespace io {
namespace ffo {

vruint64 ffoNowMicros();
// NULL restores VrTime::getMicrosecondsSinceBoot.
typedef vruint64 (*FFOClockSource)();
void setFFOClockSource(FFOClockSource source);

}  // namespace ffo
}  // namespace io
}  // namespace comm
