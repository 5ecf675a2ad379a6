/*
 * Passes a timer's firing to a weakly held listener, locking it so that it lives through the call;
 * a periodic task without a listener takes itself off the scheduler.
 */
#include "JTimeoutTask.h"

namespace sockets {
namespace jscheduler {

void JTimeoutTask::executeTask(IScheduler*) {
    std::shared_ptr<ITimeoutListener> listener = _listener.lock();
    if (listener) listener->onTimeout();
}

void JMinTimeoutTask::executeTask(IScheduler*) {
    std::shared_ptr<IMinTimeoutListener> listener = _listener.lock();
    if (listener) listener->onMinTimeout();
}

void JPeriodicTask::executeTask(IScheduler* scheduler) {
    std::shared_ptr<IPeriodListener> listener = _listener.lock();
    if (listener) {
        listener->onPeriod();
        return;
    }
    // Gives null instead of throwing when no shared pointer owns the task.
    std::shared_ptr<JPeriodicTask> self = weak_from_this().lock();
    if (self && scheduler != NULL) scheduler->cancelTask(self);
}

}  // namespace jscheduler
}  // namespace sockets
