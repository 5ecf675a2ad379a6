#pragma once
// Base of every connection-spec provider: keeps the protocol object, the configuration, the
// connection-spec store, the authentication provider, the port list and the registered target
// addresses. The acquisition itself (start to acquireVerifiedSpec) is the derived provider's.
#include <memory>
#include "IConnectionSpecProvider.h"
#include "TargetAddressList.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JConnSpecProviderBase : public IConnectionSpecProvider, private VrNoncopyable {
public:
    explicit JConnSpecProviderBase(const IJInetProtocolPtr& protocol);
    ~JConnSpecProviderBase() override;

    void setConfig(JInetConfig* config) override { _config = config; }
    void setSpecStore(JConnectionSpecStore* store) override { _specStore = store; }
    void setAuthProvider(const JAuthProviderPtr& provider) override { _authProvider = provider; }
    void setPorts(const PortList& ports) override { _ports = ports; }
    const PortList& getPorts() override { return _ports; }
    // The protocol object's compiler; NULL without a protocol.
    ISpecCompiler* getSpecCompiler() override;
    // Registers the list once more (a list of the same host texts counts one more use).
    void addTargetAddresses(const JAddressList& addresses) override;
    // One use less; the list goes with its last use.
    void removeTargetAddresses(const JAddressList& addresses) override;
    bool findAddressKey(const JAddressPtr& address, std::shared_ptr<VrMemBlock>& key) override;

    const IJInetProtocolPtr& getProtocol() const { return _protocol; }
    JInetConfig* getConfig() const { return _config; }
    JConnectionSpecStore* getSpecStore() const { return _specStore; }
    const JAuthProviderPtr& getAuthProvider() const { return _authProvider; }
    TargetAddressList& getTargetAddresses() { return _targets; }

protected:
    IJInetProtocolPtr _protocol;
    JInetConfig* _config;
    JConnectionSpecStore* _specStore;
    JAuthProviderPtr _authProvider;
    PortList _ports;
    TargetAddressList _targets;
};

}  // namespace jinet
}  // namespace sockets
