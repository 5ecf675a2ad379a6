#pragma once
// Proxy discovery for one detection phase: the coordinator runs every proxy sniffer side by side
// under one director and one time budget, with the proxy resolver and the script collector adding
// their own tasks to the same director; the collector merges the proxies registered, tells its
// listener (the detect processor) of each registration and stores what it holds for the next run
// ("Proxy", "ProxyNotes", "SOCKS" under "/ConnectionInfo"). Scheduler thread only.
#include <map>
#include <memory>
#include <utility>

#include "JInetConfig.h"
#include "JParallelDirector.h"
#include "JProxyResolver.h"
#include "JScriptCollector.h"

namespace sockets {
namespace jinet {

class IProxyDiscoveryListener {
public:
    virtual ~IProxyDiscoveryListener() {}
    virtual void discoveryFinished() = 0;
};

class JProxyCollector : public IProxyCollector {
public:
    typedef std::map<ProxyAddress, std::pair<ProxyPriority, ProxySourceFlags>> TProxyMap;

    JProxyCollector() : _config(NULL), _listener(NULL) {}

    void setConfig(JInetConfig* config) { _config = config; }
    void setListener(IProxyListener* listener) { _listener = listener; }

    void registerProxy(const ProxyAddress& address, const ProxyPriority& priority,
                       const ProxySourceFlags& flags) override;
    // Writes the non-empty lists; a kind with nothing found keeps what the store held.
    void storeProxies();

    const TProxyMap& getProxies() const { return _proxies; }
    // The three texts storeProxies writes.
    void formatProxies(VrString& proxy, VrString& notes, VrString& socks) const;

private:
    void _notify(const ProxyAddress& address, const std::pair<ProxyPriority, ProxySourceFlags>& entry);

    TProxyMap _proxies;
    JInetConfig* _config;
    IProxyListener* _listener;
};

class JProxyDiscoveryCoordinator : public jscheduler::IParallelDirectorListener,
                                   public std::enable_shared_from_this<JProxyDiscoveryCoordinator> {
public:
    // 2004 "Error returned" without memory; a director failure is passed up wrapped.
    static VrResult create(std::shared_ptr<JProxyDiscoveryCoordinator>& out);
    // Cancels what still runs.
    ~JProxyDiscoveryCoordinator() override;

    void setProxyCollector(IProxyCollector* collector) { _resolver.setCollector(collector); }
    void setSnifferCreators(TProxySnifferCreatorList* creators) { _creators = creators; }
    void setScriptProcessorCreators(TScriptProcessorCreatorList* creators) {
        _scriptCollector.setScriptProcessorCreators(creators);
    }
    void setTargetUrl(const VrString& url) { _scriptCollector.setTargetUrl(url); }
    void setListener(IProxyDiscoveryListener* listener) { _listener = listener; }

    // The creators' names joined by ";", or "(none)".
    VrString getSnifferSummary() const;

    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops every running task; the listener is not told.
    void cancel();

    void onParallelDone(bool success) override;
    void onParallelTimedOut() override;
    void onParallelSlotFree() override {}

    JScriptCollector& getScriptCollector() { return _scriptCollector; }
    JProxyResolver& getResolver() { return _resolver; }

private:
    JProxyDiscoveryCoordinator() : _listener(NULL), _creators(NULL), _finished(false) {}
    void _finish();

    std::shared_ptr<jscheduler::JParallelDirector> _director;
    IProxyDiscoveryListener* _listener;
    TProxySnifferCreatorList* _creators;
    JScriptCollector _scriptCollector;
    JProxyResolver _resolver;
    bool _finished;
};

}  // namespace jinet
}  // namespace sockets
