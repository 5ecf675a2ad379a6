#pragma once
// The fast fail-over transport's start: one manager per process, never destroyed. Until the
// transport's connector and scheduler threads exist, the manager holds no thread.
#include "VrResult.h"

namespace comm {
namespace io {
namespace ffo {

// Creates the manager and seeds the process's random generator with the current time: 2000 on
// the first call, 2020 when the manager exists already (nothing changes then).
VrResult initialize();
bool isInitialized();

}  // namespace ffo
}  // namespace io
}  // namespace comm
