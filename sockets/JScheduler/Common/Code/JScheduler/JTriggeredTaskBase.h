#pragma once
// A scheduler task that carries its own event: registered with addTriggeredTask and its own
// event, it runs once on the scheduler thread after any thread sets the event.
#include <memory>
#include "IScheduler.h"
#include "VrEvent.h"

namespace sockets {
namespace jscheduler {

class JTriggeredTaskBase : public ISchedulerTask {
public:
    // resetMode 1: manual reset, 0: auto reset; initially not signalled, name not registered.
    // When the event cannot be allocated the event pointer stays empty.
    JTriggeredTaskBase(const char* eventName, vrint32 resetMode);
    ~JTriggeredTaskBase() override;

    const std::shared_ptr<VrEvent>& getEvent() const { return _event; }

private:
    std::shared_ptr<VrEvent> _event;
};

typedef std::shared_ptr<JTriggeredTaskBase> JTriggeredTaskBasePtr;

}  // namespace jscheduler
}  // namespace sockets
