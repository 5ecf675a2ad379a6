/*
 * A connect request passes through two stages that share one deadline: the spec provider is asked
 * first, and its answer goes through connectWithSpec to the coordinator. A coordinator failure
 * that carries an address index can send the request back to the first stage with the time that is
 * left. Two flags guard the callbacks: _acquiring lets through only an answer that is still
 * awaited, and _done lets only the first outcome reach the listener. The callbacks first take a
 * shared pointer to the binder, because a listener may drop the last outside reference while it
 * runs.
 */
#include "JClientTransactionBinder.h"

#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {
const char* const kFailedSignature =
    "virtual void sockets::jinet::JConnectBinderBase::handleConnectionFailed(VrResultCode, int32_t)";
}

// ---- JClientTransactionBinder ----

JClientTransactionBinder::~JClientTransactionBinder() {}

void JClientTransactionBinder::beginAcquisition(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _scheduler = scheduler;
    // The deadline is kept beside the timer because later steps read the time left from it: a
    // 10000 ms budget with 3000 ms spent waiting for the spec leaves 7000 ms for the coordinator.
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
}

void JClientTransactionBinder::acquire(const JAddressPtr* address, bool verify) {
    if (!_specProvider) {
        stopTimeout();
        failTransaction(VrResult(VrError::eNotInitialized, "No connection spec provider", __FILE__, __LINE__, NULL));
        return;
    }
    // Must be set before the request goes out, or specAcquired and specFailed would ignore an
    // immediate answer as one nobody waits for.
    _acquiring = true;
    // The provider may answer before it returns.
    IConnectionSpecProviderPtr provider = _specProvider;
    if (address != NULL)
        provider->acquireVerifiedSpec(*address, verify, _scheduler, this);
    else
        provider->acquireSpec(_scheduler, this);
}

void JClientTransactionBinder::withdrawAcquisition() {
    if (!_acquiring) return;
    // Cleared before the cancel call, so that an answer arriving from within it is ignored by
    // specAcquired and specFailed.
    _acquiring = false;
    if (_specProvider) _specProvider->cancelAcquisition(_scheduler, this);
}

void JClientTransactionBinder::specAcquired(const JConnectionSpecPtr& spec) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    if (!_acquiring) return;
    _acquiring = false;
    vruint32 left = _deadline.getRemaining();
    stopTimeout();
    connectWithSpec(spec, _scheduler, left);
}

void JClientTransactionBinder::specFailed(const VrResult& result) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    if (!_acquiring) return;
    _acquiring = false;
    stopTimeout();
    failTransaction(VrResult(result));
}

void JClientTransactionBinder::handleTimeout() {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    withdrawAcquisition();
    failTransaction(VrResult(VrError::eTimeout, "ConnSpec acqusition timeout"));
}

// ---- JConnectBinderBase ----

JConnectBinderBase::JConnectBinderBase(const std::shared_ptr<JConnectCoordinatorBase>& coordinator)
    : _coordinator(coordinator) {}

JConnectBinderBase::~JConnectBinderBase() {
    // A binder dropped before its report leaves neither the spec provider nor the coordinator a
    // pointer to it.
    stopTimeout();
    withdrawAcquisition();
    if (_coordinator) {
        // Detached before the cancel: a callback would take shared_from_this on a binder whose
        // last shared reference is already gone.
        _coordinator->setListener(NULL);
        _coordinator->cancel();
    }
}

void JConnectBinderBase::setLoggingEnabled(bool enabled) { _coordinator->setLoggingEnabled(enabled); }

void JConnectBinderBase::setLogPrefix(const char* prefix) {
    _logPrefix = prefix != NULL ? prefix : "";
    _coordinator->setLogPrefix(prefix);
}

void JConnectBinderBase::setConfig(JInetConfig* config) { _coordinator->setConfig(config); }

void JConnectBinderBase::setAuthProvider(const JAuthProviderPtr& provider) { _coordinator->setAuthProvider(provider); }

void JConnectBinderBase::setForSsl(bool forSsl) { _coordinator->setForSsl(forSsl); }

void JConnectBinderBase::setReusePort(bool reusePort) { _coordinator->setReusePort(reusePort); }

void JConnectBinderBase::setAddressKey(const JAddressPtr& address) {
    std::shared_ptr<VrMemBlock> key;
    // Without a provider or an address the key stays null, and the null is still passed on to the
    // coordinator.
    if (_specProvider && address) _specProvider->findAddressKey(address, key);
    _coordinator->setAddressKey(key);
}

void JConnectBinderBase::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    // Reopens a finished binder for another run. takeListener has given the old listener away by
    // then, so setListener must come before each start.
    _done = false;
    beginAcquisition(scheduler, timeoutMs);
    acquire(NULL, false);
}

void JConnectBinderBase::startVerified(const JAddressPtr& address, bool verify, jscheduler::IScheduler* scheduler,
                                       vruint32 timeoutMs) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    _done = false;
    beginAcquisition(scheduler, timeoutMs);
    acquire(&address, verify);
}

ISpecCompiler* JConnectBinderBase::getSpecCompiler() {
    return _specProvider ? _specProvider->getSpecCompiler() : NULL;
}

void JConnectBinderBase::connectWithSpec(const JConnectionSpecPtr& spec, jscheduler::IScheduler* scheduler,
                                         vruint32 timeoutMs) {
    // Remembered for handleConnectionFailed, which treats a failed connect by name as final unless
    // the cause was authentication. A null spec counts as not by name.
    _resolveByName = spec && spec->byName != 0;
    std::shared_ptr<JConnectCoordinatorBase> coordinator = _coordinator;
    coordinator->setListener(this);
    coordinator->setConnSpec(spec);
    coordinator->setSpecCompiler(getSpecCompiler());
    coordinator->start(scheduler, timeoutMs);
}

ISocketConnectListenerPtr JConnectBinderBase::takeListener() {
    ISocketConnectListenerPtr listener;
    if (_done) return listener;
    // Marked done before the caller runs the listener, so that a nested cancel or a second report
    // finds nothing left to tell.
    _done = true;
    listener.swap(_listener);
    return listener;
}

void JConnectBinderBase::failTransaction(const VrResult& result) {
    result.log(1, _logPrefix.c_str());
    ISocketConnectListenerPtr listener = takeListener();
    if (listener) listener->handleSocketConnectFailed(result.getCode());
}

void JConnectBinderBase::onCoordinatorConnected(const jscheduler::JSocketPtr& socket, vruint32 index) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    ISocketConnectListenerPtr listener = takeListener();
    if (listener) listener->handleSocketConnected(socket, index);
}

void JConnectBinderBase::handleConnectionFailed(VrResultCode code, vrint32 index) {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    if (_done) return;
    bool verify = true;
    // A negative index names no address for which a new spec could be requested, so the failure is
    // final whatever its code.
    if (index < 0) {
        vrLog(0, kFailedSignature, NULL, "connect failure, code=%u", static_cast<unsigned>(code));
        ISocketConnectListenerPtr listener = takeListener();
        if (listener) listener->handleSocketConnectFailed(code);
        return;
    }
    if (code == VrNetworkError::eAuthError) {
        vrLog(0, kFailedSignature, NULL, "authentication failure");
        verify = false;
    } else if (_resolveByName || isCertificateVerifyFailure(code)) {
        // Another spec reaches the same server, which answers with the same certificate.
        vrLog(0, kFailedSignature, NULL, "connect failure, code=%u", static_cast<unsigned>(code));
        ISocketConnectListenerPtr listener = takeListener();
        if (listener) listener->handleSocketConnectFailed(code);
        return;
    } else {
        vrLog(0, kFailedSignature, NULL, "possible no-DNS failure");
    }
    JAddressPtr address = _coordinator->getAddress(static_cast<vruint32>(index));
    // The retry gets only what is left: if 4000 ms of 10000 are gone, deadline and timer restart
    // at 6000, and specAcquired later takes the new wait off that.
    vruint32 left = _deadline.getRemaining();
    _deadline.set(static_cast<vrint32>(left));
    startTimeout(left);
    acquire(&address, verify);
}

void JConnectBinderBase::cancel() {
    std::shared_ptr<JClientTransactionBinder> self = shared_from_this();
    stopTimeout();
    withdrawAcquisition();
    // Set before the coordinator is cancelled, so that a failure it reports from inside the call
    // returns at once in handleConnectionFailed.
    _done = true;
    _listener.reset();
    _coordinator->cancel();
}

}  // namespace jinet
}  // namespace sockets
