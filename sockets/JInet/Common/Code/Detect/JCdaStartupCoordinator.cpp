/*
 * Tries one stored candidate on up to two target addresses and reports the address it worked on,
 * or an empty one. start() lets the detector fill _candidates, startupDetectDone() gives the
 * director a first verify task, and a single timer tick adds the second. A success arrives in two
 * steps: the task calls startupVerified(), which records the address, and the director then calls
 * onParallelDone(), which reports it. _active guards the callbacks that can end a run. Targets,
 * compiler, store and collectors have to be set before start(), as the run reads them along the
 * way.
 */
#include "JCdaStartupCoordinator.h"

#include "JCdaCoordinator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "IJInetProtocol.h"
#include "JInetConfig.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

// ---- task ----

VrResult JStartupVerifyTask::create(JStartupVerifyTaskPtr& out) {
    out.reset();
    JSpecVerifierPtr verifier;
    VrResult result = JSpecVerifier::create(verifier);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JStartupVerifyTaskPtr task(new (std::nothrow) JStartupVerifyTask());
    if (!task) return VR_RESULT_NEW(VrError::eNoMemory);
    task->_verifier = verifier;
    // The verifier holds a raw pointer to the task, which the destructor takes back because
    // getVerifier() lets others keep the verifier longer.
    verifier->setListener(task.get());
    out = task;
    return VrResult(VrError::eNoError);
}

JStartupVerifyTask::~JStartupVerifyTask() {
    if (_verifier) {
        _verifier->setListener(NULL);
        _verifier->cancel();
    }
}

void JStartupVerifyTask::start(jscheduler::IScheduler* scheduler) {
    JStartupVerifyTaskPtr self = shared_from_this();
    // Takes the smaller of the two limits: with 25000 ms left the attempt gets 10000, with 4000
    // left it gets 4000.
    _verifier->verify(scheduler, std::min(getRemainingTime(), kMaxAttemptMs));
}

void JStartupVerifyTask::cancel() { _verifier->cancel(); }

void JStartupVerifyTask::verified() {
    JStartupVerifyTaskPtr self = shared_from_this();
    // Has to come before reportSuccess(): the director may answer that with onParallelDone(),
    // which reads the _verified flag set by this call.
    if (_listener != NULL) _listener->startupVerified(_address);
    reportSuccess();
}

void JStartupVerifyTask::verifyFailed(const VrResult&) {
    JStartupVerifyTaskPtr self = shared_from_this();
    reportFailure();
}

// Handled like a failure, so the director sees no difference between a refused and a timed-out
// attempt.
void JStartupVerifyTask::verifyTimedOut() {
    JStartupVerifyTaskPtr self = shared_from_this();
    reportFailure();
}

// ---- coordinator ----

JCdaStartupCoordinator::JCdaStartupCoordinator()
    : _specCompiler(NULL),
      _listener(NULL),
      _targets(NULL),
      _config(NULL),
      _specStore(NULL),
      _specCollector(NULL),
      _verified(false),
      _active(false) {}

VrResult JCdaStartupCoordinator::create(JCdaStartupCoordinatorPtr& out) {
    out.reset();
    jscheduler::JParallelDirectorPtr director;
    VrResult result = jscheduler::JParallelDirector::create(director);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JStartupDetectorPtr detector;
    result = JStartupDetector::create(detector);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JCdaStartupCoordinatorPtr run(new (std::nothrow) JCdaStartupCoordinator());
    if (!run) return VR_RESULT_NEW(VrError::eNoMemory);
    run->_director = director;
    run->_detector = detector;
    director->setMaxParallel(0);
    // The run owns the director, so a strong pointer back would form a cycle. The weak one needs
    // the run to be held by a shared pointer already, which is why the wiring is done here and not
    // in the constructor.
    director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>(run));
    detector->setListener(run.get());
    detector->setSpecCollector(&run->_candidates);
    out = run;
    return VrResult(VrError::eNoError);
}

JCdaStartupCoordinator::~JCdaStartupCoordinator() {
    jscheduler::JParallelDirectorPtr director;
    director.swap(_director);
    if (director) {
        director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>());
        director->cancel();
        // The tasks carry a raw pointer to this run as their listener, so the director's
        // references to them are dropped as well.
        director->clearTasks();
    }
    JStartupDetectorPtr detector;
    detector.swap(_detector);
    if (detector) {
        detector->setListener(NULL);
        detector->cancel();
    }
}

JAddressPtr JCdaStartupCoordinator::emptyAddress() { return emptyCdaAddress(_config); }

void JCdaStartupCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 allottedMs) {
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // A missing list counts as zero addresses. The run still starts, and addNextVerifyTask() later
    // returns false, which leads to an empty address.
    const vruint32 count = _targets != NULL ? _targets->getAddressCount() : 0;
    vrLog(1, NULL, NULL, "Started CDA Startup, address count = %u, allotted time = %ums", count, allottedMs);
    _scheduler = scheduler;
    _minScheduler = scheduler;
    _deadline.set(static_cast<vrint32>(allottedMs));
    startTimeout(allottedMs);
    _active = true;
    _verified = false;
    _verifiedAddress.reset();
    _candidates.clear();

    // Loaded again at each start, so a setting changed between runs takes effect in the choice of
    // source below.
    _manualSettings.load();
    std::shared_ptr<JStartupDetectSourceBase> source;
    try {
        if (_manualSettings.isDetectionAllowed())
            source = std::make_shared<JStartupLastGoodSource>();
        else
            source = std::make_shared<JStartupManualSource>();
    } catch (const std::bad_alloc&) {
    }
    // If the allocation failed, source stays null and is passed to the detector that way.
    if (source) {
        if (_specCompiler != NULL) source->setProtocol(_specCompiler->getProtocolId());
        source->setStore(_specStore);
    }
    _detector->setSource(source);
    _detector->start(scheduler, _deadline.getRemaining());
}

void JCdaStartupCoordinator::startupDetectDone() {
    if (!_active) return;
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // Nothing is stored to try. The tick is not armed yet, so the main timer is the one to stop.
    if (_candidates.getEntries().empty()) {
        stopTimeout();
        report(emptyAddress());
        return;
    }
    _verified = false;
    // Armed before the director starts, so that an early failure of the first attempt finds the
    // tick pending and waits for it.
    if (_targets != NULL && _targets->getAddressCount() > 1) startMinTimeout(kTickMs);
    if (addNextVerifyTask()) {
        _director->start(_scheduler, _deadline.getRemaining());
        return;
    }
    stopMinTimeout();
    stopTimeout();
    report(emptyAddress());
}

bool JCdaStartupCoordinator::addNextVerifyTask() {
    JAddressPtr address;
    std::shared_ptr<VrMemBlock> key;
    if (_targets == NULL || !_targets->takeCurrentAddress(address, key)) return false;
    // Moves the list on before the task is made, so the call from the tick takes the following
    // address. An address whose task cannot be created is used up too.
    _targets->selectNextAddress(true);
    JStartupVerifyTaskPtr task;
    if (JStartupVerifyTask::create(task).isError()) return false;
    // The collector cannot be empty here, as startupDetectDone() returns early in that case. Both
    // attempts use this first entry.
    const JSpecCollectorEntry& candidate = _candidates.getEntries().front();
    const JSpecVerifierPtr& verifier = task->getVerifier();
    verifier->setTarget(address, key);
    verifier->setConfig(_config);
    verifier->setSpecCompiler(_specCompiler);
    verifier->setAuthProvider(_authProvider);
    verifier->setSpec(candidate.spec, candidate.extra);
    task->setAddress(address);
    task->setListener(this);
    // Added last, because the director may start the task as soon as it has it.
    _director->addTaskFront(task);
    return true;
}

void JCdaStartupCoordinator::handleMinTimeout() { handleTick(); }

// The second address, a second after the first; the run's only tick.
void JCdaStartupCoordinator::handleTick() {
    if (!_active) return;
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // Resuming may end the run, hence the second look at _active below. If the first attempt
    // failed earlier, onParallelDone() left the report to this tick, so with no further task the
    // check below has to deliver it.
    if (addNextVerifyTask()) _director->resume();
    // The director may have ended while the tick was armed, with nothing left to try.
    if (_active && !_director->isActive() && _director->getRunningCount() == 0) onParallelDone(false);
}

void JCdaStartupCoordinator::startupVerified(const JAddressPtr& address) {
    _verifiedAddress = address;
    _verified = true;
    // With one address verified the second is not needed, and a pending tick would add it.
    stopMinTimeout();
}

void JCdaStartupCoordinator::onParallelDone(bool) {
    if (!_active) return;
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // The recorded flag decides, not the director's argument. The spec is added to the provider's
    // collector before the report, so the listener finds it there.
    if (_verified) {
        stopTimeout();
        const JSpecCollectorEntry candidate = _candidates.getEntries().front();
        if (_specCollector != NULL) _specCollector->addSpec(candidate.spec, candidate.extra);
        report(_verifiedAddress);
        return;
    }
    // With two addresses and the first failing after 200 ms, the run stays open here until the
    // tick at 1000 ms tries the second.
    if (isMinTimeoutArmed()) return;
    stopTimeout();
    report(emptyAddress());
}

void JCdaStartupCoordinator::onParallelTimedOut() {
    if (!_active) return;
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // The director was given the run's remaining time, so this and handleTimeout() can fall close
    // together. The first to report clears _active, and the other returns at its guard.
    stopMinTimeout();
    stopTimeout();
    report(emptyAddress());
}

void JCdaStartupCoordinator::handleTimeout() {
    if (!_active) return;
    JCdaStartupCoordinatorPtr self = shared_from_this();
    stopMinTimeout();
    // The time-out may fall during detection or verification, so both are cancelled.
    _detector->cancel();
    _director->cancel();
    report(emptyAddress());
}

void JCdaStartupCoordinator::cancel() {
    JCdaStartupCoordinatorPtr self = shared_from_this();
    // Cleared ahead of the cancels, so callbacks they raise are ignored.
    _active = false;
    stopMinTimeout();
    stopTimeout();
    _detector->cancel();
    _director->cancel();
}

void JCdaStartupCoordinator::report(const JAddressPtr& address) {
    _active = false;
    // The argument may refer to _verifiedAddress, which is lost if the listener releases the run
    // or starts it again. The copy keeps the address valid throughout the call.
    JAddressPtr kept = address;
    if (_listener != NULL) _listener->startupCdaFinished(kept);
}

}  // namespace jinet
}  // namespace sockets
