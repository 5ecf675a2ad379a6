#pragma once
// The makers of every socket the connection library opens: a non-blocking socket of the asked
// family that never waits in a read or write (the scheduler's loop drives it), with the socket
// event monitor of the network start-up when one is installed. TCP sockets carry TCP_NODELAY and
// SO_KEEPALIVE, and SO_REUSEPORT when asked; UDP sockets carry none of them. Holds nothing that
// changes after start-up.
#include <memory>
#include "IJInetServiceSocketEventMonitor.h"
#include "ISocketConnectManager.h"
#include "JSocket.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JSocketCreatorBase : public jscheduler::IJSocketCreator, private VrNoncopyable {
public:
    JSocketCreatorBase(bool stream, bool reusePort);

    void setEventMonitor(const IJInetServiceSocketEventMonitorPtr& service) { _eventMonitorService = service; }

    // Empty (and the system's reason logged) when the socket cannot be made.
    std::shared_ptr<jscheduler::JSocket> createSocket(int family) override;

    bool isStream() const { return _stream; }
    bool getReusePort() const { return _reusePort; }

private:
    const bool _stream;
    const bool _reusePort;
    IJInetServiceSocketEventMonitorPtr _eventMonitorService;
};

class JTcpSocketCreator : public JSocketCreatorBase {
public:
    explicit JTcpSocketCreator(bool reusePort) : JSocketCreatorBase(true, reusePort) {}
};

class JUdpSocketCreator : public JSocketCreatorBase {
public:
    JUdpSocketCreator() : JSocketCreatorBase(false, false) {}
};

typedef std::shared_ptr<JSocketCreatorBase> JSocketCreatorBasePtr;

}  // namespace jinet
}  // namespace sockets
