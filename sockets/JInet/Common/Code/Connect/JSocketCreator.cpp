/*
 * Builds each socket in order: allocate the object, attach an event monitor if one is offered,
 * create the system socket, then set its options. A failed allocation or creation is logged and
 * gives an empty pointer, so callers must test the result.
 */
#include "JSocketCreator.h"

#include <new>

#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::JSocket;

namespace {
// The I/O time-out that makes a read or write with nothing to do answer 2024 at once.
const vruint32 kNoWaitIoTimeout = 0xFFFFFFFFu;
}  // namespace

JSocketCreatorBase::JSocketCreatorBase(bool stream, bool reusePort) : _stream(stream), _reusePort(reusePort) {}

std::shared_ptr<JSocket> JSocketCreatorBase::createSocket(int family) {
    std::shared_ptr<JSocket> socket;
    try {
        socket = std::make_shared<JSocket>();
    } catch (const std::bad_alloc&) {
        vrLog(3, NULL, NULL, "No memory for a socket");
        return std::shared_ptr<JSocket>();
    }
    if (_eventMonitorService) {
        std::shared_ptr<jscheduler::ISocketEventMonitor> monitor = _eventMonitorService->createMonitor();
        // A service that yields no monitor is not an error, and the socket goes on without one.
        if (monitor) socket->setEventMonitor(monitor);
    }
    VrResult created = socket->create(family, _stream);
    if (created.getCode() != VrError::eNoError) {
        created.logWarning("Failed to create a %s socket (family %d)", _stream ? "TCP" : "UDP", family);
        return std::shared_ptr<JSocket>();
    }
    if (_stream) {
        // Lets small writes such as a ping leave at once instead of waiting for earlier data to be
        // acknowledged.
        socket->setOption(JSocket::eOptionNoDelay, 1);
        socket->setOption(JSocket::eOptionKeepAlive, 1);
        if (_reusePort) socket->setOption(JSocket::eOptionReusePort, 1);
    }
    // Set for TCP and UDP alike, so a read loop on the scheduler thread gets a time-out instead of
    // blocking it.
    socket->setOption(JSocket::eOptionIoTimeout, static_cast<int>(kNoWaitIoTimeout));
    return socket;
}

}  // namespace jinet
}  // namespace sockets
