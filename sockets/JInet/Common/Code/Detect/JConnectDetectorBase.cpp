/*
 * Tries one candidate route to a target by compiling a plan of connection stages and running it
 * under a stage director with a time limit. The concrete detectors fix connection type, port and
 * priority in their constructors and choose the route in buildPlan; the HTTPS and JEDI bases then
 * append SSL, and the JEDI base a ping where the extra data asks for it. The director's outcome
 * comes back through the onDirector methods, and some detectors turn certain failures into success
 * in handlePlanFailure. Spec and extra data are edited in place along the way, so their values
 * depend on how far the attempt got. Target, configuration and protocol must be set before start.
 */
#include "JConnectDetectorBase.h"

#include "JHttpResponse.h"
#include "JInetConfig.h"
#include "JSocketCreator.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// The priority of a route found without a proxy list: value with count 1, raised for the name
// and IPv6 forms.
ProxyPriority routePriority(vruint32 value, bool byName, bool ipv6) {
    // The detectors pass 200 for direct on 443, 180 for direct on other ports and 160 for a
    // transparent proxy; the two flags then adjust that base value.
    return detectorPriority(ProxyPriority(value, 1), byName, ipv6);
}

// The peer on port 80 is no proxy: the route is a direct one to port 80.
void downgradeToDirect(JConnectionSpec& spec, JInetConfig* config) {
    spec.connectionType =
        (config != NULL && config->useSslOnOtherPorts()) ? JConnectionType::eSsl : JConnectionType::eDirect;
    spec.targetPort = 80;
}

}  // namespace

JConnectDetectorBase::JConnectDetectorBase(const JDetectorContext& context)
    : _connectManager(context.connectManager),
      _spec(context.spec),
      _extra(context.extra),
      _config(NULL),
      _protocolId(JProtocolId::eUnset),
      _state(eIdle),
      _downgraded(false),
      _collector(NULL) {
    _spec->originalDetector = JOriginalDetector::eCda;
    // The processor's protocol replaces it when the detector starts.
    _spec->protocol = JProtocolId::eJedi;
}

JConnectDetectorBase::~JConnectDetectorBase() {}

vruint16 JConnectDetectorBase::getTargetPort() { return _spec->targetPort; }

VrString JConnectDetectorBase::describe() {
    VrString target = _target ? _target->toString() : VrString("<none>");
    VrString sources = _spec->sources.toString();
    // The tail of the text gives form and family: an IPv4 route by address on port 443 without a
    // proxy reads as the target, then ":443 <ip/4>", then the sources.
    const char* form = _spec->byName ? "dns" : "ip";
    const char* family = _spec->ipv6 ? "6" : "4";
    VrString text;
    if (_spec->proxy.type != JProxyType::eNone) {
        VrString proxy = _spec->proxy.toString();
        text.format("%s:%u (proxy: %s=%s<%s/%s>) [%s]", target.c_str(), (unsigned)getTargetPort(),
                    proxyTypeName(_spec->proxy.type), proxy.c_str(), form, family, sources.c_str());
    } else {
        text.format("%s:%u <%s/%s> [%s]", target.c_str(), (unsigned)getTargetPort(), form, family, sources.c_str());
    }
    return text;
}

void JConnectDetectorBase::markSucceeded() {
    // The state is set before the collector hears of it, so the collector sees the final value.
    // The collector may also drop this detector, which is why the callers hold a pointer to it.
    _state = eSucceeded;
    if (_collector) _collector->candidateSucceeded(this);
}

void JConnectDetectorBase::markFailed() {
    _state = eFailed;
    if (_collector) _collector->candidateFailed(this);
}

JLinearDetectorBase::JLinearDetectorBase(const JDetectorContext& context)
    : JConnectDetectorBase(context), _stageDirector(context.stageDirector) {}

bool JLinearDetectorBase::planUsesSsl() {
    // Port 443 uses SSL and port 80 does not, whatever the configuration says. Another port, such
    // as 8443, uses it only if the configuration asks for SSL on other ports.
    if (_spec->targetPort == 443) return true;
    return _spec->targetPort != 80 && _config != NULL && _config->useSslOnOtherPorts();
}

void JLinearDetectorBase::start(jscheduler::IScheduler* scheduler) {
    // The collector may drop this detector from inside any report below.
    JConnectDetectorBasePtr self = shared_from_this();
    _state = eRunning;
    VrString description = describe();
    vrLog(1, __FUNCTION__, kComponent, "Trying %s", description.c_str());

    // Stages of an earlier attempt would otherwise run before those of the new plan.
    _stageDirector->clearStages();
    // Has to come before the socket creator is chosen below, which reads the protocol from the
    // spec.
    _spec->protocol = _protocolId;

    if (_config == NULL) {
        vrLog(3, __FUNCTION__, kComponent, "Detect: no configuration for %s", description.c_str());
        failCandidate();
        return;
    }

    JConnectPlan plan;
    plan.useSsl = planUsesSsl();
    plan.pingTest = _extra->verified != 0;
    plan.resolveByName = _spec->byName != 0;
    // One candidate stands for one route, so the plan must not switch to another one and report
    // success for it.
    plan.noFallback = true;
    plan.useIpv6 = _spec->ipv6 != 0;
    plan.target = _target;
    plan.addressKey = _targetKey;
    plan.spec = _spec;
    // Each stage handed to this submitter is wrapped so that its start and end are logged under
    // this candidate's description.
    plan.simpleSubmitter.reset(new (std::nothrow) JDetectStageSubmitter(description, _stageDirector));

    std::shared_ptr<jscheduler::IJSocketCreator> creator;
    if (_spec->protocol == JProtocolId::eUdp) {
        creator = _config->createUdpSocketCreator();
    } else {
        creator = _config->createTcpSocketCreator(false);
    }
    _connectManager->setSocketCreator(creator);

    JPlanBuilder builder(_config, &plan);
    builder.setConnectManager(_connectManager);
    // A missing submitter or socket creator becomes an out-of-memory result instead of a compile
    // attempt, so both cases share the failure path below.
    VrResult compiled = (plan.simpleSubmitter && creator)
                            ? compilePlan(builder)
                            : VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);

    _extra->pingTimes.clear();
    _extra->connectFlags = _connectManager->getFlags();

    // A plan without one of its stages would try another route than this candidate's.
    if (compiled.isError()) {
        compiled.logInfo("Detect: no plan for %s", description.c_str());
        _stageDirector->clearStages();
        failCandidate();
        return;
    }
    _stageDirector->start(scheduler, kDetectTimeoutMs);
}

void JLinearDetectorBase::failCandidate() {
    JConnectDetectorBasePtr self = shared_from_this();
    // The connect manager is stopped before anyone is told, so the collector does not move on
    // while this candidate's connection is still being worked on.
    _connectManager->cancel();
    markFailed();
    reportFailure();
}

void JLinearDetectorBase::succeedCandidate() {
    // The collector may release this detector from inside markSucceeded, and it is still used
    // afterwards.
    JConnectDetectorBasePtr self = shared_from_this();
    markSucceeded();
    reportFailure();
}

void JLinearDetectorBase::onDirectorCompleted() { succeedCandidate(); }

void JLinearDetectorBase::onDirectorFailed(const VrResult& result) {
    JConnectDetectorBasePtr self = shared_from_this();
    // Copied because the handlers cancel and report, which may release whatever owns the original
    // result.
    VrResult copy(result);
    handlePlanFailure(copy);
}

// Goes straight to failure and not through handlePlanFailure, so the overrides that accept certain
// errors do not apply to a time-out.
void JLinearDetectorBase::onDirectorTimedOut() { failCandidate(); }

// Without an override every error fails the candidate, whatever its code.
void JLinearDetectorBase::handlePlanFailure(const VrResult&) { failCandidate(); }

void JLinearDetectorBase::cancel() {
    // Only a running detector returns to idle; one that has succeeded or failed keeps its outcome.
    // The collector is not told of a cancel.
    if (_state == eRunning) _state = eIdle;
    if (_connectManager) _connectManager->cancel();
    if (_stageDirector) _stageDirector->cancel();
}

VrResult JLinearHttpsDetectorBase::compilePlan(JPlanBuilder& builder) {
    VrResult r = buildPlan(builder);
    if (r.isError()) return r;
    // Appended after the route's own stages, because the SSL handshake needs the connection they
    // set up.
    if (builder.getPlan()->useSsl) return builder.appendSsl("SSL", false);
    return VrResult(VrError::eNoError);
}

VrResult JLinearJediDetectorBase::compilePlan(JPlanBuilder& builder) {
    VrResult r = buildPlan(builder);
    if (r.isError()) return r;
    if (builder.getPlan()->useSsl) {
        // _preferFakeSsl only matters when the plan uses SSL at all; a plain route ignores it.
        r = builder.appendSsl("SSL", _preferFakeSsl);
        if (r.isError()) return r;
    }
    // A detector that claims to prove the route proves it with the JEDI ping.
    if (_extra->verified) return builder.appendJediPingTest();
    return VrResult(VrError::eNoError);
}

JHttpsDirectDetector443::JHttpsDirectDetector443(const JDetectorContext& context, bool specFlag0, bool specFlag1)
    : JLinearHttpsDetectorBase(context) {
    // The HTTPS detectors set verified to 1 up front; it stays so on success and is reset only
    // where a failure is accepted as a usable route.
    _spec->connectionType = JConnectionType::eSsl;
    _spec->targetPort = 443;
    _spec->priority = routePriority(200, specFlag0, specFlag1);
    _extra->verified = 1;
}

JHttpsDirectDetectorOther::JHttpsDirectDetectorOther(const JDetectorContext& context, bool specFlag0,
                                                     bool specFlag1)
    : JLinearHttpsDetectorBase(context) {
    // No port is set here: the one already in the spec from the context is used.
    _spec->connectionType = JConnectionType::eSsl;
    _spec->priority = routePriority(180, specFlag0, specFlag1);
    _extra->verified = 1;
}

JHttpsSocksProxyDetector::JHttpsSocksProxyDetector(const JDetectorContext& context)
    : JLinearHttpsDetectorBase(context) {
    _spec->connectionType = JConnectionType::eSocks;
    _extra->verified = 1;
}

VrResult JHttpsHttpProxyDetectorBase::buildPlan(JPlanBuilder& builder) {
    // The auth factory is empty, so detection brings no credentials of its own. The detector
    // passes itself as the receiver of the proxy's responses.
    return builder.buildJediHttpProxyPlan(IAuthFactoryPtr(), this);
}

void JHttpsHttpProxyDetectorBase::onResponse(const jhttp::JHttpResponse& response) {
    // Keeps the challenges from the proxy's answer in the extra data, where they remain after this
    // detector is done.
    collectAuthChallenges(*_extra, response);
}

void JHttpsHttpProxyDetectorBase::handlePlanFailure(const VrResult& result) {
    // An authentication error shows that the proxy was reached and answered, so the candidate
    // counts as found. Any other code fails it.
    if (result.getCode() != VrNetworkError::eAuthError) {
        failCandidate();
        return;
    }
    // Verified later, with authentication.
    _extra->verified = 0;
    succeedCandidate();
}

JHttpsHttpProxyDetector::JHttpsHttpProxyDetector(const JDetectorContext& context)
    : JHttpsHttpProxyDetectorBase(context) {
    _spec->connectionType = JConnectionType::eHttpProxy;
    _spec->targetPort = 443;
    _extra->verified = 1;
}

JHttpsTransparentProxyDetector::JHttpsTransparentProxyDetector(const JDetectorContext& context, bool specFlag0,
                                                               bool specFlag1)
    : JHttpsHttpProxyDetectorBase(context) {
    _spec->connectionType = JConnectionType::eTransparent;
    _spec->targetPort = 443;
    _spec->priority = routePriority(160, specFlag0, specFlag1);
    _extra->verified = 1;
}

VrResult JHttpsTransparentProxyDetector::buildPlan(JPlanBuilder& builder) {
    return builder.buildTransparentPlan(IAuthFactoryPtr(), this);
}

void JHttpsTransparentProxyDetector::handlePlanFailure(const VrResult& result) {
    // Checked before the base handler, which would fail the candidate on this code. The spec moves
    // from port 443 to 80, verified goes from 1 to 0 because the changed route was not tried, and
    // _downgraded marks the change. Other codes, including an authentication error, are left to
    // the base.
    if (result.getCode() == VrError::eNotFound) {
        downgradeToDirect(*_spec, _config);
        _extra->verified = 0;
        _downgraded = true;
        succeedCandidate();
        return;
    }
    JHttpsHttpProxyDetectorBase::handlePlanFailure(result);
}

JJediDirectDetector443::JJediDirectDetector443(const JDetectorContext& context, bool preferFakeSsl, bool specFlag0,
                                               bool specFlag1)
    : JLinearJediDetectorBase(context, preferFakeSsl) {
    _spec->connectionType = JConnectionType::eSsl;
    _spec->targetPort = 443;
    _spec->priority = routePriority(200, specFlag0, specFlag1);
    _extra->verified = 1;
}

JJediDirectDetectorOther::JJediDirectDetectorOther(const JDetectorContext& context, bool preferFakeSsl,
                                                   bool specFlag0, bool specFlag1)
    : JLinearJediDetectorBase(context, preferFakeSsl) {
    _spec->priority = routePriority(180, specFlag0, specFlag1);
    _extra->verified = 1;
}

VrResult JJediDirectDetectorOther::buildPlan(JPlanBuilder& builder) {
    // Decided here and not in the constructor, because the configuration is only set after
    // construction.
    _spec->connectionType =
        (_config && _config->useSslOnOtherPorts()) ? JConnectionType::eSsl : JConnectionType::eDirect;
    return builder.buildDirectPlan();
}

JJediSocksProxyDetector::JJediSocksProxyDetector(const JDetectorContext& context, bool preferFakeSsl)
    : JLinearJediDetectorBase(context, preferFakeSsl) {
    // verified is left as the context supplied it, so compilePlan appends the ping only if it was
    // already set there.
    _spec->connectionType = JConnectionType::eSocks;
}

VrResult JJediHttpProxyDetectorBase::buildPlan(JPlanBuilder& builder) {
    return builder.buildJediHttpProxyPlan(IAuthFactoryPtr(), this);
}

void JJediHttpProxyDetectorBase::onResponse(const jhttp::JHttpResponse& response) {
    collectAuthChallenges(*_extra, response);
}

void JJediHttpProxyDetectorBase::handlePlanFailure(const VrResult& result) {
    // Accepted as in the HTTPS variant, but verified is not touched here.
    if (result.getCode() == VrNetworkError::eAuthError) {
        succeedCandidate();
        return;
    }
    failCandidate();
}

JJediHttpProxyDetector::JJediHttpProxyDetector(const JDetectorContext& context, bool preferFakeSsl)
    : JJediHttpProxyDetectorBase(context, preferFakeSsl) {
    _spec->connectionType = JConnectionType::eHttpProxy;
    _spec->targetPort = 443;
}

JJediTransparentProxyDetector::JJediTransparentProxyDetector(const JDetectorContext& context, bool preferFakeSsl,
                                                             bool specFlag0, bool specFlag1)
    : JJediHttpProxyDetectorBase(context, preferFakeSsl) {
    _spec->connectionType = JConnectionType::eTransparent;
    _spec->targetPort = 443;
    _spec->priority = routePriority(160, specFlag0, specFlag1);
}

VrResult JJediTransparentProxyDetector::buildPlan(JPlanBuilder& builder) {
    return builder.buildTransparentPlan(IAuthFactoryPtr(), this);
}

void JJediTransparentProxyDetector::handlePlanFailure(const VrResult& result) {
    if (result.getCode() == VrError::eNotFound) {
        // Must run before succeedCandidate, since the collector should see the changed port and
        // connection type when it is told of the success.
        downgradeToDirect(*_spec, _config);
        _downgraded = true;
        succeedCandidate();
        return;
    }
    JJediHttpProxyDetectorBase::handlePlanFailure(result);
}

// --- Stage logging --------------------------------------------------------------------------

void JDetectStageSubmitter::submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char* name) {
    if (!_stageDirector || !stage) return;
    JDetectStageInterceptor* raw = new (std::nothrow) JDetectStageInterceptor(name, _description);
    if (!raw) {
        // Without memory for the wrapper the stage is added bare: it runs the same way and only
        // its log lines are lost.
        _stageDirector->addStage(stage);
        return;
    }
    std::shared_ptr<JDetectStageInterceptor> interceptor(raw);
    interceptor->setStage(stage);
    _stageDirector->addStage(interceptor);
}

void JDetectStageInterceptor::start(jscheduler::IScheduler* scheduler) {
    // A stage without a name runs silently; logEnd applies the same test, so start and end lines
    // come in pairs.
    if (_name.length() > 0) vrLog(1, __FUNCTION__, kComponent, "Detect: %s to %s", _name.c_str(), _description.c_str());
    JStageInterceptorBase::start(scheduler);
}

void JDetectStageInterceptor::onStageStarted() { reportStarted(); }

void JDetectStageInterceptor::logEnd(const char* outcome) {
    if (_name.length() == 0) return;
    vruint32 index = 0;
    vruint32 count = 0;
    // The index counts from zero and is raised by one for the log: index 0 of 3 stages prints
    // "stage 1/3".
    getStageProgress(index, count);
    vrLog(1, __FUNCTION__, kComponent, "Detect: %s to %s stage %u/%u >%s<", _name.c_str(), _description.c_str(),
          index + 1, count, outcome);
}

void JDetectStageInterceptor::onStageCompleted() {
    std::shared_ptr<jscheduler::JStageInterceptorBase> self = shared_from_this();
    // Logged before reporting, because the report may move the director on and the progress would
    // then no longer be this stage's.
    logEnd("OK");
    reportCompleted();
}

void JDetectStageInterceptor::onStageFailed(const VrResult& result) {
    std::shared_ptr<jscheduler::JStageInterceptorBase> self = shared_from_this();
    // The copy keeps the result valid for the report, whatever happens to the object that
    // delivered it.
    VrResult copy(result);
    logEnd("ERR");
    reportFailed(copy);
}

void JDetectStageInterceptor::onStageTimedOut() {
    std::shared_ptr<jscheduler::JStageInterceptorBase> self = shared_from_this();
    // A time-out is logged with the same "ERR" as a failure; only the report that follows tells
    // them apart.
    logEnd("ERR");
    reportTimedOut();
}

}  // namespace jinet
}  // namespace sockets
