#include "JConnectDetectorBase.h"

#include "JHttpResponse.h"
#include "JInetConfig.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// The priority of a route found without a proxy list: value with count 1, raised for the name
// and IPv6 forms.
ProxyPriority routePriority(vruint32 value, bool byName, bool ipv6) {
    return detectorPriority(ProxyPriority(value, 1), byName, ipv6);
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
    _state = eSucceeded;
    if (_collector) _collector->candidateSucceeded(this);
}

void JConnectDetectorBase::markFailed() {
    _state = eFailed;
    if (_collector) _collector->candidateFailed(this);
}

JLinearDetectorBase::JLinearDetectorBase(const JDetectorContext& context)
    : JConnectDetectorBase(context), _stageDirector(context.stageDirector) {}

void JLinearDetectorBase::start(jscheduler::IScheduler*) {
    vrLog(2, __FUNCTION__, kComponent, "Detect: no detection runs in this build: %s", describe().c_str());
    markFailed();
    reportFailure();
}

void JLinearDetectorBase::cancel() {
    if (_state == eRunning) _state = eIdle;
    if (_connectManager) _connectManager->cancel();
    if (_stageDirector) _stageDirector->cancel();
}

VrResult JLinearHttpsDetectorBase::compilePlan(JPlanBuilder& builder) {
    VrResult r = buildPlan(builder);
    if (r.isError()) return r;
    if (builder.getPlan()->useSsl) return builder.appendSsl("SSL", false);
    return VrResult(VrError::eNoError);
}

VrResult JLinearJediDetectorBase::compilePlan(JPlanBuilder& builder) {
    VrResult r = buildPlan(builder);
    if (r.isError()) return r;
    if (builder.getPlan()->useSsl) {
        r = builder.appendSsl("SSL", _preferFakeSsl);
        if (r.isError()) return r;
    }
    // A detector that claims to prove the route proves it with the JEDI ping.
    if (_extra->verified) return builder.appendJediPingTest();
    return VrResult(VrError::eNoError);
}

JHttpsDirectDetector443::JHttpsDirectDetector443(const JDetectorContext& context, bool specFlag0, bool specFlag1)
    : JLinearHttpsDetectorBase(context) {
    _spec->connectionType = JConnectionType::eSsl;
    _spec->targetPort = 443;
    _spec->priority = routePriority(200, specFlag0, specFlag1);
    _extra->verified = 1;
}

JHttpsDirectDetectorOther::JHttpsDirectDetectorOther(const JDetectorContext& context, bool specFlag0,
                                                     bool specFlag1)
    : JLinearHttpsDetectorBase(context) {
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
    return builder.buildJediHttpProxyPlan(IAuthFactoryPtr(), this);
}

void JHttpsHttpProxyDetectorBase::onResponse(const jhttp::JHttpResponse& response) {
    collectAuthChallenges(*_extra, response);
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
    _spec->connectionType =
        (_config && _config->useSslOnOtherPorts()) ? JConnectionType::eSsl : JConnectionType::eDirect;
    return builder.buildDirectPlan();
}

JJediSocksProxyDetector::JJediSocksProxyDetector(const JDetectorContext& context, bool preferFakeSsl)
    : JLinearJediDetectorBase(context, preferFakeSsl) {
    _spec->connectionType = JConnectionType::eSocks;
}

VrResult JJediHttpProxyDetectorBase::buildPlan(JPlanBuilder& builder) {
    return builder.buildJediHttpProxyPlan(IAuthFactoryPtr(), this);
}

void JJediHttpProxyDetectorBase::onResponse(const jhttp::JHttpResponse& response) {
    collectAuthChallenges(*_extra, response);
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

}  // namespace jinet
}  // namespace sockets
