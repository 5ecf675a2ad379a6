#pragma once
// One connection spec becomes one connected socket: the director has the protocol's spec
// compiler fill a connection plan, runs the plan's stages in order on one stage director under
// one overall time-out, all on one connect manager, and tells its listener the outcome with the
// index of the target address it was given. The plan's two submitters are its doors into the
// stage director; the ping submitter times each stage it wraps. Scheduler thread only.
#include <memory>

#include "JAddress.h"
#include "JAuthProvider.h"
#include "JConnectionSpec.h"
#include "JHttpListeners.h"
#include "JPlanBuilder.h"
#include "JSocketConnectManager.h"
#include "JStageDirector.h"
#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class ISpecCompiler;
class JInetConfig;
class JConnectDirector;

typedef std::shared_ptr<VrMemBlock> VrMemBlockPtr;
typedef std::shared_ptr<JConnectDirector> JConnectDirectorPtr;

// The outcome of one connection attempt, with the caller's index of its target address.
class IConnectorListener {
public:
    virtual ~IConnectorListener() {}
    virtual void handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) = 0;
    virtual void handleFailed(vruint32 index, const VrResult& result) = 0;
    virtual void handleCancelled(vruint32 index) = 0;
    virtual void handleTimedOut(vruint32 index) = 0;
};

// One connection attempt to one target address.
class IConnector {
public:
    virtual ~IConnector() {}
    virtual void setTarget(const JAddressPtr& target, vruint32 index, const VrMemBlockPtr& addressKey) = 0;
    virtual void setAuthProvider(const JAuthProviderPtr& provider) = 0;
    virtual void setSpecCompiler(ISpecCompiler* compiler) = 0;
    virtual void setConfig(JInetConfig* config) = 0;
    // Not owned: it must outlive the attempt.
    virtual void setListener(IConnectorListener* listener) = 0;
    virtual void connect(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) = 0;
    virtual void cancel() = 0;
};

class JBaseConnector : public IConnector, private VrNoncopyable {
public:
    JBaseConnector() : _index(0), _config(NULL), _specCompiler(NULL), _listener(NULL) {}

    void setTarget(const JAddressPtr& target, vruint32 index, const VrMemBlockPtr& addressKey) override {
        _target = target;
        _index = index;
        _addressKey = addressKey;
    }
    void setAuthProvider(const JAuthProviderPtr& provider) override { _authProvider = provider; }
    void setSpecCompiler(ISpecCompiler* compiler) override { _specCompiler = compiler; }
    void setConfig(JInetConfig* config) override { _config = config; }
    void setListener(IConnectorListener* listener) override { _listener = listener; }

    vruint32 getIndex() const { return _index; }

protected:
    JAddressPtr _target;
    vruint32 _index;
    VrMemBlockPtr _addressKey;
    JAuthProviderPtr _authProvider;
    JInetConfig* _config;
    ISpecCompiler* _specCompiler;
    IConnectorListener* _listener;
};

// Hears how long a timed stage took; kind 1 is a ping.
class ITimingEventListener {
public:
    virtual ~ITimingEventListener() {}
    virtual void handleTimingEvent(vrint32 kind, vruint32 elapsedMs) = 0;
};

// Adds a stage to the stage director unchanged.
class JSimpleStageSubmitter : public IStageSubmitter {
public:
    explicit JSimpleStageSubmitter(const jscheduler::JStageDirectorPtr& stageDirector)
        : _stageDirector(stageDirector) {}
    void submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char* name) override;

private:
    jscheduler::JStageDirectorPtr _stageDirector;
};

// Adds a stage wrapped in a JPingStageInterceptor that reports its time.
class JPingStageSubmitter : public IStageSubmitter, private VrNoncopyable {
public:
    JPingStageSubmitter(const jscheduler::JStageDirectorPtr& stageDirector,
                        const std::weak_ptr<ITimingEventListener>& timingListener)
        : _stageDirector(stageDirector), _timingListener(timingListener) {}
    // A stage that cannot be wrapped (no memory) is added unwrapped: it runs, untimed.
    void submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char* name) override;

private:
    jscheduler::JStageDirectorPtr _stageDirector;
    std::weak_ptr<ITimingEventListener> _timingListener;
};

// Passes its inner stage's reports on; a completed one first reports the time since the stage
// started (kind 1). The listener is held weakly: its owner may be gone by then.
class JPingStageInterceptor : public jscheduler::JStageInterceptorBase, private VrNoncopyable {
public:
    explicit JPingStageInterceptor(const std::weak_ptr<ITimingEventListener>& timingListener)
        : _startTime(0), _timingListener(timingListener) {}

    void onStageStarted() override;
    void onStageCompleted() override;
    void onStageFailed(const VrResult& result) override;
    void onStageTimedOut() override;

private:
    vruint64 _startTime;
    std::weak_ptr<ITimingEventListener> _timingListener;
};

class JConnectDirector : public JBaseConnector,
                         public jscheduler::IStageDirectorListener,
                         private jhttp::IHttpResponseListener,
                         private ITimingEventListener,
                         public std::enable_shared_from_this<JConnectDirector> {
public:
    // 2004 "Error returned" without memory; a connect manager failure wrapped with "Error returned".
    static VrResult create(JConnectDirectorPtr& out);
    ~JConnectDirector() override;

    void setSocketCreator(const std::shared_ptr<jscheduler::IJSocketCreator>& creator);
    // Either may be empty.
    void setConnSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
        _spec = spec;
        _extra = extra;
    }
    // Asks for the plan's ping test; on success the extra record is marked verified.
    void setMarkResult(bool mark) { _markResult = mark; }
    // The caller adds TLS itself: the plan asks for no TLS stage.
    void setForSsl(bool forSsl) { _forSsl = forSsl; }
    void setLogging(bool enabled, const char* prefix);

    // Builds the plan and starts its stages; a plan that cannot be built is reported as failed
    // from inside this call.
    void connect(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;

    void onDirectorCompleted() override;
    void onDirectorFailed(const VrResult& result) override;
    void onDirectorCancelled() override;
    void onDirectorTimedOut() override;

    const std::shared_ptr<jscheduler::JSocketConnectManager>& getConnectManager() const { return _connectManager; }
    const jscheduler::JStageDirectorPtr& getStageDirector() const { return _stageDirector; }

    // The plan's TLS request for a spec's target port (tests and diagnostics).
    static bool planUsesSsl(vruint16 targetPort, bool forSsl, JInetConfig* config);

private:
    JConnectDirector();

    void onResponse(const jhttp::JHttpResponse& response) override;
    void handleTimingEvent(vrint32 kind, vruint32 elapsedMs) override;

    std::shared_ptr<jscheduler::JSocketConnectManager> _connectManager;
    jscheduler::JStageDirectorPtr _stageDirector;
    JConnectionSpecPtr _spec;
    JSpecExtraPtr _extra;
    bool _markResult;
    bool _forSsl;
    bool _logging;
    VrString _logPrefix;
};

}  // namespace jinet
}  // namespace sockets
