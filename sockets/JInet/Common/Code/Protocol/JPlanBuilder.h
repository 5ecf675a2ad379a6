#pragma once
// Connection plans: the named stages one connection attempt runs, in order, on one socket
// ("TCP connect" to the server or a proxy, "HTTP proxy" / "SOCKS" / "TRANSPARENT", "SSL", ...).
// A protocol object fills a plan for one connection spec through JPlanBuilder, whose building
// blocks make the stages, configure them from the plan and the spec and hand them to the plan's
// submitters. A block that cannot make its stage (or the proxy's address) reports why: a plan
// that lacks one of its stages would talk to the wrong peer, so the caller must not run it.
// Lives on the stack of one buildPlan call on the connecting scheduler thread.
#include <memory>

#include "JAddress.h"
#include "JConnectionSpec.h"
#include "JHttpHeaderInterpreter.h"
#include "JSocketConnectManager.h"
#include "JStage.h"
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {
class IHttpResponseListener;
}
namespace jinet {

class IAuthFactory;
class ISslConnectorFactory;
class IWebSocketHandshakeAdvisoryListener;
class JConnectorStageBase;
class JInetConfig;

typedef std::shared_ptr<IAuthFactory> IAuthFactoryPtr;

// Adds one stage of a plan to the stage director that runs it; name is the stage's plan name.
class IStageSubmitter {
public:
    virtual ~IStageSubmitter() {}
    virtual void submit(const std::shared_ptr<jscheduler::JStageBase>& stage, const char* name) = 0;
};

typedef std::shared_ptr<IStageSubmitter> IStageSubmitterPtr;

// Filled by its creator before the builder is made; the builder only reads it.
struct JConnectPlan {
    JConnectPlan() : useSsl(false), pingTest(false), resolveByName(false), noFallback(false), useIpv6(false),
                     responseListener(NULL) {}

    bool useSsl;         // JEDI: TLS after the tunnel
    bool pingTest;       // JEDI: three pings at the end
    bool resolveByName;  // address selection of the connect stages
    bool noFallback;
    bool useIpv6;
    JAddressPtr target;
    std::shared_ptr<VrMemBlock> addressKey;  // the TLS stage's server identity
    jhttp::IHttpResponseListener* responseListener;  // a proxy's answer to CONNECT
    JConnectionSpecPtr spec;
    IStageSubmitterPtr simpleSubmitter;
    IStageSubmitterPtr pingSubmitter;  // may be empty: pings then go through simpleSubmitter
    IAuthFactoryPtr authFactory;       // may be empty
};

class JPlanBuilder {
public:
    JPlanBuilder(JInetConfig* config, JConnectPlan* plan);

    void setConnectManager(const std::shared_ptr<jscheduler::JSocketConnectManager>& manager) {
        _connectManager = manager;
    }
    JConnectPlan* getPlan() { return _plan; }

    // Building blocks. Each answers 2000 once its stages are submitted; otherwise the failure
    // (2004 for an allocation, a stage's own failure wrapped with "Error occurred"), logged, and
    // the plan must not run.
    VrResult buildDirectPlan();
    VrResult buildJediHttpProxyPlan(const IAuthFactoryPtr& authFactory, jhttp::IHttpResponseListener* listener);
    VrResult buildTransparentPlan(const IAuthFactoryPtr& authFactory, jhttp::IHttpResponseListener* listener);
    VrResult buildSocksProxyPlan();
    VrResult buildUdpPlan();
    // 4003 after "JInet: No SSL service installed!" when the configuration has no TLS factory.
    VrResult appendSsl(const char* stageName, bool preferFakeSsl);
    VrResult appendJediPingTest();
    VrResult appendWebSocket(const char* stageName, const VrString& host, const VrString& path,
                             const VrString& protocol, const jhttp::THttpHeaderList& extraHeaders, bool messageMode,
                             bool pipelineFlag, const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& listener);

    // Test seam: the n-th stage, address or identity allocation that builders make on the calling
    // thread from now on fails as if there were no memory (0 switches it off).
    static void failAllocationForTest(int n);

private:
    JPlanBuilder(const JPlanBuilder&) = delete;
    JPlanBuilder& operator=(const JPlanBuilder&) = delete;

    VrResult _addStage(const std::shared_ptr<JConnectorStageBase>& stage, const char* name);
    VrResult _addPingStage(const std::shared_ptr<JConnectorStageBase>& stage, const char* name);
    VrResult _addDirectConnect(const JAddressPtr& address, vruint16 port, const char* name);
    VrResult _addDirectResolveConnect(const JAddressPtr& address, vruint16 port, const char* name);
    VrResult _addDirectStage(const JAddressPtr& address, vruint16 port, const char* name, bool resolveByName,
                             bool noFallback, const char* failureText);
    VrResult _addSslConnector(const std::shared_ptr<ISslConnectorFactory>& factory, const char* label,
                              const char* stageName);
    VrResult _makeProxyAddress(JAddressPtr& out);
    // The CONNECT stage of the proxy and transparent plans, with its target and listeners set.
    VrResult _addHttpConnect(const IAuthFactoryPtr& authFactory, jhttp::IHttpResponseListener* listener,
                             bool planAddressOptions, const char* name);
    // Spends one unit of the test seam; true when this allocation is to fail.
    static bool _allocationRefused();

    JInetConfig* _config;
    JConnectPlan* _plan;
    std::shared_ptr<jscheduler::JSocketConnectManager> _connectManager;
    // A TLS stage is part of the plan: a WebSocket behind it is wss.
    bool _sslAdded = false;
};

}  // namespace jinet
}  // namespace sockets
