/*
 * Runs one check of a spec through a JSpecVerifier and folds its three outcomes (verified, failed,
 * timed out) into one listener call. The run is wired by the setters after create, and start then
 * hands the address with its key to the verifier. The _active flag links start, cancel and the
 * callbacks: it is set before verifying and cleared before reporting.
 */
#include "JCdaVerifyCoordinator.h"

#include "JCdaCoordinator.h"

#include <cstring>
#include <new>

#include "JInetConfig.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

VrResult JCdaVerifyCoordinator::create(JCdaVerifyCoordinatorPtr& out) {
    out.reset();
    JSpecVerifierPtr verifier;
    VrResult result = JSpecVerifier::create(verifier);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JCdaVerifyCoordinatorPtr run(new (std::nothrow) JCdaVerifyCoordinator());
    if (!run) return VR_RESULT_NEW(VrError::eNoMemory);
    run->_verifier = verifier;
    // The verifier keeps a plain pointer to the run, so the destructor has to take it back.
    verifier->setListener(run.get());
    out = run;
    return VrResult(VrError::eNoError);
}

JCdaVerifyCoordinator::~JCdaVerifyCoordinator() {
    JSpecVerifierPtr verifier;
    verifier.swap(_verifier);
    if (verifier) {
        // Unhooked before cancelling, so a callback out of cancel cannot reach a half-destroyed
        // run.
        verifier->setListener(NULL);
        verifier->cancel();
    }
}

JAddressPtr JCdaVerifyCoordinator::emptyAddress() { return emptyCdaAddress(_config); }

void JCdaVerifyCoordinator::start(jscheduler::IScheduler* scheduler, vruint32 ms) {
    JCdaVerifyCoordinatorPtr self = shared_from_this();
    vrLog(1, NULL, NULL, "Started CDA Verify, address = %s, allotted time = %ums",
          _address ? _address->toString().c_str() : "<none>", ms);
    std::shared_ptr<VrMemBlock> key;
    if (_targets != NULL && _address) {
        _targets->selectAddress(_address);
        _targets->findAddress(_address, key);
    }
    // An address no longer in the list is verified with an empty key block.
    if (!key) key.reset(new (std::nothrow) VrMemBlock());
    // Set before verify: a result delivered inside that call would otherwise be dropped by the
    // _active check.
    _active = true;
    _verifier->setTarget(_address, key);
    _verifier->verify(scheduler, ms);
}

void JCdaVerifyCoordinator::cancel() {
    _active = false;
    _verifier->cancel();
}

void JCdaVerifyCoordinator::verified() {
    if (!_active) return;
    JCdaVerifyCoordinatorPtr self = shared_from_this();
    // Must precede the report, because the provider's verifyCdaFinished reads an empty collector
    // as failure.
    if (_specCollector != NULL) _specCollector->addSpec(_spec, _extra);
    report(_address);
}

void JCdaVerifyCoordinator::verifyFailed(const VrResult&) { failed(); }

void JCdaVerifyCoordinator::verifyTimedOut() { failed(); }

void JCdaVerifyCoordinator::failed() {
    if (!_active) return;
    JCdaVerifyCoordinatorPtr self = shared_from_this();
    report(emptyAddress());
}

void JCdaVerifyCoordinator::report(const JAddressPtr& address) {
    _active = false;
    JAddressPtr kept = address;
    if (_listener != NULL) _listener->verifyCdaFinished(kept);
}

}  // namespace jinet
}  // namespace sockets
