#pragma once
// Connect binders: one connect request of a socket provider from start to end. A binder first
// acquires a connection spec within the request's budget, then runs the connect coordinator with
// what is left, and reports exactly one outcome to the caller's listener (nothing after cancel).
// A proxy's refusal of credentials, or a failure that may come from a missing name service, asks
// for a verified spec and starts again within the same budget. Everything runs on the thread of
// the scheduler given to start. Dropping a binder withdraws its acquisition and cancels its
// coordinator.
#include <memory>
#include "IConnectionSpecProvider.h"
#include "IJInetSocketProvider.h"
#include "JConnectCoordinator.h"
#include "JTimeoutTask.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

// The spec-acquisition half.
class JClientTransactionBinder : private IConnectionSpecListener,
                                 public jscheduler::JTimeoutHelperT<JClientTransactionBinder>,
                                 public std::enable_shared_from_this<JClientTransactionBinder>,
                                 private VrNoncopyable {
public:
    JClientTransactionBinder() {}
    ~JClientTransactionBinder() override;

    void setSpecProvider(const IConnectionSpecProviderPtr& provider) { _specProvider = provider; }

    virtual void setLoggingEnabled(bool enabled) = 0;
    virtual void setLogPrefix(const char* prefix) = 0;
    virtual void setConfig(JInetConfig* config) = 0;
    virtual void setAuthProvider(const JAuthProviderPtr& provider) = 0;

    // The time-out of an acquisition: withdrawn, then 2024 "ConnSpec acqusition timeout".
    void handleTimeout() override;

protected:
    friend class JConnectBinderBase;

    void specAcquired(const JConnectionSpecPtr& spec) override;
    void specFailed(const VrResult& result) override;
    virtual void connectWithSpec(const JConnectionSpecPtr& spec, jscheduler::IScheduler* scheduler,
                                 vruint32 timeoutMs) = 0;
    virtual void failTransaction(const VrResult& result) = 0;

    // Arms the budget and asks the spec provider (plain or verified for address).
    void beginAcquisition(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    void acquire(const JAddressPtr* address, bool verify);
    // Withdraws a pending acquisition (nothing when none is pending).
    void withdrawAcquisition();

    IConnectionSpecProviderPtr _specProvider;
    bool _acquiring = false;
};

// The connect half over a coordinator.
class JConnectBinderBase : public JClientTransactionBinder, public ISocketConnector, private ISocketConnectionListener {
public:
    ~JConnectBinderBase() override;

    void setLoggingEnabled(bool enabled) override;
    void setLogPrefix(const char* prefix) override;
    void setConfig(JInetConfig* config) override;
    void setAuthProvider(const JAuthProviderPtr& provider) override;

    // Ends acquisition and connect; the listener hears nothing.
    void cancel() override;
    virtual ISpecCompiler* getSpecCompiler();

    void setListener(const ISocketConnectListenerPtr& listener) { _listener = listener; }
    void setForSsl(bool forSsl);
    void setReusePort(bool reusePort);
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    void startVerified(const JAddressPtr& address, bool verify, jscheduler::IScheduler* scheduler,
                       vruint32 timeoutMs);

    bool isDone() const { return _done; }

protected:
    explicit JConnectBinderBase(const std::shared_ptr<JConnectCoordinatorBase>& coordinator);

    void connectWithSpec(const JConnectionSpecPtr& spec, jscheduler::IScheduler* scheduler,
                         vruint32 timeoutMs) override;
    void failTransaction(const VrResult& result) override;
    // The spec provider's key of the address, handed to the coordinator.
    void setAddressKey(const JAddressPtr& address);

    void onCoordinatorConnected(const jscheduler::JSocketPtr& socket, vruint32 index) override;
    void handleConnectionFailed(VrResultCode code, vrint32 index) override;

    // The one report: the listener is dropped as it is told.
    ISocketConnectListenerPtr takeListener();

    std::shared_ptr<JConnectCoordinatorBase> _coordinator;
    VrString _logPrefix;
    ISocketConnectListenerPtr _listener;
    bool _resolveByName = false;
    bool _done = false;
};

typedef std::shared_ptr<JConnectBinderBase> JConnectBinderBasePtr;

}  // namespace jinet
}  // namespace sockets
