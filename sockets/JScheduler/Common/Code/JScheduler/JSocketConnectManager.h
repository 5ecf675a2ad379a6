#pragma once
// Connect managers. JSocketConnectManager opens a socket to the address an address source
// delivers, connects it without blocking and reports the outcome once; it keeps the socket only
// when the connect succeeded. JSocketSimpleManager hands over a socket that is already
// connected. Neither retries: other addresses and routes are the connection layer's work.
#include <memory>
#include "ISocketConnectManager.h"
#include "ISocketEvent.h"
#include "JSocket.h"

namespace sockets {
namespace jscheduler {

class JSocketConnectManager : public ISocketConnectManager,
                              public IAddressTarget,
                              private ISocketEvent,
                              public std::enable_shared_from_this<JSocketConnectManager> {
public:
    // 2004 "Error returned" without memory.
    static VrResult create(std::shared_ptr<JSocketConnectManager>& out);
    ~JSocketConnectManager() override;

    void setSocketCreator(const std::shared_ptr<IJSocketCreator>& creator) { _socketCreator = creator; }
    std::shared_ptr<JSocket> getSocket() const { return _socket; }
    uint32_t getFlags() const { return _flags; }

    // ISocketConnectManager
    void setAddressSource(const std::shared_ptr<IAddressSource>& source, uint16_t port) override;
    void setFlags(uint32_t flags) override { _flags |= flags; }
    // With a connected socket held, tells the listener at once; otherwise starts the source.
    void start(IScheduler* scheduler, const std::weak_ptr<ISocketConnectManagerListener>& listener) override;
    void releaseSocket() override;
    void cancel() override;

    // IAddressTarget: an address while waiting for one starts the connect; addresses at any
    // other time are ignored.
    void addIpv4(IPV4 address) override;
    void addIpv6(const IPV6& address) override;
    // A failure is re-coded to 2013 "Failed to obtain target address"; a source that ends
    // without a failure and without having delivered an address fails the same way. Ignored
    // while a connect is in progress or after the outcome.
    void addressesDone(const VrResult& result) override;

    bool isConnecting() const { return _state == eConnecting; }

private:
    enum State { eIdle, eWaitingForAddress, eConnecting, eDone };

    JSocketConnectManager();
    JSocketConnectManager(const JSocketConnectManager&) = delete;
    JSocketConnectManager& operator=(const JSocketConnectManager&) = delete;

    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) override;

    void _connectTo(const sockaddr_storage& address);
    void _reportConnected();
    void _reportFailure(const VrResult& result);
    // Unregisters the socket from the monitor, closes and drops it.
    void _dropSocket();
    void _unregister();

    uint32_t _flags;
    std::shared_ptr<IAddressSource> _addressSource;
    uint16_t _port;
    std::shared_ptr<IJSocketCreator> _socketCreator;
    std::shared_ptr<JSocket> _socket;
    IScheduler* _scheduler;
    std::weak_ptr<ISocketConnectManagerListener> _listener;
    State _state;
};

// Over a socket that is already connected (a pooled connection).
class JSocketSimpleManager : public ISocketConnectManager {
public:
    void setSocket(const std::shared_ptr<JSocket>& socket) { _socket = socket; }
    const std::shared_ptr<JSocket>& getSocket() const { return _socket; }

    void setAddressSource(const std::shared_ptr<IAddressSource>&, uint16_t) override {}
    void setFlags(uint32_t) override {}
    // Tells a live listener onSocketConnected at once, from inside this call (without a socket:
    // 2002 "No connected socket" as a failure).
    void start(IScheduler* scheduler, const std::weak_ptr<ISocketConnectManagerListener>& listener) override;
    void releaseSocket() override {}
    void cancel() override {}

private:
    std::shared_ptr<JSocket> _socket;
};

}  // namespace jscheduler
}  // namespace sockets
