#pragma once
// Builds agents with the connection library's HTTPS socket provider for the key's addresses, the
// session's link monitor and request hosts with the session's bandwidth factory.
#include "IHttpServerAgent.h"

namespace comm {
namespace http {

class HttpsServerAgentFactory : public IHttpServerAgentFactory {
public:
    VrResult createAgent(const HttpServerAddressLists& key, vruint32 sessionId, vrint32 schedulerId,
                         const IHttpBandwidthStreamFactoryPtr& bandwidthFactory, IHttpServerAgentPtr& out) override;
};

}  // namespace http
}  // namespace comm
