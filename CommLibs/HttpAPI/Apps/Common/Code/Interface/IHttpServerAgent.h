#pragma once
// A server agent: the queue and connection pool of one server (one set of addresses) within an
// HTTP session, and the maker of agents.
#include <memory>
#include "HttpServerAddressLists.h"
#include "IHttpBandwidthStream.h"
#include "IHttpRequest.h"
#include "IScheduler.h"
#include "VrResult.h"

namespace comm {
namespace http {

class IHttpServerAgent {
public:
    virtual ~IHttpServerAgent() {}
    // Registers with the link monitor; 2000.
    virtual VrResult start() = 0;
    // Any thread: queues the request and wakes the agent on its scheduler.
    virtual void enqueueExchange(const IHttpRequestPtr& request) = 0;
    virtual void enqueueDownload(const IHttpRequestPtr& request) = 0;
    // Scheduler thread: queued requests are dropped without a word, connections closed.
    virtual void shutdown() = 0;
    // Scheduler thread, every few seconds: queued requests whose wait has run out fail.
    virtual void idleTick(sockets::jscheduler::IScheduler* scheduler) = 0;
};

typedef std::shared_ptr<IHttpServerAgent> IHttpServerAgentPtr;

class IHttpServerAgentFactory {
public:
    virtual ~IHttpServerAgentFactory() {}
    virtual VrResult createAgent(const HttpServerAddressLists& key, vruint32 sessionId, vrint32 schedulerId,
                                 const IHttpBandwidthStreamFactoryPtr& bandwidthFactory,
                                 IHttpServerAgentPtr& out) = 0;
};

}  // namespace http
}  // namespace comm
