#pragma once
// The full detection run ("FULL CDA"): walks the provider's target addresses one after another,
// running the detection phases on each through one single-address run, until a phase leaves a
// verified spec in the provider's collector. A pass over every address without success pauses
// 30,000 ms and starts over, until the allotted time is over. Each run reports its end once, with
// a target address only (success is read from the collector), unless it was cancelled; the
// listener may release the run from inside that report. Scheduler thread only.
#include <memory>
#include <vector>

#include "JCdaPhases.h"
#include "JConnSpecProviders.h"
#include "TargetAddressList.h"

namespace sockets {
namespace jinet {

// The address a run reports when it found none: empty, port 0.
JAddressPtr emptyCdaAddress(JInetConfig* config);

class ICdaListener {
public:
    virtual ~ICdaListener() {}
    virtual void cdaFinished(const JAddressPtr& target) = 0;
};

class JSingleAddressCdaCoordinator;
typedef std::shared_ptr<JSingleAddressCdaCoordinator> JSingleAddressCdaCoordinatorPtr;

// Runs the Manual phase (when manual specs are enabled) and then the CDA phase (when detection
// is allowed) on one address, until the provider's collector holds a spec.
class JSingleAddressCdaCoordinator : public jscheduler::JTimeoutHelperT<JSingleAddressCdaCoordinator>,
                                     public std::enable_shared_from_this<JSingleAddressCdaCoordinator>,
                                     private ICdaPhaseListener {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(JSingleAddressCdaCoordinatorPtr& out);
    ~JSingleAddressCdaCoordinator() override;

    void setListener(ICdaListener* listener) { _listener = listener; }
    // Also read by the manual settings.
    void setConfig(JInetConfig* config) {
        _config = config;
        _manualSettings.setConfig(config);
    }
    void setSpecStore(JConnectionSpecStore* store) { _specStore = store; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }
    void setPorts(const PortList& ports) { _ports = ports; }
    void setSpecCollector(JSpecCollector* collector) { _specCollector = collector; }
    void setProtocol(const IJInetProtocolPtr& protocol) { _protocol = protocol; }
    void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) {
        _target = target;
        _targetKey = targetKey;
    }
    const JAddressPtr& getTarget() const { return _target; }

    // Rebuilds the phases and runs the first; a failure to build them is logged and reported at
    // once.
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops the current phase; nobody is told.
    void cancel();

    void handleTimeout() override;

    // For diagnostics and tests.
    const std::vector<ICdaPhasePtr>& getPhases() const { return _phases; }

private:
    JSingleAddressCdaCoordinator();
    JSingleAddressCdaCoordinator(const JSingleAddressCdaCoordinator&) = delete;
    JSingleAddressCdaCoordinator& operator=(const JSingleAddressCdaCoordinator&) = delete;

    VrResult createPhases();
    VrResult addManualPhase();
    VrResult addCdaPhase();
    void addPhase(const ICdaPhasePtr& phase);
    void runCurrentPhase();
    void phaseFinished() override;
    void clearPhases();
    // Tells the listener; nothing is touched afterwards.
    void report();

    ICdaListener* _listener;
    JInetConfig* _config;
    JConnectionSpecStore* _specStore;
    JAuthProviderPtr _authProvider;
    JSpecCollector* _specCollector;
    IJInetProtocolPtr _protocol;
    PortList _ports;
    JAddressPtr _target;
    VrMemBlockPtr _targetKey;
    ManualConnectionSettings _manualSettings;
    std::vector<ICdaPhasePtr> _phases;
    size_t _current;
    bool _active;
};

class JCdaCoordinator;
typedef std::shared_ptr<JCdaCoordinator> JCdaCoordinatorPtr;

class JCdaCoordinator : public jscheduler::JTimeoutHelperT<JCdaCoordinator>,
                        public jscheduler::JMinTimeoutHelperT<JCdaCoordinator>,
                        private ICdaListener,
                        public std::enable_shared_from_this<JCdaCoordinator> {
public:
    static constexpr vruint32 kPauseMs = 30000;

    // The single-address run first (its failure wrapped with "Error returned"), then the full
    // run as its listener; 2004 "Error returned" without memory.
    static VrResult create(JCdaCoordinatorPtr& out);
    ~JCdaCoordinator() override;

    void setListener(ICdaListener* listener) { _listener = listener; }
    // Not owned.
    void setTargetAddressList(TargetAddressList* list) { _targets = list; }
    void setConfig(JInetConfig* config) {
        _config = config;
        _single->setConfig(config);
    }
    void setSpecStore(JConnectionSpecStore* store) { _single->setSpecStore(store); }
    void setAuthProvider(const JAuthProviderPtr& provider) { _single->setAuthProvider(provider); }
    void setPorts(const PortList& ports) { _single->setPorts(ports); }
    // Not owned.
    void setSpecCollector(JSpecCollector* collector) {
        _specCollector = collector;
        _single->setSpecCollector(collector);
    }
    void setProtocol(const IJInetProtocolPtr& protocol) { _single->setProtocol(protocol); }

    // Without addresses the listener hears an empty address before this returns.
    void start(jscheduler::IScheduler* scheduler, vruint32 allottedMs);
    // Stops the pause, the time-out and the address's run; nobody is told.
    void cancel();

    void handleTimeout() override;
    void handleMinTimeout() override;

    // For diagnostics and tests.
    const JSingleAddressCdaCoordinatorPtr& getSingleAddressRun() const { return _single; }
    bool isPausing() const { return isMinTimeoutArmed(); }

private:
    JCdaCoordinator();
    JCdaCoordinator(const JCdaCoordinator&) = delete;
    JCdaCoordinator& operator=(const JCdaCoordinator&) = delete;

    void nextAddress();
    void cdaFinished(const JAddressPtr& target) override;
    void timedOut();
    JAddressPtr emptyAddress();
    void report(const JAddressPtr& target);

    JSingleAddressCdaCoordinatorPtr _single;
    ICdaListener* _listener;
    TargetAddressList* _targets;
    JInetConfig* _config;
    JSpecCollector* _specCollector;
    vruint32 _startTime;
    vruint32 _tried;
    bool _active;
};

}  // namespace jinet
}  // namespace sockets
