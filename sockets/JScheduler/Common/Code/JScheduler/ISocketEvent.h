#pragma once
// The receiver of socket readiness, called on the scheduler thread by the scheduler's monitor.
#include <memory>
#include "VrTypes.h"

namespace sockets {
namespace jscheduler {

class JSocket;

class ISocketEvent {
public:
    // Bits of a socket event mask.
    enum : vruint32 {
        eWritable = 1,   // writable; also: a pending connect has completed or failed
        eReadable = 2,   // data, or the peer closed
        eException = 4   // exception condition; also: the descriptor is no longer valid
    };

    virtual ~ISocketEvent() {}
    // mask holds the bits found ready in this step (never 0).
    virtual void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) = 0;
};

}  // namespace jscheduler
}  // namespace sockets
