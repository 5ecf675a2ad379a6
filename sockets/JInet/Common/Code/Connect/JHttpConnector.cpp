/*
 * Turns a socket connected to a proxy into a tunnel to the stage's target. startStage builds the
 * target text, loads the coordinator with the request, policy, authentication factory and connect
 * manager, and starts it. The coordinator answers through one of the onHttp callbacks, each of
 * which ends in a report of the base stage. Target, configuration and factory must therefore be
 * set before the stage starts.
 */
#include "JHttpConnector.h"

#include <new>

#include "JDnsUtil.h"
#include "JHttp11Policy.h"
#include "JHttpAuthCoordinator.h"
#include "JHttpHeaderInterpreter.h"
#include "JInetConfig.h"

namespace sockets {
namespace jinet {

using jscheduler::JDnsUtil;

JHttpProxyConnectorStageJedi::JHttpProxyConnectorStageJedi(const std::shared_ptr<JHttpAuthCoordinator>& coordinator)
    : _coordinator(coordinator), _responseListener(NULL) {}

JHttpProxyConnectorStageJedi::~JHttpProxyConnectorStageJedi() {}

VrResult JHttpProxyConnectorStageJedi::create(std::shared_ptr<JHttpProxyConnectorStageJedi>& out) {
    std::shared_ptr<JHttpAuthCoordinator> coordinator;
    VrResult r = JHttpAuthCoordinator::create(coordinator);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JHttpProxyConnectorStageJedi> stage(new (std::nothrow) JHttpProxyConnectorStageJedi(coordinator));
    if (!stage) return VR_RESULT_NEW(VrError::eNoMemory);
    // Assigned only on success, so a failed create leaves the caller's pointer as it was.
    out = stage;
    return VrResult(VrError::eNoError);
}

VrString JHttpProxyConnectorStageJedi::getConnectTarget() {
    if (!_target) return VrString();
    VrString host;
    const VrString name = _target->getHostName();
    const bool hasIpv4 = _target->getIpv4() != 0;
    if (_resolveByName) {
        if (name.length() != 0) {
            host = name;
        } else if (hasIpv4) {
            host = JDnsUtil::ipv4ToString(_target->getIpv4());
            host.replaceAll(".", "-");
            if (_config != NULL) host += _config->getDomainSuffix();
        }
    } else {
        // The option flag means: never fall back to the name.
        if (hasIpv4)
            host = JDnsUtil::ipv4ToString(_target->getIpv4());
        else if (!_addressOption)
            host = name;
    }
    // Returned before the port is added, so the caller can still tell a missing host by its zero
    // length.
    if (host.length() == 0) return host;
    // An IPv6 literal is bracketed, or its colons would run into the port's.
    if (JDnsUtil::isIpv6Address(host).getCode() == VrStatus::eYes) host = "[" + host + "]";
    VrString out;
    out.format("%s:%u", host.c_str(), static_cast<unsigned>(_port));
    return out;
}

void JHttpProxyConnectorStageJedi::startStage() {
    const VrString target = getConnectTarget();
    if (target.length() == 0) {
        reportFailed(VrResult(VrError::eNotFound, "No host", __FILE__, __LINE__, NULL));
        return;
    }
    _coordinator->setConfig(_config);
    jhttp::JHttpRequest& request = _coordinator->getRequest();
    // CONNECT takes host:port as its request target, not a path or a full URL.
    request.setUri(target.c_str());
    request.setMethod("CONNECT");

    std::shared_ptr<jhttp::JHttp11BasicPolicy> policy(new (std::nothrow) jhttp::JHttp11BasicPolicy(target.c_str()));
    if (!policy) {
        reportFailed(VR_RESULT_NEW(VrError::eNoMemory));
        return;
    }
    policy->setAccept("");
    policy->setConnection("");
    policy->setProxyConnection("Keep-Alive");
    _coordinator->setPolicy(policy);
    _coordinator->setAuthFactory(_authFactory);
    _coordinator->setSocketManager(_connectManager);
    _coordinator->setListener(static_cast<jhttp::IHttpListener*>(this));
    _coordinator->setDrainOkBody(true);
    // Started last, once the request, policy, listener and manager are in place, and given only
    // the time the stage has left.
    _coordinator->start(_scheduler, getRemainingTime());
}

void JHttpProxyConnectorStageJedi::onHttpResponse(const jhttp::JHttpResponse& response) {
    // Keeps the stage alive until return, since the listener or the report may drop the last
    // outside reference.
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    vruint64 length = 0;
    jhttp::JHttpHeaderInterpreter(&response.getHeaders()).getContentLength(length);
    // A tunnel answer should carry no body, as its bytes would mix with the tunnelled data. A
    // declared length of 12, say, fails the stage, and the response listener is not called.
    if (length != 0) {
        reportFailed(VrResult(VrNetworkError::eConnectError, "Proxy handshake error"));
        return;
    }
    if (_responseListener != NULL) _responseListener->onResponse(response);
    reportCompleted();
}

void JHttpProxyConnectorStageJedi::onHttpFailed(const VrResult& result, const jhttp::JHttpResponse& response) {
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    if (_responseListener != NULL) _responseListener->onResponse(response);
    VrResult copy(result);
    // A 400 is reported with the same code as a target without a host. Other statuses, such as
    // 403, keep the coordinator's code.
    if (response.getStatusCode() == 400) copy.setCode(VrError::eNotFound);
    reportFailed(copy);
}

void JHttpProxyConnectorStageJedi::onHttpTimedOut() {
    std::shared_ptr<JConnectorStageBase> keep = shared_from_this();
    reportTimedOut();
}

void JHttpProxyConnectorStageJedi::cancel() {
    // Marks the stage cancelled first, so a callback made while the coordinator cancels cannot
    // produce a report.
    JConnectorStageBase::cancel();
    _coordinator->cancel();
}

}  // namespace jinet
}  // namespace sockets
