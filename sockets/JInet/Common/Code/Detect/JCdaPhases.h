#pragma once
// The phases of a single-address detection run. Each detects candidates into its own
// collector, logs what it found, ranks them with the protocol's ranking and verifies them in
// that order, the verified spec going to the provider's collector; then it tells its listener,
// once (after verification or at its time-out; cancel tells nobody). The Manual phase takes the
// user's manual entries; the CDA phase runs proxy discovery beside the detect processor, which
// hears every proxy discovery registers. Scheduler thread only; owned by shared pointers.
#include <memory>

#include "IJInetProtocol.h"
#include "JAddress.h"
#include "JAuthProvider.h"
#include "JConnectionSpecStore.h"
#include "JDetectProcessor.h"
#include "JInetConfig.h"
#include "JManualDetector.h"
#include "JProxyDiscovery.h"
#include "JSpecCollector.h"
#include "JTimeoutTask.h"
#include "JVerifyCoordinator.h"
#include "VrMemBlock.h"

namespace sockets {
namespace jinet {

class ICdaPhaseListener {
public:
    virtual ~ICdaPhaseListener() {}
    virtual void phaseFinished() = 0;
};

class ICdaPhase {
public:
    virtual ~ICdaPhase() {}
    virtual void setConfig(JInetConfig* config) = 0;
    virtual void setSpecStore(JConnectionSpecStore* store) = 0;
    virtual void setAuthProvider(const JAuthProviderPtr& provider) = 0;
    virtual void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) = 0;
    virtual void setListener(ICdaPhaseListener* listener) = 0;
    // Where verified specs go (the provider's collector).
    virtual void setSpecCollector(ISpecCollector* collector) = 0;
    // Not owned.
    virtual void setProtocol(IJInetProtocol* protocol) = 0;
    virtual VrString getName() = 0;
    virtual void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) = 0;
    virtual void cancel() = 0;
};

typedef std::shared_ptr<ICdaPhase> ICdaPhasePtr;

class JCdaPhaseCoordinatorBase : public jscheduler::JTimeoutHelperT<JCdaPhaseCoordinatorBase>,
                                 public std::enable_shared_from_this<JCdaPhaseCoordinatorBase>,
                                 public ICdaPhase,
                                 private IVerifyListener {
public:
    ~JCdaPhaseCoordinatorBase() override;

    void setAuthProvider(const JAuthProviderPtr& provider) override { _verifier->setAuthProvider(provider); }
    void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) override;
    void setListener(ICdaPhaseListener* listener) override { _listener = listener; }
    void setSpecCollector(ISpecCollector* collector) override { _verifier->setResultCollector(collector); }
    void setProtocol(IJInetProtocol* protocol) override;

    void handleTimeout() override;

    // For diagnostics and tests.
    JSpecCollector& getCandidates() { return _candidates; }
    const JVerifyCoordinatorPtr& getVerifier() const { return _verifier; }
    bool isActive() const { return _active; }

protected:
    explicit JCdaPhaseCoordinatorBase(const JVerifyCoordinatorPtr& verifier);

    // Keeps the scheduler, sets the deadline and arms the phase's time-out.
    void begin(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Detection is over: log, rank, verify.
    void candidatesDetected();
    // Tells the listener once; nothing is touched afterwards.
    void report();
    // What the phase stops at its time-out, before it reports.
    virtual void stopOnTimeout() = 0;

    JVerifyCoordinatorPtr _verifier;
    ICdaPhaseListener* _listener;
    JAddressPtr _target;
    IJInetProtocol* _protocol;
    JSpecCollector _candidates;
    bool _active;

private:
    void verifyFinished() override;
};

class JCdaPhaseCoordinatorManual;
typedef std::shared_ptr<JCdaPhaseCoordinatorManual> JCdaPhaseCoordinatorManualPtr;

class JCdaPhaseCoordinatorManual : public JCdaPhaseCoordinatorBase, private IManualDetectListener {
public:
    // The verify coordinator, the manual detector, then the phase; a failing part wrapped with
    // "Error returned", 2004 without memory.
    static VrResult create(JCdaPhaseCoordinatorManualPtr& out);
    ~JCdaPhaseCoordinatorManual() override;

    void setConfig(JInetConfig* config) override { _verifier->setConfig(config); }
    void setSpecStore(JConnectionSpecStore* store) override { _detector->setStore(store); }
    void setProtocol(IJInetProtocol* protocol) override;
    VrString getName() override { return VrString("Manual"); }
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;

    const JManualDetectorPtr& getDetector() const { return _detector; }

private:
    JCdaPhaseCoordinatorManual(const JVerifyCoordinatorPtr& verifier, const JManualDetectorPtr& detector);
    void manualDetectFinished() override;
    void stopOnTimeout() override;

    JManualDetectorPtr _detector;
    bool _detecting;
};

class JCdaPhaseCoordinatorCDA;
typedef std::shared_ptr<JCdaPhaseCoordinatorCDA> JCdaPhaseCoordinatorCDAPtr;

class JCdaPhaseCoordinatorCDA : public JCdaPhaseCoordinatorBase,
                                private IProxyDiscoveryListener,
                                private IDetectProcessorListener {
public:
    // The verify coordinator, the detect processor and the discovery coordinator, then the
    // phase; a failing part wrapped with "Error returned", 2004 without memory.
    static VrResult create(JCdaPhaseCoordinatorCDAPtr& out);
    ~JCdaPhaseCoordinatorCDA() override;

    void setConfig(JInetConfig* config) override;
    void setSpecStore(JConnectionSpecStore*) override {}
    void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) override;
    void setProtocol(IJInetProtocol* protocol) override;
    // The discovery coordinator's sniffer summary: the creators' names joined by ";", or "(none)".
    VrString getName() override { return _discovery->getSnifferSummary(); }
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;

    // Given before start: the sniffer creators (kept), the script-processor creators (not
    // owned), the target URL of proxy scripts and the ports.
    void setSnifferCreators(const std::shared_ptr<TProxySnifferCreatorList>& creators);
    void setScriptProcessorCreators(TScriptProcessorCreatorList* creators) {
        _discovery->setScriptProcessorCreators(creators);
    }
    void setTargetUrl(const VrString& url) { _discovery->setTargetUrl(url); }
    void setPorts(const PortList& ports) { _processor->setPorts(ports); }

    const JDetectProcessorPtr& getProcessor() const { return _processor; }
    const std::shared_ptr<JProxyDiscoveryCoordinator>& getDiscovery() const { return _discovery; }
    JProxyCollector& getProxyCollector() { return _proxyCollector; }

private:
    JCdaPhaseCoordinatorCDA(const JVerifyCoordinatorPtr& verifier, const JDetectProcessorPtr& processor,
                            const std::shared_ptr<JProxyDiscoveryCoordinator>& discovery);
    void discoveryFinished() override;
    void detectionFinished() override;
    void stopOnTimeout() override;

    // Declared before the two that call into it, so it outlives them.
    JProxyCollector _proxyCollector;
    std::shared_ptr<TProxySnifferCreatorList> _sniffers;
    JDetectProcessorPtr _processor;
    std::shared_ptr<JProxyDiscoveryCoordinator> _discovery;
    bool _detecting;
};

}  // namespace jinet
}  // namespace sockets
