/*
 * Walks the collector's entries by index, giving each one to the single verifier until one
 * verifies, the entries run out or the deadline passes. verifyNext starts an attempt; the
 * verifier's callbacks either move the index on or end the walk through finish. _active marks a
 * walk under way and makes late callbacks harmless to it, and _inVerify tells an answer given
 * inside verify from one that comes later.
 */
#include "JVerifyCoordinator.h"

#include <new>

namespace sockets {
namespace jinet {

JVerifyCoordinator::JVerifyCoordinator()
    : _specCollector(NULL), _resultCollector(NULL), _listener(NULL), _current(0), _active(false), _inVerify(false) {}

JVerifyCoordinator::~JVerifyCoordinator() {
    // getVerifier hands out shared pointers, so the verifier can outlive this object; clearing its
    // listener keeps it from calling a destroyed coordinator.
    JSpecVerifierPtr verifier;
    verifier.swap(_verifier);
    if (verifier) verifier->setListener(NULL);
}

VrResult JVerifyCoordinator::create(JVerifyCoordinatorPtr& out) {
    JSpecVerifierPtr verifier;
    VrResult r = JSpecVerifier::create(verifier);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JVerifyCoordinator* raw = new (std::nothrow) JVerifyCoordinator();
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JVerifyCoordinatorPtr coordinator(raw);
    coordinator->_verifier = verifier;
    verifier->setListener(coordinator.get());
    out = coordinator;
    return VrResult(VrError::eNoError);
}

void JVerifyCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    JVerifyCoordinatorPtr self = shared_from_this();
    _scheduler = scheduler;
    // The timer ends the whole walk, while the deadline tells each attempt what is left. With
    // 45,000 ms in all, a first attempt that uses up the verifier's 30,000 ms leaves 15,000 ms for
    // the next.
    _deadline = _timeProvider ? VrDeadline(static_cast<vrint32>(timeoutMs), _timeProvider)
                              : VrDeadline(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    _current = 0;
    _active = true;
    verifyNext();
}

void JVerifyCoordinator::cancel() {
    JVerifyCoordinatorPtr self = shared_from_this();
    _active = false;
    stopTimeout();
    _verifier->cancel();
}

void JVerifyCoordinator::finish() {
    // The state is settled before the call because the listener may start a new walk or release
    // this object; nothing here is touched afterwards.
    _active = false;
    stopTimeout();
    if (_listener) _listener->verifyFinished();
}

void JVerifyCoordinator::verifyNext() {
    // A verifier that answers at once calls back into this walk; the loop keeps the stack flat.
    while (_active) {
        const JSpecCollectorEntries* entries = _specCollector ? &_specCollector->getEntries() : NULL;
        if (entries == NULL || _current >= entries->size() || _deadline.isExpired()) {
            finish();
            return;
        }
        // A copy, so the entry's spec and extra stay alive if the collector changes during verify.
        JSpecCollectorEntry entry = (*entries)[_current];
        if (entry.extra) entry.extra->pingTimes.clear();
        _verifier->setSpec(entry.spec, entry.extra);
        const size_t tried = _current;
        _inVerify = true;
        _verifier->verify(_scheduler, _deadline.getRemaining());
        _inVerify = false;
        // Still on this candidate: its attempt runs, or the walk ended.
        if (!_active || _current == tried) return;
    }
}

void JVerifyCoordinator::verified() {
    JVerifyCoordinatorPtr self = shared_from_this();
    if (!_active) return;
    const JSpecCollectorEntries* entries = _specCollector ? &_specCollector->getEntries() : NULL;
    // The index is checked again because the collector may have changed while the attempt ran.
    if (_resultCollector && entries && _current < entries->size()) {
        JSpecCollectorEntry entry = (*entries)[_current];
        _resultCollector->addSpec(entry.spec, entry.extra);
    }
    finish();
}

void JVerifyCoordinator::verifyFailed(const VrResult&) {
    JVerifyCoordinatorPtr self = shared_from_this();
    if (!_active) return;
    ++_current;
    if (!_inVerify) verifyNext();
}

void JVerifyCoordinator::verifyTimedOut() { verifyFailed(VrResult()); }

void JVerifyCoordinator::handleTimeout() {
    JVerifyCoordinatorPtr self = shared_from_this();
    if (!_active) return;
    // The running attempt is stopped first, so it cannot report after the listener has heard the
    // end; no result is added.
    _verifier->cancel();
    finish();
}

}  // namespace jinet
}  // namespace sockets
