#pragma once
// Proves one candidate spec by a real connection: a candidate whose route detection already
// proved end to end is accepted at once; any other one is connected through the protocol's full
// plan, through the proxy-authenticating connector when the proxy is known to ask for
// authentication, within at most 30,000 ms. An HTTP or transparent proxy that asks for
// authentication detection had not seen gets one retry through that connector. One listener
// call per verify (none after cancel). Scheduler thread only; owned by a shared pointer.
#include <memory>

#include "JAddress.h"
#include "JAuthProvider.h"
#include "JConnectDirector.h"
#include "JConnectionSpec.h"
#include "JTimeoutTask.h"
#include "VrMemBlock.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class ISpecCompiler;
class JInetConfig;
class JSpecVerifier;
typedef std::shared_ptr<JSpecVerifier> JSpecVerifierPtr;

class IVerifySpecListener {
public:
    virtual ~IVerifySpecListener() {}
    virtual void verified() = 0;
    virtual void verifyFailed(const VrResult& result) = 0;
    virtual void verifyTimedOut() = 0;
};

class JSpecVerifier : public jscheduler::JTimeoutHelperT<JSpecVerifier>,
                      public std::enable_shared_from_this<JSpecVerifier>,
                      private IConnectorListener {
public:
    static const vruint32 kMaxAttemptMs = 30000;

    // 2004 "Error returned" without memory.
    static VrResult create(JSpecVerifierPtr& out);
    ~JSpecVerifier() override;

    // Stores both and decides whether the proxy's authentication is known or may be learnt.
    void setSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra);
    void setTarget(const JAddressPtr& target, const VrMemBlockPtr& targetKey) {
        _target = target;
        _targetKey = targetKey;
    }
    void setConfig(JInetConfig* config) { _config = config; }
    void setSpecCompiler(ISpecCompiler* compiler) { _specCompiler = compiler; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }
    // Not owned; may release this verifier from inside its calls.
    void setListener(IVerifySpecListener* listener) { _listener = listener; }
    // The clock of the attempt's deadline (tests run it on their scheduler's clock).
    void setTimeProvider(const std::shared_ptr<IDeadlineTimeProvider>& provider) { _timeProvider = provider; }

    // Verifies the spec within min(timeoutMs, 30,000) ms.
    void verify(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    // Stops the attempt; the listener hears nothing.
    void cancel();

    void handleTimeout() override;

    const VrString& getDescription() const { return _description; }
    bool isAuthKnown() const { return _authKnown; }
    bool mayRetryWithAuth() const { return _mayRetryWithAuth; }
    // The connector of the attempt under way, or of the one that verified.
    const std::shared_ptr<IConnector>& getConnector() const { return _connector; }

private:
    JSpecVerifier();

    void handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) override;
    void handleFailed(vruint32 index, const VrResult& result) override;
    void handleCancelled(vruint32 index) override;
    void handleTimedOut(vruint32 index) override;

    VrString describe();
    VrResult createConnector(bool withAuth, std::shared_ptr<IConnector>& out);
    void startConnector(const std::shared_ptr<IConnector>& connector);
    void dropConnector();

    JConnectionSpecPtr _spec;
    JSpecExtraPtr _extra;
    bool _authKnown;
    bool _mayRetryWithAuth;
    JAddressPtr _target;
    VrMemBlockPtr _targetKey;
    JInetConfig* _config;
    ISpecCompiler* _specCompiler;
    IVerifySpecListener* _listener;
    JAuthProviderPtr _authProvider;
    std::shared_ptr<IConnector> _connector;
    VrString _description;
    std::shared_ptr<IDeadlineTimeProvider> _timeProvider;
};

}  // namespace jinet
}  // namespace sockets
