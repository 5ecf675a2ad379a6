#pragma once
// Turns one stored connection spec (the protocol's last good one, or its first manual one) into
// a candidate for the start-up run: the target port must be one asked for, a proxy's host is
// resolved, and the candidate (priority 300/1, the source's flag first) goes to the spec
// collector. Always ends with one startupDetectDone, candidate or not; cancel tells nobody.
// Scheduler thread only; owned by a shared pointer.
#include <memory>
#include <vector>

#include "JConnectionSpecStore.h"
#include "JDnsResolver.h"
#include "JSpecCollector.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jinet {

class IStartupDetectSource {
public:
    virtual ~IStartupDetectSource() {}
    // True when a stored spec was read into out.
    virtual bool readSpec(StoredConnectionSpec& out) = 0;
    // The proxy-source bit this source stands for.
    virtual vruint32 getSourceFlag() = 0;
};

typedef std::shared_ptr<IStartupDetectSource> IStartupDetectSourcePtr;

class JStartupDetectSourceBase : public IStartupDetectSource {
public:
    JStartupDetectSourceBase() : _protocol(JProtocolId::eUnset), _store(NULL) {}
    void setProtocol(vruint32 protocol) { _protocol = static_cast<vrint32>(protocol); }
    void setStore(JConnectionSpecStore* store) { _store = store; }

protected:
    bool ready() const { return _store != NULL && _protocol >= 0; }
    vrint32 _protocol;
    JConnectionSpecStore* _store;
};

// The protocol's last good spec; "R".
class JStartupLastGoodSource : public JStartupDetectSourceBase {
public:
    bool readSpec(StoredConnectionSpec& out) override;
    vruint32 getSourceFlag() override { return 4; }
};

// The protocol's first manual spec; "U".
class JStartupManualSource : public JStartupDetectSourceBase {
public:
    bool readSpec(StoredConnectionSpec& out) override;
    vruint32 getSourceFlag() override { return 256; }
};

class IStartupDetectListener {
public:
    virtual ~IStartupDetectListener() {}
    virtual void startupDetectDone() = 0;
};

class JStartupDetector;
typedef std::shared_ptr<JStartupDetector> JStartupDetectorPtr;

class JStartupDetector : public jscheduler::JTimeoutHelperT<JStartupDetector>,
                         public jscheduler::JDnsResolveRefHelper<JStartupDetector>,
                         public std::enable_shared_from_this<JStartupDetector> {
public:
    // The empty candidate and the detector: 2004 "Error returned" without memory.
    static VrResult create(JStartupDetectorPtr& out);
    ~JStartupDetector() override {}

    void setListener(IStartupDetectListener* listener) { _listener = listener; }
    void setSpecCollector(ISpecCollector* collector) { _specCollector = collector; }
    void setPorts(const std::vector<vruint32>& ports) { _ports = ports; }
    void setSource(const IStartupDetectSourcePtr& source) { _source = source; }

    // Reads the stored spec and, for a proxy, resolves its host under timeoutMs. Without a
    // proxy to resolve the listener is told before this returns.
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops the time-out and the resolution; nobody is told.
    void cancel();

    void handleTimeout() override;
    void resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) override;
    void failed(const VrResult& result) override;

    const JConnectionSpecPtr& getSpec() const { return _spec; }

private:
    JStartupDetector() : _listener(NULL), _specCollector(NULL) {}
    JStartupDetector(const JStartupDetector&) = delete;
    JStartupDetector& operator=(const JStartupDetector&) = delete;

    void handOver();
    void done();

    JConnectionSpecPtr _spec;
    IStartupDetectListener* _listener;
    ISpecCollector* _specCollector;
    IStartupDetectSourcePtr _source;
    std::vector<vruint32> _ports;
};

}  // namespace jinet
}  // namespace sockets
