#pragma once
// Detectors: each tries one candidate route to the target (direct, through an HTTP, SOCKS or
// transparent proxy; one target port and address form; HTTPS or JEDI). The protocol objects make
// them with createDetector; each owns its connect manager, stage director, candidate spec and
// outcome record, and fills a connection plan for its route through the plan builder.
// Detection runs them as parallel tasks on its scheduler thread.
#include <memory>
#include <new>

#include "JConnectionSpec.h"
#include "JHttpListeners.h"
#include "JParallelDirector.h"
#include "JPlanBuilder.h"
#include "JSocketConnectManager.h"
#include "JStageDirector.h"
#include "VrMemBlock.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class JConnectDetectorBase;
class JInetConfig;
typedef std::shared_ptr<JConnectDetectorBase> JConnectDetectorBasePtr;

// Where detectors report their outcome (the detect processor).
class ICandidateCollector {
public:
    virtual ~ICandidateCollector() {}
    virtual void candidateSucceeded(JConnectDetectorBase* detector) = 0;
    virtual void candidateFailed(JConnectDetectorBase* detector) = 0;
};

// The four parts made fresh for every detector.
struct JDetectorContext {
    std::shared_ptr<jscheduler::JSocketConnectManager> connectManager;
    jscheduler::JStageDirectorPtr stageDirector;
    JConnectionSpecPtr spec;
    JSpecExtraPtr extra;
};

class JConnectDetectorBase : public jscheduler::JParallelTaskBase,
                             public std::enable_shared_from_this<JConnectDetectorBase> {
public:
    enum State : vruint32 { eIdle = 0, eRunning = 1, eSucceeded = 2, eFailed = 3 };

    ~JConnectDetectorBase() override;

    // The spec's target port (the transparent-proxy detectors answer 80).
    virtual vruint16 getTargetPort();

    // Set by the detect processor.
    void setProtocolId(vrint32 id) { _protocolId = id; }
    void setConfig(JInetConfig* config) { _config = config; }
    void setTarget(const JAddressPtr& target, const std::shared_ptr<VrMemBlock>& key) {
        _target = target;
        _targetKey = key;
    }
    void setCollector(ICandidateCollector* collector) { _collector = collector; }

    // Set by the protocol factories: the candidate spec.
    void setTargetPort(vruint16 port) { _spec->targetPort = port; }
    void setSpecFlag0(bool byName) { _spec->byName = byName ? 1 : 0; }
    void setSpecFlag1(bool ipv6) { _spec->ipv6 = ipv6 ? 1 : 0; }
    void setPriority(const ProxyPriority& priority) { _spec->priority = priority; }
    void setSourceFlags(const ProxySourceFlags& flags) { _spec->sources = flags; }
    void setProxy(const ProxyAddress& proxy) { _spec->proxy = proxy; }

    const JConnectionSpecPtr& getSpec() const { return _spec; }
    const JSpecExtraPtr& getExtra() const { return _extra; }
    const std::shared_ptr<jscheduler::JSocketConnectManager>& getConnectManager() const { return _connectManager; }
    vruint32 getState() const { return _state; }
    bool isDowngraded() const { return _downgraded; }
    void setRunning() { _state = eRunning; }
    vrint32 getProtocolId() const { return _protocolId; }

    // The detector's log text: target, port, proxy, address form and proxy sources.
    VrString describe();

    // Makes a detector T over a fresh context (further constructor arguments after it) and makes
    // it its stage director's listener. 2004 "Error returned" without memory; out is left alone
    // on a failure.
    template <class T, class... Args>
    static VrResult createDetector(JConnectDetectorBasePtr& out, Args&&... args);

protected:
    explicit JConnectDetectorBase(const JDetectorContext& context);

    void markSucceeded();
    void markFailed();

    std::shared_ptr<jscheduler::JSocketConnectManager> _connectManager;
    JConnectionSpecPtr _spec;
    JSpecExtraPtr _extra;
    JInetConfig* _config;
    vrint32 _protocolId;
    JAddressPtr _target;
    std::shared_ptr<VrMemBlock> _targetKey;
    vruint32 _state;
    bool _downgraded;
    ICandidateCollector* _collector;

private:
    JConnectDetectorBase(const JConnectDetectorBase&) = delete;
    JConnectDetectorBase& operator=(const JConnectDetectorBase&) = delete;
};

// A detector that runs its plan's stages one after another on its own stage director.
class JLinearDetectorBase : public JConnectDetectorBase, public jscheduler::IStageDirectorListener {
public:
    // The route's stages (buildPlan), then TLS and pings where this kind of detector asks.
    virtual VrResult compilePlan(JPlanBuilder& builder) = 0;
    // The route's own stages.
    virtual VrResult buildPlan(JPlanBuilder& builder) = 0;

    // The stage director's time-out for one detector's whole plan.
    static const vruint32 kDetectTimeoutMs = 10000;

    // Logs "Trying %s", builds the plan (logged stage by stage through a JDetectStageSubmitter)
    // and runs it on the scheduler. A plan that cannot be built ends the detector as failed.
    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    // Every outcome goes to the collector as the candidate's, and to the parallel director as a
    // failure: one success must not cancel the other detectors.
    void onDirectorCompleted() override;
    void onDirectorFailed(const VrResult& result) override;
    void onDirectorCancelled() override {}
    void onDirectorTimedOut() override;

    const jscheduler::JStageDirectorPtr& getStageDirector() const { return _stageDirector; }

protected:
    explicit JLinearDetectorBase(const JDetectorContext& context);

    // A failed plan: by default the candidate failed.
    virtual void handlePlanFailure(const VrResult& result);
    // The plan's TLS request for the spec's target port.
    bool planUsesSsl();
    void failCandidate();
    void succeedCandidate();

    jscheduler::JStageDirectorPtr _stageDirector;
};

class JLinearHttpsDetectorBase : public JLinearDetectorBase {
public:
    VrResult compilePlan(JPlanBuilder& builder) override;

protected:
    explicit JLinearHttpsDetectorBase(const JDetectorContext& context) : JLinearDetectorBase(context) {}
};

class JLinearJediDetectorBase : public JLinearDetectorBase {
public:
    VrResult compilePlan(JPlanBuilder& builder) override;
    bool getPreferFakeSsl() const { return _preferFakeSsl; }

protected:
    JLinearJediDetectorBase(const JDetectorContext& context, bool preferFakeSsl)
        : JLinearDetectorBase(context), _preferFakeSsl(preferFakeSsl) {}

    bool _preferFakeSsl;
};

// HTTPS detectors.
class JHttpsDirectDetector443 : public JLinearHttpsDetectorBase {
public:
    JHttpsDirectDetector443(const JDetectorContext& context, bool specFlag0, bool specFlag1);
    VrResult buildPlan(JPlanBuilder& builder) override { return builder.buildDirectPlan(); }
};

class JHttpsDirectDetectorOther : public JLinearHttpsDetectorBase {
public:
    JHttpsDirectDetectorOther(const JDetectorContext& context, bool specFlag0, bool specFlag1);
    VrResult buildPlan(JPlanBuilder& builder) override { return builder.buildDirectPlan(); }
};

class JHttpsSocksProxyDetector : public JLinearHttpsDetectorBase {
public:
    explicit JHttpsSocksProxyDetector(const JDetectorContext& context);
    VrResult buildPlan(JPlanBuilder& builder) override { return builder.buildSocksProxyPlan(); }
};

class JHttpsHttpProxyDetectorBase : public JLinearHttpsDetectorBase, protected jhttp::IHttpResponseListener {
public:
    // No authenticator factory; this detector hears the proxy's answer.
    VrResult buildPlan(JPlanBuilder& builder) override;

protected:
    explicit JHttpsHttpProxyDetectorBase(const JDetectorContext& context) : JLinearHttpsDetectorBase(context) {}
    // Keeps the answer's authentication challenges in the outcome record.
    void onResponse(const jhttp::JHttpResponse& response) override;
    // 4005: the proxy works but asks for authentication: a candidate to verify with it.
    void handlePlanFailure(const VrResult& result) override;
};

class JHttpsHttpProxyDetector : public JHttpsHttpProxyDetectorBase {
public:
    explicit JHttpsHttpProxyDetector(const JDetectorContext& context);
};

class JHttpsTransparentProxyDetector : public JHttpsHttpProxyDetectorBase {
public:
    JHttpsTransparentProxyDetector(const JDetectorContext& context, bool specFlag0, bool specFlag1);
    VrResult buildPlan(JPlanBuilder& builder) override;
    // The proxy sits on port 80.
    vruint16 getTargetPort() override { return 80; }

protected:
    // 2008: no proxy on port 80, so the candidate becomes a direct route to port 80.
    void handlePlanFailure(const VrResult& result) override;
};

// JEDI detectors.
class JJediDirectDetector443 : public JLinearJediDetectorBase {
public:
    JJediDirectDetector443(const JDetectorContext& context, bool preferFakeSsl, bool specFlag0, bool specFlag1);
    VrResult buildPlan(JPlanBuilder& builder) override { return builder.buildDirectPlan(); }
};

class JJediDirectDetectorOther : public JLinearJediDetectorBase {
public:
    JJediDirectDetectorOther(const JDetectorContext& context, bool preferFakeSsl, bool specFlag0, bool specFlag1);
    // The connection type follows the TLS-on-other-ports switch: 32 with it, else 1.
    VrResult buildPlan(JPlanBuilder& builder) override;
};

class JJediSocksProxyDetector : public JLinearJediDetectorBase {
public:
    JJediSocksProxyDetector(const JDetectorContext& context, bool preferFakeSsl);
    VrResult buildPlan(JPlanBuilder& builder) override { return builder.buildSocksProxyPlan(); }
};

class JJediHttpProxyDetectorBase : public JLinearJediDetectorBase, protected jhttp::IHttpResponseListener {
public:
    VrResult buildPlan(JPlanBuilder& builder) override;

protected:
    JJediHttpProxyDetectorBase(const JDetectorContext& context, bool preferFakeSsl)
        : JLinearJediDetectorBase(context, preferFakeSsl) {}
    void onResponse(const jhttp::JHttpResponse& response) override;
    void handlePlanFailure(const VrResult& result) override;
};

class JJediHttpProxyDetector : public JJediHttpProxyDetectorBase {
public:
    JJediHttpProxyDetector(const JDetectorContext& context, bool preferFakeSsl);
};

class JJediTransparentProxyDetector : public JJediHttpProxyDetectorBase {
public:
    JJediTransparentProxyDetector(const JDetectorContext& context, bool preferFakeSsl, bool specFlag0,
                                  bool specFlag1);
    VrResult buildPlan(JPlanBuilder& builder) override;
    vruint16 getTargetPort() override { return 80; }

protected:
    void handlePlanFailure(const VrResult& result) override;
};

// Adds each stage of a detector's plan to its stage director inside a JDetectStageInterceptor,
// so that every named stage is logged with the detector's description.
class JDetectStageSubmitter : public IStageSubmitter {
public:
    JDetectStageSubmitter(const VrString& description, const jscheduler::JStageDirectorPtr& stageDirector)
        : _description(description), _stageDirector(stageDirector) {}
    // A stage that cannot be wrapped (no memory) is added as it is: it runs, unlogged.
    void submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char* name) override;

private:
    VrString _description;
    jscheduler::JStageDirectorPtr _stageDirector;
};

// Passes its inner stage's reports on unchanged; a named stage logs "Detect: %s to %s" when it
// starts and "Detect: %s to %s stage %u/%u >OK<" (or ">ERR<") when it ends.
class JDetectStageInterceptor : public jscheduler::JStageInterceptorBase {
public:
    JDetectStageInterceptor(const char* name, const VrString& description)
        : _name(name ? name : ""), _description(description) {}

    void start(jscheduler::IScheduler* scheduler) override;
    void onStageStarted() override;
    void onStageCompleted() override;
    void onStageFailed(const VrResult& result) override;
    void onStageTimedOut() override;

private:
    void logEnd(const char* outcome);

    VrString _name;
    VrString _description;
};

template <class T, class... Args>
VrResult JConnectDetectorBase::createDetector(JConnectDetectorBasePtr& out, Args&&... args) {
    JDetectorContext context;
    VrResult r = jscheduler::JSocketConnectManager::create(context.connectManager);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, NULL);
    jscheduler::JStageDirector* director = new (std::nothrow) jscheduler::JStageDirector();
    if (!director) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    context.stageDirector.reset(director);
    JConnectionSpec* spec = new (std::nothrow) JConnectionSpec();
    if (!spec) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    context.spec.reset(spec);
    JSpecExtra* extra = new (std::nothrow) JSpecExtra();
    if (!extra) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    context.extra.reset(extra);
    T* raw = new (std::nothrow) T(context, std::forward<Args>(args)...);
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    std::shared_ptr<T> detector(raw);
    context.stageDirector->setListener(std::weak_ptr<jscheduler::IStageDirectorListener>(detector));
    out = detector;
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
