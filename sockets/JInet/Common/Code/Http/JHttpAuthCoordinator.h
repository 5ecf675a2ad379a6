#pragma once
// The exchange with an HTTP proxy: one request and its response headers, with proxy
// authentication. A session of the configured scheme puts its token into the request before
// the first send; each 407 hands the proxy's challenge to the session and the request goes out
// again with the new token, on the same connection when its framing allows, else on a new one.
// Optionally drains the body of a 200 answer once. Reports to its IHttpListener: the final 200,
// a failure or a time-out. Scheduler thread only.
#include <memory>

#include "JAuthInterfaces.h"
#include "JHttpCoordinatorBase.h"

namespace sockets {
namespace jinet {

class JInetConfig;

// The first value of the headers' "Proxy-Authenticate" fields, in header order, that the factory
// accepts; false when there is none.
bool findProxyChallenge(const jhttp::THttpHeaderList& headers, IAuthFactory& factory, VrString& challenge);

class JHttpAuthCoordinator : public jhttp::JHttpCoordinatorBase, private IAuthListener {
public:
    explicit JHttpAuthCoordinator(const jscheduler::JStageDirectorPtr& director);
    ~JHttpAuthCoordinator() override;

    static VrResult create(std::shared_ptr<JHttpAuthCoordinator>& out);

    void setConfig(JInetConfig* config) { _config = config; }
    void setAuthFactory(const IAuthFactoryPtr& factory) { _authFactory = factory; }
    void setDrainOkBody(bool drain) { _drainOkBody = drain; }

    void handleTimeout() override;
    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void cancel() override;
    void fail(const VrResult& result) override;
    void onDirectorTimedOut() override;
    void onDirectorCompleted() override;

private:
    JHttpAuthCoordinator(const JHttpAuthCoordinator&) = delete;
    JHttpAuthCoordinator& operator=(const JHttpAuthCoordinator&) = delete;

    // IAuthListener
    void onAuthFailed(const VrResult& result) override;
    void onAuthAborted() override;
    void onAuthToken(const VrString& token) override;
    void onAuthTimeout() override;

    void onProxyChallenge();
    void cancelSession();
    // The stages that clear the previous answer off the connection: its body when it is framed
    // by Content-Length, else (or when the proxy closes) a new connection.
    VrResult addCleanupStages();

    JInetConfig* _config;
    IAuthFactoryPtr _authFactory;
    IAuthSessionPtr _authSession;
    bool _drainOkBody;
    bool _okBodyDrained;
};

}  // namespace jinet
}  // namespace sockets
