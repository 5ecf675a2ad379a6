#pragma once
// The process's entry points to its schedulers: one global container, created by initialize
// and destroyed at process exit. Callable from any thread.
#include <memory>
#include "IScheduler.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {
namespace JSchedulerInterface {

// Creates the container (and its reaper thread) once; later calls do nothing.
void initialize();
// Stops every scheduler still active and the reaper, joins them and drops the container; a later
// initialize starts afresh. For an ordered shut-down before the logger and the runtime go.
void shutdown();
// The container's operations; each answers 2035 when initialize has not run.
VrResult createScheduler(const char* name, vruint32 loopTimeoutMs, vrint32& schedulerId);
VrResult destroyScheduler(vrint32 schedulerId);
// Hands the task to the scheduler's driver: 2000; 2008 "Invalid scheduler ID" for an id that is
// not active; the driver's 2035 when it is already stopping.
VrResult postTask(vrint32 schedulerId, const ISchedulerTaskPtr& task, bool mustRun);

}  // namespace JSchedulerInterface
}  // namespace jscheduler
}  // namespace sockets
