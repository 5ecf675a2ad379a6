#pragma once
// The manual phase's detector: every manual entry of the protocol in the connection-spec store
// becomes a candidate spec (priority 300/1, source "U", detector Manual). Entries without a
// proxy are ready at once; an HTTP or SOCKS proxy's host is resolved first, one task of the
// detector's director each. When the resolutions are over (or their time is), the candidates
// whose proxy has an address go to the spec collector in entry order and the listener is told.
// A proxy whose name does not resolve ends its task at once and its candidate is dropped.
// Scheduler thread only; owned by a shared pointer.
#include <memory>
#include <vector>

#include "JConnectionSpecStore.h"
#include "JParallelDirector.h"
#include "JProxyResolver.h"
#include "JSpecCollector.h"

namespace sockets {
namespace jinet {

class IManualDetectListener {
public:
    virtual ~IManualDetectListener() {}
    virtual void manualDetectFinished() = 0;
};

// Resolves one manual entry's proxy into its candidate's proxy address; always ends without
// success, as soon as the resolution is answered either way.
class JManualDetectTask : public jscheduler::JParallelTaskBase,
                          private IProxyCollector,
                          public std::enable_shared_from_this<JManualDetectTask> {
public:
    JManualDetectTask(const JConnectionSpecPtr& spec, const ProxyEndpoint& endpoint)
        : _spec(spec), _endpoint(endpoint) {}

    void start(jscheduler::IScheduler* scheduler) override;
    // The resolution is the director's own task; it is cancelled there.
    void cancel() override {}

private:
    void registerProxy(const ProxyAddress& address, const ProxyPriority& priority,
                       const ProxySourceFlags& flags) override;
    void proxyNotResolved(const ProxyEndpoint& endpoint) override;

    JConnectionSpecPtr _spec;
    ProxyEndpoint _endpoint;
    JProxyResolver _resolver;
};

class JManualDetector;
typedef std::shared_ptr<JManualDetector> JManualDetectorPtr;

class JManualDetector : private IPersistSpecProcessor,
                        public jscheduler::IParallelDirectorListener,
                        public std::enable_shared_from_this<JManualDetector> {
public:
    // The director, then the detector as its (weak) listener: a director failure wrapped with
    // "Error returned", 2004 "Error returned" without memory.
    static VrResult create(JManualDetectorPtr& out);
    ~JManualDetector() override;

    void setStore(JConnectionSpecStore* store) { _store = store; }
    void setListener(IManualDetectListener* listener) { _listener = listener; }
    void setProtocol(vruint32 protocol) { _protocol = static_cast<vrint32>(protocol); }
    void setSpecCollector(ISpecCollector* collector) { _specCollector = collector; }

    // Reads the entries and starts the resolutions under timeoutMs; with none to resolve the
    // candidates are handed over (and the listener told) before this returns.
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops the resolutions; nobody is told.
    void cancel();

    void onParallelDone(bool success) override;
    void onParallelTimedOut() override;
    void onParallelSlotFree() override {}

    const std::vector<JConnectionSpecPtr>& getSpecs() const { return _specs; }
    const jscheduler::JParallelDirectorPtr& getDirector() const { return _director; }

private:
    JManualDetector() : _protocol(JProtocolId::eUnset), _store(NULL), _listener(NULL), _specCollector(NULL), _done(true) {}
    JManualDetector(const JManualDetector&) = delete;
    JManualDetector& operator=(const JManualDetector&) = delete;

    void processSpec(StoredConnectionSpec& record) override;
    void finish();

    jscheduler::JParallelDirectorPtr _director;
    vrint32 _protocol;
    JConnectionSpecStore* _store;
    IManualDetectListener* _listener;
    ISpecCollector* _specCollector;
    std::vector<JConnectionSpecPtr> _specs;
    bool _done;
};

}  // namespace jinet
}  // namespace sockets
