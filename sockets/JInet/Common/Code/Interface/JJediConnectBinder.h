#pragma once
// The three connect binders: staggered connects over an address list (HTTPS, JEDI and UDP
// providers), the same with the WebSocket upgrade appended to every plan, and one address
// (Probe and FFO providers).
#include <memory>
#include "JClientTransactionBinder.h"
#include "JInetProtocol.h"

namespace sockets {
namespace jinet {

class IFailOverTransactionBinder {
public:
    virtual ~IFailOverTransactionBinder() {}
    virtual void setAdvisoryListener(IConnectAdvisoryListener* listener) = 0;
    // index numbers are reported from firstIndex on.
    virtual void setAddresses(const JAddressList& addresses, vruint32 firstIndex) = 0;
};

class JCifoConnectBinder : public JConnectBinderBase, public IFailOverTransactionBinder {
public:
    // 2004 without memory; the coordinator's failure wrapped.
    static VrResult create(std::shared_ptr<JCifoConnectBinder>& out);

    void setAdvisoryListener(IConnectAdvisoryListener* listener) override;
    void setAddresses(const JAddressList& addresses, vruint32 firstIndex) override;
    // The same, with the binder keeping the listener for as long as its coordinator may call it.
    void holdAdvisoryListener(const std::shared_ptr<IConnectAdvisoryListener>& listener);

protected:
    explicit JCifoConnectBinder(const std::shared_ptr<JCifoConnectCoordinator>& coordinator);

    std::shared_ptr<JCifoConnectCoordinator> _cifoCoordinator;
    std::shared_ptr<IConnectAdvisoryListener> _advisoryHolder;
};

typedef std::shared_ptr<JCifoConnectBinder> JCifoConnectBinderPtr;

class JWebSocketConnectBinder : public JCifoConnectBinder {
public:
    static VrResult create(const VrString& host, const VrString& path, const VrString& protocol,
                           const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag,
                           const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener,
                           std::shared_ptr<JWebSocketConnectBinder>& out);

    // The add-on over the spec provider's compiler.
    ISpecCompiler* getSpecCompiler() override;

private:
    JWebSocketConnectBinder(const std::shared_ptr<JCifoConnectCoordinator>& coordinator, const VrString& host,
                            const VrString& path, const VrString& protocol,
                            const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag,
                            const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener);

    JWebSocketCompilerAddOn _addOn;
};

typedef std::shared_ptr<JWebSocketConnectBinder> JWebSocketConnectBinderPtr;

class JSimpleConnectBinder : public JConnectBinderBase {
public:
    static VrResult create(const std::shared_ptr<jscheduler::IJSocketCreator>& socketCreator,
                           std::shared_ptr<JSimpleConnectBinder>& out);

    void setAddress(const JAddressPtr& address);

private:
    explicit JSimpleConnectBinder(const std::shared_ptr<JSimpleConnectCoordinator>& coordinator);

    std::shared_ptr<JSimpleConnectCoordinator> _simpleCoordinator;
};

typedef std::shared_ptr<JSimpleConnectBinder> JSimpleConnectBinderPtr;

}  // namespace jinet
}  // namespace sockets
