#pragma once
// Verifies a phase's candidates, already sorted best first, one after another with one
// JSpecVerifier under one overall time budget, and hands the first that verifies to the result
// collector. Failed and timed-out candidates are skipped; the listener hears once that the walk
// is over (after the one addSpec when a candidate verified). Can be started again on a refilled
// collector. Scheduler thread only; owned by a shared pointer.
#include <memory>

#include "JSpecCollector.h"
#include "JSpecVerifier.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jinet {

class JVerifyCoordinator;
typedef std::shared_ptr<JVerifyCoordinator> JVerifyCoordinatorPtr;

class IVerifyListener {
public:
    virtual ~IVerifyListener() {}
    virtual void verifyFinished() = 0;
};

class JVerifyCoordinator : public jscheduler::JTimeoutHelperT<JVerifyCoordinator>,
                           public std::enable_shared_from_this<JVerifyCoordinator>,
                           private IVerifySpecListener {
public:
    // The verifier's failure wrapped with "Error returned"; 2004 "Error returned" without memory.
    static VrResult create(JVerifyCoordinatorPtr& out);
    ~JVerifyCoordinator() override;

    // Not owned; each must outlive the walk. The listener may release this coordinator from
    // inside verifyFinished.
    void setSpecCollector(JSpecCollector* collector) { _specCollector = collector; }
    void setResultCollector(ISpecCollector* collector) { _resultCollector = collector; }
    void setListener(IVerifyListener* listener) { _listener = listener; }

    // Passed on to the verifier.
    void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) { _verifier->setTarget(target, targetKey); }
    void setConfig(JInetConfig* config) { _verifier->setConfig(config); }
    void setAuthProvider(const JAuthProviderPtr& provider) { _verifier->setAuthProvider(provider); }
    void setSpecCompiler(ISpecCompiler* compiler) { _verifier->setSpecCompiler(compiler); }
    // The clock of the overall deadline and the verifier's (tests use their scheduler's clock).
    void setTimeProvider(const std::shared_ptr<IDeadlineTimeProvider>& provider) {
        _timeProvider = provider;
        _verifier->setTimeProvider(provider);
    }

    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops the walk; nobody is told.
    void cancel();

    void handleTimeout() override;

    const JSpecVerifierPtr& getVerifier() const { return _verifier; }

private:
    JVerifyCoordinator();

    void verified() override;
    void verifyFailed(const VrResult& result) override;
    void verifyTimedOut() override;

    void verifyNext();
    void finish();

    JSpecVerifierPtr _verifier;
    JSpecCollector* _specCollector;
    ISpecCollector* _resultCollector;
    IVerifyListener* _listener;
    size_t _current;
    bool _active;
    bool _inVerify;  // inside verify: a failure reported at once only moves _current on
    std::shared_ptr<IDeadlineTimeProvider> _timeProvider;
};

}  // namespace jinet
}  // namespace sockets
