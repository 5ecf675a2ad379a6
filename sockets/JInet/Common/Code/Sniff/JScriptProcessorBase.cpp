/*
 * Passes a processor's events to its listener. The locked owner is held until the callback
 * returns, so the listener cannot vanish midway; without a live owner or a listener the event is
 * dropped.
 */
#include "JScriptProcessorBase.h"

namespace sockets {
namespace jinet {

void JScriptProcessorBase::_notifyStarted() {
    std::shared_ptr<void> owner = _listenerOwner.lock();
    if (owner && _listener != NULL) _listener->onScriptStarted();
}

void JScriptProcessorBase::_notifyFinished() {
    std::shared_ptr<void> owner = _listenerOwner.lock();
    if (owner && _listener != NULL) _listener->onScriptFinished();
}

void JScriptProcessorBase::_notifyProxy(const ProxyEndpoint& endpoint, vrint32 correction) {
    std::shared_ptr<void> owner = _listenerOwner.lock();
    if (owner && _listener != NULL) _listener->onScriptProxy(endpoint, correction);
}

}  // namespace jinet
}  // namespace sockets
