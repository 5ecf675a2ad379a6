#pragma once
// The fast fail-over transport's start and stop: one manager per process with its connector
// and scheduler threads.
#include "VrResult.h"

namespace comm {
namespace io {
namespace ffo {

// Creates the manager (both threads) and seeds the process's random generator with the current
// time: 2000 on the first call, 2020 when the manager exists already (nothing changes then).
VrResult initialize();
// The ordered shut-down's step: both threads stopped and joined, groups and manager freed, so
// that a later initialize gives 2000 again. 2008 when there is no manager.
VrResult shutdown();
bool isInitialized();

}  // namespace ffo
}  // namespace io
}  // namespace comm
