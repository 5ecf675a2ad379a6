/*
 * Turns one start call into connect directors and reduces their separate reports to a single
 * outcome for the owner. Each way of ending sets _finished before it calls cancelConnects, so
 * whatever the attempts report while they are being stopped is dropped, and the owner is called
 * last. The simple coordinator runs one director and passes its failure on at once. The staggered
 * one may first wait for a semaphore unit, then adds directors by tick and holds back the news
 * that all failed until a minimum time has passed. Callbacks take a shared_from_this reference
 * before calling out, so a coordinator must be owned by a shared_ptr.
 */
#include "JConnectCoordinator.h"

#include <new>

#include "JInetConfig.h"
#include "JSocketCreator.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {
const char* const kComponent = "JInet";
const vrint32 kNoIndex = -1;
}

// --- JConnectCoordinatorBase ----------------------------------------------------------------

JConnectCoordinatorBase::JConnectCoordinatorBase()
    : _specCompiler(NULL), _config(NULL), _listener(NULL), _logging(true), _forSsl(false), _reusePort(false),
      _connecting(false), _finished(false) {}

JConnectCoordinatorBase::~JConnectCoordinatorBase() {}

void JConnectCoordinatorBase::setLogPrefix(const char* text) {
    if (!text) {
        _logPrefix = "";
        return;
    }
    _logPrefix = text;
    _logPrefix += ": ";
}

// The flag goes up before the attempts are stopped, so a report that arrives during cancelConnects
// finds the work finished. The self reference keeps the object alive if the owner drops its own
// meanwhile.
void JConnectCoordinatorBase::cancel() {
    std::shared_ptr<JConnectCoordinatorBase> self = shared_from_this();
    _finished = true;
    cancelConnects();
}

VrString JConnectCoordinatorBase::addressText(vruint32 index) {
    JAddressPtr address = getAddress(index);
    return address ? address->toString() : VrString("<none>");
}

// Every setting has to be in place before connect, which reads them to build the plan and can call
// handleFailed on this coordinator before it returns. Callers must therefore have stored the
// director and updated their counters first. The empty extra record means that the director keeps
// no ping times, flags or challenges for these attempts.
void JConnectCoordinatorBase::configureConnector(const JConnectDirectorPtr& director, jscheduler::IScheduler* scheduler,
                                                 vruint32 timeoutMs) {
    director->setAuthProvider(_authProvider);
    director->setConfig(_config);
    director->setSpecCompiler(_specCompiler);
    director->setListener(this);
    director->setConnSpec(_spec, JSpecExtraPtr());
    director->setSocketCreator(_socketCreator);
    director->setForSsl(_forSsl);
    director->connect(scheduler, timeoutMs);
}

void JConnectCoordinatorBase::handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) {
    if (_finished) return;
    std::shared_ptr<JConnectCoordinatorBase> self = shared_from_this();
    if (_logging)
        vrLog(1, __FUNCTION__, kComponent, "%sConnected to address[%u] %s:%u", _logPrefix.c_str(), index,
              addressText(index).c_str(), _spec ? static_cast<unsigned>(_spec->targetPort) : 0u);
    // The spec's details are written to the socket before anyone is told of it, so the advisory
    // listener and the owner both see them filled in.
    if (socket && _spec) {
        jscheduler::JSocketConnectionInfo& info = socket->getConnectionInfo();
        info.connectionType = _spec->connectionType;
        info.proxySource0 = _spec->sources.word0();
        info.proxySource1 = _spec->sources.word1();
        info.originalDetector = _spec->originalDetector;
        info.proxyIpv4 = _spec->proxy.ipv4;
        info.proxyPort = _spec->proxy.port;
    }
    adviseConnected(index, socket);
    // The advisory listener may have cancelled this work: then the owner hears nothing.
    if (_finished) return;
    _finished = true;
    // The socket stays with the caller: the winning director may go with cancelConnects.
    jscheduler::JSocketPtr kept(socket);
    cancelConnects();
    if (_listener) _listener->onCoordinatorConnected(kept, index);
}

// The first ending wins: a later call finds _finished set and returns. The owner may start the
// coordinator again from inside the callback, so callers must not touch state after this returns.
void JConnectCoordinatorBase::finishFailed(VrResultCode code, vrint32 index) {
    if (_finished) return;
    std::shared_ptr<JConnectCoordinatorBase> self = shared_from_this();
    _finished = true;
    cancelConnects();
    if (_listener) _listener->handleConnectionFailed(code, index);
}

// --- JSimpleConnectCoordinator --------------------------------------------------------------

VrResult JSimpleConnectCoordinator::create(std::shared_ptr<JSimpleConnectCoordinator>& out) {
    JSimpleConnectCoordinator* raw = new (std::nothrow) JSimpleConnectCoordinator();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    // The shared_ptr must exist before start is called, because start uses shared_from_this. On
    // failure out is left as it was.
    out.reset(raw);
    return VrResult(VrError::eNoError);
}

void JSimpleConnectCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JSimpleConnectCoordinator> self = shared_from_this();
    // A binder starts its coordinator again with a verified spec after a reported failure.
    _finished = false;
    _scheduler = scheduler;
    // The deadline is fixed here and the director later gets what remains of it, so its own
    // time-out and the coordinator's timer end at about the same moment.
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    _connecting = true;
    vrLog(0, __FUNCTION__, kComponent, "%sStart connect to %s", _logPrefix.c_str(),
          _address ? _address->toString().c_str() : "<none>");
    JConnectDirectorPtr director;
    VrResult r = JConnectDirector::create(director);
    if (r.isError()) {
        finishFailed(r.getCode(), kNoIndex);
        return;
    }
    // Stored before connect runs: a failure reported from inside connect reaches cancelConnects,
    // which looks for the director here.
    _director = director;
    director->setTarget(_address, 0, _addressKey);
    director->setLogging(false, _logPrefix.c_str());
    configureConnector(director, scheduler, _deadline.getRemaining());
}

void JSimpleConnectCoordinator::handleFailed(vruint32 index, const VrResult& result) {
    if (_finished) return;
    vrLogResultFormat(0, __FUNCTION__, result, "%sConnect to %s failed", _logPrefix.c_str(),
                      addressText(index).c_str());
    // The director's own code stays in the log: the owner hears that no connection was made.
    finishFailed(VrNetworkError::eConnectError, static_cast<vrint32>(index));
}

// Only logs. The coordinator's own timer covers the same period, and handleTimeout is what ends
// the run and tells the owner.
void JSimpleConnectCoordinator::handleTimedOut(vruint32 index) {
    if (_finished) return;
    vrLog(0, __FUNCTION__, kComponent, "%sConnect timeout for %s", _logPrefix.c_str(), addressText(index).c_str());
}

void JSimpleConnectCoordinator::handleTimeout() {
    if (_finished) return;
    vrLog(0, __FUNCTION__, kComponent, _connecting ? "%sConnect timeout" : "%sNo connection", _logPrefix.c_str());
    finishFailed(VrError::eTimeout, kNoIndex);
}

void JSimpleConnectCoordinator::cancelConnects() {
    // The local reference keeps this director alive through its cancel, even if a call made
    // meanwhile puts another one in _director.
    JConnectDirectorPtr director = _director;
    if (director) director->cancel();
    stopTimeout();
}

// --- JCifoConnectCoordinator ----------------------------------------------------------------

JCifoConnectCoordinator::JCifoConnectCoordinator()
    : _firstIndex(0), _nextAddress(0), _activeConnects(0), _ticks(0), _advisoryListener(NULL), _minTimePassed(false),
      _allFailed(false),
      _verifyFailure(VrError::eNoError) {}

JCifoConnectCoordinator::~JCifoConnectCoordinator() {
    // The lock gives back a unit or withdraws a request on its own; the tick must not outlive us.
    stopTick();
    // cancel() cannot be used in a destructor, since shared_from_this no longer works once the
    // last owner is gone, so the parts are let go one by one. Each is swapped into a local first,
    // which leaves the member empty while the object is released.
    JAsyncSemaphoreLockPtr lock;
    lock.swap(_semaphoreLock);
    lock.reset();
    std::list<JConnectDirectorPtr> directors;
    directors.swap(_directors);
}

VrResult JCifoConnectCoordinator::create(std::shared_ptr<JCifoConnectCoordinator>& out) {
    JCifoConnectCoordinator* raw = new (std::nothrow) JCifoConnectCoordinator();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    out.reset(raw);
    return VrResult(VrError::eNoError);
}

JAddressPtr JCifoConnectCoordinator::getAddress(vruint32 index) {
    // Indexes count from _firstIndex, not from zero. With _firstIndex 3 and two addresses, 3 and 4
    // give entries 0 and 1, while 2 and 5 give an empty pointer. The lower bound is tested first
    // because the unsigned subtraction would wrap for a smaller index.
    if (index < _firstIndex || index - _firstIndex >= _addresses.size()) return JAddressPtr();
    return _addresses[index - _firstIndex];
}

void JCifoConnectCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    // A binder starts its coordinator again with a verified spec after a reported failure.
    _finished = false;
    _scheduler = scheduler;
    _minScheduler = scheduler;
    // The deadline starts before the semaphore is asked, so waiting for a unit uses up connect
    // time. With 20000 ms and a grant after 6000 ms, the first director gets about 14000 ms and
    // one started four ticks later about 10000 ms.
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    startMinTimeout(kMinFailureMs);
    _nextAddress = _activeConnects = _ticks = 0;
    // Stays false until a unit is granted, which lets handleTimeout tell a run that was still
    // waiting from one that was connecting.
    _connecting = false;
    _minTimePassed = false;
    _allFailed = false;
    _verifyFailure = VrError::eNoError;

    // With a config, each start replaces the socket creator, including one given through
    // setSocketCreator. Without a spec the TCP creator is chosen.
    if (_config) {
        if (!_spec || _spec->isTcp())
            _socketCreator = _config->createTcpSocketCreator(_reusePort);
        else
            _socketCreator = _config->createUdpSocketCreator();
    }

    // A single address needs neither a semaphore unit nor the tick. With an empty list nothing is
    // started and the run ends at the overall time-out.
    if (_addresses.size() < 2) {
        _connecting = true;
        startNextConnect();
        return;
    }
    // The lock object is kept between runs: cancelConnects releases it and the next start acquires
    // through it again.
    if (!_semaphoreLock) {
        JAsyncSemaphorePtr semaphore = _config ? _config->getConnectSemaphore() : JAsyncSemaphorePtr();
        if (!semaphore) {
            // No limit to wait for: the attempts start as if granted.
            onSemaphoreAcquired();
            return;
        }
        JAsyncSemaphoreLock* lock = new (std::nothrow) JAsyncSemaphoreLock(semaphore, this);
        if (!lock) {
            finishFailed(VrError::eNoMemory, kNoIndex);
            return;
        }
        _semaphoreLock.reset(lock);
    }
    // No attempt starts here. The grant arrives through onSemaphoreAcquired, and the overall timer
    // keeps running until then.
    VrResult r = _semaphoreLock->acquire(scheduler);
    if (r.isError()) {
        r.logWarning("%sConnect semaphore refused", _logPrefix.c_str());
        finishFailed(r.getCode(), kNoIndex);
    }
}

void JCifoConnectCoordinator::onSemaphoreAcquired() {
    if (_finished) return;
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    _nextAddress = _activeConnects = _ticks = 0;
    _connecting = true;
    if (_addresses.size() >= 2 && _scheduler) {
        std::shared_ptr<jscheduler::JPeriodicTask> task(new (std::nothrow) jscheduler::JPeriodicTask());
        if (task) {
            // The listener interface is a private base, so the cast has to be made inside this
            // class. The pointer shares the coordinator's own reference count instead of creating
            // a second owner.
            task->setListener(std::shared_ptr<jscheduler::IPeriodListener>(self, static_cast<jscheduler::IPeriodListener*>(this)));
            _periodicTask = task;
            _scheduler->addPeriodicTask(task, kTickMs);
        }
    }
    startNextConnect();
}

// Three addresses granted at time 0 start at about 0, 4000 and 5000 ms. An early failure of the
// first does not bring the second forward. Once the list is used up, further ticks do nothing
// until stopTick.
void JCifoConnectCoordinator::onPeriod() {
    if (_finished) return;
    ++_ticks;
    if (_ticks >= kSecondStartTick) startNextConnect();
}

void JCifoConnectCoordinator::startNextConnect() {
    if (_finished || _nextAddress >= _addresses.size()) return;
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    vruint32 index = _nextAddress + _firstIndex;
    JAddressPtr address = _addresses[_nextAddress];
    if (_logging)
        vrLog(5, __FUNCTION__, kComponent, "%sStart connect to %s (index=%u)", _logPrefix.c_str(),
              address ? address->toString().c_str() : "<none>", index);
    JConnectDirectorPtr director;
    VrResult r = JConnectDirector::create(director);
    if (r.isError()) {
        // With attempts running the same address is tried on the next tick.
        if (_activeConnects == 0) finishFailed(r.getCode(), kNoIndex);
        return;
    }
    director->setTarget(address, index, _addressKey);
    // Both counters move before connect, which may fail from inside the call. With one address
    // they read 1 and 1, handleFailed lowers the first to 0, and the list counts as used up.
    // Counted afterwards, the failed attempt would stay active for good.
    ++_activeConnects;
    ++_nextAddress;
    director->setLogging(_logging, _logPrefix.c_str());
    // Entries stay here after their attempt has failed, so cancelConnects goes over ended
    // directors as well as running ones.
    _directors.push_back(director);
    configureConnector(director, _scheduler, _deadline.getRemaining());
}

void JCifoConnectCoordinator::handleFailed(vruint32 index, const VrResult& result) {
    if (_finished) return;
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    vrLogResultFormat(1, __FUNCTION__, result, "%sConnect to %s failed", _logPrefix.c_str(),
                      addressText(index).c_str());
    if (_activeConnects > 0) --_activeConnects;
    // An authentication error ends the whole run, even with other attempts active or addresses
    // left. It is reported at once with its own index, without the minimum wait and without
    // telling the advisory listener.
    if (result.getCode() == VrNetworkError::eAuthError) {
        finishFailed(VrNetworkError::eAuthError, static_cast<vrint32>(index));
        return;
    }
    // A certificate failure is only remembered, and the first one is kept. The other addresses
    // still get their turn and may succeed.
    if (isCertificateVerifyFailure(result.getCode()) && _verifyFailure == VrError::eNoError)
        _verifyFailure = result.getCode();
    if (_activeConnects > 0 || _nextAddress < _addresses.size()) return;
    // Reached when nothing is running and no address is left. If the last attempt fails at 4200
    // ms, the flag waits for handleMinTimeout at 5000 ms; after that point the failure is reported
    // immediately.
    _allFailed = true;
    if (_minTimePassed) finishAllFailed();
}

// Relies on its callers to hold a self reference, since either listener may drop the coordinator.
// If one address failed with eCertificateExpired and another was refused, the owner hears
// eCertificateExpired, because it says more than a general connect error.
void JCifoConnectCoordinator::finishAllFailed() {
    if (_finished) return;
    vrLog(2, __FUNCTION__, kComponent, "%sConnect failed", _logPrefix.c_str());
    _finished = true;
    cancelConnects();
    if (_advisoryListener) _advisoryListener->handleConnectFailed();
    VrResultCode code = _verifyFailure != VrError::eNoError ? _verifyFailure : VrNetworkError::eConnectError;
    if (_listener) _listener->handleConnectionFailed(code, kNoIndex);
}

void JCifoConnectCoordinator::handleMinTimeout() {
    if (_finished) return;
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    _minTimePassed = true;
    if (_allFailed) finishAllFailed();
}

// The attempt stays counted in _activeConnects, so time-outs do not lead to _allFailed. The run
// ends through handleTimeout, which shares the same deadline.
void JCifoConnectCoordinator::handleTimedOut(vruint32 index) {
    if (_finished) return;
    vrLog(0, __FUNCTION__, kComponent, "%sConnect timeout for %s", _logPrefix.c_str(), addressText(index).c_str());
}

// Does not go through finishFailed, because the advisory listener has to be told between the
// cancelling and the owner's callback.
void JCifoConnectCoordinator::handleTimeout() {
    if (_finished) return;
    std::shared_ptr<JCifoConnectCoordinator> self = shared_from_this();
    const char* what = _connecting ? "Connect timeout" : (_spec ? "Too many connects" : "No connection");
    vrLog(2, __FUNCTION__, kComponent, "%s%s", _logPrefix.c_str(), what);
    _finished = true;
    cancelConnects();
    if (_advisoryListener) _advisoryListener->handleConnectFailed();
    if (_listener) _listener->handleConnectionFailed(VrError::eTimeout, kNoIndex);
}

void JCifoConnectCoordinator::adviseConnected(vruint32 index, const jscheduler::JSocketPtr& socket) {
    if (_advisoryListener) _advisoryListener->handleConnectSucceeded(index, socket);
}

// Taking the task out of the member first makes a second call harmless. The listener is cleared
// before the task is cancelled, so a period that still fires has nobody to call.
void JCifoConnectCoordinator::stopTick() {
    std::shared_ptr<jscheduler::JPeriodicTask> task;
    task.swap(_periodicTask);
    if (!task) return;
    task->setListener(std::weak_ptr<jscheduler::IPeriodListener>());
    if (_scheduler) _scheduler->cancelTask(task);
}

// Callers set _finished first. The loop runs over a copy, which keeps each director alive and
// unaffected by changes to _directors during a cancel.
void JCifoConnectCoordinator::cancelConnects() {
    if (_semaphoreLock) _semaphoreLock->release();
    // Cancelled directors report through handleCancelled, which does nothing.
    std::list<JConnectDirectorPtr> directors(_directors);
    for (const JConnectDirectorPtr& director : directors) director->cancel();
    stopTick();
    stopMinTimeout();
    stopTimeout();
}

}  // namespace jinet
}  // namespace sockets
