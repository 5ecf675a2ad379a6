#pragma once
// A share of the session's bandwidth for one connection, passed on to its socket throttles.
#include <memory>
#include "IScheduler.h"
#include "IStreamThrottle.h"
#include "VrResult.h"

namespace comm {
namespace http {

class IHttpBandwidthStream {
public:
    virtual ~IHttpBandwidthStream() {}
    virtual void setWriteThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& throttle) = 0;
    virtual void setReadThrottle(const std::shared_ptr<sockets::jscheduler::IStreamThrottleControl>& throttle) = 0;
    virtual VrResult start() = 0;
    virtual void stop() = 0;
    virtual bool isStarted() = 0;
};

typedef std::shared_ptr<IHttpBandwidthStream> IHttpBandwidthStreamPtr;

class IHttpBandwidthStreamFactory {
public:
    virtual ~IHttpBandwidthStreamFactory() {}
    virtual VrResult createStream(sockets::jscheduler::IScheduler* scheduler, IHttpBandwidthStreamPtr& out) = 0;
};

typedef std::shared_ptr<IHttpBandwidthStreamFactory> IHttpBandwidthStreamFactoryPtr;

}  // namespace http
}  // namespace comm
