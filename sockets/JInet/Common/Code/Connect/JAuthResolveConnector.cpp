/*
 * Works through a queue of authentication tries against a proxy and turns the outcome into a
 * callback on the connector's listener. connect() queues the stages in three passes and starts the
 * stage director; each stage connects with its own copy of the spec. A stage that reports
 * completion lets the next one run, while a reported failure ends the run. Success uses that
 * second route: the stage hands over its socket through adviseSocket() and then fails with
 * eNoError, which onDirectorFailed() translates into handleConnected(). setConnSpec() has to come
 * before connect().
 */
#include "JAuthResolveConnector.h"

#include <cstdio>
#include <new>

#include "JAuthBase.h"
#include "JInetConfig.h"
#include "JSocketCreator.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// The first word of a challenge (its scheme), up to a blank, tab, CR or LF.
VrString schemeWord(const VrString& challenge) {
    // For "Basic realm=x" the blank is at index 5 and the result is "Basic". A challenge that
    // starts with a blank gives an empty word.
    size_t end = challenge.findFirstOf(" \t\r\n");
    if (end == VrString::npos) return challenge;
    return challenge.substr(0, end);
}

}  // namespace

// --- JAuthResolveConnector ------------------------------------------------------------------

VrResult JAuthResolveConnector::create(JAuthResolveConnectorPtr& out) {
    jscheduler::JStageDirector* rawDirector = new (std::nothrow) jscheduler::JStageDirector();
    if (!rawDirector) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    jscheduler::JStageDirectorPtr director(rawDirector);
    JAuthResolveConnector* raw = new (std::nothrow) JAuthResolveConnector();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JAuthResolveConnectorPtr connector(raw);
    connector->_stageDirector = director;
    // Needs the shared pointer made above. The listener is held weakly because the connector owns
    // the director, and a strong reference back would keep both alive forever.
    director->setListener(std::weak_ptr<jscheduler::IStageDirectorListener>(connector));
    out = connector;
    return VrResult(VrError::eNoError);
}

JAuthResolveConnector::~JAuthResolveConnector() {
    jscheduler::JStageDirectorPtr director;
    // The member is already null while the director is destroyed at the end of this scope.
    director.swap(_stageDirector);
}

void JAuthResolveConnector::connect(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    // Keeps the connector alive until the method returns, even if a callback releases the last
    // outside reference. The callbacks below do the same.
    std::shared_ptr<JAuthResolveConnector> self = shared_from_this();
    // Clears what an earlier connect() left, so that old stages aren't run again and an old socket
    // isn't reported.
    _stageDirector->clearStages();
    _socket.reset();
    // Checked before the passes, which read the proxy from the spec without a test of their own.
    if (!_spec) {
        VrResult missing(VrError::eBadParameter, "No connection spec", __FILE__, __LINE__, __FUNCTION__);
        if (_listener) _listener->handleFailed(_index, missing);
        return;
    }

    VrString schemes;
    if (_extra) {
        for (const VrString& challenge : _extra->challenges) {
            if (schemes.length() != 0) schemes += ", ";
            schemes += schemeWord(challenge);
        }
    }
    vrLog(1, __FUNCTION__, kComponent, "JAuthResolveConnector: proxy %s supports auth: %s",
          _spec->proxy.toString().c_str(), schemes.length() ? schemes.c_str() : "(none)");

    // One challenge matched by one creator that supports both kinds gives three stages when
    // credentials are stored (stored, logon, prompt) and two when they aren't. The prompt pass
    // doesn't look at the store, so refused stored credentials can still be replaced by the user.
    addPass(JCredentialKind::eUser, true);
    addPass(JCredentialKind::eLogon, false);
    addPass(JCredentialKind::eUser, false);

    _stageDirector->start(scheduler, timeoutMs);
}

// Adds a stage for each matching pair of creator and challenge. Creators form the outer loop, so
// their order in the provider decides which scheme is tried first within a pass.
void JAuthResolveConnector::addPass(vruint32 credentialKind, bool present) {
    if (!_authProvider || !_extra) return;
    IUserCredentialsStorePtr store = _authProvider->getCredentialsStore();
    const VrString proxyText = _spec->proxy.toDisplayString();
    for (const IAuthFactoryCreatorPtr& creator : _authProvider->getCreators()) {
        // The supported kinds are a bit mask; a creator without this pass's bit is skipped.
        if (!creator || (creator->getCredentialKinds() & credentialKind) == 0) continue;
        const vruint32 authType = creator->getAuthType();
        const char* name = authTypeName(authType);
        for (const VrString& challenge : _extra->challenges) {
            if (!creator->matchesChallenge(challenge)) continue;
            VrString realm;
            // The result isn't checked: if nothing is written to realm, the key simply carries an
            // empty realm.
            parseRealm(challenge, realm);
            CredentialsKey realmKey(name, realm);
            CredentialsKey proxyKey(name, proxyText);
            // In the stored pass a missing store counts as having no credentials, so the pass adds
            // nothing.
            if (present && !(store && store->hasCredentials(realmKey, proxyKey))) continue;
            const bool user = credentialKind == JCredentialKind::eUser;
            vrLog(0, __FUNCTION__, kComponent, "JAuthResolveConnector: add auth stage: proxy=%s, auth=%s, cred=%s%s",
                  _spec->proxy.toString().c_str(), authTypeLogName(authType), credentialKindName(credentialKind),
                  user ? (present ? "[present]" : "[prompt]") : "");

            JSpecAuthStagePtr stage;
            // A stage that can't be built is left out, and the other combinations are still tried.
            if (JSpecAuthStage::create(stage).isError()) continue;
            SpecAuthInfo auth;
            auth.status = _extra->challengeStatus;
            auth.authType = authType;
            auth.credentialKind = credentialKind;
            auth.challenge = challenge;
            if (stage->setSpec(_spec, _extra, auth).isError()) continue;
            stage->getDirector()->setTarget(_target, 0, _addressKey);
            stage->setConfig(_config);
            stage->getDirector()->setSpecCompiler(_specCompiler);
            stage->setAuthProvider(_authProvider);
            stage->setKeys(realmKey, proxyKey);
            // True only in the third pass; logon stages and stages with stored credentials connect
            // without asking.
            stage->setPrompt(user && !present);
            stage->setAdvise(this);
            _stageDirector->addStage(stage);
        }
    }
}

// Tells the listener nothing: onDirectorCancelled() is empty too.
void JAuthResolveConnector::cancel() {
    std::shared_ptr<JAuthResolveConnector> self = shared_from_this();
    _stageDirector->cancel();
    _socket.reset();
}

// Parks the socket until onDirectorFailed() passes it on; the stage calls this just before its
// final report.
void JAuthResolveConnector::adviseSocket(const jscheduler::JSocketPtr& socket, vruint32) { _socket = socket; }

// Reached when the stages have run out without one of them ending the run.
void JAuthResolveConnector::onDirectorCompleted() {
    std::shared_ptr<JAuthResolveConnector> self = shared_from_this();
    VrResult failed(VrNetworkError::eAuthError, "All authenticators failed", __FILE__, __LINE__, __FUNCTION__);
    if (_listener) _listener->handleFailed(_index, failed);
}

void JAuthResolveConnector::onDirectorFailed(const VrResult& result) {
    std::shared_ptr<JAuthResolveConnector> self = shared_from_this();
    if (result.getCode() == VrError::eNoError) {
        jscheduler::JSocketPtr socket;
        // The swap leaves the connector with no reference to a socket that now belongs to the
        // listener.
        socket.swap(_socket);
        if (_listener) _listener->handleConnected(_index, socket);
        return;
    }
    // The listener sees eAuthError, while the original code survives in the text: a result with
    // 2004 gains "code=2004".
    VrResult failed(result);
    failed.appendFormat("Authentication discovery failed, code=%d", static_cast<int>(result.getCode()));
    failed.setCode(VrNetworkError::eAuthError);
    if (_listener) _listener->handleFailed(_index, failed);
}

void JAuthResolveConnector::onDirectorTimedOut() {
    std::shared_ptr<JAuthResolveConnector> self = shared_from_this();
    if (_listener) _listener->handleTimedOut(_index);
}

// --- JSpecAuthStage -------------------------------------------------------------------------

JSpecAuthStage::JSpecAuthStage() : _prompt(false), _active(false), _acquiring(false), _retries(0), _advise(NULL) {}

JSpecAuthStage::~JSpecAuthStage() {
    JConnectDirectorPtr director;
    director.swap(_director);
}

VrResult JSpecAuthStage::create(JSpecAuthStagePtr& out) {
    JConnectDirectorPtr director;
    VrResult r = JConnectDirector::create(director);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JSpecAuthStage* raw = new (std::nothrow) JSpecAuthStage();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JSpecAuthStagePtr stage(raw);
    stage->_director = director;
    // A plain pointer is enough, since the stage owns the director; a shared one would form a
    // cycle.
    director->setListener(static_cast<IConnectorListener*>(raw));
    out = stage;
    return VrResult(VrError::eNoError);
}

// The try works on copies, so a refused authentication never reaches the connector's spec. The
// originals are kept as targets that handleConnected() overwrites on success. A null spec or extra
// is replaced by a default-built one.
VrResult JSpecAuthStage::setSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra, const SpecAuthInfo& auth) {
    _targetSpec = spec;
    _targetExtra = extra;
    JConnectionSpec* workSpec = spec ? new (std::nothrow) JConnectionSpec(*spec) : new (std::nothrow) JConnectionSpec();
    if (!workSpec) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    _workSpec.reset(workSpec);
    JSpecExtra* workExtra = extra ? new (std::nothrow) JSpecExtra(*extra) : new (std::nothrow) JSpecExtra();
    if (!workExtra) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    _workExtra.reset(workExtra);
    _workSpec->auth = auth;
    return VrResult(VrError::eNoError);
}

void JSpecAuthStage::setConfig(JInetConfig* config) {
    _director->setConfig(config);
    // A null configuration leaves the director's socket creator unchanged.
    if (config) _director->setSocketCreator(config->createTcpSocketCreator(false));
}

void JSpecAuthStage::start(jscheduler::IScheduler* scheduler) {
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    // Read once for both timer and deadline. Prompt, retries and connections share this budget:
    // with 30 seconds left, a dialog of 20 leaves 10 for the connection.
    const vruint32 remaining = getRemainingTime();
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(remaining));
    _active = true;
    _retries = 0;
    startTimeout(remaining);
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "JSpecAuthStage[auth=%s, cred=%s]: ",
             authTypeLogName(_workSpec ? _workSpec->auth.authType : 0),
             credentialKindName(_workSpec ? _workSpec->auth.credentialKind : 0));
    _logPrefix = prefix;
    reportStarted();
    // A listener may cancel the stage from within reportStarted(); nothing may be started after
    // that.
    if (!_active) return;
    if (_prompt)
        acquireCredentials();
    else
        beginConnection();
}

// Only the first outcome gets true, and callers report only then, so a late timeout or answer
// can't produce a second report. The timer is stopped before the report goes out.
bool JSpecAuthStage::finish() {
    if (!_active) return false;
    _active = false;
    _acquiring = false;
    stopTimeout();
    return true;
}

void JSpecAuthStage::acquireCredentials() {
    vrLog(0, __FUNCTION__, kComponent, "%sAcquire credentials", _logPrefix.c_str());
    IUserCredentialsStorePtr store = _authProvider ? _authProvider->getCredentialsStore() : IUserCredentialsStorePtr();
    if (!store) {
        onCredentialsFailed(VrResult(VrError::eNotInitialized, "No credentials store", __FILE__, __LINE__, __FUNCTION__));
        return;
    }
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    // Set before the call, because an answer that arrives inside it would be ignored while the
    // flag is false.
    _acquiring = true;
    store->acquireCredentials(_realmKey, _proxyKey, _scheduler, _deadline.getRemaining(),
                              std::shared_ptr<IAcquireCredentialsListener>(self, static_cast<IAcquireCredentialsListener*>(this)));
}

void JSpecAuthStage::onLogonCredentialsAcquired() {
    if (!_active || !_acquiring) return;
    // Cleared first, so a repeated answer to the same request can't begin a second connection.
    _acquiring = false;
    vrLog(0, __FUNCTION__, kComponent, "%sLogon credentials acquired", _logPrefix.c_str());
    beginConnection();
}

void JSpecAuthStage::onUserCredentialsAcquired(const UserCredentials&) {
    if (!_active || !_acquiring) return;
    _acquiring = false;
    // The store holds them now; the proxy stage's authenticator reads them from there.
    vrLog(0, __FUNCTION__, kComponent, "%sUser credentials acquired", _logPrefix.c_str());
    beginConnection();
}

void JSpecAuthStage::onCredentialsCancelled() {
    if (!_active || !_acquiring) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    vrLog(0, __FUNCTION__, kComponent, "%sCredentials cancelled by the user", _logPrefix.c_str());
    // A cancelled dialog counts as completion, not failure, so the remaining stages still get
    // their turn.
    if (finish()) reportCompleted();
}

void JSpecAuthStage::onCredentialsFailed(const VrResult& result) {
    // Doesn't test _acquiring, because acquireCredentials() calls this directly when there is no
    // store, before that flag is set.
    if (!_active) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    vrLogResultFormat(0, __FUNCTION__, result, "%sCredentials acquisition failed", _logPrefix.c_str());
    if (finish()) reportCompleted();
}

void JSpecAuthStage::handleCredentialsTimeout() {
    if (!_active || !_acquiring) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    vrLog(0, __FUNCTION__, kComponent, "%sCredentials acquisition timeout", _logPrefix.c_str());
    if (finish()) reportTimedOut();
}

// Runs again for each retry on the same director, with whatever time is left of the stage's
// deadline.
void JSpecAuthStage::beginConnection() {
    vrLog(0, __FUNCTION__, kComponent, "%sBegin auth connection", _logPrefix.c_str());
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    _director->setConnSpec(_workSpec, _workExtra);
    _director->setForSsl(false);
    _director->setLogging(false, "");
    _director->setMarkResult(true);
    _director->connect(_scheduler, _deadline.getRemaining());
}

void JSpecAuthStage::handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) {
    if (!_active) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    vrLog(0, __FUNCTION__, kComponent, "%sAuth connection success", _logPrefix.c_str());
    // Stops the timer and makes later callbacks return early before anything is handed out.
    finish();
    // Assigns through the pointers, so the objects shared with the connector's caller change;
    // swapping the pointers would update this stage alone.
    if (_targetSpec && _workSpec) *_targetSpec = *_workSpec;
    if (_targetExtra && _workExtra) *_targetExtra = *_workExtra;
    // Must precede the report, since onDirectorFailed() takes the parked socket from the
    // connector.
    if (_advise) _advise->adviseSocket(socket, index);
    // Ends the run at once: the remaining stages are not tried.
    reportFailed(VrResult(VrError::eNoError));
}

void JSpecAuthStage::handleFailed(vruint32, const VrResult& result) {
    if (!_active) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    const VrResultCode code = result.getCode();
    // Only these two codes count as refused credentials. Any other failure ends the whole run,
    // without trying the remaining stages.
    if (code != VrNetworkError::eAuthError && code != VrError::eNoAccess) {
        vrLogResultFormat(0, __FUNCTION__, result, "%sAuth connection failed for other reasons", _logPrefix.c_str());
        if (finish()) reportFailed(result);
        return;
    }
    if (_prompt) {
        // Allows the first connection plus five retries: the sixth refusal finds _retries at 5 and
        // falls through to completion. Each retry asks for credentials again.
        if (_retries < kMaxRetries) {
            ++_retries;
            vrLog(0, __FUNCTION__, kComponent, "%sInvalid proxy credentials: retry attempt %u", _logPrefix.c_str(),
                  _retries);
            acquireCredentials();
            return;
        }
        vrLog(0, __FUNCTION__, kComponent, "%sInvalid proxy credentials: max retry limit reached", _logPrefix.c_str());
    } else {
        vrLogResultFormat(0, __FUNCTION__, result, "%sAuth connection failed", _logPrefix.c_str());
    }
    if (finish()) reportCompleted();
}

void JSpecAuthStage::handleCancelled(vruint32) { stopTimeout(); }

void JSpecAuthStage::handleTimedOut(vruint32) {
    if (!_active) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    vrLog(0, __FUNCTION__, kComponent, "%sAuth connection timeout", _logPrefix.c_str());
    if (finish()) reportTimedOut();
}

void JSpecAuthStage::stopWork() {
    // Remembered before the flags are cleared, as it decides below whether a request is pending in
    // the store. Clearing them first makes callbacks triggered by the cancellation return without
    // effect.
    const bool acquiring = _acquiring;
    _active = false;
    _acquiring = false;
    stopTimeout();
    if (_prompt && acquiring) {
        IUserCredentialsStorePtr store = _authProvider ? _authProvider->getCredentialsStore() : IUserCredentialsStorePtr();
        if (store) store->cancelAcquisition(_realmKey, _proxyKey, _scheduler, static_cast<IAcquireCredentialsListener*>(this));
    }
    // The local copy keeps the director alive while cancel() runs.
    JConnectDirectorPtr director = _director;
    if (director) director->cancel();
}

void JSpecAuthStage::cancel() {
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    stopWork();
}

void JSpecAuthStage::handleTimeout() {
    if (!_active) return;
    std::shared_ptr<JSpecAuthStage> self = shared_from_this();
    // stopWork() has already cleared _active, so finish() would return false here; the timeout is
    // therefore reported directly.
    stopWork();
    reportTimedOut();
}

}  // namespace jinet
}  // namespace sockets
