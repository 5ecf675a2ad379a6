/*
 * Drives one request through a proxy in as many passes as the authentication needs. start() asks
 * the session for credentials; the token arrives in onAuthToken(), which builds the stages and
 * starts the director. onDirectorCompleted() then judges the status, and a 407 goes through
 * onProxyChallenge() back to the session, whose next token begins another pass. The passes share
 * _request, _response and one _deadline, so a retry gets the time that is left and not a new
 * allowance.
 */
#include "JHttpAuthCoordinator.h"

#include <list>
#include <new>

#include "JDirectConnectorStage.h"
#include "JHttpHeaderInterpreter.h"
#include "JHttpStageReadBody.h"
#include "JHttpUtil.h"

namespace sockets {
namespace jinet {

using jhttp::JHttpHeaderEditor;
using jhttp::JHttpHeaderInterpreter;

bool findProxyChallenge(const jhttp::THttpHeaderList& headers, IAuthFactory& factory, VrString& challenge) {
    std::list<VrString> values;
    JHttpHeaderInterpreter(&headers).getValues("Proxy-Authenticate", values);
    // Header order decides, not strength: if the factory accepts the second and third value, the
    // second is taken. On false, challenge keeps what the caller had in it.
    for (std::list<VrString>::const_iterator it = values.begin(); it != values.end(); ++it) {
        if (factory.supportsScheme(*it)) {
            challenge = *it;
            return true;
        }
    }
    return false;
}

JHttpAuthCoordinator::JHttpAuthCoordinator(const jscheduler::JStageDirectorPtr& director)
    : JHttpCoordinatorBase(director), _config(NULL), _drainOkBody(false), _okBodyDrained(false) {}

JHttpAuthCoordinator::~JHttpAuthCoordinator() {}

VrResult JHttpAuthCoordinator::create(std::shared_ptr<JHttpAuthCoordinator>& out) {
    return _createOverDirector(out);
}

void JHttpAuthCoordinator::cancelSession() {
    if (_authSession) _authSession->cancelCredentials();
}

void JHttpAuthCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    // Callbacks below may drop the last outside reference to this object, so it holds itself until
    // the method returns.
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    _startExchange(scheduler, timeoutMs);
    _okBodyDrained = false;
    // A session left from an earlier run is cancelled before it is dropped, so that its answer
    // does not end up in the new run.
    cancelSession();
    _authSession.reset();
    // Nothing of an earlier run's answer is left on the connection to clean up.
    _response = jhttp::JHttpResponse();

    if (!_authFactory) {
        // Without a factory the request goes out with its headers as they are, and a 407 ends in
        // the failure "No authenticator".
        VrResult r = _addSendReceiveStages();
        if (r.isError()) {
            fail(r);
            return;
        }
        _director->start(scheduler, _deadline.getRemaining());
        return;
    }
    _authSession = _authFactory->createSession();
    if (!_authSession) {
        // Going on without a session would send the request unauthenticated forever.
        fail(VrResult(VrNetworkError::eAuthError, "%s authentication failed", _authFactory->getSchemeName()));
        return;
    }
    _authSession->setListener(static_cast<IAuthListener*>(this));
    // The session answers through IAuthListener, possibly before this returns.
    _authSession->requestCredentials(scheduler, _deadline.getRemaining(), &_request);
}

VrResult JHttpAuthCoordinator::addCleanupStages() {
    // True on the first pass, as start() has emptied _response; there is no earlier answer to
    // clear away.
    if (!_response.getSocket()) return VrResult(VrError::eNoError);
    JHttpHeaderInterpreter headers(&_response.getHeaders());

    // Only the whole value "close" of the first Connection header (else of the first
    // Proxy-Connection header) closes: "keep-alive, close" keeps the connection.
    bool reconnect = false;
    VrString connection;
    if (headers.getValue("Connection", connection) || headers.getValue("Proxy-Connection", connection)) {
        connection.trim();
        connection.toLower();
        reconnect = connection == "close";
    }

    vruint64 length = 0;
    VrResult framed = headers.getContentLength(length);
    VrString encoding;
    const bool chunked = headers.getValue("Transfer-Encoding", encoding);
    if (!chunked && framed.getCode() != VrError::eNoError && !jhttp::JHttpUtil::isNoBodyStatus(_response.getStatusCode()))
        reconnect = true;  // the body runs until the proxy closes
    // A chunked body is not decoded here: the framing of what follows it would be in doubt.
    if (chunked) reconnect = true;

    // A kept connection with Content-Length 120 has 120 bytes discarded and is used again; length
    // 0 needs no stage. An answer without a length, unless its status has no body, leads to a new
    // connection.
    if (reconnect) {
        // The old connection goes with the answer that held it.
        releaseSocket();
        std::shared_ptr<JDirectReconnectorStage> reconnector(new (std::nothrow) JDirectReconnectorStage());
        if (!reconnector) return VR_RESULT_NEW(VrError::eNoMemory);
        reconnector->setConfig(_config);
        reconnector->setConnectManager(_socketManager);
        _director->addStage(reconnector);
        return VrResult(VrError::eNoError);
    }
    if (framed.getCode() == VrError::eNoError && length != 0) {
        std::shared_ptr<jhttp::JHttpStageDiscardResponseBody> discard(new (std::nothrow)
                                                                          jhttp::JHttpStageDiscardResponseBody());
        if (!discard) return VR_RESULT_NEW(VrError::eNoMemory);
        discard->setBytesToDiscard(length);
        discard->setSocketManager(_socketManager);
        discard->setIoTimeout(_ioTimeout);
        _director->addStage(discard);
    }
    return VrResult(VrError::eNoError);
}

void JHttpAuthCoordinator::onAuthToken(const VrString& token) {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    // A factory for status 407 answers the proxy, another one the server itself, and the two use
    // different request headers.
    const char* name = _authFactory && _authFactory->getAuthStatus() == 407 ? "Proxy-Authorization" : "Authorization";
    // The request is reused between passes, so an empty token has to remove the header; otherwise
    // the previous token would be sent again.
    JHttpHeaderEditor editor(&_request.getHeaders());
    if (token.length() != 0)
        editor.set(name, token.c_str());
    else
        editor.remove(name);
    // The last pass's stages go first, then cleanup is queued ahead of sending: bytes left from
    // the old body would be read as the start of the next answer.
    _director->clearStages();
    VrResult r = addCleanupStages();
    if (r.isSuccess()) r = _addSendReceiveStages();
    if (r.isError()) {
        fail(r);
        return;
    }
    _director->start(_scheduler, _deadline.getRemaining());
}

void JHttpAuthCoordinator::onProxyChallenge() {
    if (!_authFactory || !_authSession) {
        fail(VrResult(VrNetworkError::eAuthError, "No authenticator"));
        return;
    }
    // A session made for one status cannot answer a challenge of another, for example a factory
    // for 401 facing a 407.
    if (_authFactory->getAuthStatus() != _response.getStatusCode()) {
        fail(VrResult(VrNetworkError::eAuthError, "Nested authentication not supported"));
        return;
    }
    VrString challenge;
    if (!findProxyChallenge(_response.getHeaders(), *_authFactory, challenge)) {
        fail(VrResult(VrNetworkError::eAuthError, "%s authentication failed", _authFactory->getSchemeName()));
        return;
    }
    if (_deadline.isExpired()) {
        // The armed time-out would report a second time.
        stopTimeout();
        handleTimeout();
        return;
    }
    // The session may answer at once, starting the next pass.
    IAuthSessionPtr session = _authSession;
    // The local reference keeps the session alive during the call, even if its answer leads to a
    // start() that resets _authSession.
    session->handleChallenge(challenge);
}

void JHttpAuthCoordinator::onDirectorCompleted() {
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    const vruint32 status = _response.getStatusCode();
    if (status == 407) {
        onProxyChallenge();
        return;
    }
    if (status == 200) {
        // The 200 completes twice when its body is drained. With Content-Length 50, the first
        // completion queues a discard of 50 bytes and returns; the second finds the flag set and
        // reports the answer.
        if (_drainOkBody && !_okBodyDrained) {
            _okBodyDrained = true;
            vruint64 length = 0;
            JHttpHeaderEditor editor(&_response.getHeaders());
            if (editor.getContentLength(length).getCode() == VrError::eNoError && length != 0) {
                // The listener gets this same _response later, and its header must not promise a
                // body that has been read already.
                editor.set("Content-Length", "0");
                _director->clearStages();
                std::shared_ptr<jhttp::JHttpStageDiscardResponseBody> discard(
                    new (std::nothrow) jhttp::JHttpStageDiscardResponseBody());
                if (!discard) {
                    fail(VR_RESULT_NEW(VrError::eNoMemory));
                    return;
                }
                discard->setBytesToDiscard(length);
                discard->setSocketManager(_socketManager);
                discard->setIoTimeout(_ioTimeout);
                _director->addStage(discard);
                _director->start(_scheduler, _deadline.getRemaining());
                return;
            }
        }
        // Stopped before the listener is told, so that no time-out can follow the final answer.
        stopTimeout();
        if (_listener != NULL) _listener->onHttpResponse(_response);
        return;
    }
    _failWithStatus();
}

void JHttpAuthCoordinator::onAuthFailed(const VrResult& result) { fail(result); }

void JHttpAuthCoordinator::onAuthAborted() { fail(VrResult(VrNetworkError::eAuthError, "Authentication aborted")); }

void JHttpAuthCoordinator::onAuthTimeout() {
    // The session has reported the time-out, so the exchange's own timer is disarmed to keep it
    // from reporting another.
    stopTimeout();
    handleTimeout();
}

// The listener hears nothing from here: the caller asked for the end and is not told about it.
void JHttpAuthCoordinator::cancel() {
    cancelSession();
    stopTimeout();
    _director->cancel();
}

void JHttpAuthCoordinator::fail(const VrResult& result) {
    // Cancelled before the failure is reported, as a token still to come would start the director
    // again.
    cancelSession();
    JHttpCoordinatorBase::fail(result);
}

void JHttpAuthCoordinator::handleTimeout() {
    // Session and director are stopped before the listener runs; the reference held here lets the
    // listener release the coordinator.
    std::shared_ptr<JHttpCoordinatorBase> keep = shared_from_this();
    cancelSession();
    _director->cancel();
    if (_listener != NULL) _listener->onHttpTimedOut();
}

void JHttpAuthCoordinator::onDirectorTimedOut() {
    cancelSession();
    JHttpCoordinatorBase::onDirectorTimedOut();
}

}  // namespace jinet
}  // namespace sockets
