/*
 * Gives a task its own event at construction and logs when memory for it runs out.
 */
#include "JTriggeredTaskBase.h"
#include <new>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

JTriggeredTaskBase::JTriggeredTaskBase(const char* eventName, vrint32 resetMode) {
    try {
        _event = std::make_shared<VrEvent>(eventName, resetMode, false);
    } catch (const std::bad_alloc&) {
        vrLog(3, NULL, "JScheduler", "No memory for the event \"%s\" of a triggered task",
              eventName ? eventName : "");
    }
}

JTriggeredTaskBase::~JTriggeredTaskBase() {}

}  // namespace jscheduler
}  // namespace sockets
