/*
 * Carries one detection phase from its start to a single report. begin() arms the clock and
 * empties the candidate collector, a detector fills it, candidatesDetected() ranks it and starts
 * the verify coordinator, and either verifyFinished() or the time-out ends in report(). The base
 * holds this shared tail; the two derived phases add their detectors and wire them to the same
 * _candidates. _active turns away callbacks that arrive after the end, while _detecting marks the
 * first half of a run. Settings are forwarded to the collaborators as they are set, so they belong
 * before start().
 */
#include "JCdaPhases.h"

#include <new>

#include "VrLog.h"

namespace sockets {
namespace jinet {

// ---- base ----

JCdaPhaseCoordinatorBase::JCdaPhaseCoordinatorBase(const JVerifyCoordinatorPtr& verifier)
    : _verifier(verifier), _listener(NULL), _protocol(NULL), _active(false) {
    // The verifier gets a pointer to the very collector the detectors fill, so no list changes
    // hands when detection ends.
    _verifier->setSpecCollector(&_candidates);
    _verifier->setListener(this);
}

JCdaPhaseCoordinatorBase::~JCdaPhaseCoordinatorBase() {
    JVerifyCoordinatorPtr verifier;
    // Swapping empties the member first, and the listener is cleared before the cancel, so a
    // finish raised by cancelling cannot reach an object that is being destroyed.
    verifier.swap(_verifier);
    if (verifier) {
        verifier->setListener(NULL);
        verifier->cancel();
    }
}

void JCdaPhaseCoordinatorBase::setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) {
    _target = target;
    _verifier->setTarget(target, targetKey);
}

void JCdaPhaseCoordinatorBase::setProtocol(IJInetProtocol* protocol) {
    _protocol = protocol;
    // The protocol is asked again for its ranker in candidatesDetected(), so it has to stay alive
    // until the run has ranked its candidates.
    _verifier->setSpecCompiler(protocol ? protocol->getSpecCompiler() : NULL);
}

void JCdaPhaseCoordinatorBase::begin(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    _scheduler = scheduler;
    // Detection and verification share this one budget: of 10000 ms, a detection that takes 4000
    // leaves about 6000 for the verifier.
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    // Drops the candidates of an earlier run before the derived start() lets a detector add new
    // ones.
    _candidates.clear();
    _active = true;
}

void JCdaPhaseCoordinatorBase::candidatesDetected() {
    VrString target = _target ? _target->toString() : VrString("");
    VrString name = getName();
    vrLog(1, NULL, NULL, "Detected %u connections to %s, source: %s",
          static_cast<vruint32>(_candidates.getEntries().size()), target.c_str(), name.c_str());
    // Sorts in place, so it has to come before the verifier starts on the same collector. Without
    // a protocol the sort gets a null ranker.
    _candidates.sortByRank(_protocol ? _protocol->getSpecRanker() : NULL);
    // Started with nothing to verify too: it reports at once.
    _verifier->start(_scheduler, _deadline.getRemaining());
}

void JCdaPhaseCoordinatorBase::verifyFinished() {
    // A finish that comes after the time-out or a cancel ends here, which keeps the listener from
    // hearing twice.
    if (!_active) return;
    stopTimeout();
    report();
}

void JCdaPhaseCoordinatorBase::handleTimeout() {
    if (!_active) return;
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // Detectors stop before the verifier, so that a late detection result cannot start the
    // verifier again once it is cancelled.
    stopOnTimeout();
    _verifier->cancel();
    report();
}

void JCdaPhaseCoordinatorBase::report() {
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // Cleared before the callback, so a listener that starts the phase again from there does not
    // have its new run marked inactive. The local pointer keeps the object alive if the listener
    // drops its own.
    _active = false;
    if (_listener != NULL) _listener->phaseFinished();
}

// ---- Manual phase ----

JCdaPhaseCoordinatorManual::JCdaPhaseCoordinatorManual(const JVerifyCoordinatorPtr& verifier,
                                                       const JManualDetectorPtr& detector)
    : JCdaPhaseCoordinatorBase(verifier), _detector(detector), _detecting(false) {
    _detector->setSpecCollector(&_candidates);
    _detector->setListener(this);
}

JCdaPhaseCoordinatorManual::~JCdaPhaseCoordinatorManual() {
    JManualDetectorPtr detector;
    // getDetector() hands out the shared pointer, so the detector may outlive the phase. Its raw
    // pointers to the phase and to _candidates are therefore taken back before the base is
    // destroyed.
    detector.swap(_detector);
    if (detector) {
        detector->setListener(NULL);
        detector->setSpecCollector(NULL);
        detector->cancel();
    }
}

VrResult JCdaPhaseCoordinatorManual::create(JCdaPhaseCoordinatorManualPtr& out) {
    // A failure at any step below leaves the caller with a null pointer, not with the phase it
    // held before.
    out.reset();
    JVerifyCoordinatorPtr verifier;
    VrResult result = JVerifyCoordinator::create(verifier);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JManualDetectorPtr detector;
    result = JManualDetector::create(detector);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JCdaPhaseCoordinatorManualPtr phase(new (std::nothrow) JCdaPhaseCoordinatorManual(verifier, detector));
    if (!phase) return VR_RESULT_NEW(VrError::eNoMemory);
    out = phase;
    return VrResult(VrError::eNoError);
}

void JCdaPhaseCoordinatorManual::setProtocol(IJInetProtocol* protocol) {
    JCdaPhaseCoordinatorBase::setProtocol(protocol);
    if (protocol) _detector->setProtocol(protocol->getProtocolId());
}

void JCdaPhaseCoordinatorManual::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    begin(scheduler, timeoutMs);
    // Set before the detector starts, since a finish raised from within its start() would
    // otherwise be dropped by the guard in manualDetectFinished().
    _detecting = true;
    _detector->start(scheduler, _deadline.getRemaining());
}

void JCdaPhaseCoordinatorManual::manualDetectFinished() {
    if (!_detecting || !_active) return;
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // Cleared before the hand-over, so a second finish cannot start another verification.
    _detecting = false;
    candidatesDetected();
}

void JCdaPhaseCoordinatorManual::stopOnTimeout() {
    // Resolutions still out would otherwise start a verification after the report.
    _detecting = false;
    _detector->cancel();
}

void JCdaPhaseCoordinatorManual::cancel() {
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // Cleared first, so a callback raised by the cancels below returns at its guard and nobody is
    // told.
    _active = false;
    stopTimeout();
    _detecting = false;
    _detector->cancel();
    _verifier->cancel();
}

// ---- CDA phase ----

JCdaPhaseCoordinatorCDA::JCdaPhaseCoordinatorCDA(const JVerifyCoordinatorPtr& verifier,
                                                 const JDetectProcessorPtr& processor,
                                                 const std::shared_ptr<JProxyDiscoveryCoordinator>& discovery)
    : JCdaPhaseCoordinatorBase(verifier), _processor(processor), _discovery(discovery), _detecting(false) {
    // Discovery puts proxies into _proxyCollector, which passes them to the processor as its
    // listener, and the processor puts its specs into _candidates.
    _discovery->setListener(this);
    _discovery->setProxyCollector(&_proxyCollector);
    _processor->setListener(this);
    _processor->setSpecCollector(&_candidates);
    _proxyCollector.setListener(_processor.get());
}

JCdaPhaseCoordinatorCDA::~JCdaPhaseCoordinatorCDA() {
    std::shared_ptr<JProxyDiscoveryCoordinator> discovery;
    discovery.swap(_discovery);
    if (discovery) {
        discovery->setListener(NULL);
        discovery->cancel();
    }
    // Releases discovery ahead of the processor, because proxies it finds are passed on to the
    // processor through the collector.
    discovery.reset();
    JDetectProcessorPtr processor;
    processor.swap(_processor);
    if (processor) {
        processor->setListener(NULL);
        processor->stop();
    }
}

VrResult JCdaPhaseCoordinatorCDA::create(JCdaPhaseCoordinatorCDAPtr& out) {
    out.reset();
    JVerifyCoordinatorPtr verifier;
    VrResult result = JVerifyCoordinator::create(verifier);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JDetectProcessorPtr processor;
    result = JDetectProcessor::create(processor);
    if (result.isError()) return VR_RESULT_WRAP(result);
    std::shared_ptr<JProxyDiscoveryCoordinator> discovery;
    result = JProxyDiscoveryCoordinator::create(discovery);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JCdaPhaseCoordinatorCDAPtr phase(new (std::nothrow) JCdaPhaseCoordinatorCDA(verifier, processor, discovery));
    if (!phase) return VR_RESULT_NEW(VrError::eNoMemory);
    out = phase;
    return VrResult(VrError::eNoError);
}

void JCdaPhaseCoordinatorCDA::setConfig(JInetConfig* config) {
    _verifier->setConfig(config);
    _proxyCollector.setConfig(config);
    _processor->setConfig(config);
}

void JCdaPhaseCoordinatorCDA::setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) {
    JCdaPhaseCoordinatorBase::setTarget(target, targetKey);
    _processor->setTarget(target, targetKey);
}

void JCdaPhaseCoordinatorCDA::setProtocol(IJInetProtocol* protocol) {
    JCdaPhaseCoordinatorBase::setProtocol(protocol);
    _processor->setCandidateGenerator(protocol ? protocol->getCandidateGenerator() : NULL);
}

void JCdaPhaseCoordinatorCDA::setSnifferCreators(const std::shared_ptr<TProxySnifferCreatorList>& creators) {
    // Discovery receives a raw pointer, so this member is what keeps the list alive for it.
    _sniffers = creators;
    _discovery->setSnifferCreators(_sniffers.get());
}

void JCdaPhaseCoordinatorCDA::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    begin(scheduler, timeoutMs);
    _detecting = true;
    _processor->start(scheduler, _deadline.getRemaining());
    // The processor may have finished, or the phase been cancelled, from within the start above;
    // discovery would then run for nobody.
    if (!_detecting || !_active) return;
    // Proxies found reach the processor while it already tries the direct candidates.
    _discovery->start(scheduler, _deadline.getRemaining());
}

void JCdaPhaseCoordinatorCDA::discoveryFinished() {
    if (!_detecting || !_active) return;
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // The end of discovery does not end detection: _detecting stays set until detectionFinished().
    // Proxies are stored before the processor is told, as that call may itself finish the
    // detection.
    _proxyCollector.storeProxies();
    _processor->onProxyDiscoveryFinished();
}

void JCdaPhaseCoordinatorCDA::detectionFinished() {
    if (!_detecting || !_active) return;
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    // Cleared before discovery is cancelled, so a discoveryFinished() raised by the cancel is
    // ignored.
    _detecting = false;
    _discovery->cancel();
    _proxyCollector.storeProxies();
    candidatesDetected();
}

void JCdaPhaseCoordinatorCDA::stopOnTimeout() {
    // Read before it is cleared. If the time-out falls during verification, detectionFinished()
    // has already stored the proxies and they are not stored a second time.
    const bool detecting = _detecting;
    _detecting = false;
    _discovery->cancel();
    _processor->stop();
    // What discovery found so far is kept for the next run, as at every other end.
    if (detecting) _proxyCollector.storeProxies();
}

void JCdaPhaseCoordinatorCDA::cancel() {
    std::shared_ptr<JCdaPhaseCoordinatorBase> self = shared_from_this();
    _active = false;
    stopTimeout();
    _detecting = false;
    // A cancel may fall in either half of the run, so the detectors and the verifier are all
    // stopped.
    _discovery->cancel();
    _processor->stop();
    _verifier->cancel();
}

}  // namespace jinet
}  // namespace sockets
