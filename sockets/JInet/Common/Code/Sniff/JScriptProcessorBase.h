#pragma once
// A proxy-script processor: one task of a parallel director that reads the script at a URL and
// reports the proxies it finds for a target URL to its listener. The listener is a plain pointer
// guarded by a weak pointer to its owner: no call reaches an owner that is gone.
#include <memory>

#include "JConnectionSpec.h"
#include "JParallelDirector.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class IScriptProcessorListener {
public:
    virtual ~IScriptProcessorListener() {}
    virtual void onScriptStarted() = 0;
    virtual void onScriptFinished() = 0;
    // correction: what the finding is worth against the script URL's priority (0 or less).
    virtual void onScriptProxy(const ProxyEndpoint& endpoint, vrint32 correction) = 0;
};

class JScriptProcessorBase : public jscheduler::JParallelTaskBase {
public:
    JScriptProcessorBase() : _listener(NULL) {}
    ~JScriptProcessorBase() override {}

    void setScriptUrl(const VrString& url) { _scriptUrl = url; }
    void setTargetUrl(const VrString& url) { _targetUrl = url; }
    void setListener(IScriptProcessorListener* listener, const std::weak_ptr<void>& owner) {
        _listener = listener;
        _listenerOwner = owner;
    }
    const VrString& getScriptUrl() const { return _scriptUrl; }
    const VrString& getTargetUrl() const { return _targetUrl; }

protected:
    void _notifyStarted();
    void _notifyFinished();
    void _notifyProxy(const ProxyEndpoint& endpoint, vrint32 correction);

    VrString _scriptUrl;
    VrString _targetUrl;
    IScriptProcessorListener* _listener;
    std::weak_ptr<void> _listenerOwner;
};

}  // namespace jinet
}  // namespace sockets
