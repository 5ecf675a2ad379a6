/*
 * Turns socket failures into telemetry events. The service's createMonitor makes a
 * SocketErrorMonitor; its onConnecting keeps the peer's address and port, and a later onWriteError
 * or onReadError goes through report, which joins the error with that stored peer. An error before
 * onConnecting is sent with port 0.
 */
#include "SocketErrorMonitorService.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <new>

#include "TelemetryEvent.h"

namespace InetAPI {

void SocketErrorMonitor::onConnecting(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        _remoteAddress = text;
        // The port is in network byte order: 443 lies in memory as the bytes 01 BB, and ntohs
        // makes it a host number.
        _remotePort = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const sockaddr_in6& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
        _remoteAddress = text;
        _remotePort = ntohs(in6.sin6_port);
    } else {
        _remoteAddress = "<unknown>";
        _remotePort = 0;
    }
}

void SocketErrorMonitor::onWriteError(int errorNumber, const VrString& text) {
    report("socket-write-error", errorNumber, text);
}

void SocketErrorMonitor::onReadError(int errorNumber, const VrString& text) {
    report("socket-read-error", errorNumber, text);
}

void SocketErrorMonitor::report(const char* eventType, int errorNumber, const VrString& text) {
    // The event sorts its keys, so the line reads errCode, errMsg, remoteAddress, remotePort
    // whatever the order of these calls.
    TelemetryEvent event(eventType);
    event.setValue("errMsg", text);
    event.setValue("errCode", VrString(static_cast<vrint32>(errorNumber), 10));
    event.setValue("remoteAddress", _remoteAddress);
    event.setValue("remotePort", VrString(static_cast<vruint32>(_remotePort), 10));
    event.send();
}

std::shared_ptr<sockets::jscheduler::ISocketEventMonitor> SocketErrorMonitorService::createMonitor() {
    return std::shared_ptr<sockets::jscheduler::ISocketEventMonitor>(new (std::nothrow) SocketErrorMonitor());
}

}  // namespace InetAPI
