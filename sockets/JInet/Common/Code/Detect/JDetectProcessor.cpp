/*
 * Races candidate routes to a target and hands the ones that worked, best rank first, to a spec
 * collector. The processor makes detectors for direct routes at start and for proxies as they are
 * registered; the tracker keeps them pending until their start delay is over, then active, and
 * feeds idle ones to the parallel director while it has room. Outcomes come back through the
 * collector callbacks, which set how long to wait for a better route. The run ends when that wait
 * or the director's time-out expires, when discovery and all detectors are done, or on stop.
 * Callbacks can re-enter or release these objects, hence the self pointers and copied lists.
 */
#include "JDetectProcessor.h"

#include <algorithm>
#include <new>

#include "VrLog.h"
#include "VrTime.h"

namespace sockets {
namespace jinet {

namespace {

const char* const kComponent = "JInet";

// Strictly greater, so the stable sort keeps detectors of equal rank in the order they were added.
bool rankedAhead(const JConnectDetectorBasePtr& a, const JConnectDetectorBasePtr& b) {
    return a->getSpec()->priority.rank() > b->getSpec()->priority.rank();
}

// Compares by signed difference because the millisecond clock wraps at 32 bits. With a due at
// 0xFFFFFFF0 and b at 0x10, the difference is -32, so a comes first although its number is larger.
// This holds while the two times are less than 2^31 ms apart.
bool dueEarlier(const JDetectorTracker::PendingEntry& a, const JDetectorTracker::PendingEntry& b) {
    return static_cast<vrint32>(a.dueTime - b.dueTime) < 0;
}

// Only detectors that go through a proxy can take a registered proxy: a direct spec's empty
// proxy would otherwise match a registration of type 0 and take its priority.
bool usesProxy(const JConnectDetectorBasePtr& detector, const ProxyAddress& proxy) {
    const ProxyAddress& own = detector->getSpec()->proxy;
    return own.type != JProxyType::eNone && own.matches(proxy);
}

// The spec keeps its own address form; byName and ipv6 feed the new priority, so two detectors of
// one proxy can still rank differently after a merge.
void takeProxy(JConnectionSpec& spec, const ProxyAddress& proxy, const ProxyPriority& priority,
               const ProxySourceFlags& sources) {
    spec.proxy.merge(proxy);
    spec.priority = detectorPriority(priority, spec.byName != 0, spec.ipv6 != 0);
    spec.sources = sources;
}

// Start delays: the better the rank, the sooner; at or below 0 at once.
vrint32 directDelay(const ProxyPriority& priority) { return 10 * (200 - static_cast<vrint32>(priority.rank())); }
// Rank 80 gives 200 ms, rank 100 or more starts at once. The cast to signed matters: a rank of 120
// has to give -200, not a huge unsigned delay.
vrint32 proxyDelay(const ProxyPriority& priority) { return 10 * (100 - static_cast<vrint32>(priority.rank())); }

}  // namespace

// --- JDetectorTracker ------------------------------------------------------------------------

JDetectorTracker::JDetectorTracker() : _scheduler(NULL), _started(false) {}

JDetectorTracker::~JDetectorTracker() {
    // The armed activation task holds this tracker weakly: it finds nothing when it runs.
    std::vector<JConnectDetectorBasePtr> active;
    // The lists are emptied before the detectors are released, so the members no longer hold them
    // while detector destructors run. The locals go at the end of the body, after the director
    // reference.
    active.swap(_active);
    std::vector<PendingEntry> pending;
    pending.swap(_pending);
    _director.reset();
}

void JDetectorTracker::sortActive() { std::stable_sort(_active.begin(), _active.end(), rankedAhead); }

void JDetectorTracker::sortPending() { std::stable_sort(_pending.begin(), _pending.end(), dueEarlier); }

// Takes a detector at any time, before or after start: until start it is only stored, since
// startDetectors and armActivation do nothing yet. A null detector is ignored, and one that cannot
// be stored for lack of memory is dropped without a report.
void JDetectorTracker::addDetector(const JConnectDetectorBasePtr& detector, vrint32 delayMs) {
    if (!detector) return;
    std::shared_ptr<JDetectorTracker> self = shared_from_this();
    try {
        if (delayMs < 1) {
            _active.push_back(detector);
        } else {
            PendingEntry entry;
            entry.detector = detector;
            // The delay counts from this call, not from start. The delay is stored too, so that
            // mergeProxy can later shift the due time by the difference.
            entry.dueTime = VrTime::getMillisecondsSinceBoot() + static_cast<vruint32>(delayMs);
            entry.delay = delayMs;
            _pending.push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    if (delayMs < 1) {
        sortActive();
        startDetectors();
        return;
    }
    sortPending();
    activateDue();
    armActivation();
}

// Moves every entry whose time has come to the active list. The front is read afresh each round
// because startDetectors can lead back into this tracker and change the pending list.
void JDetectorTracker::activateDue() {
    while (!_pending.empty() &&
           static_cast<vrint32>(_pending.front().dueTime - VrTime::getMillisecondsSinceBoot()) <= 0) {
        JConnectDetectorBasePtr detector = _pending.front().detector;
        // Removed before the push, so a nested call cannot activate the same entry twice; if the
        // push fails, the detector is dropped.
        _pending.erase(_pending.begin());
        try {
            _active.push_back(detector);
        } catch (const std::bad_alloc&) {
            continue;
        }
        sortActive();
        startDetectors();
    }
}

void JDetectorTracker::cancelActivation() {
    std::shared_ptr<DeferredActivationTask> armed = _activationTask.lock();
    _activationTask.reset();
    if (armed && _scheduler != NULL) _scheduler->cancelTask(armed);
}

// Keeps one timer, set for the earliest pending entry; each run of the task arms the next one.
// Relies on the pending list being sorted.
void JDetectorTracker::armActivation() {
    if (_pending.empty() || !_started || _scheduler == NULL) return;
    vrint32 left = static_cast<vrint32>(_pending.front().dueTime - VrTime::getMillisecondsSinceBoot());
    // The entry may have come due since the last check. Cast to unsigned, -5 would become a wait
    // of about 49 days.
    if (left < 0) left = 0;
    cancelActivation();
    std::shared_ptr<DeferredActivationTask> task;
    try {
        task = std::make_shared<DeferredActivationTask>(this, shared_from_this());
    } catch (const std::bad_alloc&) {
        return;
    }
    _activationTask = task;
    _scheduler->addTimedTask(task, static_cast<vruint32>(left));
}

void JDetectorTracker::DeferredActivationTask::executeTask(jscheduler::IScheduler*) {
    std::shared_ptr<JDetectorTracker> tracker = _weak.lock();
    if (!tracker) return;
    // Cleared first, so that armActivation below does not try to cancel the task that is running
    // now.
    tracker->_activationTask.reset();
    tracker->activateDue();
    tracker->armActivation();
}

void JDetectorTracker::start() {
    std::shared_ptr<JDetectorTracker> self = shared_from_this();
    // Has to come first: the calls below start and arm nothing while this is false.
    _started = true;
    sortPending();
    activateDue();
    armActivation();
    sortActive();
    startDetectors();
}

// Gives idle detectors to the director in rank order until it is full. Called again whenever a
// detector is added, comes due or a slot frees up, so it must tolerate nested calls.
void JDetectorTracker::startDetectors() {
    if (!_started || !_director || !_director->hasCapacity()) return;
    std::shared_ptr<JDetectorTracker> self = shared_from_this();
    jscheduler::JParallelDirectorPtr director = _director;
    // A starting detector may report at once and bring us back here: walk a copy.
    std::vector<JConnectDetectorBasePtr> ranked(_active);
    for (size_t i = 0; i < ranked.size(); ++i) {
        const JConnectDetectorBasePtr& detector = ranked[i];
        if (detector->getState() != JConnectDetectorBase::eIdle) continue;
        if (!director->hasCapacity()) break;
        // Marked before it is handed over: a nested call then skips it, and so does this loop for
        // a detector that a nested call has already started.
        detector->setRunning();
        director->addTaskFront(detector);
        director->resume();
    }
}

// Updates every detector that uses this proxy, whatever its state, and returns whether there was
// one. The caller makes new detectors only on false, which keeps a proxy registered twice from
// being tried twice.
bool JDetectorTracker::mergeProxy(const ProxyAddress& proxy, const ProxyPriority& priority,
                                  const ProxySourceFlags& sources) {
    std::shared_ptr<JDetectorTracker> self = shared_from_this();
    bool matched = false;
    for (size_t i = 0; i < _active.size(); ++i) {
        if (!usesProxy(_active[i], proxy)) continue;
        takeProxy(*_active[i]->getSpec(), proxy, priority, sources);
        matched = true;
    }
    sortActive();
    for (size_t i = 0; i < _pending.size(); ++i) {
        PendingEntry& entry = _pending[i];
        if (!usesProxy(entry.detector, proxy)) continue;
        takeProxy(*entry.detector->getSpec(), proxy, priority, sources);
        vrint32 delay = proxyDelay(priority);
        // Moves the due time as if the new delay had applied from the start. Added at 1000 with
        // rank 60, the entry is due at 1400; registered again with rank 90, its delay falls from
        // 400 to 100 and it is due at 1100. Unsigned wrap-around makes the negative step work.
        entry.dueTime += static_cast<vruint32>(delay - entry.delay);
        entry.delay = delay;
        matched = true;
    }
    sortPending();
    // The armed timer keeps its time: an entry now due sooner goes at the next check.
    activateDue();
    return matched;
}

// Idle detectors count as unfinished, as they may still be waiting for a slot. With no detectors
// at all the answer is true.
bool JDetectorTracker::isDone() {
    if (!_pending.empty()) return false;
    for (size_t i = 0; i < _active.size(); ++i) {
        vruint32 state = _active[i]->getState();
        if (state == JConnectDetectorBase::eIdle || state == JConnectDetectorBase::eRunning) return false;
    }
    return true;
}

// Returns how many unfinished candidates rank ahead of the best success, or -1 without a success,
// leaving both flags untouched. Needs the active list in rank order; failed detectors and pending
// ones do not count. Two running direct routes and one running proxy ahead of a success give 2.
vrint32 JDetectorTracker::getBestCandidate(bool& direct, bool& downgraded) {
    vrint32 count = 0;
    bool directCounted = false;
    for (size_t i = 0; i < _active.size(); ++i) {
        const JConnectDetectorBasePtr& detector = _active[i];
        const bool viaProxy = detector->getSpec()->proxy.type != JProxyType::eNone;
        switch (detector->getState()) {
            case JConnectDetectorBase::eIdle:
            case JConnectDetectorBase::eRunning:
                // Direct routes ahead count as one: they succeed or fail together.
                if (viaProxy) {
                    ++count;
                } else if (!directCounted) {
                    ++count;
                    directCounted = true;
                }
                break;
            case JConnectDetectorBase::eSucceeded:
                direct = !viaProxy;
                downgraded = detector->isDowngraded();
                return count;
            default:
                break;
        }
    }
    return -1;
}

// Hands over the successful specs, best rank first. The sort is repeated because the order of
// delivery is all the collector learns here about preference; a null collector gets nothing, but
// the timer is still cancelled.
void JDetectorTracker::reportCandidates(ISpecCollector* collector) {
    std::shared_ptr<JDetectorTracker> self = shared_from_this();
    cancelActivation();
    sortActive();
    if (collector == NULL) return;
    // The collector may release us: hand over from a copy.
    std::vector<JConnectDetectorBasePtr> ranked(_active);
    for (size_t i = 0; i < ranked.size(); ++i) {
        if (ranked[i]->getState() != JConnectDetectorBase::eSucceeded) continue;
        collector->addSpec(ranked[i]->getSpec(), ranked[i]->getExtra());
    }
}

// --- JDetectProcessor ------------------------------------------------------------------------

JDetectProcessor::JDetectProcessor(const jscheduler::JParallelDirectorPtr& director,
                                   const JDetectorTrackerPtr& tracker)
    : _director(director),
      _tracker(tracker),
      _discoveryFinished(false),
      _finished(false),
      _specCollector(NULL),
      _scheduler(NULL),
      _listener(NULL),
      _generator(NULL),
      _config(NULL),
      _collector(this),
      _detectorTarget(tracker.get()) {}

// Detectors hold a plain pointer to this object as their collector, so they have to be stopped
// before it goes. Without a scheduler the director was not started and there is nothing to cancel.
JDetectProcessor::~JDetectProcessor() {
    // Detectors still running stop with us; the director may outlive this through a detector.
    if (_director && _scheduler != NULL) _director->cancel();
    clearFinalizeTask();
}

VrResult JDetectProcessor::create(JDetectProcessorPtr& out) {
    out.reset();
    jscheduler::JParallelDirectorPtr director;
    VrResult r = jscheduler::JParallelDirector::create(director);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    director->setMaxParallel(kMaxRunning);
    JDetectorTracker* rawTracker = new (std::nothrow) JDetectorTracker();
    if (!rawTracker) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JDetectorTrackerPtr tracker(rawTracker);
    tracker->setDirector(director);
    JDetectProcessor* raw = new (std::nothrow) JDetectProcessor(director, tracker);
    if (!raw) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, __FUNCTION__);
    JDetectProcessorPtr processor(raw);
    // Only possible once the shared pointer exists. The weak link avoids a cycle, since the
    // processor owns the director.
    director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>(processor));
    out = processor;
    return VrResult(VrError::eNoError);
}

void JDetectProcessor::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    JDetectProcessorPtr self = shared_from_this();
    _scheduler = scheduler;
    _minScheduler = scheduler;
    _tracker->setScheduler(scheduler);
    _discoveryFinished = false;
    _finished = false;
    // Made up front so that tryFinalize needs no memory to post the end. Without it the listener
    // is told at once and no detector is started.
    _finalizeTask.reset(new (std::nothrow) DeferredFinalizeTask());
    if (!_finalizeTask) {
        if (_listener) _listener->detectionFinished();
        return;
    }
    // Up to three direct routes per port: by name over IPv6, by name without IPv6, and by IPv4
    // address. They only queue up here; the director is started before the tracker, which then
    // releases them.
    for (vruint32 j = 0; j < _ports.size(); ++j) {
        addDirectCandidate(true, true, j);
        addDirectCandidate(true, false, j);
        addDirectCandidate(false, false, j);
    }
    _director->start(scheduler, timeoutMs);
    _tracker->start();
}

// Routes by name or over IPv6 need a host name, the remaining form needs a known IPv4 address.
// Without a target no route is possible.
bool JDetectProcessor::targetAllows(bool byName, bool ipv6) const {
    if (!_target) return false;
    if (byName || ipv6) return _target->getHostName().length() > 0;
    return _target->getIpv4() != 0;
}

void JDetectProcessor::addDirectCandidate(bool byName, bool ipv6, vruint32 portIndex) {
    if (!targetAllows(byName, ipv6) || _generator == NULL) return;
    JConnectDetectorBasePtr detector = _generator->createDirectDetector(byName, ipv6, _ports, portIndex);
    if (!detector) return;
    addDetector(detector, directDelay(detector->getSpec()->priority));
}

void JDetectProcessor::proxyRegistered(const ProxyAddress& proxy, const ProxyPriority& priority,
                                       const ProxySourceFlags& sources) {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    if (!_tracker->mergeProxy(proxy, priority, sources)) addProxyCandidates(proxy, priority, sources);
    // Detectors added or re-ranked above can change how many are ahead of the best success, so a
    // running wait is adjusted. It is not begun here.
    if (!_finished && isMinTimeoutArmed()) updateWait();
}

void JDetectProcessor::addProxyCandidates(const ProxyAddress& proxy, const ProxyPriority& priority,
                                          const ProxySourceFlags& sources) {
    if (proxy.type == JProxyType::eNone) return;
    // A proxy on the target's own address is the target itself.
    const jscheduler::IPV4 targetIpv4 = _target ? _target->getIpv4() : 0;
    // An IPv4 proxy is tried with the target by name and by address, an IPv6 one by name only; a
    // proxy with both addresses gives up to three detectors.
    if (proxy.ipv4 != 0 && proxy.ipv4 != targetIpv4) {
        addProxyCandidate(proxy, true, false, priority, sources);
        addProxyCandidate(proxy, false, false, priority, sources);
    }
    if (proxy.hasIpv6()) addProxyCandidate(proxy, true, true, priority, sources);
}

void JDetectProcessor::addProxyCandidate(const ProxyAddress& proxy, bool byName, bool ipv6,
                                         const ProxyPriority& priority, const ProxySourceFlags& sources) {
    if (!targetAllows(byName, ipv6) || _generator == NULL) return;
    JConnectDetectorBasePtr detector = _generator->createProxyDetector(
        byName, ipv6, proxy, detectorPriority(priority, byName, ipv6), sources, _ports);
    if (!detector) return;
    // The proxy's own rank, not the adjusted one.
    addDetector(detector, proxyDelay(priority));
}

void JDetectProcessor::addDetector(const JConnectDetectorBasePtr& detector, vrint32 delayMs) {
    // Everything is filled in before the hand-over, because the tracker may start the detector,
    // and so get its outcome, inside addDetector. Both callers have checked that the generator is
    // set.
    detector->setProtocolId(static_cast<vrint32>(_generator->getProtocolId()));
    detector->setConfig(_config);
    detector->setTarget(_target, _targetKey);
    detector->setCollector(_collector);
    _detectorTarget->addDetector(detector, delayMs);
}

// Sets how much longer to hold out for a better route than the best success so far; does nothing
// without a success. When the wait runs out, handleMinTimeout ends detection with what there is.
void JDetectProcessor::updateWait() {
    bool direct = false;
    bool downgraded = false;
    vrint32 ahead = _tracker->getBestCandidate(direct, downgraded);
    if (ahead < 0) return;
    static const vruint32 kWaitByAhead[] = {0, 1000, 1500, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    vruint32 wait;
    if (ahead == 0) {
        // The whole "or" is the condition. With nothing ahead, a direct route that was not
        // downgraded, or the end of discovery, ends the wait after 1 ms; otherwise 500 ms are left
        // for a better proxy to turn up.
        wait = (direct && !downgraded) || _discoveryFinished ? 1 : 500;
    } else {
        // One candidate ahead gives 1000 ms, three give 2000, and nine or more share the last
        // entry, 8000.
        wait = kWaitByAhead[std::min<vrint32>(ahead, 9)];
    }
    // A port-80 fallback is a poor route: give the others more time.
    if (downgraded) wait += 5000;

    if (!isMinTimeoutArmed()) {
        vrLog(0, __FUNCTION__, kComponent, "Begin wait for better candidate for %ums", wait);
        startMinTimeout(wait);
        return;
    }
    if (wait == _minLength) return;
    // Time already waited is credited. With _minLength at 2000, 1500 left and a new wait of 1000,
    // another 500 ms remain. With only 100 left the sum is -900, which is why it is done in signed
    // 64 bits and then raised to 1.
    vrint64 length = static_cast<vrint64>(_minDeadline.getRemaining()) + wait - _minLength;
    if (length < 1) length = 1;
    vrLog(0, __FUNCTION__, kComponent, "Adjust wait for better candidate for another %ums",
          static_cast<vruint32>(length));
    stopMinTimeout();
    startMinTimeout(static_cast<vruint32>(length));
}

// Ends early once no more proxies can come and every detector has an outcome. The end is posted
// rather than run here, as this is usually reached from inside a detector's report.
void JDetectProcessor::tryFinalize() {
    if (!_discoveryFinished || !_tracker->isDone()) return;
    stopMinTimeout();
    _director->cancel();
    if (!_finalizeTask || _scheduler == NULL) return;
    _finalizeTask->_processor = this;
    _finalizeTask->_weak = shared_from_this();
    _scheduler->postTask(_finalizeTask);
}

void JDetectProcessor::DeferredFinalizeTask::executeTask(jscheduler::IScheduler*) {
    // The weak pointer is empty if a time-out or stop has ended the run first, or if the processor
    // is gone.
    JDetectProcessorPtr processor = _weak.lock();
    if (!processor || processor->_finished) return;
    processor->clearFinalizeTask();
    processor->finish(true);
}

// Disarms the task without taking it off the scheduler: a posted one still runs but finds no
// processor.
void JDetectProcessor::clearFinalizeTask() {
    if (!_finalizeTask) return;
    _finalizeTask->_processor = NULL;
    _finalizeTask->_weak.reset();
}

void JDetectProcessor::finish(bool tellListener) {
    JDetectProcessorPtr self = shared_from_this();
    // Set before the cancel, so that reports arriving from here on return at once instead of
    // changing the wait or posting another end.
    _finished = true;
    // A proxy registered after the end was posted may have started detectors: they stop here.
    _director->cancel();
    IDetectProcessorListener* listener = _listener;
    JDetectorTrackerPtr tracker = _tracker;
    // Successes are delivered even when the listener is not to be told, as on stop.
    tracker->reportCandidates(_specCollector);
    // Last: the listener may release this processor.
    if (tellListener && listener) listener->detectionFinished();
}

void JDetectProcessor::handleMinTimeout() {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    _director->cancel();
    clearFinalizeTask();
    finish(true);
}

void JDetectProcessor::onDirectorTimedOut() {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    stopMinTimeout();
    clearFinalizeTask();
    finish(true);
}

void JDetectProcessor::onDirectorDone(bool) {
    // Every detector reports to the director as unsuccessful; results come through the collector.
}

void JDetectProcessor::onCapacityAvailable() {
    if (_finished) return;
    JDetectorTrackerPtr tracker = _tracker;
    // The local copy keeps the tracker alive if a starting detector's report releases this
    // processor.
    tracker->startDetectors();
}

void JDetectProcessor::candidateSucceeded(JConnectDetectorBase*) {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    // The outcome is read from the detectors' states, so the reporting detector must have set its
    // own before this call. The order matters too: tryFinalize may stop the wait, and updateWait
    // after it would begin a new one.
    updateWait();
    tryFinalize();
}

void JDetectProcessor::candidateFailed(JConnectDetectorBase*) {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    // A failure can shorten a wait by leaving fewer candidates ahead, but it is no reason to begin
    // one.
    if (isMinTimeoutArmed()) updateWait();
    tryFinalize();
}

void JDetectProcessor::onProxyDiscoveryFinished() {
    if (_finished) return;
    JDetectProcessorPtr self = shared_from_this();
    _discoveryFinished = true;
    // Once discovery is over, a proxy route with nothing ahead of it needs 1 ms instead of 500, so
    // the running wait is recalculated.
    if (isMinTimeoutArmed()) updateWait();
    tryFinalize();
}

void JDetectProcessor::stop() {
    JDetectProcessorPtr self = shared_from_this();
    stopMinTimeout();
    if (_scheduler != NULL) _director->cancel();
    clearFinalizeTask();
    // After a normal end this is skipped, so the specs are not delivered a second time.
    if (!_finished) finish(false);
}

}  // namespace jinet
}  // namespace sockets
