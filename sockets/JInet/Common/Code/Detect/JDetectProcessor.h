#pragma once
// The detection part of one detection phase: candidate detectors for one protocol and one target
// (direct ones for every port at once, proxy ones as discovery registers proxies) race on a
// parallel director, at most 9 at a time, released by start delays that favour the better
// routes. After a first success the processor waits a while for a better-ranked one; then it
// hands every success, best first, to its spec collector. The tracker holds the detectors back
// until their delays pass, keeps them ranked and answers how much better could still come.
// Scheduler thread only; no locks.
#include <memory>
#include <vector>

#include "IJInetProtocol.h"
#include "IProxyListener.h"
#include "JConnectDetectorBase.h"
#include "JParallelDirector.h"
#include "JSpecCollector.h"
#include "JTimeoutTask.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jinet {

class JInetConfig;

// Receives new detectors with their start delay in ms.
class IDetectorTarget {
public:
    virtual ~IDetectorTarget() {}
    virtual void addDetector(const JConnectDetectorBasePtr& detector, vrint32 delayMs) = 0;
};

class IDetectorTracker : public IDetectorTarget {
public:
    virtual void setDirector(const jscheduler::JParallelDirectorPtr& director) = 0;
    virtual void setScheduler(jscheduler::IScheduler* scheduler) = 0;
    virtual void start() = 0;
    // Folds a proxy registered again into the detectors that use it; true when any did.
    virtual bool mergeProxy(const ProxyAddress& proxy, const ProxyPriority& priority,
                            const ProxySourceFlags& sources) = 0;
    virtual void startDetectors() = 0;
    // Nothing idle, running or waiting for its delay.
    virtual bool isDone() = 0;
    // How many unfinished candidates rank ahead of the best success (all direct ones count as
    // one); -1 without a success, the flags then left alone.
    virtual vrint32 getBestCandidate(bool& direct, bool& downgraded) = 0;
    // Every success, best first.
    virtual void reportCandidates(ISpecCollector* collector) = 0;
};

class JDetectorTracker : public IDetectorTracker, public std::enable_shared_from_this<JDetectorTracker> {
public:
    struct PendingEntry {
        JConnectDetectorBasePtr detector;
        vruint32 dueTime;  // ms since boot, compared by signed 32-bit difference
        vrint32 delay;
    };

    // The timer that releases pending detectors; holds the tracker weakly.
    class DeferredActivationTask : public jscheduler::ISchedulerTask {
    public:
        DeferredActivationTask(JDetectorTracker* tracker, const std::weak_ptr<JDetectorTracker>& weak)
            : _tracker(tracker), _weak(weak) {}
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        JDetectorTracker* _tracker;
        std::weak_ptr<JDetectorTracker> _weak;
    };

    JDetectorTracker();
    ~JDetectorTracker() override;

    // Below 1 ms: released at once; else held until the delay has passed.
    void addDetector(const JConnectDetectorBasePtr& detector, vrint32 delayMs) override;
    void setDirector(const jscheduler::JParallelDirectorPtr& director) override { _director = director; }
    void setScheduler(jscheduler::IScheduler* scheduler) override { _scheduler = scheduler; }
    void start() override;
    bool mergeProxy(const ProxyAddress& proxy, const ProxyPriority& priority,
                    const ProxySourceFlags& sources) override;
    void startDetectors() override;
    bool isDone() override;
    vrint32 getBestCandidate(bool& direct, bool& downgraded) override;
    void reportCandidates(ISpecCollector* collector) override;

    // For diagnostics and tests.
    const std::vector<JConnectDetectorBasePtr>& getActive() const { return _active; }
    const std::vector<PendingEntry>& getPending() const { return _pending; }
    bool isActivationArmed() const { return !_activationTask.expired(); }

private:
    JDetectorTracker(const JDetectorTracker&) = delete;
    JDetectorTracker& operator=(const JDetectorTracker&) = delete;

    void sortActive();
    void sortPending();
    void activateDue();
    void armActivation();
    void cancelActivation();

    jscheduler::JParallelDirectorPtr _director;
    jscheduler::IScheduler* _scheduler;
    std::vector<JConnectDetectorBasePtr> _active;
    std::vector<PendingEntry> _pending;
    std::weak_ptr<DeferredActivationTask> _activationTask;
    bool _started;
};

typedef std::shared_ptr<JDetectorTracker> JDetectorTrackerPtr;

class IDetectProcessorListener {
public:
    virtual ~IDetectProcessorListener() {}
    virtual void detectionFinished() = 0;
};

class JDetectProcessor;
typedef std::shared_ptr<JDetectProcessor> JDetectProcessorPtr;

class JDetectProcessor : public IProxyListener,
                         public jscheduler::JMinTimeoutHelperT<JDetectProcessor>,
                         public jscheduler::IParallelDirectorListener,
                         private ICandidateCollector,
                         public std::enable_shared_from_this<JDetectProcessor> {
public:
    // Posted once all is done, so that the end never runs inside a detector's or the director's
    // callback; holds the processor weakly.
    class DeferredFinalizeTask : public jscheduler::ISchedulerTask {
    public:
        DeferredFinalizeTask() : _processor(NULL) {}
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        friend class JDetectProcessor;
        JDetectProcessor* _processor;
        std::weak_ptr<JDetectProcessor> _weak;
    };

    static constexpr vruint32 kMaxRunning = 9;

    // The director (limit 9), the tracker and the processor, the processor as the director's
    // listener. 2004 "Error returned" without memory; out is left empty on a failure.
    static VrResult create(JDetectProcessorPtr& out);
    ~JDetectProcessor() override;

    void setConfig(JInetConfig* config) { _config = config; }
    void setTarget(const JAddressPtr& target, const std::shared_ptr<VrMemBlock>& key) {
        _target = target;
        _targetKey = key;
    }
    void setPorts(const PortList& ports) { _ports = ports; }
    void setListener(IDetectProcessorListener* listener) { _listener = listener; }
    void setCandidateGenerator(ICandidateGenerator* generator) { _generator = generator; }
    void setSpecCollector(ISpecCollector* collector) { _specCollector = collector; }

    // Creates the direct candidates and starts the race under the overall time-out.
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops everything and hands over what succeeded so far; the listener is not told.
    void stop();
    void onProxyDiscoveryFinished();

    // IProxyListener: proxy discovery registered a proxy (again).
    void proxyRegistered(const ProxyAddress& proxy, const ProxyPriority& priority,
                         const ProxySourceFlags& sources) override;

    // The director's reports.
    void onDirectorDone(bool success);
    void onDirectorTimedOut();
    void onCapacityAvailable();
    void onParallelDone(bool success) override { onDirectorDone(success); }
    void onParallelTimedOut() override { onDirectorTimedOut(); }
    void onParallelSlotFree() override { onCapacityAvailable(); }

    // The wait for a better candidate is over.
    void handleMinTimeout() override;

    // For diagnostics and tests.
    const JDetectorTrackerPtr& getTracker() const { return _tracker; }
    const jscheduler::JParallelDirectorPtr& getDirector() const { return _director; }
    bool isFinished() const { return _finished; }
    bool isWaiting() const { return isMinTimeoutArmed(); }

private:
    JDetectProcessor(const jscheduler::JParallelDirectorPtr& director, const JDetectorTrackerPtr& tracker);
    JDetectProcessor(const JDetectProcessor&) = delete;
    JDetectProcessor& operator=(const JDetectProcessor&) = delete;

    // ICandidateCollector, from the detectors.
    void candidateSucceeded(JConnectDetectorBase* detector) override;
    void candidateFailed(JConnectDetectorBase* detector) override;

    bool targetAllows(bool byName, bool ipv6) const;
    void addDirectCandidate(bool byName, bool ipv6, vruint32 portIndex);
    void addProxyCandidates(const ProxyAddress& proxy, const ProxyPriority& priority,
                            const ProxySourceFlags& sources);
    void addProxyCandidate(const ProxyAddress& proxy, bool byName, bool ipv6, const ProxyPriority& priority,
                           const ProxySourceFlags& sources);
    void addDetector(const JConnectDetectorBasePtr& detector, vrint32 delayMs);
    void updateWait();
    void tryFinalize();
    void clearFinalizeTask();
    // Marks the end, hands the successes over and, when asked, tells the listener last.
    void finish(bool tellListener);

    jscheduler::JParallelDirectorPtr _director;
    JDetectorTrackerPtr _tracker;
    bool _discoveryFinished;
    bool _finished;
    ISpecCollector* _specCollector;
    jscheduler::IScheduler* _scheduler;
    IDetectProcessorListener* _listener;
    ICandidateGenerator* _generator;
    JInetConfig* _config;
    JAddressPtr _target;
    std::shared_ptr<VrMemBlock> _targetKey;
    PortList _ports;
    ICandidateCollector* _collector;
    IDetectorTarget* _detectorTarget;
    std::shared_ptr<DeferredFinalizeTask> _finalizeTask;
};

}  // namespace jinet
}  // namespace sockets
