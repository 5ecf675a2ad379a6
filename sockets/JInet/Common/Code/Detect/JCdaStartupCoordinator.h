#pragma once
// The start-up run ("CDA Startup"): before any full run, the stored spec (the last good one, or
// the manual one when the manual connection is used exclusively) is verified on the target
// addresses: the first at once, the second one second later beside it, no further one. A
// verified spec goes into the provider's collector as the stored candidate itself; the listener
// hears once, with the address it was verified on or an empty address. Each attempt gets at most
// the detectors' own limit, so a stored proxy that swallows connections cannot hold the run
// beyond it. Scheduler thread only; owned by a shared pointer.
#include <memory>

#include "JConnSpecProviders.h"
#include "JParallelDirector.h"
#include "JSpecCollector.h"
#include "JSpecVerifier.h"
#include "JStartupDetector.h"
#include "TargetAddressList.h"

namespace sockets {
namespace jinet {

class ISpecCompiler;

class ICdaStartupListener {
public:
    virtual ~ICdaStartupListener() {}
    // May release the run.
    virtual void startupCdaFinished(const JAddressPtr& address) = 0;
};

class IStartupVerifyListener {
public:
    virtual ~IStartupVerifyListener() {}
    virtual void startupVerified(const JAddressPtr& address) = 0;
};

class JStartupVerifyTask;
typedef std::shared_ptr<JStartupVerifyTask> JStartupVerifyTaskPtr;

// One verification of the candidate on one address, as a director task.
class JStartupVerifyTask : public jscheduler::JParallelTaskBase,
                           private IVerifySpecListener,
                           public std::enable_shared_from_this<JStartupVerifyTask> {
public:
    static constexpr vruint32 kMaxAttemptMs = 10000;

    // 2004 "Error returned" without memory; a verifier failure wrapped with "Error returned".
    static VrResult create(JStartupVerifyTaskPtr& out);
    ~JStartupVerifyTask() override;

    void setListener(IStartupVerifyListener* listener) { _listener = listener; }
    void setAddress(const JAddressPtr& address) { _address = address; }
    const JSpecVerifierPtr& getVerifier() const { return _verifier; }

    // Verifies within the director's remaining time, at most kMaxAttemptMs.
    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

private:
    JStartupVerifyTask() : _listener(NULL) {}

    void verified() override;
    void verifyFailed(const VrResult& result) override;
    void verifyTimedOut() override;

    JSpecVerifierPtr _verifier;
    IStartupVerifyListener* _listener;
    JAddressPtr _address;
};

class JCdaStartupCoordinator;
typedef std::shared_ptr<JCdaStartupCoordinator> JCdaStartupCoordinatorPtr;

class JCdaStartupCoordinator : public jscheduler::JTimeoutHelperT<JCdaStartupCoordinator>,
                               public jscheduler::JMinTimeoutHelperT<JCdaStartupCoordinator>,
                               private IStartupDetectListener,
                               private IStartupVerifyListener,
                               public jscheduler::IParallelDirectorListener,
                               public std::enable_shared_from_this<JCdaStartupCoordinator> {
public:
    static constexpr vruint32 kTickMs = 1000;

    // The director and the start-up detector, each failure wrapped with "Error returned"; 2004
    // "Error returned" without memory.
    static VrResult create(JCdaStartupCoordinatorPtr& out);
    ~JCdaStartupCoordinator() override;

    void setListener(ICdaStartupListener* listener) { _listener = listener; }
    // Not owned.
    void setTargetAddressList(TargetAddressList* list) { _targets = list; }
    void setConfig(JInetConfig* config) {
        _config = config;
        _manualSettings.setConfig(config);
    }
    void setSpecStore(JConnectionSpecStore* store) { _specStore = store; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }
    void setPorts(const PortList& ports) { _detector->setPorts(ports); }
    // The provider's collector; not owned.
    void setSpecCollector(ISpecCollector* collector) { _specCollector = collector; }
    void setSpecCompiler(ISpecCompiler* compiler) { _specCompiler = compiler; }

    void start(jscheduler::IScheduler* scheduler, vruint32 allottedMs);
    // Stops both timers, the detector and the director; nobody is told.
    void cancel();

    void handleTimeout() override;
    void handleMinTimeout() override;
    void handleTick();
    void onParallelDone(bool success) override;
    void onParallelTimedOut() override;
    void onParallelSlotFree() override {}

    // For diagnostics and tests.
    const JSpecCollector& getCandidates() const { return _candidates; }
    const jscheduler::JParallelDirectorPtr& getDirector() const { return _director; }
    bool isTickArmed() const { return isMinTimeoutArmed(); }

private:
    JCdaStartupCoordinator();
    JCdaStartupCoordinator(const JCdaStartupCoordinator&) = delete;
    JCdaStartupCoordinator& operator=(const JCdaStartupCoordinator&) = delete;

    void startupDetectDone() override;
    void startupVerified(const JAddressPtr& address) override;
    bool addNextVerifyTask();
    JAddressPtr emptyAddress();
    // Tells the listener; nothing is touched afterwards.
    void report(const JAddressPtr& address);

    jscheduler::JParallelDirectorPtr _director;
    JStartupDetectorPtr _detector;
    ISpecCompiler* _specCompiler;
    ICdaStartupListener* _listener;
    TargetAddressList* _targets;
    JInetConfig* _config;
    JConnectionSpecStore* _specStore;
    ISpecCollector* _specCollector;
    JAuthProviderPtr _authProvider;
    JSpecCollector _candidates;
    JAddressPtr _verifiedAddress;
    bool _verified;
    bool _active;
    ManualConnectionSettings _manualSettings;
};

}  // namespace jinet
}  // namespace sockets
