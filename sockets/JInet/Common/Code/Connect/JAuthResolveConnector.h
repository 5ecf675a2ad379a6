#pragma once
// After an HTTP proxy refused a connection with 407, finds the authentication that works: one
// JSpecAuthStage per usable (credential source, scheme, challenge), tried one after another on
// a stage director: first the schemes with stored user credentials, then logon credentials,
// then user credentials asked of the user (up to five retries after refusals). The first stage
// that connects ends the run (its stage reports a failure with code 2000) and the caller's spec
// and extra record receive the authentication that worked. Scheduler thread only.
#include <memory>

#include "JConnectDirector.h"
#include "JCredentials.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jinet {

class JAuthResolveConnector;
class JSpecAuthStage;
typedef std::shared_ptr<JAuthResolveConnector> JAuthResolveConnectorPtr;
typedef std::shared_ptr<JSpecAuthStage> JSpecAuthStagePtr;

class IAdviseSocket {
public:
    virtual ~IAdviseSocket() {}
    virtual void adviseSocket(const jscheduler::JSocketPtr& socket, vruint32 index) = 0;
};

class JAuthResolveConnector : public JBaseConnector,
                              public jscheduler::IStageDirectorListener,
                              private IAdviseSocket,
                              public std::enable_shared_from_this<JAuthResolveConnector> {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(JAuthResolveConnectorPtr& out);
    ~JAuthResolveConnector() override;

    // Shared with the caller: the spec is completed on success.
    void setConnSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
        _spec = spec;
        _extra = extra;
    }

    void connect(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;

    void onDirectorCompleted() override;
    void onDirectorFailed(const VrResult& result) override;
    void onDirectorCancelled() override {}
    void onDirectorTimedOut() override;

    // Stages added by the last connect (tests and diagnostics).
    size_t getStageCount() const { return _stageDirector ? _stageDirector->getStageCount() : 0; }

private:
    JAuthResolveConnector() {}

    void adviseSocket(const jscheduler::JSocketPtr& socket, vruint32 index) override;
    void addPass(vruint32 credentialKind, bool present);

    jscheduler::JStageDirectorPtr _stageDirector;
    JConnectionSpecPtr _spec;
    JSpecExtraPtr _extra;
    jscheduler::JSocketPtr _socket;
};

// One try: optionally credentials first (store or dialog), then a full connect director with a
// spec that carries this authentication choice.
class JSpecAuthStage : public std::enable_shared_from_this<JSpecAuthStage>,
                       public jscheduler::JStageBase,
                       public jscheduler::JTimeoutHelperT<JSpecAuthStage>,
                       private IAcquireCredentialsListener,
                       private IConnectorListener,
                       private VrNoncopyable {
public:
    static const vruint32 kMaxRetries = 5;

    // A director failure is passed on wrapped; 2004 "Error returned" without memory.
    static VrResult create(JSpecAuthStagePtr& out);
    ~JSpecAuthStage() override;

    // The connector's spec and extra (updated on success), and this try's authentication.
    VrResult setSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra, const SpecAuthInfo& auth);
    // The director's configuration, with a TCP socket creator from it.
    void setConfig(JInetConfig* config);
    void setAuthProvider(const JAuthProviderPtr& provider) {
        _authProvider = provider;
        _director->setAuthProvider(provider);
    }
    void setKeys(const CredentialsKey& realmKey, const CredentialsKey& proxyKey) {
        _realmKey = realmKey;
        _proxyKey = proxyKey;
    }
    void setPrompt(bool prompt) { _prompt = prompt; }
    // Not owned: the connector that owns this stage's director.
    void setAdvise(IAdviseSocket* advise) { _advise = advise; }

    const JConnectDirectorPtr& getDirector() const { return _director; }
    const JConnectionSpecPtr& getWorkSpec() const { return _workSpec; }

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;
    void handleTimeout() override;

private:
    JSpecAuthStage();

    void onLogonCredentialsAcquired() override;
    void onUserCredentialsAcquired(const UserCredentials& credentials) override;
    void onCredentialsCancelled() override;
    void onCredentialsFailed(const VrResult& result) override;
    void handleCredentialsTimeout() override;

    void handleConnected(vruint32 index, const jscheduler::JSocketPtr& socket) override;
    void handleFailed(vruint32 index, const VrResult& result) override;
    void handleCancelled(vruint32 index) override;
    void handleTimedOut(vruint32 index) override;

    void acquireCredentials();
    void beginConnection();
    // Stops the wait in progress without a report.
    void stopWork();
    // The stage's one report: nothing after it (or after cancel).
    bool finish();

    JConnectDirectorPtr _director;
    JConnectionSpecPtr _targetSpec;
    JSpecExtraPtr _targetExtra;
    JConnectionSpecPtr _workSpec;
    JSpecExtraPtr _workExtra;
    CredentialsKey _realmKey;
    CredentialsKey _proxyKey;
    JAuthProviderPtr _authProvider;
    bool _prompt;
    bool _active;
    bool _acquiring;
    vruint32 _retries;
    IAdviseSocket* _advise;
    VrString _logPrefix;
};

}  // namespace jinet
}  // namespace sockets
