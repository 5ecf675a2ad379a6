/*
 * Tests a candidate spec by really connecting to the target through it, and records a success in
 * the spec's extra record. verify() needs setSpec() and the spec compiler first; it then starts
 * one timer for the whole attempt and a connector that reports back through the handle methods. An
 * authentication error from an HTTP-type proxy that had not challenged before leads to one second
 * try with the authenticating connector, within the same time budget. An attempt ends in one
 * listener call, or in none when it is cancelled. Handlers hold references to the verifier and its
 * connector, since a listener may release either during the call.
 */
#include "JSpecVerifier.h"

#include <algorithm>
#include <new>

#include "IJInetProtocol.h"
#include "JAuthResolveConnector.h"
#include "JInetConfig.h"
#include "JSocketCreator.h"
#include "VrAssert.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// SOCKS is not included, so a SOCKS spec gets neither the authenticating connector nor the second
// try.
bool isHttpProxyType(vruint32 type) {
    return type == JConnectionType::eHttpProxy || type == JConnectionType::eTransparent;
}

}  // namespace

JSpecVerifier::JSpecVerifier()
    : _authKnown(false), _mayRetryWithAuth(false), _config(NULL), _specCompiler(NULL), _listener(NULL) {}

// The connector holds a raw pointer to this object, so it is silenced before it is cancelled.
// cancel() cannot be used here because shared_from_this() no longer works during destruction.
JSpecVerifier::~JSpecVerifier() {
    std::shared_ptr<IConnector> connector;
    connector.swap(_connector);
    if (connector) {
        connector->setListener(NULL);
        connector->cancel();
    }
}

VrResult JSpecVerifier::create(JSpecVerifierPtr& out) {
    JSpecVerifier* raw = new (std::nothrow) JSpecVerifier();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    out.reset(raw);
    return VrResult(VrError::eNoError);
}

// At most one of the two flags is set. For an HTTP proxy spec, a recorded challenge such as 407
// starts with the authenticating connector at once, while status 0 tries plainly first and keeps
// one retry. Other specs, or a null one, get neither; a null extra counts as unchallenged.
void JSpecVerifier::setSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
    _spec = spec;
    _extra = extra;
    const bool proxied = spec && isHttpProxyType(spec->connectionType);
    const bool challenged = extra && extra->challengeStatus != 0;
    _authKnown = proxied && challenged;
    _mayRetryWithAuth = proxied && !challenged;
}

// Dereferences _spec, so verify() calls it only after its parameter check. A direct spec for port
// 443 by name over IPv4 reads "target:443 <dns/4>"; with a proxy the form and family move inside
// the brackets after the proxy type.
VrString JSpecVerifier::describe() {
    const char* protocol = _specCompiler ? _specCompiler->getProtocolName() : "";
    VrString target = _target ? _target->toString() : VrString("<none>");
    const char* form = _spec->byName ? "dns" : "ip";
    const char* family = _spec->ipv6 ? "6" : "4";
    VrString sources = _spec->sources.toString();
    VrString text;
    if (_spec->proxy.type != JProxyType::eNone) {
        VrString proxy = _spec->proxy.toString();
        text.format("%s %s:%hu [%s(%s<%s/%s>)], method=%s stage=%s source=[%s]", protocol, target.c_str(),
                    _spec->targetPort, proxy.c_str(), proxyTypeName(_spec->proxy.type), form, family,
                    connectionTypeName(_spec->connectionType), originalDetectorName(_spec->originalDetector),
                    sources.c_str());
    } else {
        text.format("%s %s:%hu <%s/%s>, method=%s stage=%s source=[%s]", protocol, target.c_str(), _spec->targetPort,
                    form, family, connectionTypeName(_spec->connectionType),
                    originalDetectorName(_spec->originalDetector), sources.c_str());
    }
    return text;
}

// Sets out only on success. The plain connector also needs a socket creator that matches the
// protocol; without a config there is none, which ends in the same eNoMemory result as a failed
// creation.
VrResult JSpecVerifier::createConnector(bool withAuth, std::shared_ptr<IConnector>& out) {
    if (withAuth) {
        JAuthResolveConnectorPtr connector;
        VrResult r = JAuthResolveConnector::create(connector);
        if (r.isError()) return r;
        connector->setConnSpec(_spec, _extra);
        out = connector;
        return VrResult(VrError::eNoError);
    }
    JConnectDirectorPtr director;
    VrResult r = JConnectDirector::create(director);
    if (r.isError()) return r;
    std::shared_ptr<jscheduler::IJSocketCreator> creator;
    if (_config != NULL) {
        if (_spec->protocol == JProtocolId::eUdp) {
            creator = _config->createUdpSocketCreator();
        } else {
            creator = _config->createTcpSocketCreator(false);
        }
    }
    if (!creator) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    director->setSocketCreator(creator);
    director->setConnSpec(_spec, _extra);
    director->setForSsl(false);
    director->setLogging(false, "");
    director->setMarkResult(true);
    out = director;
    return VrResult(VrError::eNoError);
}

// The connector is stored and fully set up before connect(), because an outcome may arrive inside
// that call. It gets only what is left of the budget: if the first try used 4000 of 10000 ms, the
// second has 6000.
void JSpecVerifier::startConnector(const std::shared_ptr<IConnector>& connector) {
    _connector = connector;
    connector->setTarget(_target, 0, _targetKey);
    connector->setConfig(_config);
    connector->setSpecCompiler(_specCompiler);
    connector->setAuthProvider(_authProvider);
    connector->setListener(this);
    vrLog(1, __FUNCTION__, kComponent, "Verifying: %s", _description.c_str());
    connector->connect(_scheduler, _deadline.getRemaining());
}

// Silences and releases without cancelling. Callers that still need the connector, or are running
// inside its callback, take their own reference first.
void JSpecVerifier::dropConnector() {
    std::shared_ptr<IConnector> connector;
    connector.swap(_connector);
    if (connector) connector->setListener(NULL);
}

void JSpecVerifier::verify(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    JSpecVerifierPtr self = shared_from_this();
    // A connector kept from an earlier outcome goes now, with its socket.
    std::shared_ptr<IConnector> previous = _connector;
    dropConnector();
    if (previous) previous->cancel();

    if (!_spec || !_extra || !_specCompiler || scheduler == NULL) {
        VrResult bad = vrParameterCheckFailed(VrError::eBadParameter, "_spec && _extra && _specCompiler && scheduler",
                                              __FILE__, __LINE__);
        if (_listener) _listener->verifyFailed(bad);
        return;
    }
    _description = describe();
    // An earlier success is reported before verify() returns, with no timer and no connection.
    if (_extra->verified) {
        vrLog(1, __FUNCTION__, kComponent, "Already verified: %s", _description.c_str());
        if (_listener) _listener->verified();
        return;
    }

    _scheduler = scheduler;
    // Capped before the cast to signed, so a timeoutMs of 0xFFFFFFFF becomes kMaxAttemptMs and not
    // -1.
    vruint32 budget = std::min(timeoutMs, kMaxAttemptMs);
    _deadline = _timeProvider ? VrDeadline(static_cast<vrint32>(budget), _timeProvider)
                              : VrDeadline(static_cast<vrint32>(budget));
    startTimeout(budget);

    std::shared_ptr<IConnector> connector;
    VrResult r = createConnector(_authKnown, connector);
    if (r.isError()) {
        // The timer is stopped before the listener is told, otherwise it could fire later and
        // report a second outcome.
        stopTimeout();
        VrResult wrapped(r, "Error occurred", __FILE__, __LINE__, __FUNCTION__);
        if (_listener) _listener->verifyFailed(wrapped);
        return;
    }
    startConnector(connector);
}

void JSpecVerifier::cancel() {
    JSpecVerifierPtr self = shared_from_this();
    stopTimeout();
    std::shared_ptr<IConnector> connector = _connector;
    dropConnector();
    if (connector) connector->cancel();
}

void JSpecVerifier::handleConnected(vruint32, const jscheduler::JSocketPtr&) {
    JSpecVerifierPtr self = shared_from_this();
    stopTimeout();
    // The extra record is shared with its owner, so a later verify() of the same spec takes the
    // early way out.
    _extra->verified = 1;
    vrLog(1, __FUNCTION__, kComponent, "Verified: %s", _description.c_str());
    // The connector keeps the connected socket until this verifier is cancelled or released.
    if (_listener) _listener->verified();
}

void JSpecVerifier::handleFailed(vruint32, const VrResult& result) {
    JSpecVerifierPtr self = shared_from_this();
    // The result may live in the connector, which can be released before the last use below.
    VrResult copy(result);
    // The failed connector is inside this call: it goes when this call returns.
    std::shared_ptr<IConnector> failed = _connector;
    dropConnector();
    if (copy.getCode() == VrNetworkError::eAuthError && _mayRetryWithAuth) {
        // Used up before the second connector starts, so another authentication error ends the
        // attempt instead of looping. setSpec() sets it again.
        _mayRetryWithAuth = false;
        std::shared_ptr<IConnector> connector;
        VrResult r = createConnector(true, connector);
        if (r.isError()) {
            stopTimeout();
            // Reports the original authentication error, not the failure to create the second
            // connector.
            if (_listener) _listener->verifyFailed(copy);
            return;
        }
        startConnector(connector);
        return;
    }
    stopTimeout();
    copy.logInfo("Failed: %s", _description.c_str());
    if (_listener) _listener->verifyFailed(copy);
}

// Only lets go of the connector; a cancellation is not an outcome for the listener.
void JSpecVerifier::handleCancelled(vruint32) {
    JSpecVerifierPtr self = shared_from_this();
    std::shared_ptr<IConnector> cancelled = _connector;
    dropConnector();
}

void JSpecVerifier::handleTimedOut(vruint32) {
    JSpecVerifierPtr self = shared_from_this();
    std::shared_ptr<IConnector> timedOut = _connector;
    // The connector's limit and the verifier's timer come from the same budget and run out close
    // together. Stopping the timer here keeps it from reporting the same time-out again.
    stopTimeout();
    dropConnector();
    vrLog(1, __FUNCTION__, kComponent, "Timeout: %s", _description.c_str());
    if (_listener) _listener->verifyTimedOut();
}

void JSpecVerifier::handleTimeout() {
    JSpecVerifierPtr self = shared_from_this();
    std::shared_ptr<IConnector> connector = _connector;
    // Silenced before cancel(), so that nothing the connector reports while stopping can reach the
    // listener ahead of the time-out.
    dropConnector();
    if (connector) connector->cancel();
    if (_listener) _listener->verifyTimedOut();
}

}  // namespace jinet
}  // namespace sockets
