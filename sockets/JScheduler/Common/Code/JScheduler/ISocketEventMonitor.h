#pragma once
// Observer of one socket's life and traffic.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VrString.h"

namespace sockets {
namespace jscheduler {

class JSocket;

class ISocketEventMonitor {
public:
    virtual ~ISocketEventMonitor() {}
    // Before the descriptor is made non-blocking.
    virtual void onSocketCreated(JSocket& socket) = 0;
    // The system accepted the connect call (completed or in progress).
    virtual void onConnecting(const sockaddr_storage& address) = 0;
    virtual void onConnected() = 0;
    // The descriptor is closed or shut down.
    virtual void onClosed() = 0;
    virtual void onDataWritten(const uint8_t* data, size_t length) = 0;
    virtual void onDataRead(const uint8_t* data, size_t length) = 0;
    // A system error other than EAGAIN; text is the system's message for the number.
    virtual void onWriteError(int errorNumber, const VrString& text) = 0;
    // A system error other than EINTR (and EAGAIN when the socket does not wait).
    virtual void onReadError(int errorNumber, const VrString& text) = 0;
};

typedef std::shared_ptr<ISocketEventMonitor> ISocketEventMonitorPtr;

}  // namespace jscheduler
}  // namespace sockets
