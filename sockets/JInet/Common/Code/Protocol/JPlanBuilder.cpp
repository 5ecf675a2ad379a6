/*
 * Turns a JConnectPlan into the chain of stages that one connection attempt runs, handing each
 * stage to the plan's submitter. The build methods lay the route, from the TCP or UDP connect to
 * any proxy handshake, and the append methods put TLS, pings or the WebSocket upgrade behind it.
 * Call order is submission order, so the route comes first and appendSsl has to precede
 * appendWebSocket, which uses the record of a TLS stage. Stages already submitted are not
 * withdrawn when a later one fails; the returned error is what tells the caller that the plan is
 * incomplete.
 */
#include "JPlanBuilder.h"

#include <new>

#include "JDirectConnectorStage.h"
#include "JHttpConnector.h"
#include "JInetConfig.h"
#include "JJediPingStage.h"
#include "JSocksConnector.h"
#include "JSslConnectorFactory.h"
#include "JUdpConnector.h"
#include "JWebSocketConnectorStage.h"
#include "VrLog.h"
#include "Vr_GUID.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// Allocations left until the refused one, kept per thread so that a test on one thread does not
// disturb builders on another; zero or less means off.
thread_local int t_failAllocation = 0;

VrResult noMemory(const char* file, vrint32 line) {
    return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL);
}

// Allocation of T that the test seam can refuse.
template <class T, class... Args>
std::shared_ptr<T> allocate(bool refused, Args&&... args) {
    if (refused) return std::shared_ptr<T>();
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!object) return std::shared_ptr<T>();
    return std::shared_ptr<T>(object);
}

}  // namespace

void JPlanBuilder::failAllocationForTest(int n) { t_failAllocation = n; }

// Ask exactly once per allocation, since a call counts down while the seam is on. With the counter
// at 2, the first call leaves 1 and answers false, the second reaches 0 and answers true, and
// later calls refuse nothing.
bool JPlanBuilder::_allocationRefused() {
    if (t_failAllocation <= 0) return false;
    return --t_failAllocation == 0;
}

JPlanBuilder::JPlanBuilder(JInetConfig* config, JConnectPlan* plan) : _config(config), _plan(plan) {}

VrResult JPlanBuilder::_addStage(const std::shared_ptr<JConnectorStageBase>& stage, const char* name) {
    // An empty stage is accepted as nothing to add, so a caller has to detect its own failed
    // allocation first or the plan would silently lack a stage.
    if (!stage) return VrResult(VrError::eNoError);
    if (!_plan->simpleSubmitter)
        return VrResult(VrError::eBadState, "No stage submitter for \"%s\"", name ? name : "");
    stage->setConfig(_config);
    // The stage gets the manager held at this moment, so setConnectManager has to come before the
    // build and append calls.
    stage->setConnectManager(_connectManager);
    _plan->simpleSubmitter->submit(stage, name);
    return VrResult(VrError::eNoError);
}

VrResult JPlanBuilder::_addPingStage(const std::shared_ptr<JConnectorStageBase>& stage, const char* name) {
    vrLog(0, __FUNCTION__, kComponent, "Add ping stage: %s", name ? name : "");
    if (!stage) return VrResult(VrError::eNoError);
    // Pings may have a submitter of their own; without one they join the other stages. Only when
    // both are empty is the stage refused.
    const IStageSubmitterPtr& submitter = _plan->pingSubmitter ? _plan->pingSubmitter : _plan->simpleSubmitter;
    if (!submitter) return VrResult(VrError::eBadState, "No stage submitter for \"%s\"", name ? name : "");
    stage->setConfig(_config);
    stage->setConnectManager(_connectManager);
    submitter->submit(stage, name);
    return VrResult(VrError::eNoError);
}

VrResult JPlanBuilder::_addDirectStage(const JAddressPtr& address, vruint16 port, const char* name,
                                       bool resolveByName, bool noFallback, const char* failureText) {
    std::shared_ptr<JDirectConnectorStage> stage =
        allocate<JDirectConnectorStage>(_allocationRefused(), resolveByName, _plan->useIpv6, noFallback);
    if (!stage) {
        vrLog(2, __FUNCTION__, kComponent, "%s", failureText);
        return noMemory(__FILE__, __LINE__);
    }
    stage->setTarget(address, port);
    return _addStage(stage, name);
}

VrResult JPlanBuilder::_addDirectConnect(const JAddressPtr& address, vruint16 port, const char* name) {
    // The address as given: no name resolution and no fall-back to other addresses.
    return _addDirectStage(address, port, name, false, true, "Failed to create direct connect stage");
}

VrResult JPlanBuilder::_addDirectResolveConnect(const JAddressPtr& address, vruint16 port, const char* name) {
    // Here the plan decides on name resolution and fall-back, because this variant connects to the
    // target itself; proxy addresses go through _addDirectConnect instead.
    return _addDirectStage(address, port, name, _plan->resolveByName, _plan->noFallback,
                           "Failed to create direct connect with DNS resolution stage");
}

VrResult JPlanBuilder::_makeProxyAddress(JAddressPtr& out) {
    const ProxyAddress& proxy = _plan->spec->proxy;
    // Without a configuration the address is made with an empty resolver. The proxy's port is not
    // part of it and goes to the connect stage separately.
    out = allocate<JAddress>(_allocationRefused(), _config ? _config->getAddressResolver() : IAddressResolverPtr(),
                             proxy.host, proxy.ipv4, proxy.ipv6);
    if (!out) {
        vrLog(2, __FUNCTION__, kComponent, "Failed to create proxy address");
        return noMemory(__FILE__, __LINE__);
    }
    return VrResult(VrError::eNoError);
}

VrResult JPlanBuilder::buildDirectPlan() {
    return _addDirectResolveConnect(_plan->target, _plan->spec->targetPort, "TCP connect");
}

VrResult JPlanBuilder::_addHttpConnect(const IAuthFactoryPtr& authFactory, jhttp::IHttpResponseListener* listener,
                                       bool planAddressOptions, const char* name) {
    std::shared_ptr<JHttpProxyConnectorStageJedi> stage;
    VrResult created =
        _allocationRefused() ? noMemory(__FILE__, __LINE__) : JHttpProxyConnectorStageJedi::create(stage);
    if (created.isError()) {
        VrResult wrapped(created, "Error occurred", __FILE__, __LINE__, NULL);
        wrapped.logWarning("Failed to create HTTP stage");
        return wrapped;
    }
    // The tunnel is requested for the final target, while the TCP stage submitted before this one
    // leads to the proxy.
    stage->setTarget(_plan->target, _plan->spec->targetPort);
    // The HTTP proxy plan passes its address options on; the transparent plan leaves the stage's
    // own defaults in place.
    if (planAddressOptions) stage->setAddressOptions(_plan->resolveByName, _plan->noFallback);
    stage->setAuthFactory(authFactory);
    stage->setResponseListener(listener);
    return _addStage(stage, name);
}

VrResult JPlanBuilder::buildJediHttpProxyPlan(const IAuthFactoryPtr& authFactory,
                                              jhttp::IHttpResponseListener* listener) {
    JAddressPtr proxy;
    VrResult r = _makeProxyAddress(proxy);
    if (r.isError()) return r;
    r = _addDirectConnect(proxy, _plan->spec->proxy.port, "TCP connect");
    if (r.isError()) return r;
    return _addHttpConnect(authFactory, listener, true, "HTTP proxy");
}

VrResult JPlanBuilder::buildTransparentPlan(const IAuthFactoryPtr& authFactory,
                                            jhttp::IHttpResponseListener* listener) {
    // The transparent proxy sits in front of the target's port 80.
    VrResult r = _addDirectResolveConnect(_plan->target, 80, "TCP connect");
    if (r.isError()) return r;
    // Port 80 serves the TCP stage alone. With a spec whose target port is 443, the socket
    // connects to port 80 and this stage is aimed at port 443 of the same target.
    return _addHttpConnect(authFactory, listener, false, "TRANSPARENT");
}

VrResult JPlanBuilder::buildSocksProxyPlan() {
    JAddressPtr proxy;
    VrResult r = _makeProxyAddress(proxy);
    if (r.isError()) return r;
    r = _addDirectConnect(proxy, _plan->spec->proxy.port, "TCP connect");
    if (r.isError()) return r;
    // The direct stage above ends at the proxy's port; this one carries the real target and takes
    // the plan's address options through its constructor.
    std::shared_ptr<JSocksProxyConnectorStage> stage =
        allocate<JSocksProxyConnectorStage>(_allocationRefused(), _plan->resolveByName, _plan->noFallback);
    if (!stage) {
        vrLog(2, __FUNCTION__, kComponent, "Failed to create SOCKS stage");
        return noMemory(__FILE__, __LINE__);
    }
    stage->setTarget(_plan->target, _plan->spec->targetPort);
    return _addStage(stage, "SOCKS");
}

VrResult JPlanBuilder::buildUdpPlan() {
    // The target is used as given: the plan's resolveByName and noFallback are not passed on for a
    // UDP route.
    VrResult r = _addDirectConnect(_plan->target, _plan->spec->targetPort, "UDP connect");
    if (r.isError()) return r;
    std::shared_ptr<JUdpConnectorStage> stage;
    VrResult created = _allocationRefused() ? noMemory(__FILE__, __LINE__) : JUdpConnectorStage::create(stage);
    if (created.isError()) {
        VrResult wrapped(created, "Error occurred", __FILE__, __LINE__, NULL);
        wrapped.logWarning("Failed to create UDP stage");
        return wrapped;
    }
    return _addStage(stage, "UDP");
}

VrResult JPlanBuilder::appendSsl(const char* stageName, bool preferFakeSsl) {
    std::shared_ptr<ISslConnectorFactory> real = _config ? _config->getSslConnectorFactory() : nullptr;
    std::shared_ptr<ISslConnectorFactory> fake = _config ? _config->getFakeSslConnectorFactory() : nullptr;
    // The preference counts only when a fake factory is installed. With the flag set and just a
    // real factory, the real one is used; with the flag clear and just a fake one, the fake is
    // used; the error below is left for having neither.
    if (preferFakeSsl && fake) return _addSslConnector(fake, "Fake SSL", stageName);
    if (real) return _addSslConnector(real, "SSL", stageName);
    if (fake) return _addSslConnector(fake, "Fake SSL", stageName);
    vrLog(2, __FUNCTION__, kComponent, "JInet: No SSL service installed!");
    return VrResult(VrNetworkError::eSSLError, "No SSL service installed", __FILE__, __LINE__, NULL);
}

VrResult JPlanBuilder::_addSslConnector(const std::shared_ptr<ISslConnectorFactory>& factory, const char* label,
                                        const char* stageName) {
    // A local pointer, so an identity generated below serves this stage alone and is not written
    // back to the plan's addressKey.
    std::shared_ptr<VrMemBlock> serverId = _plan->addressKey;
    if (!serverId || serverId->getSize() == 0) {
        vrLog(0, __FUNCTION__, kComponent, "JInet: Server ID not specified for SSL");
        // A fresh identity: no session of another server can be resumed under it.
        Vr_GUID guid;
        VrResult r = Vr_GUID::create(guid);
        if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, NULL);
        serverId = allocate<VrMemBlock>(_allocationRefused());
        if (!serverId || serverId->assign(guid.bytes, sizeof(guid.bytes)).isError())
            return noMemory(__FILE__, __LINE__);
    }
    std::shared_ptr<JSslConnectorStage> stage;
    VrString host = _plan->target ? _plan->target->getHostName() : VrString();
    VrResult r = factory->createConnector(*serverId, host, stage);
    if (r.isError()) {
        r.logWarning("JInet: Failed to create %s connector", label);
        return r;
    }
    vrLog(0, __FUNCTION__, kComponent, "JInet: Use %s connector", label);
    VrResult added = _addStage(stage, stageName);
    if (added.isError()) return added;
    // Set only once the stage has gone through _addStage without error. appendWebSocket passes it
    // on with the port, because the default differs by scheme: 443 is the default for wss but not
    // for ws.
    _sslAdded = true;
    return VrResult(VrError::eNoError);
}

VrResult JPlanBuilder::appendJediPingTest() {
    // Each ping is a stage of its own. If the second allocation fails, the first ping is already
    // submitted, which is one reason a failed plan has to be dropped and not run.
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<JJediPingStage> stage = allocate<JJediPingStage>(_allocationRefused());
        if (!stage) {
            vrLog(2, __FUNCTION__, kComponent, "Failed to create JEDI ping stage");
            return noMemory(__FILE__, __LINE__);
        }
        VrResult r = _addPingStage(stage, "JEDI PING");
        if (r.isError()) return r;
    }
    return VrResult(VrError::eNoError);
}

VrResult JPlanBuilder::appendWebSocket(const char* stageName, const VrString& host, const VrString& path,
                                       const VrString& protocol, const jhttp::THttpHeaderList& extraHeaders,
                                       bool messageMode, bool pipelineFlag,
                                       const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener) {
    std::shared_ptr<JWebSocketConnectorStage> stage;
    VrResult created = _allocationRefused()
                           ? noMemory(__FILE__, __LINE__)
                           : JWebSocketConnectorStage::create(host, path, protocol, extraHeaders, messageMode,
                                                              pipelineFlag, listener, stage);
    if (created.isError()) {
        VrResult wrapped(created, "Error occurred", __FILE__, __LINE__, NULL);
        wrapped.logWarning("Failed to create WebSocket connector");
        return wrapped;
    }
    vrLog(0, __FUNCTION__, kComponent, "JInet: Use WebSocket connector");
    // The Host header names the server's port unless it is the scheme's default.
    stage->setServerPort(_plan && _plan->spec ? _plan->spec->targetPort : 0, _sslAdded);
    return _addStage(stage, stageName);
}

}  // namespace jinet
}  // namespace sockets
