#pragma once
// Proxy discovery's name resolution: every distinct endpoint (type, host text, port) that a
// sniffer or a proxy script reports is resolved once, as a task of the discovery director, and
// registered with the collector as a proxy address; later reports of the endpoint only add their
// priority and source bits. Scheduler thread only.
#include <map>
#include <memory>

#include "JConnectionSpec.h"
#include "IProxyListener.h"
#include "JDnsResolver.h"
#include "JParallelDirector.h"
#include "ProxySourceFlags.h"

namespace sockets {
namespace jinet {

class IProxyCollector {
public:
    virtual ~IProxyCollector() {}
    virtual void registerProxy(const ProxyAddress& address, const ProxyPriority& priority,
                               const ProxySourceFlags& flags) = 0;
    // The endpoint's name did not resolve; nothing is registered for it.
    virtual void proxyNotResolved(const ProxyEndpoint& endpoint) { (void)endpoint; }
};

class IProxyResolver {
public:
    virtual ~IProxyResolver() {}
    virtual void resolveProxy(const ProxyEndpoint& endpoint, const ProxyPriority& priority,
                              const ProxySourceFlags& flags) = 0;
};

class IProxyResolveListener {
public:
    virtual ~IProxyResolveListener() {}
    virtual void onResolved(jscheduler::IPV4 ipv4, const jscheduler::IPV6& ipv6) = 0;
    virtual void onResolveFailed(const VrResult& result) = 0;
};

// Resolves one host name as a director task; always ends without success.
class JProxyResolveTask : public jscheduler::JParallelTaskBase,
                          public jscheduler::JDnsResolveRefHelper<JProxyResolveTask>,
                          public std::enable_shared_from_this<JProxyResolveTask> {
public:
    JProxyResolveTask(const VrString& host, IProxyResolveListener* listener, const std::weak_ptr<void>& owner)
        : _host(host), _listener(listener), _owner(owner), _scheduler(NULL) {}

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    void resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) override;
    void failed(const VrResult& result) override;

private:
    VrString _host;
    IProxyResolveListener* _listener;
    std::weak_ptr<void> _owner;
    jscheduler::IScheduler* _scheduler;
};

class JProxyResolveHolder : public IProxyResolveListener, public std::enable_shared_from_this<JProxyResolveHolder> {
public:
    JProxyResolveHolder(IProxyCollector* collector, const ProxyEndpoint& endpoint, const ProxyPriority& priority,
                        const ProxySourceFlags& flags);

    void onResolved(jscheduler::IPV4 ipv4, const jscheduler::IPV6& ipv6) override;
    void onResolveFailed(const VrResult& result) override;

    // Registers the resolved address with this priority and these flags; nothing without one.
    void report(const ProxyPriority& priority, const ProxySourceFlags& flags);
    void add(const ProxyPriority& priority, const ProxySourceFlags& flags) {
        _priority.merge(priority);
        _flags |= flags;
    }
    bool isResolved() const { return _resolved; }
    void setTask(const std::shared_ptr<JProxyResolveTask>& task) { _task = task; }

private:
    IProxyCollector* _collector;
    jscheduler::IPV4 _ipv4;
    jscheduler::IPV6 _ipv6;
    ProxyEndpoint _endpoint;
    ProxyPriority _priority;
    ProxySourceFlags _flags;
    std::shared_ptr<JProxyResolveTask> _task;
    bool _resolved;
};

class JProxyResolver : public IProxyResolver {
public:
    JProxyResolver() : _collector(NULL) {}
    ~JProxyResolver() override;

    void setDirector(const std::shared_ptr<jscheduler::JParallelDirector>& director) { _director = director; }
    void setCollector(IProxyCollector* collector) { _collector = collector; }

    void resolveProxy(const ProxyEndpoint& endpoint, const ProxyPriority& priority,
                      const ProxySourceFlags& flags) override;

    size_t getHolderCount() const { return _holders.size(); }

private:
    std::shared_ptr<jscheduler::JParallelDirector> _director;
    IProxyCollector* _collector;
    std::map<ProxyEndpoint, std::shared_ptr<JProxyResolveHolder>> _holders;
};

}  // namespace jinet
}  // namespace sockets
