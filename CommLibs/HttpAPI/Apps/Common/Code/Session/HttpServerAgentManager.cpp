/*
 * Keeps agents in an ordered map and pairs each with a count of its users. getOrCreate adds a
 * user, release takes one away and stamps an expiry when none is left, and a later sweep ends the
 * entries whose expiry has been reached. An agent asked for again before that sweep is simply
 * counted up and carries on.
 */
#include "HttpServerAgentManager.h"

#include <vector>
#include "VrTime.h"

namespace comm {
namespace http {

namespace {

// Needs only a less-than: elements where neither is less count as equal. {80} against {80, 443}
// agrees over the one shared element, so the sizes decide and the result is -1.
template <class T, class Less>
int compareLists(const std::vector<T>& a, const std::vector<T>& b, Less less) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (less(a[i], b[i])) return -1;
        if (less(b[i], a[i])) return 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool textLess(const VrString& a, const VrString& b) { return a.compare(b.c_str()) < 0; }

// The cast changes the order of large values: 0xFFFFFFFF compares as -1 and sorts before 80.
bool portLess(vruint32 a, vruint32 b) { return static_cast<vrint32>(a) < static_cast<vrint32>(b); }

}  // namespace

// Keys that differ only in the list not compared here are the same map key and share one agent.
bool HttpServerAddressListsLess::operator()(const HttpServerAddressLists& a, const HttpServerAddressLists& b) const {
    int order = compareLists(a.hostNames, b.hostNames, textLess);
    if (order == 0) order = compareLists(a.ipv4Texts, b.ipv4Texts, textLess);
    if (order == 0) order = compareLists(a.ports, b.ports, portLess);
    return order < 0;
}

vruint64 HttpServerAgentManager::nowMs() { return VrTime::getMicrosecondsSinceBoot() / 1000; }

VrResult HttpServerAgentManager::getOrCreate(const HttpServerAddressLists& key, IHttpServerAgentFactory* factory,
                                             vruint32 sessionId, vrint32 schedulerId,
                                             const IHttpBandwidthStreamFactoryPtr& bandwidthFactory,
                                             IHttpServerAgentPtr& out) {
    // For a known key the other arguments are ignored, so the agent keeps the bandwidth factory it
    // was created with. An old expiry may stay in the entry, as sweep looks at it only when the
    // count is 0.
    AgentMap::iterator found = _agents.find(key);
    if (found != _agents.end()) {
        ++found->second.useCount;
        out = found->second.agent;
        return VrResult(VrError::eNoError);
    }
    if (factory == NULL) return VrResult(VrError::eNullPointer, "Error returned", __FILE__, __LINE__, NULL);
    IHttpServerAgentPtr agent;
    VrResult result = factory->createAgent(key, sessionId, schedulerId, bandwidthFactory, agent);
    if (result.isError()) return VrResult(result, "Error returned", __FILE__, __LINE__, NULL);
    if (!agent) return VrResult(VrError::eNullPointer, "Error returned", __FILE__, __LINE__, NULL);
    result = agent->start();
    if (result.isError()) return VrResult(result, "Error returned", __FILE__, __LINE__, NULL);
    Entry& entry = _agents[key];
    entry.agent = agent;
    entry.expiry = 0;
    entry.useCount = 1;
    out = agent;
    return VrResult(VrError::eNoError);
}

void HttpServerAgentManager::release(const HttpServerAddressLists& key, vruint64 now) {
    AgentMap::iterator found = _agents.find(key);
    // The zero check stops a surplus release from wrapping the unsigned count and from pushing the
    // expiry further out.
    if (found == _agents.end() || found->second.useCount == 0) return;
    // With the default time-out, a last release at 1000000 gives expiry 1300000. A time-out
    // changed later does not move it.
    if (--found->second.useCount == 0) found->second.expiry = now + _idleTimeoutMs;
}

void HttpServerAgentManager::sweep(vruint64 now, sockets::jscheduler::IScheduler* scheduler) {
    // Agents are called on copies: an agent's shut-down or tick may come back into the session.
    std::vector<IHttpServerAgentPtr> ticked;
    std::vector<IHttpServerAgentPtr> ended;
    AgentMap::iterator it = _agents.begin();
    while (it != _agents.end()) {
        // An unused agent ends as soon as now equals its expiry: 1300000 is swept at 1300000, but
        // still ticked at 1299999.
        if (it->second.useCount != 0 || it->second.expiry > now) {
            ticked.push_back(it->second.agent);
            ++it;
        } else {
            ended.push_back(it->second.agent);
            it = _agents.erase(it);
        }
    }
    for (size_t i = 0; i < ticked.size(); ++i) ticked[i]->idleTick(scheduler);
    for (size_t i = 0; i < ended.size(); ++i) ended[i]->shutdown();
}

void HttpServerAgentManager::shutdownAll() {
    AgentMap agents;
    // The table is empty before the first agent is shut down, so a call coming back in cannot
    // disturb this loop. Agents still in use are shut down too.
    agents.swap(_agents);
    for (AgentMap::iterator it = agents.begin(); it != agents.end(); ++it) it->second.agent->shutdown();
}

vruint32 HttpServerAgentManager::getUseCount(const HttpServerAddressLists& key) const {
    AgentMap::const_iterator found = _agents.find(key);
    return found == _agents.end() ? 0 : found->second.useCount;
}

}  // namespace http
}  // namespace comm
