/*
 * Asks the connection manager for a new TLS connection and wraps it in a stage, which is handed
 * out only when both steps have worked.
 */
#include "JSslConnectorFactory.h"

#include <new>

namespace sockets {
namespace jinet {

JSslConnectorFactory::JSslConnectorFactory(const std::shared_ptr<linksec::stream::IBareConnMgr>& manager)
    : _manager(manager) {}

VrResult JSslConnectorFactory::createConnector(const VrMemBlock& serverId, const VrString& host,
                                               std::shared_ptr<JSslConnectorStage>& out) {
    // The constructor accepts a null manager, so its absence is answered here, on each call.
    if (!_manager) return VrResult(VrError::eNotInitialized, "No TLS connection manager", __FILE__, __LINE__, NULL);
    std::shared_ptr<linksec::IConnection> connection;
    VrResult created = _manager->createConnection(serverId, host, connection);
    if (created.isError()) return VrResult(created, "Error returned", __FILE__, __LINE__, NULL);
    // The stage shares ownership of the connection; if the allocation fails, the local reference
    // is dropped on return.
    std::shared_ptr<JSslConnectorStage> stage(new (std::nothrow) JSslConnectorStage(connection));
    if (!stage) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    out = stage;
    return VrResult(VrError::eNoError);
}

}  // namespace jinet
}  // namespace sockets
