/*
 * Implements the protocol objects that rank specs, build connection plans and create detectors.
 * The base class holds the shared parts: buildRoute picks the transport stages from the spec's
 * connection type, while directKind and proxyKind classify the ports so that two templates can
 * create the detector class a protocol names. HTTPS and JEDI build on these and append their own
 * TLS or ping stages; UDP uses a plan of its own and leaves its specs unranked. The WebSocket
 * add-on wraps another compiler, lets it build its plan first and then appends the upgrade stage.
 */
#include "JInetProtocol.h"

#include <algorithm>
#include <limits>

#include "JConnectDetectorBase.h"
#include "JPlanBuilder.h"

namespace sockets {
namespace jinet {

namespace {

// The largest vruint32, so no real rank can compare above it.
const vruint32 kUnranked = std::numeric_limits<vruint32>::max();

bool hasPort(const PortList& ports, vruint32 port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Entries are wider than a port, so the range is checked before narrowing: 65979 cast to 16 bits
// would become 443.
bool isPort(vruint32 entry) { return entry >= 1 && entry <= 65535; }

VrResult noConnectionToHost() {
    return VrResult(VrNetworkError::eConnectError, "%s", "no connection to host");
}

// Both types take the same direct route in buildRoute, so they count alike here.
bool isDirectType(vruint32 type) { return type == JConnectionType::eDirect || type == JConnectionType::eSsl; }

// A detector that cannot be made is simply missing.
template <class T, class... Args>
JConnectDetectorBasePtr make(Args&&... args) {
    JConnectDetectorBasePtr detector;
    JConnectDetectorBase::createDetector<T>(detector, std::forward<Args>(args)...);
    return detector;
}

}  // namespace

// The direct detector a port asks for; extra goes before the two address-form flags.
template <class Direct443, class Transparent, class DirectOther, class... Extra>
JConnectDetectorBasePtr JInetProtocolBase::makeDirectDetector(bool specFlag0, bool specFlag1, const PortList& ports,
                                                              vruint32 index, Extra... extra) {
    vruint16 port = 0;
    JConnectDetectorBasePtr detector;
    switch (directKind(ports, index, port)) {
    case eDirect443:
        // The extra arguments expand to nothing for HTTPS and to the fake TLS preference for JEDI,
        // so each detector constructor must take them ahead of the two flags.
        detector = make<Direct443>(extra..., specFlag0, specFlag1);
        break;
    case eTransparent:
        detector = make<Transparent>(extra..., specFlag0, specFlag1);
        break;
    case eDirectOther:
        detector = make<DirectOther>(extra..., specFlag0, specFlag1);
        // The other two kinds stand for one port each, 443 and 80. This one can stand for any
        // other entry and has to be told which.
        if (detector) detector->setTargetPort(port);
        break;
    case eNoDirect:
        break;
    }
    if (detector) {
        detector->setSpecFlag0(specFlag0);
        detector->setSpecFlag1(specFlag1);
    }
    return detector;
}

template <class HttpProxy, class SocksProxy, class... Extra>
JConnectDetectorBasePtr JInetProtocolBase::makeProxyDetector(bool specFlag0, bool specFlag1, const ProxyAddress& proxy,
                                                             const ProxyPriority& priority,
                                                             const ProxySourceFlags& sourceFlags,
                                                             const PortList& ports, Extra... extra) {
    vruint16 port = 0;
    JConnectDetectorBasePtr detector;
    switch (proxyKind(proxy, ports, port)) {
    case eHttpProxy:
        detector = make<HttpProxy>(extra...);
        break;
    case eSocksProxy:
        detector = make<SocksProxy>(extra...);
        break;
    case eNoProxy:
        return detector;
    }
    // Creation can fail, so this test must come before the setters.
    if (!detector) return detector;
    // This is the port to reach behind the proxy, chosen from the port list; the proxy's own
    // address goes in through setProxy.
    detector->setTargetPort(port);
    detector->setSpecFlag0(specFlag0);
    detector->setSpecFlag1(specFlag1);
    detector->setPriority(priority);
    detector->setSourceFlags(sourceFlags);
    detector->setProxy(proxy);
    return detector;
}

vruint32 JInetProtocolBase::rankSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
    // The extra data only has to be present; the rank itself comes from the spec's priority alone.
    if (!spec || !extra) return kUnranked;
    return spec->priority.rank();
}

// The default for a protocol that does not override it: no direct detector for any port.
JConnectDetectorBasePtr JInetProtocolBase::createDirectDetector(bool, bool, const PortList&, vruint32) {
    return JConnectDetectorBasePtr();
}

JConnectDetectorBasePtr JInetProtocolBase::createProxyDetector(bool, bool, const ProxyAddress&,
                                                               const ProxyPriority&, const ProxySourceFlags&,
                                                               const PortList&) {
    return JConnectDetectorBasePtr();
}

VrResult JInetProtocolBase::buildRoute(JPlanBuilder& builder) {
    JConnectPlan* plan = builder.getPlan();
    // A missing spec is treated as eNone and ends in the default error. After a successful return,
    // callers can therefore use plan->spec without testing it.
    switch (plan->spec ? plan->spec->connectionType : JConnectionType::eNone) {
    case JConnectionType::eDirect:
    case JConnectionType::eSsl:
        return builder.buildDirectPlan();
    case JConnectionType::eHttpProxy:
        // Despite its name this stage serves HTTPS as well, since both protocols come through
        // here. The HTTP proxy and transparent routes are given the authentication factory and
        // response listener; the direct and SOCKS routes are not.
        return builder.buildJediHttpProxyPlan(plan->authFactory, plan->responseListener);
    case JConnectionType::eSocks:
        return builder.buildSocksProxyPlan();
    case JConnectionType::eTransparent:
        return builder.buildTransparentPlan(plan->authFactory, plan->responseListener);
    default:
        return noConnectionToHost();
    }
}

// With ports {443, 80, 8080}, index 0 gives eDirect443, index 1 eTransparent, index 2 eDirectOther
// with port 8080, and index 3 eNoDirect. With {80} alone, index 0 gives eDirectOther with port 80,
// because the transparent kind needs 443 in the list too. The port is written only when a kind is
// found.
JInetProtocolBase::DirectKind JInetProtocolBase::directKind(const PortList& ports, vruint32 index, vruint16& port) {
    // An entry that holds no port would otherwise wrap to some other port.
    if (index >= ports.size() || !isPort(ports[index])) return eNoDirect;
    port = static_cast<vruint16>(ports[index]);
    if (port == 443) return eDirect443;
    if (port == 80 && hasPort(ports, 443)) return eTransparent;
    return eDirectOther;
}

// Port 443 is preferred wherever it stands in the list; otherwise the first entry is used. So {80,
// 443} gives 443 for both proxy types, while {80} gives a SOCKS detector for port 80 and none for
// an HTTP proxy. The port may be written even when the answer is eNoProxy, so it counts only with
// the other kinds.
JInetProtocolBase::ProxyKind JInetProtocolBase::proxyKind(const ProxyAddress& proxy, const PortList& ports,
                                                          vruint16& port) {
    if (ports.empty()) return eNoProxy;
    const bool with443 = hasPort(ports, 443);
    if (!with443 && !isPort(ports.front())) return eNoProxy;
    port = with443 ? 443 : static_cast<vruint16>(ports.front());
    if (proxy.type == JProxyType::eHttp) return with443 ? eHttpProxy : eNoProxy;
    if (proxy.type == JProxyType::eSocks) return eSocksProxy;
    return eNoProxy;
}

VrResult JInetProtocolHttps::buildPlan(JPlanBuilder& builder) {
    VrResult r = buildRoute(builder);
    if (r.isError()) return r;
    // TLS goes on top of whichever route was built, and HTTPS does not ask for the fake connector.
    return builder.appendSsl("SSL", false);
}

JConnectDetectorBasePtr JInetProtocolHttps::createDirectDetector(bool specFlag0, bool specFlag1,
                                                                 const PortList& ports, vruint32 index) {
    return makeDirectDetector<JHttpsDirectDetector443, JHttpsTransparentProxyDetector, JHttpsDirectDetectorOther>(
        specFlag0, specFlag1, ports, index);
}

JConnectDetectorBasePtr JInetProtocolHttps::createProxyDetector(bool specFlag0, bool specFlag1,
                                                                const ProxyAddress& proxy,
                                                                const ProxyPriority& priority,
                                                                const ProxySourceFlags& sourceFlags,
                                                                const PortList& ports) {
    return makeProxyDetector<JHttpsHttpProxyDetector, JHttpsSocksProxyDetector>(specFlag0, specFlag1, proxy, priority,
                                                                               sourceFlags, ports);
}

VrResult JInetProtocolJedi::buildPlan(JPlanBuilder& builder) {
    VrResult r = buildRoute(builder);
    if (r.isError()) return r;
    JConnectPlan* plan = builder.getPlan();
    // This is where eSsl and eDirect part: both use the direct route, but eDirect gets no TLS
    // stage even when useSsl is set. The spec is known to exist because buildRoute succeeded.
    if (plan->useSsl && plan->spec->connectionType != JConnectionType::eDirect) {
        r = builder.appendSsl("SSL", _preferFakeSsl);
        if (r.isError()) return r;
    }
    // Appended after TLS, so the ping test runs over the finished connection.
    if (plan->pingTest) {
        r = builder.appendJediPingTest();
        if (r.isError()) return r;
    }
    return VrResult(VrError::eNoError);
}

JConnectDetectorBasePtr JInetProtocolJedi::createDirectDetector(bool specFlag0, bool specFlag1,
                                                                const PortList& ports, vruint32 index) {
    // The trailing _preferFakeSsl becomes the first constructor argument of the detector.
    return makeDirectDetector<JJediDirectDetector443, JJediTransparentProxyDetector, JJediDirectDetectorOther>(
        specFlag0, specFlag1, ports, index, _preferFakeSsl);
}

JConnectDetectorBasePtr JInetProtocolJedi::createProxyDetector(bool specFlag0, bool specFlag1,
                                                               const ProxyAddress& proxy,
                                                               const ProxyPriority& priority,
                                                               const ProxySourceFlags& sourceFlags,
                                                               const PortList& ports) {
    return makeProxyDetector<JJediHttpProxyDetector, JJediSocksProxyDetector>(specFlag0, specFlag1, proxy, priority,
                                                                             sourceFlags, ports, _preferFakeSsl);
}

vruint32 JInetProtocolUdp::rankSpec(const JConnectionSpecPtr&, const JSpecExtraPtr&) { return kUnranked; }

VrResult JInetProtocolUdp::buildPlan(JPlanBuilder& builder) {
    JConnectPlan* plan = builder.getPlan();
    // Proxy, SOCKS and transparent specs are refused, as this protocol has a plan for the direct
    // types alone.
    if (!plan->spec || !isDirectType(plan->spec->connectionType)) return noConnectionToHost();
    return builder.buildUdpPlan();
}

JWebSocketCompilerAddOn::JWebSocketCompilerAddOn(
    const VrString& host, const VrString& path, const VrString& protocol, const jhttp::THttpHeaderList& extraHeaders,
    bool messageMode, bool pipelineFlag, const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener)
    : _inner(NULL),
      _host(host),
      _path(path),
      _protocol(protocol),
      _extraHeaders(extraHeaders),
      _messageMode(messageMode),
      _pipelineFlag(pipelineFlag),
      _handshakeListener(handshakeListener) {}

// The add-on takes on the identity of the compiler it wraps. Until one is set it answers 0, which
// is none of the protocol numbers.
vruint32 JWebSocketCompilerAddOn::getProtocolId() { return _inner ? _inner->getProtocolId() : 0; }

const char* JWebSocketCompilerAddOn::getProtocolName() { return _inner ? _inner->getProtocolName() : ""; }

VrResult JWebSocketCompilerAddOn::buildPlan(JPlanBuilder& builder) {
    // The inner compiler has to be set before the first plan is built; the constructor leaves it
    // NULL.
    if (!_inner) return VrResult(VrError::ePreconditionFailed, "No inner compiler", __FILE__, __LINE__, NULL);
    VrResult r = _inner->buildPlan(builder);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, NULL);
    // Must follow the inner plan, because the upgrade request travels over the connection those
    // stages set up, TLS included where the inner protocol adds it.
    r = builder.appendWebSocket("WebSocket", _host, _path, _protocol, _extraHeaders, _messageMode, _pipelineFlag,
                                _handshakeListener);
    if (r.isError()) return r;
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
