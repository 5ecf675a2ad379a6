#pragma once
// The caller's side of the connection library: socket providers open connections to one server
// again and again; their creators (services 108 to 115) validate the server lists and build them.
// A connect reports exactly one handleSocketConnected or handleSocketConnectFailed on the
// scheduler's thread, unless cancel comes first.
#include <memory>
#include <vector>
#include "IJInetService.h"
#include "JHttpHeaderInterpreter.h"
#include "JSocket.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {
class IScheduler;
typedef VrString TAddress;
typedef std::vector<TAddress> TAddressList;
typedef std::vector<vruint32> TPortList;
}  // namespace jscheduler

namespace jinet {

class JAuthProvider;
class JInetConfig;
class JSpecProviderBroker;
class IWebSocketHandshakeAdvisoryListener;

namespace JInetInterface {
typedef jhttp::THttpHeaderList THttpHeaderList;
}

class ISocketConnectListener {
public:
    virtual ~ISocketConnectListener() {}
    virtual void handleSocketConnected(const jscheduler::JSocketPtr& socket, vruint32 index) = 0;
    virtual void handleSocketConnectFailed(VrResultCode code) = 0;
};

typedef std::shared_ptr<ISocketConnectListener> ISocketConnectListenerPtr;

// The handle of one running connect.
class ISocketConnector {
public:
    virtual ~ISocketConnector() {}
    // Ends the connect; the listener hears nothing more.
    virtual void cancel() = 0;
};

typedef std::shared_ptr<ISocketConnector> ISocketConnectorPtr;

class IHttpsSocketProvider {
public:
    virtual ~IHttpsSocketProvider() {}
    // Starts one connect and returns at once. index -1 lets the provider choose; 0 or more
    // connects to that address only; anything else is 2016.
    virtual VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                         const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out,
                                         vrint32 index) = 0;
};

class IWebSocketSocketProvider {
public:
    virtual ~IWebSocketSocketProvider() {}
    virtual VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                         const ISocketConnectListenerPtr& listener,
                                         const std::shared_ptr<IWebSocketHandshakeAdvisoryListener>& handshakeListener,
                                         ISocketConnectorPtr& out, vrint32 index) = 0;
};

class ISocketProvider {
public:
    virtual ~ISocketProvider() {}
    // Blocks the calling thread, driving a private scheduler on it; cancelFlag (may be NULL) is
    // read between steps: 2028 when it is set before a connection was made.
    virtual VrResultCode connect(vruint32 timeoutMs, bool forSsl, bool reusePort, jscheduler::JSocketPtr& out,
                                 vrint32 index, vruint32* outIndex, const bool* cancelFlag) = 0;
    virtual VrResultCode connectToServer(jscheduler::IScheduler* scheduler, vruint32 timeoutMs, bool forSsl,
                                         bool reusePort, const ISocketConnectListenerPtr& listener,
                                         ISocketConnectorPtr& out, vrint32 index) = 0;
    // The next connectToServer asks for a spec verified for that address (once).
    virtual void setVerifyIndex(vrint32 index) = 0;
};

class ISimpleSocketProvider {
public:
    virtual ~ISimpleSocketProvider() {}
    virtual VrResultCode connect(vruint32 timeoutMs, jscheduler::JSocketPtr& out, const bool* cancelFlag) = 0;
    virtual VrResultCode connectAsync(jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                      const ISocketConnectListenerPtr& listener, ISocketConnectorPtr& out) = 0;
};

typedef std::shared_ptr<IHttpsSocketProvider> IHttpsSocketProviderPtr;
typedef std::shared_ptr<IWebSocketSocketProvider> IWebSocketSocketProviderPtr;
typedef std::shared_ptr<ISocketProvider> ISocketProviderPtr;
typedef std::shared_ptr<ISimpleSocketProvider> ISimpleSocketProviderPtr;

// What the instance hands a socket-provider creator when it installs it.
class IJInetConnectionProviderCreatorInit : public IJInetService {
public:
    virtual void setConfig(JInetConfig* config) = 0;
    virtual void setAuthProvider(const std::shared_ptr<JAuthProvider>& provider) = 0;
    virtual void setSpecProviderBroker(JSpecProviderBroker* broker) = 0;
};

typedef std::shared_ptr<IJInetConnectionProviderCreatorInit> IJInetConnectionProviderCreatorInitPtr;

class IHttpsSocketProviderCreator : public IJInetConnectionProviderCreatorInit {
public:
    virtual VrResultCode createHttpsSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                                   const jscheduler::TAddressList& hostNames,
                                                   const jscheduler::TPortList& ports,
                                                   IHttpsSocketProviderPtr& out) = 0;
};

class ISocketProviderCreator : public IJInetConnectionProviderCreatorInit {
public:
    virtual VrResultCode createSocketProvider(const jscheduler::TAddressList& ipv4Addresses,
                                              const jscheduler::TAddressList& hostNames,
                                              const jscheduler::TPortList& ports, ISocketProviderPtr& out) = 0;
};

class IWebSocketSocketProviderCreator : public IJInetConnectionProviderCreatorInit {
public:
    virtual VrResultCode createWebSocketSocketProvider(
        const jscheduler::TAddressList& ipv4Addresses, const jscheduler::TAddressList& hostNames,
        const jscheduler::TPortList& ports, const VrString& host, const VrString& path, const VrString& protocol,
        const JInetInterface::THttpHeaderList& headers, bool messageMode, bool pipelineFlag,
        IWebSocketSocketProviderPtr& out) = 0;
};

class ISimpleSocketProviderCreator : public IJInetConnectionProviderCreatorInit {
public:
    virtual VrResultCode createSocketProvider(const jscheduler::TAddress& ipv4Address,
                                              const jscheduler::TAddress& hostName,
                                              const jscheduler::TPortList& ports, ISimpleSocketProviderPtr& out) = 0;
};

typedef std::shared_ptr<IHttpsSocketProviderCreator> IHttpsSocketProviderCreatorPtr;

}  // namespace jinet
}  // namespace sockets
