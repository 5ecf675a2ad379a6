/*
 * Allows transfer while the used total is below the granted total and tells a listener when there
 * is room. getAllowance only answers how much fits and books nothing; consume does the booking, so
 * a caller asks, transfers, then reports the bytes. The listener is called from setGrant and,
 * after start, from a periodic task for as long as room remains.
 */
#include "JStreamThrottle.h"

#include <new>

namespace sockets {
namespace jscheduler {

void JStreamThrottle::ThrottleReleaseTask::executeTask(IScheduler* scheduler) {
    std::shared_ptr<JStreamThrottle> throttle = _throttle.lock();
    if (throttle) {
        throttle->releaseCheck();
        return;
    }
    if (scheduler != NULL) scheduler->cancelTask(shared_from_this());
}

JStreamThrottle::JStreamThrottle() : _scheduler(NULL), _granted(0), _used(0) {}

// The scheduler is not touched here: the release task holds the throttle weakly and removes
// itself on its next run.
JStreamThrottle::~JStreamThrottle() {
    _releaseTask.reset();
    _listener.reset();
}

// Replaces the total instead of adding to it: with 1000 bytes used, raising the grant from 1000 to
// 1500 frees 500.
void JStreamThrottle::setGrant(uint64_t totalBytes) {
    _granted = totalBytes;
    releaseCheck();
}

VrResult JStreamThrottle::start(IScheduler* scheduler) {
    if (scheduler == NULL) return VrResult(VrError::eNullPointer, "No scheduler", __FILE__, __LINE__, NULL);
    // weak_from_this does not throw without an owner, so the case can be returned as an error,
    // before a running throttle is changed.
    std::weak_ptr<JStreamThrottle> self = weak_from_this();
    if (self.expired())
        return VrResult(VrError::eNotInitialized, "Throttle is not owned by a shared pointer", __FILE__, __LINE__,
                        NULL);
    // A second start replaces the first one's checks instead of adding to them.
    if (_scheduler != NULL && _releaseTask) _scheduler->cancelTask(_releaseTask);
    _releaseTask.reset();
    _scheduler = scheduler;
    // The grant is kept, so after a restart all of it is available again.
    _used = 0;

    std::shared_ptr<ThrottleReleaseTask> task;
    try {
        task = std::make_shared<ThrottleReleaseTask>(self);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    _releaseTask = task;
    scheduler->addPeriodicTask(task, kReleasePeriodMs);
    return VrResult(VrError::eNoError);
}

void JStreamThrottle::stop() {
    if (_scheduler != NULL && _releaseTask) _scheduler->cancelTask(_releaseTask);
    _releaseTask.reset();
    _scheduler = NULL;
}

void JStreamThrottle::setListener(const std::weak_ptr<IStreamThrottleListener>& listener) { _listener = listener; }

void JStreamThrottle::removeListener(const std::weak_ptr<IStreamThrottleListener>& listener) {
    std::shared_ptr<IStreamThrottleListener> stored = _listener.lock();
    std::shared_ptr<IStreamThrottleListener> given = listener.lock();
    // A listener other than the stored one is left alone, so a late removal cannot unhook its
    // successor. If both have expired, the reset loses nothing.
    if ((stored && stored == given) || (!stored && !given)) _listener.reset();
}

bool JStreamThrottle::canTransfer() { return _used < _granted; }

size_t JStreamThrottle::getAllowance(size_t wanted, size_t& granted) {
    granted = 0;
    // Also keeps the unsigned subtraction from wrapping when the grant was set below the used
    // count.
    if (_used < _granted) {
        const uint64_t left = _granted - _used;
        // With 100 bytes left, wanting 300 grants 100 and wanting 50 grants 50. The cast cannot
        // truncate, since left is then no larger than wanted.
        granted = static_cast<uint64_t>(wanted) < left ? wanted : static_cast<size_t>(left);
    }
    return granted;
}

void JStreamThrottle::consume(size_t bytes) { _used += bytes; }

void JStreamThrottle::releaseCheck() {
    if (!canTransfer()) return;
    std::shared_ptr<IStreamThrottleListener> listener = _listener.lock();
    if (listener) listener->onTransferPossible();
}

}  // namespace jscheduler
}  // namespace sockets
