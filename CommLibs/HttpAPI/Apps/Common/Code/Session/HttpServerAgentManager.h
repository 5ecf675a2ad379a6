#pragma once
// The session's server agents by server address: users are counted, and an agent nobody uses is
// kept for the idle time-out (300 s unless set) in case it is asked for again, then shut down by
// the next sweep. Guarded by the session's mutex; sweep and shutdownAll run on its scheduler.
#include <map>
#include <memory>
#include "IHttpServerAgent.h"

namespace comm {
namespace http {

// Host names, then IPv4 literals, then ports (as signed numbers); element by element, a prefix
// first. The third list plays no part.
struct HttpServerAddressListsLess {
    bool operator()(const HttpServerAddressLists& a, const HttpServerAddressLists& b) const;
};

class HttpServerAgentManager {
public:
    enum : vruint32 { kDefaultIdleTimeoutMs = 300000 };

    HttpServerAgentManager() : _idleTimeoutMs(kDefaultIdleTimeoutMs) {}

    // The times passed to release and sweep: milliseconds on the monotonic clock, so that a wall
    // clock set back or forward neither keeps nor ends agents early.
    static vruint64 nowMs();

    // The key's agent with one more user, created and started when missing. A failure of the
    // factory or of start stores nothing.
    VrResult getOrCreate(const HttpServerAddressLists& key, IHttpServerAgentFactory* factory, vruint32 sessionId,
                         vrint32 schedulerId, const IHttpBandwidthStreamFactoryPtr& bandwidthFactory,
                         IHttpServerAgentPtr& out);
    // One user less; the last one starts the idle time-out from now. Unknown keys are ignored.
    void release(const HttpServerAddressLists& key, vruint64 now);
    // Agents in use or not yet expired get their idle tick; the others are shut down and dropped.
    void sweep(vruint64 now, sockets::jscheduler::IScheduler* scheduler);
    void shutdownAll();
    void setIdleTimeout(vruint32 seconds) { _idleTimeoutMs = seconds * 1000; }

    vruint32 getIdleTimeoutMs() const { return _idleTimeoutMs; }
    size_t getAgentCount() const { return _agents.size(); }
    // 0 for an unknown key.
    vruint32 getUseCount(const HttpServerAddressLists& key) const;

private:
    struct Entry {
        Entry() : useCount(0), expiry(0) {}
        vruint32 useCount;
        IHttpServerAgentPtr agent;
        vruint64 expiry;
    };
    typedef std::map<HttpServerAddressLists, Entry, HttpServerAddressListsLess> AgentMap;

    vruint32 _idleTimeoutMs;
    AgentMap _agents;
};

}  // namespace http
}  // namespace comm
