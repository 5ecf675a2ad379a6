/*
 * Ties three kinds of connect binder to the coordinators that they pass addresses and listeners
 * to. Each create() makes the coordinator first, then the binder around it, and sets the out
 * pointer only once both exist. A binder hands its coordinator to the base class and also keeps it
 * under its concrete type, which the setters here use. The WebSocket binder differs from its
 * parent in the compiler it hands out, which adds the upgrade to the inner compiler's plan.
 */
#include "JJediConnectBinder.h"

#include <new>

namespace sockets {
namespace jinet {

// ---- JCifoConnectBinder ----

JCifoConnectBinder::JCifoConnectBinder(const std::shared_ptr<JCifoConnectCoordinator>& coordinator)
    : JConnectBinderBase(coordinator), _cifoCoordinator(coordinator) {}

VrResult JCifoConnectBinder::create(std::shared_ptr<JCifoConnectBinder>& out) {
    std::shared_ptr<JCifoConnectCoordinator> coordinator;
    VrResult made = JCifoConnectCoordinator::create(coordinator);
    if (made.isError()) return VR_RESULT_WRAP(made);
    std::shared_ptr<JCifoConnectBinder> binder(new (std::nothrow) JCifoConnectBinder(coordinator));
    if (!binder) return VR_RESULT_NEW(VrError::eNoMemory);
    out = binder;
    return VrResult(VrError::eNoError);
}

// Passes on a bare pointer without taking ownership, so the caller must keep the listener alive
// while the coordinator may call it.
void JCifoConnectBinder::setAdvisoryListener(IConnectAdvisoryListener* listener) {
    _cifoCoordinator->setAdvisoryListener(listener);
}

void JCifoConnectBinder::holdAdvisoryListener(const std::shared_ptr<IConnectAdvisoryListener>& listener) {
    _advisoryHolder = listener;
    _cifoCoordinator->setAdvisoryListener(listener.get());
}

void JCifoConnectBinder::setAddresses(const JAddressList& addresses, vruint32 firstIndex) {
    // The first address stands for the whole list as the key; an empty list sets an empty key.
    setAddressKey(addresses.empty() ? JAddressPtr() : addresses.front());
    _cifoCoordinator->setAddresses(addresses, firstIndex);
}

// ---- JWebSocketConnectBinder ----

JWebSocketConnectBinder::JWebSocketConnectBinder(
    const std::shared_ptr<JCifoConnectCoordinator>& coordinator, const VrString& host, const VrString& path,
    const VrString& protocol, const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag,
    const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener)
    : JCifoConnectBinder(coordinator),
      _addOn(host, path, protocol, headers, messageMode, pipelineFlag, handshakeListener) {}

VrResult JWebSocketConnectBinder::create(const VrString& host, const VrString& path, const VrString& protocol,
                                         const JInetInterface::THttpHeaderList& headers, bool messageMode,
                                         bool pipelineFlag,
                                         const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener,
                                         std::shared_ptr<JWebSocketConnectBinder>& out) {
    // The parent's create() cannot be reused, since it constructs a plain JCifoConnectBinder.
    std::shared_ptr<JCifoConnectCoordinator> coordinator;
    VrResult made = JCifoConnectCoordinator::create(coordinator);
    if (made.isError()) return VR_RESULT_WRAP(made);
    std::shared_ptr<JWebSocketConnectBinder> binder(new (std::nothrow) JWebSocketConnectBinder(
        coordinator, host, path, protocol, headers, messageMode, pipelineFlag, handshakeListener));
    if (!binder) return VR_RESULT_NEW(VrError::eNoMemory);
    out = binder;
    return VrResult(VrError::eNoError);
}

ISpecCompiler* JWebSocketConnectBinder::getSpecCompiler() {
    // The inner compiler is wired in on request and not in the constructor. Once set it is kept,
    // so a later change of the base's compiler does not reach the add-on. The qualified call is
    // needed because a plain one would come back into this override.
    if (!_addOn.hasInnerCompiler()) _addOn.setInnerCompiler(JConnectBinderBase::getSpecCompiler());
    // This points into the binder itself, so it must not be used after the binder is gone.
    return &_addOn;
}

// ---- JSimpleConnectBinder ----

JSimpleConnectBinder::JSimpleConnectBinder(const std::shared_ptr<JSimpleConnectCoordinator>& coordinator)
    : JConnectBinderBase(coordinator), _simpleCoordinator(coordinator) {}

VrResult JSimpleConnectBinder::create(const std::shared_ptr<jscheduler::IJSocketCreator>& socketCreator,
                                      std::shared_ptr<JSimpleConnectBinder>& out) {
    std::shared_ptr<JSimpleConnectCoordinator> coordinator;
    VrResult made = JSimpleConnectCoordinator::create(coordinator);
    if (made.isError()) return VR_RESULT_WRAP(made);
    // Set before the coordinator is handed to the binder, so no binder leaves here without its
    // socket creator being passed on.
    coordinator->setSocketCreator(socketCreator);
    std::shared_ptr<JSimpleConnectBinder> binder(new (std::nothrow) JSimpleConnectBinder(coordinator));
    if (!binder) return VR_RESULT_NEW(VrError::eNoMemory);
    out = binder;
    return VrResult(VrError::eNoError);
}

void JSimpleConnectBinder::setAddress(const JAddressPtr& address) {
    setAddressKey(address);
    _simpleCoordinator->setAddress(address);
}

}  // namespace jinet
}  // namespace sockets
