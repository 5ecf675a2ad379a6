/*
 * Wraps a shared task so that it either runs through execute or is finished as dropped by the
 * destructor; _ran decides which.
 */
#include "VrTaskAdapter.h"
#include "JInterThreadTask.h"

namespace sockets {
namespace jscheduler {

VrTaskAdapter::VrTaskAdapter(const std::shared_ptr<VrTask>& task) : VrTask("VrTaskAdapter", 0), _task(task), _ran(false) {}

VrTaskAdapter::~VrTaskAdapter() {
    if (_task && !_ran) {
        JInterThreadTask* interThread = dynamic_cast<JInterThreadTask*>(_task.get());
        if (interThread)
            interThread->finishWithFailure(VrResult(VrThreadError::eCanceled, "Pool stopped before the task ran"));
        _task->finishDropped("pool", getName());
    }
    _task.reset();
}

VrResult VrTaskAdapter::execute(VrThread* thread) {
    // Set before the work starts, so the destructor does not finish the task a second time.
    _ran = true;
    if (!_task) return VrResult(VrError::eNullPointer);
    VrResult result = _task->executeGuarded(thread);
    _task->setDone();
    return result;
}

}  // namespace jscheduler
}  // namespace sockets
