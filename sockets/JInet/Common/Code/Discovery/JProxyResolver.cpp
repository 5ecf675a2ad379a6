/*
 * Looks up each proxy endpoint's host once and registers the address with the collector. The
 * resolver keeps one holder per endpoint; the holder owns the task and gathers priority and flags
 * while the lookup runs. The task answers the holder, which then registers the proxy, and later
 * reports of that endpoint go straight through the holder. The collector and director must be set
 * before the first endpoint is reported.
 */
#include "JProxyResolver.h"

#include <cstring>
#include <new>

#include "VrLog.h"

namespace sockets {
namespace jinet {

// ---- resolve task ----

void JProxyResolveTask::start(jscheduler::IScheduler* scheduler) {
    // Kept because cancel has to pass the same scheduler on.
    _scheduler = scheduler;
    // A literal answers inside resolve; a failure to start a lookup is answered here.
    VrResult result = resolve(_host, scheduler);
    if (result.isError()) failed(result);
}

void JProxyResolveTask::cancel() { JDnsResolveHelperBase::cancel(_scheduler); }

void JProxyResolveTask::resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) {
    // Holds the task alive while the calls below may release other references to it.
    std::shared_ptr<JProxyResolveTask> self = shared_from_this();
    releaseQuery();
    jscheduler::IPV6 first6;
    memset(first6.bytes, 0, sizeof(first6.bytes));
    // Only the first address of each family is used; zero stands for a family without an answer.
    if (!ipv6.empty()) first6 = ipv6.front();
    // The listener is a raw pointer into the holder. Locking the owner shows that the holder still
    // exists and keeps it alive during the call.
    std::shared_ptr<void> owner = _owner.lock();
    if (owner && _listener != NULL) _listener->onResolved(ipv4.empty() ? 0 : ipv4.front(), first6);
    reportFailure();
}

void JProxyResolveTask::failed(const VrResult& result) {
    std::shared_ptr<JProxyResolveTask> self = shared_from_this();
    releaseQuery();
    std::shared_ptr<void> owner = _owner.lock();
    if (owner && _listener != NULL) _listener->onResolveFailed(result);
    reportFailure();
}

// ---- holder ----

JProxyResolveHolder::JProxyResolveHolder(IProxyCollector* collector, const ProxyEndpoint& endpoint,
                                         const ProxyPriority& priority, const ProxySourceFlags& flags)
    : _collector(collector), _ipv4(0), _endpoint(endpoint), _priority(priority), _flags(flags), _resolved(false) {
    memset(_ipv6.bytes, 0, sizeof(_ipv6.bytes));
}

void JProxyResolveHolder::onResolved(jscheduler::IPV4 ipv4, const jscheduler::IPV6& ipv6) {
    _ipv4 = ipv4;
    _ipv6 = ipv6;
    _resolved = true;
    // These fields already include whatever add merged while the lookup was pending.
    report(_priority, _flags);
}

void JProxyResolveHolder::onResolveFailed(const VrResult& result) {
    // A failure counts as resolved too: later reports reach report, which finds no address and
    // registers nothing, and no second lookup starts.
    _resolved = true;
    vrLog(0, NULL, NULL, "Proxy %s not resolved: %d", _endpoint.toString().c_str(), result.getCode());
    if (_collector != NULL) _collector->proxyNotResolved(_endpoint);
}

void JProxyResolveHolder::report(const ProxyPriority& priority, const ProxySourceFlags& flags) {
    jscheduler::IPV6 none;
    memset(none.bytes, 0, sizeof(none.bytes));
    if (_ipv4 == 0 && _ipv6 == none) return;
    if (_collector == NULL) return;
    // A literal host says nothing the address fields do not.
    VrString host = _endpoint.host;
    if (host.length() != 0 && jscheduler::JDnsUtil::isIpAddress(host).getCode() == VrStatus::eYes) host = "";
    _collector->registerProxy(ProxyAddress(_endpoint.type, host, _ipv4, _ipv6, _endpoint.port), priority, flags);
}

// ---- resolver ----

JProxyResolver::~JProxyResolver() {
    // The map is emptied before the holders are destroyed, so nothing their destruction triggers
    // meets a map being torn down.
    std::map<ProxyEndpoint, std::shared_ptr<JProxyResolveHolder>> holders;
    holders.swap(_holders);
}

void JProxyResolver::resolveProxy(const ProxyEndpoint& endpoint, const ProxyPriority& priority,
                                  const ProxySourceFlags& flags) {
    auto found = _holders.find(endpoint);
    if (found != _holders.end()) {
        std::shared_ptr<JProxyResolveHolder> holder = found->second;
        // If flags 4 are pending and 4096 arrives, both are registered together once the address
        // is known.
        holder->add(priority, flags);
        // The collector merges this report with what it holds.
        if (holder->isResolved()) holder->report(priority, flags);
        return;
    }
    std::shared_ptr<JProxyResolveHolder> holder;
    std::shared_ptr<JProxyResolveTask> task;
    try {
        holder = std::make_shared<JProxyResolveHolder>(_collector, endpoint, priority, flags);
        // The task refers to its holder weakly, since the holder owns the task and a strong
        // reference would form a cycle.
        task = std::make_shared<JProxyResolveTask>(endpoint.host, holder.get(), holder);
        _holders[endpoint] = holder;
    } catch (const std::bad_alloc&) {
        vrLog(2, NULL, NULL, "No memory to resolve proxy %s", endpoint.toString().c_str());
        return;
    }
    // The holder is in the map and has its task before the director gets it, so even an immediate
    // answer, as for a literal address, finds everything in place.
    holder->setTask(task);
    if (_director) _director->addTaskFront(task);
}

}  // namespace jinet
}  // namespace sockets
