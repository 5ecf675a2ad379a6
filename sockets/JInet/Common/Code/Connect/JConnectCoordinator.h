#pragma once
// Connect coordinators: a request to reach a server with a connection spec becomes one connect
// director per target address and ends in one connected socket or one failure for the owner.
// JSimpleConnectCoordinator tries one address; JCifoConnectCoordinator tries a list with
// staggered attempts (the first at once, the second on the fourth one-second tick after the
// grant, then one a tick; the first success wins), holding a unit of the instance's connect
// semaphore while it runs. Both live on the scheduler thread passed to start.
#include <list>
#include <memory>
#include <vector>

#include "JAsyncSemaphore.h"
#include "JConnectDirector.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jinet {

// A server certificate that failed verification (its chain, its dates or its name): trying the
// same server again gives the same answer, so such a failure is final.
inline bool isCertificateVerifyFailure(VrResultCode code) {
    return code == VrSecurityError::eBadCertificate || code == VrSecurityError::eCertificateExpired ||
           code == VrSecurityError::eCertificateNotYetValid || code == VrSecurityError::eNotYetValid ||
           code == VrSecurityError::eExpired;
}

// The owner's side: exactly one of the two, unless cancel came first. Index -1: no address.
class ISocketConnectionListener {
public:
    virtual ~ISocketConnectionListener() {}
    virtual void onCoordinatorConnected(const jscheduler::JSocketPtr& socket, vruint32 index) = 0;
    virtual void handleConnectionFailed(VrResultCode code, vrint32 index) = 0;
};

// Told of the staggered coordinator's outcome before its listener (the fail-over provider).
class IConnectAdvisoryListener {
public:
    virtual ~IConnectAdvisoryListener() {}
    virtual void handleConnectSucceeded(vruint32 index, const jscheduler::JSocketPtr& socket) = 0;
    virtual void handleConnectFailed() = 0;
};

class JConnectCoordinatorBase : protected IConnectorListener,
                                public std::enable_shared_from_this<JConnectCoordinatorBase>,
                                private VrNoncopyable {
public:
    JConnectCoordinatorBase();
    ~JConnectCoordinatorBase() override;

    void setLoggingEnabled(bool enabled) { _logging = enabled; }
    // text followed by ": "; NULL empties it.
    void setLogPrefix(const char* text);
    void setSpecCompiler(ISpecCompiler* compiler) { _specCompiler = compiler; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }
    void setConfig(JInetConfig* config) { _config = config; }
    // Not owned: it must outlive the coordinator's work.
    void setListener(ISocketConnectionListener* listener) { _listener = listener; }
    void setConnSpec(const JConnectionSpecPtr& spec) { _spec = spec; }
    void setSocketCreator(const std::shared_ptr<jscheduler::IJSocketCreator>& creator) { _socketCreator = creator; }
    void setAddressKey(const VrMemBlockPtr& key) { _addressKey = key; }
    void setForSsl(bool forSsl) { _forSsl = forSsl; }
    void setReusePort(bool reusePort) { _reusePort = reusePort; }

    virtual void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) = 0;
    virtual JAddressPtr getAddress(vruint32 index) = 0;
    // Stops every attempt and timer; nothing is reported afterwards.
    void cancel();

protected:
    void handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) override;
    void handleCancelled(vruint32) override {}

    virtual void cancelConnects() = 0;
    // Called before the listener hears of a connected socket.
    virtual void adviseConnected(vruint32, const jscheduler::JSocketPtr&) {}

    // The attempt's settings from this coordinator, then its connect.
    void configureConnector(const JConnectDirectorPtr& director, jscheduler::IScheduler* scheduler,
                            vruint32 timeoutMs);
    // Ends the work: cancelConnects, then the owner hears the failure (once).
    void finishFailed(VrResultCode code, vrint32 index);
    VrString addressText(vruint32 index);

    VrString _logPrefix;
    ISpecCompiler* _specCompiler;
    JAuthProviderPtr _authProvider;
    JInetConfig* _config;
    ISocketConnectionListener* _listener;
    bool _logging;
    bool _forSsl;
    bool _reusePort;
    bool _connecting;
    // Set once the owner has been told, or the work cancelled: nothing more is reported.
    bool _finished;
    JConnectionSpecPtr _spec;
    std::shared_ptr<jscheduler::IJSocketCreator> _socketCreator;
    VrMemBlockPtr _addressKey;
};

class JSimpleConnectCoordinator : public JConnectCoordinatorBase,
                                  public jscheduler::JTimeoutHelperT<JSimpleConnectCoordinator> {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JSimpleConnectCoordinator>& out);

    void setAddress(const JAddressPtr& address) { _address = address; }

    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    JAddressPtr getAddress(vruint32) override { return _address; }
    void handleTimeout() override;

    std::shared_ptr<JSimpleConnectCoordinator> shared_from_this() {
        return std::static_pointer_cast<JSimpleConnectCoordinator>(JConnectCoordinatorBase::shared_from_this());
    }

protected:
    void handleFailed(vruint32 index, const VrResult& result) override;
    void handleTimedOut(vruint32 index) override;
    void cancelConnects() override;

private:
    JSimpleConnectCoordinator() {}

    JAddressPtr _address;
    JConnectDirectorPtr _director;
};

class JCifoConnectCoordinator : public JConnectCoordinatorBase,
                                public jscheduler::JTimeoutHelperT<JCifoConnectCoordinator>,
                                public jscheduler::JMinTimeoutHelperT<JCifoConnectCoordinator>,
                                private ISemaphoreListener,
                                private jscheduler::IPeriodListener {
public:
    // No attempt reports that all failed before this much time after start.
    static const vruint32 kMinFailureMs = 5000;
    static const vruint32 kTickMs = 1000;
    // The tick that starts the second address.
    static const vruint32 kSecondStartTick = 4;

    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JCifoConnectCoordinator>& out);
    ~JCifoConnectCoordinator() override;

    void setAddresses(const std::vector<JAddressPtr>& addresses, vruint32 firstIndex) {
        _addresses = addresses;
        _firstIndex = firstIndex;
    }
    // Not owned; may be NULL.
    void setAdvisoryListener(IConnectAdvisoryListener* listener) { _advisoryListener = listener; }

    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    JAddressPtr getAddress(vruint32 index) override;
    void handleTimeout() override;
    void handleMinTimeout() override;

    std::shared_ptr<JCifoConnectCoordinator> shared_from_this() {
        return std::static_pointer_cast<JCifoConnectCoordinator>(JConnectCoordinatorBase::shared_from_this());
    }

    // Tests and diagnostics.
    vruint32 getStartedCount() const { return _nextAddress; }
    vruint32 getActiveCount() const { return _activeConnects; }
    bool isWaitingForUnit() const { return _semaphoreLock && _semaphoreLock->isPending(); }

protected:
    void handleFailed(vruint32 index, const VrResult& result) override;
    void handleTimedOut(vruint32 index) override;
    void cancelConnects() override;
    void adviseConnected(vruint32 index, const jscheduler::JSocketPtr& socket) override;

private:
    JCifoConnectCoordinator();

    void onSemaphoreAcquired() override;
    void onPeriod() override;
    void startNextConnect();
    void finishAllFailed();
    void stopTick();

    JAsyncSemaphoreLockPtr _semaphoreLock;
    std::vector<JAddressPtr> _addresses;
    vruint32 _firstIndex;
    vruint32 _nextAddress;
    vruint32 _activeConnects;
    vruint32 _ticks;
    IConnectAdvisoryListener* _advisoryListener;
    bool _minTimePassed;
    bool _allFailed;
    // The first certificate verification failure of this run: reported in place of 4002 when
    // every address failed.
    VrResultCode _verifyFailure;
    std::list<JConnectDirectorPtr> _directors;
    std::shared_ptr<jscheduler::JPeriodicTask> _periodicTask;
};

typedef std::shared_ptr<JSimpleConnectCoordinator> JSimpleConnectCoordinatorPtr;
typedef std::shared_ptr<JCifoConnectCoordinator> JCifoConnectCoordinatorPtr;

}  // namespace jinet
}  // namespace sockets
