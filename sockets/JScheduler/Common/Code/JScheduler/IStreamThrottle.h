#pragma once
// A byte grant per socket direction: the socket's terminal filter asks how much may move and
// reports what moved; the select step leaves a direction out while its throttle refuses.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;

// Told, on the scheduler thread, that a refusing throttle allows transfer again.
class IStreamThrottleListener {
public:
    virtual ~IStreamThrottleListener() {}
    virtual void onTransferPossible() = 0;
};

class IStreamThrottleControl {
public:
    virtual ~IStreamThrottleControl() {}
    // Replaces the total of bytes allowed since start (not added to it).
    virtual void setGrant(uint64_t totalBytes) = 0;
};

class IStreamThrottle {
public:
    virtual ~IStreamThrottle() {}
    virtual VrResult start(IScheduler* scheduler) = 0;
    virtual void stop() = 0;
    virtual void setListener(const std::weak_ptr<IStreamThrottleListener>& listener) = 0;
    virtual void removeListener(const std::weak_ptr<IStreamThrottleListener>& listener) = 0;
    virtual bool canTransfer() = 0;
    // The bytes that may move now, also written to granted.
    virtual size_t getAllowance(size_t wanted, size_t& granted) = 0;
    virtual void consume(size_t bytes) = 0;
};

typedef std::shared_ptr<IStreamThrottle> IStreamThrottlePtr;

}  // namespace jscheduler
}  // namespace sockets
