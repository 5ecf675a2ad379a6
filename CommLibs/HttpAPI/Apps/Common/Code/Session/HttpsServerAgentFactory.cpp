/*
 * Assembles an HTTPS server agent from a socket provider, a host factory that carries the
 * bandwidth factory, and a link monitor. The provider comes first, since without it there is
 * nothing to build, and the caller's pointer is written only once the agent exists.
 */
#include "HttpsServerAgentFactory.h"

#include <new>
#include "HttpsRequestHost.h"
#include "HttpsServerAgent.h"
#include "JInetInterface.h"

namespace comm {
namespace http {

VrResult HttpsServerAgentFactory::createAgent(const HttpServerAddressLists& key, vruint32 sessionId,
                                              vrint32 schedulerId,
                                              const IHttpBandwidthStreamFactoryPtr& bandwidthFactory,
                                              IHttpServerAgentPtr& out) {
    const vrint32 session = static_cast<vrint32>(sessionId);
    sockets::jinet::IHttpsSocketProviderPtr provider;
    VrResultCode code =
        sockets::jinet::JInetInterface::createHttpsSocketProvider(session, key.ipv4Texts, key.hostNames, key.ports, provider);
    // A call that succeeds but leaves the provider null counts as a failure too and becomes
    // eNotFound; a real error keeps its own code.
    if (_isVrResultError(code) || !provider)
        return VrResult(VrResult(_isVrResultError(code) ? code : static_cast<VrResultCode>(VrError::eNotFound)),
                        "Error returned", __FILE__, __LINE__, NULL);
    IHttpsManagedHostFactoryPtr hostFactory;
    HttpsServerAgentPtr agent;
    try {
        hostFactory = std::make_shared<HttpsManagedHostFactory>(bandwidthFactory);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    // The cast gives null when the service is absent or of another type. That is not an error
    // here: the agent is then constructed with a null monitor.
    sockets::jinet::IJInetLinkConnectMonitorPtr linkMonitor =
        std::dynamic_pointer_cast<sockets::jinet::IJInetLinkConnectMonitor>(
            sockets::jinet::JInetInterface::getService(session, sockets::jinet::JInetServiceId::eLinkMonitor));
    try {
        agent = std::make_shared<HttpsServerAgent>(provider, linkMonitor, schedulerId, hostFactory);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    out = agent;
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
