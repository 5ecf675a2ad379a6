/*
 * Drives proxy and connection detection with two nested state machines. The outer run picks a
 * target address and starts the inner run on it; the inner run builds its phases, starts them one
 * by one and reports back, which makes the outer run finish, move to the next address or pause.
 * Both judge success by whether the shared spec collector has entries, not by a result passed
 * along. Each level has its own deadline and an active flag that makes late callbacks return
 * early. Listeners are raw pointers, so they are cleared before a run or phase is let go.
 */
#include "JCdaCoordinator.h"

#include <cstring>
#include <new>

#include "VrLog.h"
#include "VrTime.h"

namespace sockets {
namespace jinet {

// ---- single-address run ----

JSingleAddressCdaCoordinator::JSingleAddressCdaCoordinator()
    : _listener(NULL), _config(NULL), _specStore(NULL), _specCollector(NULL), _current(0), _active(false) {}

// cancel() can't be used here: it calls shared_from_this(), which no longer works once the last
// owner is gone.
JSingleAddressCdaCoordinator::~JSingleAddressCdaCoordinator() { clearPhases(); }

VrResult JSingleAddressCdaCoordinator::create(JSingleAddressCdaCoordinatorPtr& out) {
    out.reset();
    JSingleAddressCdaCoordinatorPtr run(new (std::nothrow) JSingleAddressCdaCoordinator());
    if (!run) return VR_RESULT_NEW(VrError::eNoMemory);
    out = run;
    return VrResult(VrError::eNoError);
}

// The list is swapped into a local first, so a nested call finds it empty and the phases live
// until the loop ends. Clearing the listener before cancelling keeps a phase from calling
// phaseFinished() during its own cancellation.
void JSingleAddressCdaCoordinator::clearPhases() {
    std::vector<ICdaPhasePtr> phases;
    phases.swap(_phases);
    for (const ICdaPhasePtr& phase : phases) {
        phase->setListener(NULL);
        phase->cancel();
    }
    _current = 0;
}

// The deadline covers the phases together. With 20000 ms, a first phase that takes 5000 ms leaves
// about 15000 ms for the second.
void JSingleAddressCdaCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    JSingleAddressCdaCoordinatorPtr self = shared_from_this();
    clearPhases();
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    _active = true;
    VrString text = _target ? _target->toString() : VrString("");
    vrLog(1, NULL, NULL, "Running CDA to %s, time left = %ums", text.c_str(), timeoutMs);
    VrResult created = createPhases();
    if (created.isError()) {
        VrResult failure(created, "Error occurred", __FILE__, __LINE__, NULL);
        stopTimeout();
        vrLogResultText(2, NULL, failure, "Failed to create the CDA phases");
        report();
        return;
    }
    runCurrentPhase();
}

// The manual settings are loaded again at each start. If neither kind of phase is enabled the list
// stays empty, and runCurrentPhase() then reports a failed run at once.
VrResult JSingleAddressCdaCoordinator::createPhases() {
    _manualSettings.load();
    clearPhases();
    if (_manualSettings.isManualEnabled()) {
        VrResult r = addManualPhase();
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    if (_manualSettings.isDetectionAllowed()) {
        VrResult r = addCdaPhase();
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    _current = 0;
    return VrResult(VrError::eNoError);
}

VrResult JSingleAddressCdaCoordinator::addManualPhase() {
    JCdaPhaseCoordinatorManualPtr phase;
    VrResult r = JCdaPhaseCoordinatorManual::create(phase);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Adding to the vector can throw; the exception is turned into a result here because the
    // callers work with error codes.
    try {
        addPhase(phase);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

VrResult JSingleAddressCdaCoordinator::addCdaPhase() {
    JCdaPhaseCoordinatorCDAPtr phase;
    VrResult r = JCdaPhaseCoordinatorCDA::create(phase);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (_config != NULL) {
        phase->setSnifferCreators(_config->getSniffers());
        // The phase receives a pointer into the configuration's own data, so the configuration
        // must outlive the phase.
        phase->setScriptProcessorCreators(&_config->getScriptProcessorCreators());
        phase->setTargetUrl(_config->getProductUrl());
    }
    phase->setPorts(_ports);
    try {
        addPhase(phase);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

// Settings are handed over once, when the phase is built. A setter called on the run after its
// start takes effect at the next start. The listener, store and collector are raw pointers that
// the phase does not own.
void JSingleAddressCdaCoordinator::addPhase(const ICdaPhasePtr& phase) {
    phase->setConfig(_config);
    phase->setSpecStore(_specStore);
    phase->setAuthProvider(_authProvider);
    phase->setTarget(_target, _targetKey);
    phase->setListener(this);
    phase->setSpecCollector(_specCollector);
    phase->setProtocol(_protocol.get());
    _phases.push_back(phase);
}

void JSingleAddressCdaCoordinator::runCurrentPhase() {
    if (_current < _phases.size()) {
        // The local copy keeps the phase alive through its own start(), even if a callback from
        // there clears the list.
        ICdaPhasePtr phase = _phases[_current];
        phase->start(_scheduler, _deadline.getRemaining());
        return;
    }
    stopTimeout();
    VrString text = _target ? _target->toString() : VrString("");
    vrLog(1, NULL, NULL, "CDA to %s, failed", text.c_str());
    report();
}

// An empty or absent collector counts as failure and moves on. With two phases the index goes 0,
// 1, 2, and 2 ends the run as failed.
void JSingleAddressCdaCoordinator::phaseFinished() {
    if (!_active) return;
    JSingleAddressCdaCoordinatorPtr self = shared_from_this();
    if (_specCollector == NULL || _specCollector->getEntries().empty()) {
        ++_current;
        runCurrentPhase();
        return;
    }
    stopTimeout();
    VrString text = _target ? _target->toString() : VrString("");
    vrLog(1, NULL, NULL, "CDA to %s, success", text.c_str());
    report();
}

// The phases are dropped before the report, so none of them can finish into a run that has already
// ended.
void JSingleAddressCdaCoordinator::handleTimeout() {
    if (!_active) return;
    JSingleAddressCdaCoordinatorPtr self = shared_from_this();
    clearPhases();
    VrString text = _target ? _target->toString() : VrString("");
    vrLog(1, NULL, NULL, "CDA to %s, timeout", text.c_str());
    report();
}

void JSingleAddressCdaCoordinator::cancel() {
    JSingleAddressCdaCoordinatorPtr self = shared_from_this();
    // Cleared first, so a callback arriving while the timer and phases are being stopped returns
    // early.
    _active = false;
    stopTimeout();
    clearPhases();
}

void JSingleAddressCdaCoordinator::report() {
    JSingleAddressCdaCoordinatorPtr self = shared_from_this();
    _active = false;
    // The listener gets a reference to this local copy, not to the member. The full run may call
    // setTarget() and start() from inside the callback, which would change the member under the
    // reference.
    JAddressPtr target = _target;
    if (_listener != NULL) _listener->cdaFinished(target);
}

// ---- full run ----

JCdaCoordinator::JCdaCoordinator()
    : _listener(NULL), _targets(NULL), _config(NULL), _specCollector(NULL), _startTime(0), _tried(0), _active(false) {}

// The inner run is held through a raw listener pointer to this object, and getSingleAddressRun()
// lets others share it. It is therefore detached before being cancelled.
JCdaCoordinator::~JCdaCoordinator() {
    JSingleAddressCdaCoordinatorPtr single;
    single.swap(_single);
    if (single) {
        single->setListener(NULL);
        single->cancel();
    }
}

VrResult JCdaCoordinator::create(JCdaCoordinatorPtr& out) {
    out.reset();
    JSingleAddressCdaCoordinatorPtr single;
    VrResult r = JSingleAddressCdaCoordinator::create(single);
    if (r.isError()) return VR_RESULT_WRAP(r);
    JCdaCoordinatorPtr run(new (std::nothrow) JCdaCoordinator());
    if (!run) return VR_RESULT_NEW(VrError::eNoMemory);
    run->_single = single;
    single->setListener(run.get());
    out = run;
    return VrResult(VrError::eNoError);
}

// Returns a null pointer if memory runs out, so a listener may be handed no address object at all.
JAddressPtr emptyCdaAddress(JInetConfig* config) {
    jscheduler::IPV6 none;
    memset(none.bytes, 0, sizeof(none.bytes));
    IAddressResolverPtr resolver;
    if (config != NULL) resolver = config->getAddressResolver();
    try {
        return std::make_shared<JAddress>(resolver, VrString(""), 0, none);
    } catch (const std::bad_alloc&) {
        return JAddressPtr();
    }
}

JAddressPtr JCdaCoordinator::emptyAddress() { return emptyCdaAddress(_config); }

// The pause timer and the overall timer share the scheduler. The allotted time runs on through the
// pauses, so a time-out can end the run while it is pausing.
void JCdaCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 allottedMs) {
    JCdaCoordinatorPtr self = shared_from_this();
    const vruint32 count = _targets != NULL ? _targets->getAddressCount() : 0;
    if (count == 0) {
        report(emptyAddress());
        return;
    }
    _scheduler = scheduler;
    _minScheduler = scheduler;
    _deadline.set(static_cast<vrint32>(allottedMs));
    startTimeout(allottedMs);
    _startTime = VrTime::getMillisecondsSinceBoot();
    _active = true;
    vrLog(1, NULL, NULL, "Started FULL CDA, address count = %u, allotted time = %ums", count, allottedMs);
    _tried = 0;
    nextAddress();
}

void JCdaCoordinator::nextAddress() {
    // The address's time is what remains: with none left the run is over.
    if (_deadline.isExpired()) {
        stopTimeout();
        timedOut();
        return;
    }
    JAddressPtr address;
    std::shared_ptr<VrMemBlock> key;
    if (_targets != NULL && _targets->takeCurrentAddress(address, key)) {
        _single->setTarget(address, key);
        // An address gets the whole remaining time, not an equal share: of 60000 ms, a first
        // address that takes 45000 ms leaves 15000 ms for the next.
        _single->start(_scheduler, _deadline.getRemaining());
        return;
    }
    stopTimeout();
    _single->cancel();
    vrLog(1, NULL, NULL, "FULL CDA, no target address");
    report(_single->getTarget());
}

// Called from inside the inner run's report, and it may start that same run again before
// returning. That is why the inner run touches nothing after telling its listener.
void JCdaCoordinator::cdaFinished(const JAddressPtr& target) {
    if (!_active) return;
    JCdaCoordinatorPtr self = shared_from_this();
    if (_specCollector != NULL && !_specCollector->getEntries().empty()) {
        vrLog(1, NULL, NULL, "Connection Detection success, ellapsed time = %u ms",
              VrTime::getMillisecondsSinceBoot() - _startTime);
        stopMinTimeout();
        stopTimeout();
        report(target);
        return;
    }
    // The count is read anew after each address, since the list may have changed during the run.
    const vruint32 count = _targets != NULL ? _targets->getAddressCount() : 0;
    if (count == 0) {
        stopMinTimeout();
        stopTimeout();
        vrLog(1, NULL, NULL, "FULL CDA, no more addresses");
        report(emptyAddress());
        return;
    }
    ++_tried;
    _targets->selectNextAddress(true);
    // With three addresses, the third failure makes the counter 3, which is no longer below the
    // count. It is reset and the pause begins; a single address is followed by a pause after each
    // failure.
    if (_tried < count) {
        nextAddress();
        return;
    }
    _tried = 0;
    startMinTimeout(kPauseMs);
}

// The list may have been emptied during the pause. In that case the run ends with the last address
// tried, otherwise a new pass begins.
void JCdaCoordinator::handleMinTimeout() {
    if (!_active) return;
    JCdaCoordinatorPtr self = shared_from_this();
    if (_targets == NULL || _targets->getAddressCount() == 0) {
        stopTimeout();
        _single->cancel();
        vrLog(1, NULL, NULL, "FULL CDA, no more addresses after pause");
        report(_single->getTarget());
        return;
    }
    vrLog(0, NULL, NULL, "FULL CDA, pause finished");
    nextAddress();
}

void JCdaCoordinator::handleTimeout() {
    if (!_active) return;
    JCdaCoordinatorPtr self = shared_from_this();
    timedOut();
}

// Reached from the timer and from nextAddress() when no time is left. Cancelling the inner run
// tells nobody, so the listener hears this one report.
void JCdaCoordinator::timedOut() {
    stopMinTimeout();
    _single->cancel();
    vrLog(1, NULL, NULL, "FULL CDA, timeout");
    report(_single->getTarget());
}

void JCdaCoordinator::cancel() {
    JCdaCoordinatorPtr self = shared_from_this();
    _active = false;
    stopMinTimeout();
    stopTimeout();
    _single->cancel();
}

// The flag is cleared before the call, so a listener that starts the run again from the callback
// does not have its new state overwritten. The address is copied because the argument may refer to
// the inner run's own member.
void JCdaCoordinator::report(const JAddressPtr& target) {
    _active = false;
    JAddressPtr address = target;
    if (_listener != NULL) _listener->cdaFinished(address);
}

}  // namespace jinet
}  // namespace sockets
