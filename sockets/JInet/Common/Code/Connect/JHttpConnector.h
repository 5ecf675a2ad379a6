#pragma once
// The "HTTP proxy" stage of a connection plan: on the socket connected to the proxy, sends
// "CONNECT host:port" through an authentication coordinator (which answers the proxy's 407s)
// and completes when the proxy answers 200: the tunnel is open and the next stage talks through
// it.
#include <memory>

#include "JAuthInterfaces.h"
#include "JConnectorStageBase.h"
#include "JHttpListeners.h"

namespace sockets {
namespace jinet {

class JHttpAuthCoordinator;

class JHttpProxyConnectorStageBase : public JConnectStageBase {
public:
    JHttpProxyConnectorStageBase() : JConnectStageBase(eStageHttpProxy) {}
};

class JHttpProxyConnectorStageJedi : public JHttpProxyConnectorStageBase, private jhttp::IHttpListener {
public:
    explicit JHttpProxyConnectorStageJedi(const std::shared_ptr<JHttpAuthCoordinator>& coordinator);
    ~JHttpProxyConnectorStageJedi() override;

    static VrResult create(std::shared_ptr<JHttpProxyConnectorStageJedi>& out);

    void setAuthFactory(const IAuthFactoryPtr& factory) { _authFactory = factory; }
    // Hears the proxy's answer (the status and challenges of a refusal too); may be null.
    void setResponseListener(jhttp::IHttpResponseListener* listener) { _responseListener = listener; }

    void cancel() override;

    // The "host:port" the CONNECT asks for: empty when the target gives no host to name.
    VrString getConnectTarget();

protected:
    void startStage() override;

private:
    JHttpProxyConnectorStageJedi(const JHttpProxyConnectorStageJedi&) = delete;
    JHttpProxyConnectorStageJedi& operator=(const JHttpProxyConnectorStageJedi&) = delete;

    void onHttpResponse(const jhttp::JHttpResponse& response) override;
    void onHttpFailed(const VrResult& result, const jhttp::JHttpResponse& response) override;
    void onHttpTimedOut() override;

    std::shared_ptr<JHttpAuthCoordinator> _coordinator;
    IAuthFactoryPtr _authFactory;
    jhttp::IHttpResponseListener* _responseListener;
};

}  // namespace jinet
}  // namespace sockets
