/*
 * Runs the blocking work and makes sure that its end is signalled: a normal return, an exception,
 * thread cancellation and a failed hand-over each store a result and then set the trigger event.
 */
#include "JInterThreadTask.h"
#include "VrLog.h"
#include "VrThread.h"

namespace sockets {
namespace jscheduler {

JInterThreadTask::JInterThreadTask()
    : VrTask("JInterThreadTask", 0), JTriggeredTaskBase("JInterThreadTaskTrigger", VrEvent::eManualReset) {}

JInterThreadTask::~JInterThreadTask() {}

VR_FORCED_UNWIND_HANDLER VrResult JInterThreadTask::execute(VrThread* /*thread*/) {
    VrResult result;
    try {
        result = executeBlocking();
    } catch (abi::__forced_unwind&) {
        // The pool thread is being cancelled: the completion must still learn of it.
        setResult(VrResult(VrThreadError::eCanceled, "Inter-thread task cancelled"));
        _setTrigger();
        // glibc cancels a thread by unwinding it with this exception and aborts the process if a
        // handler swallows it.
        throw;
    } catch (...) {
        result = VrResult(VrError::eUnexpected, "Inter-thread task threw an exception");
    }
    // The result must be stored before the event is set, or the completion could read it too
    // early.
    setResult(result);
    _setTrigger();
    return result;
}

void JInterThreadTask::finishWithFailure(const VrResult& failure) {
    setResult(failure);
    _setTrigger();
}

void JInterThreadTask::_setTrigger() {
    const std::shared_ptr<VrEvent>& event = getEvent();
    if (!event) return;
    VrResult set = event->set();
    if (set.isError()) vrLogResultText(3, NULL, set, "Failed to set the inter-thread task's trigger");
}

}  // namespace jscheduler
}  // namespace sockets
