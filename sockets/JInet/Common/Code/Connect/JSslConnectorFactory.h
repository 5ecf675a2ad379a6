#pragma once
// The TLS connector factory (service 122): one TLS stage per connection attempt, over a new TLS
// connection of the connection manager for the server. The SNI name and the certificate name
// check are settings of that connection.
#include <memory>

#include "IJInetService.h"
#include "JSslConnectorStage.h"
#include "LinkSecConnection.h"
#include "VrMemBlock.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

class ISslConnectorFactory : public IJInetService {
public:
    virtual VrResult createConnector(const VrMemBlock& serverId, const VrString& host,
                                     std::shared_ptr<JSslConnectorStage>& out) = 0;
};

typedef std::shared_ptr<ISslConnectorFactory> ISslConnectorFactoryPtr;

class JSslConnectorFactory : public ISslConnectorFactory {
public:
    explicit JSslConnectorFactory(const std::shared_ptr<linksec::stream::IBareConnMgr>& manager);

    vrint32 getServiceId() override { return JInetServiceId::eSslConnectorFactory; }
    // out is left alone on a failure: the manager's failure wrapped, or 2004 without memory.
    VrResult createConnector(const VrMemBlock& serverId, const VrString& host,
                             std::shared_ptr<JSslConnectorStage>& out) override;

private:
    std::shared_ptr<linksec::stream::IBareConnMgr> _manager;
};

}  // namespace jinet
}  // namespace sockets
