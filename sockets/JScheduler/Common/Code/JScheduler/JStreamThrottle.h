#pragma once
// A byte grant for one direction of a socket. The grant is a running total, not a rate: a
// controller raises it to allow more traffic, and the used count grows until the next start.
// Scheduler thread only; no locks.
#include <memory>

#include "IScheduler.h"
#include "IStreamThrottle.h"

namespace sockets {
namespace jscheduler {

class JStreamThrottle : public IStreamThrottleControl,
                        public IStreamThrottle,
                        public std::enable_shared_from_this<JStreamThrottle> {
public:
    static const vruint32 kReleasePeriodMs = 1000;

    // Re-checks its throttle every period; holds it weakly, so a throttle dropped without stop
    // leaves a task that takes itself off the scheduler.
    class ThrottleReleaseTask : public ISchedulerTask, public std::enable_shared_from_this<ThrottleReleaseTask> {
    public:
        explicit ThrottleReleaseTask(const std::weak_ptr<JStreamThrottle>& throttle) : _throttle(throttle) {}
        void executeTask(IScheduler* scheduler) override;

    private:
        std::weak_ptr<JStreamThrottle> _throttle;
    };

    JStreamThrottle();
    ~JStreamThrottle() override;

    // IStreamThrottleControl
    void setGrant(uint64_t totalBytes) override;

    // IStreamThrottle. start needs the throttle to be owned by a shared_ptr (2007 otherwise).
    VrResult start(IScheduler* scheduler) override;
    void stop() override;
    void setListener(const std::weak_ptr<IStreamThrottleListener>& listener) override;
    void removeListener(const std::weak_ptr<IStreamThrottleListener>& listener) override;
    bool canTransfer() override;
    size_t getAllowance(size_t wanted, size_t& granted) override;
    void consume(size_t bytes) override;

    uint64_t getGrant() const { return _granted; }
    uint64_t getUsed() const { return _used; }

    // Calls the listener when transfer is possible.
    void releaseCheck();

private:
    IScheduler* _scheduler;
    std::weak_ptr<IStreamThrottleListener> _listener;
    uint64_t _granted;
    uint64_t _used;
    std::shared_ptr<ThrottleReleaseTask> _releaseTask;
};

typedef std::shared_ptr<JStreamThrottle> JStreamThrottlePtr;

}  // namespace jscheduler
}  // namespace sockets
