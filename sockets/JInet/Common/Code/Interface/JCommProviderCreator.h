#pragma once
// Socket providers and their creators (services 108 to 115). A provider opens connections to one
// server again and again: every connect gets its own binder, which waits for a connection spec
// and runs the connect coordinator. The fail-over providers remember the address that answered
// last, so that the next connect goes there first. Providers are owned by shared pointers;
// connectToServer, the coordinator's advice and the listener calls all run on the scheduler
// thread of the connect.
#include <memory>
#include "IJInetSocketProvider.h"
#include "JJediConnectBinder.h"
#include "JSpecProviderBroker.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JSocketProviderBase : private VrNoncopyable {
public:
    JSocketProviderBase(const char* name, bool loggingEnabled);
    virtual ~JSocketProviderBase() {}

    void setConfig(JInetConfig* config) { _config = config; }
    void setAuthProvider(const JAuthProviderPtr& provider) { _authProvider = provider; }
    const VrString& getName() const { return _name; }

protected:
    // Logging, prefix, configuration, authentication and spec provider, in this order.
    void configureBinder(JConnectBinderBase& binder);

    VrString _name;
    bool _loggingEnabled;
    JInetConfig* _config;
    JAuthProviderPtr _authProvider;
    IConnectionSpecProviderPtr _specProvider;
};

class JFailOverSocketProviderBase : public JSocketProviderBase,
                                    public std::enable_shared_from_this<JFailOverSocketProviderBase> {
public:
    JFailOverSocketProviderBase(const char* name, bool loggingEnabled);
    // Leaves the spec provider's target addresses; stops it unless the broker shares it.
    ~JFailOverSocketProviderBase() override;

    void setAddresses(const JAddressList& addresses) { _addresses = addresses; }
    void setSpecProvider(const IConnectionSpecProviderPtr& provider, bool shared);
    const JAddressList& getAddresses() const { return _addresses; }
    vrint32 getLastIndex() const { return _lastIndex; }

    // The coordinator's advice when the provider chose the addresses.
    virtual void handleConnectSucceeded(vruint32 index, const jscheduler::JSocketPtr& socket);
    virtual void handleConnectFailed();

protected:
    // Steps shared by the list providers: index check (2016), configuration, address selection,
    // listener; the binder is handed out and started by the caller.
    VrResultCode prepareConnect(JCifoConnectBinder& binder, const ISocketConnectListenerPtr& listener, vrint32 index,
                                bool forSsl, bool reusePort);

    bool _sharedSpecProvider;
    JAddressList _addresses;
    vrint32 _lastIndex;
};

class JJediSocketProvider : public JFailOverSocketProviderBase, public ISocketProvider {
public:
    JJediSocketProvider() : JJediSocketProvider("JEDI connect") {}

    VrResultCode connect(vruint32 timeoutMs, bool forSsl, bool reusePort, jscheduler::JSocketPtr& out,
                         vrint32 index, vruint32* outIndex, const bool* cancelFlag) override;
    VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs, bool forSsl,
                                 bool reusePort, const ISocketConnectListenerPtr& listener,
                                 ISocketConnectorPtr& out, vrint32 index) override;
    void setVerifyIndex(vrint32 index) override { _verifyIndex = index; }

protected:
    explicit JJediSocketProvider(const char* name) : JFailOverSocketProviderBase(name, true), _verifyIndex(-1) {}

    vrint32 _verifyIndex;
};

class JUdpSocketProvider : public JJediSocketProvider {
public:
    JUdpSocketProvider() : JJediSocketProvider("UDP connect") {}
};

class JHttpsSocketProvider : public JFailOverSocketProviderBase, public IHttpsSocketProvider {
public:
    JHttpsSocketProvider() : JFailOverSocketProviderBase("HTTPS connect", true) {}

    VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                 const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out,
                                 vrint32 index) override;
};

class JWebSocketSocketProvider : public JFailOverSocketProviderBase, public IWebSocketSocketProvider {
public:
    // Hands every handshake report on to the caller's listener, when there is one.
    class WebSocketHandshakeListenerAdapter;

    JWebSocketSocketProvider(const VrString& host, const VrString& path, const VrString& protocol,
                             const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag);

    VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                 const ISocketConnectListenerPtr& listener,
                                 const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener,
                                 ISocketConnectorPtr& out, vrint32 index) override;

private:
    VrString _host;
    VrString _path;
    VrString _protocol;
    JInetInterface::THttpHeaderList _headers;
    bool _messageMode;
    bool _pipelineFlag;
};

class JSimpleSocketProvider : public JSocketProviderBase, public ISimpleSocketProvider {
public:
    // A missing spec provider is a failed hard requirement (VrRequireException).
    JSimpleSocketProvider(const char* name, bool loggingEnabled, bool forSsl,
                          const IConnectionSpecProviderPtr& specProvider, const JAddressPtr& address);

    VrResultCode connect(vruint32 timeoutMs, jscheduler::JSocketPtr& out, const bool* cancelFlag) override;
    VrResultCode connectAsync(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                              const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out) override;
    // A TCP socket creator from the configuration, without port reuse.
    virtual std::shared_ptr<jscheduler::IJSocketCreator> createSocketCreator();

private:
    JAddressPtr _address;
    bool _forSsl;
};

// ---- creators ----

template <class Interface>
class JConnectionProviderCreator : public Interface, private VrNoncopyable {
public:
    JConnectionProviderCreator() : _config(NULL), _broker(NULL) {}
    void setConfig(JInetConfig* config) override { _config = config; }
    void setAuthProvider(const JAuthProviderPtr& provider) override { _authProvider = provider; }
    void setSpecProviderBroker(JSpecProviderBroker* broker) override { _broker = broker; }

protected:
    JInetConfig* _config;
    JAuthProviderPtr _authProvider;
    JSpecProviderBroker* _broker;
};

class JHttpsSocketProviderCreator : public JConnectionProviderCreator<IHttpsSocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderHttps; }
    VrResultCode createHttpsSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                           const jscheduler::TAddressList& hostNames,
                                           const jscheduler::TPortList& ports, IHttpsSocketProviderPtr& out) override;
};

class JJediSocketProviderCreator : public JConnectionProviderCreator<ISocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderJedi; }
    VrResultCode createSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                      const jscheduler::TAddressList& hostNames, const jscheduler::TPortList& ports,
                                      ISocketProviderPtr& out) override;
};

class JUdpSocketProviderCreator : public JConnectionProviderCreator<ISocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderUdp; }
    VrResultCode createSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                      const jscheduler::TAddressList& hostNames, const jscheduler::TPortList& ports,
                                      ISocketProviderPtr& out) override;
};

class JWebSocketSocketProviderCreator : public JConnectionProviderCreator<IWebSocketSocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderWebSocket; }
    VrResultCode createWebSocketSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                               const jscheduler::TAddressList& hostNames,
                                               const jscheduler::TPortList& ports, const VrString& host,
                                               const VrString& path, const VrString& protocol,
                                               const JInetInterface::THttpHeaderList& headers, bool messageMode,
                                               bool pipelineFlag, IWebSocketSocketProviderPtr& out) override;
};

class JProbeSocketProviderCreator : public JConnectionProviderCreator<ISimpleSocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderProbe; }
    VrResultCode createSocketProvider(const jscheduler::TAddress& ipv4Address, const jscheduler::TAddress& hostName,
                                      const jscheduler::TPortList& ports, ISimpleSocketProviderPtr& out) override;
};

class JFfoSocketProviderCreator : public JConnectionProviderCreator<ISimpleSocketProviderCreator> {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketProviderFfo; }
    VrResultCode createSocketProvider(const jscheduler::TAddress& ipv4Address, const jscheduler::TAddress& hostName,
                                      const jscheduler::TPortList& ports, ISimpleSocketProviderPtr& out) override;
};

// The validation of the list creators: 2005 (with its level-3 line) for empty lists, an empty
// port list or no usable entry; else 2000 with one address per usable pair.
VrResultCode validateServerLists(const char* signature, const jscheduler::TAddressList& hostNames,
                                 const jscheduler::TAddressList& ipv4Addresses, const jscheduler::TPortList& ports,
                                 const std::shared_ptr<IAddressResolver>& resolver, JAddressList& out);

}  // namespace jinet
}  // namespace sockets
