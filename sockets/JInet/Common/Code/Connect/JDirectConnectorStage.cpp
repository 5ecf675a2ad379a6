/*
 * Readies the connect manager for a fresh connection, then lets the base start ask it for the
 * socket. The target, port and manager must be set before start.
 */
#include "JDirectConnectorStage.h"

#include <new>

#include "JUnifiedAddressSource.h"

namespace sockets {
namespace jinet {

JDirectConnectorStage::JDirectConnectorStage(bool resolveByName, bool useIpv6, bool noFallback)
    : JConnectStageBase(eStageDirect), _noFallback(noFallback) {
    setAddressOptions(resolveByName, useIpv6);
}

void JDirectConnectorStage::start(jscheduler::IScheduler* scheduler) {
    if (!_connectManager) {
        // The base start reports the missing manager as a failure.
        JConnectorStageBase::start(scheduler);
        return;
    }
    // Always a new connection, even when an earlier stage left one.
    _connectManager->releaseSocket();
    std::shared_ptr<JUnifiedAddressSource> source(
        new (std::nothrow) JUnifiedAddressSource(_target, _resolveByName, _addressOption, _noFallback));
    if (!source) {
        // The base start is not reached on this path, so the started report it would make has to
        // precede the failure here.
        reportStarted();
        reportFailed(VrResult(VrError::eNoMemory, "Allocation failure", __FILE__, __LINE__, NULL));
        return;
    }
    // Must precede the base start, which sets the manager connecting.
    _connectManager->setAddressSource(source, _port);
    JConnectorStageBase::start(scheduler);
}

void JDirectReconnectorStage::start(jscheduler::IScheduler* scheduler) {
    if (_connectManager) _connectManager->releaseSocket();
    JConnectorStageBase::start(scheduler);
}

}  // namespace jinet
}  // namespace sockets
