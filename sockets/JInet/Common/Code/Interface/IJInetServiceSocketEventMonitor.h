#pragma once
// Service 301: makes the event monitor that every socket of the library carries when the
// network start-up has installed one.
#include <memory>
#include "IJInetService.h"
#include "ISocketEventMonitor.h"

namespace sockets {
namespace jinet {

class IJInetServiceSocketEventMonitor : public IJInetService {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSocketEventMonitor; }
    // A new monitor for one socket (empty: the socket goes without one).
    virtual std::shared_ptr<jscheduler::ISocketEventMonitor> createMonitor() = 0;
};

typedef std::shared_ptr<IJInetServiceSocketEventMonitor> IJInetServiceSocketEventMonitorPtr;

}  // namespace jinet
}  // namespace sockets
