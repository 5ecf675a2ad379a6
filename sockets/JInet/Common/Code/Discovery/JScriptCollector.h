#pragma once
// Proxy-script URLs found by the script sniffers: each distinct URL is processed once, by every
// configured script processor side by side (a combined processor, one task of the discovery
// director); the proxies they find go to the proxy resolver with the URL's priority, corrected
// per proxy, and the source bits of every sniffer that reported the URL. Scheduler thread only.
#include <map>
#include <memory>
#include <string>

#include "IProxySnifferCreator.h"
#include "JInetConfig.h"
#include "JProxyResolver.h"
#include "JScriptProcessorBase.h"

namespace sockets {
namespace jinet {

class IScriptCollector {
public:
    virtual ~IScriptCollector() {}
    virtual void registerScript(const VrString& url, const ProxyPriority& priority, vruint32 sourceBit) = 0;
};

class JCombinedScriptProcessor : public JScriptProcessorBase,
                                 public IScriptProcessorListener,
                                 public jscheduler::IParallelDirectorListener,
                                 public std::enable_shared_from_this<JCombinedScriptProcessor> {
public:
    // 2004 "Error returned" without memory; a director failure is passed up wrapped.
    static VrResult create(std::shared_ptr<JCombinedScriptProcessor>& out);
    ~JCombinedScriptProcessor() override;

    // Makes this processor the added one's listener and queues it.
    void addProcessor(const std::shared_ptr<JScriptProcessorBase>& processor);

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    void onScriptStarted() override {}
    void onScriptFinished() override {}
    void onScriptProxy(const ProxyEndpoint& endpoint, vrint32 correction) override;

    void onParallelDone(bool success) override;
    void onParallelTimedOut() override;
    void onParallelSlotFree() override {}

private:
    JCombinedScriptProcessor() : _scheduler(NULL) {}

    std::shared_ptr<jscheduler::JParallelDirector> _director;
    jscheduler::IScheduler* _scheduler;
};

class JScriptUrlResolver : public IScriptProcessorListener, public std::enable_shared_from_this<JScriptUrlResolver> {
public:
    enum State { eNew = 0, eProcessing = 1, eFinished = 2 };

    JScriptUrlResolver(const VrString& url, const ProxyPriority& priority, vruint32 sourceBits,
                       IProxyResolver* resolver)
        : _url(url), _priority(priority), _sourceBits(sourceBits), _resolver(resolver), _state(eNew) {}

    void onScriptStarted() override {}
    void onScriptFinished() override;
    void onScriptProxy(const ProxyEndpoint& endpoint, vrint32 correction) override;

    // Another report of the URL: while it is processed its bits and priority join the URL's;
    // once finished every proxy found is resolved again with them alone.
    void addReport(const ProxyPriority& priority, vruint32 sourceBit);

    const VrString& getUrl() const { return _url; }
    State getState() const { return _state; }
    void setState(State state) { _state = state; }
    vruint32 getSourceBits() const { return _sourceBits; }
    const ProxyPriority& getPriority() const { return _priority; }

private:
    void _resolveAll(const ProxyPriority& priority, vruint32 bits);

    VrString _url;
    ProxyPriority _priority;
    std::map<ProxyEndpoint, vrint32> _proxies;
    vruint32 _sourceBits;
    IProxyResolver* _resolver;
    State _state;
};

class JScriptCollector : public IScriptCollector {
public:
    JScriptCollector() : _creators(NULL), _resolver(NULL) {}
    ~JScriptCollector() override;

    void setDirector(const std::shared_ptr<jscheduler::JParallelDirector>& director) { _director = director; }
    void setProxyResolver(IProxyResolver* resolver) { _resolver = resolver; }
    void setScriptProcessorCreators(TScriptProcessorCreatorList* creators) { _creators = creators; }
    void setTargetUrl(const VrString& url) { _targetUrl = url; }

    void registerScript(const VrString& url, const ProxyPriority& priority, vruint32 sourceBit) override;

    std::shared_ptr<JScriptUrlResolver> findUrl(const VrString& url) const;

private:
    void _process(const std::shared_ptr<JScriptUrlResolver>& urlResolver);

    TScriptProcessorCreatorList* _creators;
    std::shared_ptr<jscheduler::JParallelDirector> _director;
    IProxyResolver* _resolver;
    VrString _targetUrl;
    std::map<std::string, std::shared_ptr<JScriptUrlResolver>> _urls;
};

}  // namespace jinet
}  // namespace sockets
