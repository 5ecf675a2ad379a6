#pragma once
// Service 301 and its socket monitors: a failed send or receive on a socket of the connection
// library becomes a telemetry line naming the error and the peer.
#include <memory>
#include "IJInetServiceSocketEventMonitor.h"
#include "ISocketEventMonitor.h"
#include "VrString.h"

namespace InetAPI {

class SocketErrorMonitor : public sockets::jscheduler::ISocketEventMonitor {
public:
    SocketErrorMonitor() : _remotePort(0) {}

    void onSocketCreated(sockets::jscheduler::JSocket&) override {}
    // Keeps the peer's address text ("<unknown>" for another family) and port.
    void onConnecting(const sockaddr_storage& address) override;
    void onConnected() override {}
    void onClosed() override {}
    void onDataWritten(const uint8_t*, size_t) override {}
    void onDataRead(const uint8_t*, size_t) override {}
    // "socket-write-error" and "socket-read-error" telemetry lines.
    void onWriteError(int errorNumber, const VrString& text) override;
    void onReadError(int errorNumber, const VrString& text) override;

    const VrString& getRemoteAddress() const { return _remoteAddress; }
    vruint16 getRemotePort() const { return _remotePort; }

private:
    void report(const char* eventType, int errorNumber, const VrString& text);

    VrString _remoteAddress;
    vruint16 _remotePort;
};

class SocketErrorMonitorService : public sockets::jinet::IJInetServiceSocketEventMonitor {
public:
    vrint32 getServiceId() override { return sockets::jinet::JInetServiceId::eSocketEventMonitor; }
    // Empty without memory: the socket goes without a monitor.
    std::shared_ptr<sockets::jscheduler::ISocketEventMonitor> createMonitor() override;
};

typedef std::shared_ptr<SocketErrorMonitorService> SocketErrorMonitorServicePtr;

}  // namespace InetAPI
