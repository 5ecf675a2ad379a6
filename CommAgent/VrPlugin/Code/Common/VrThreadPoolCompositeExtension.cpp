/*
 * Keeps one composite task open on the pool and adds work to it while it accepts more. The object
 * holds only a weak reference to that composite, so it does not extend its life.
 */
#include "VrThreadPoolCompositeExtension.h"

#include <new>

VrThreadPoolCompositeExtension::VrThreadPoolCompositeExtension(const std::shared_ptr<VrDynamicThreadPool>& pool)
    : _mutex("VrThreadPoolCompositeExtension::_mutex"), _pool(pool) {}

VrResult VrThreadPoolCompositeExtension::execute(const std::shared_ptr<VrTask>& task) {
    // Held from the test of the running composite until its successor is recorded. Otherwise two
    // callers could each start one, and their tasks could overlap.
    VrScopedLock lock(_mutex);
    if (!_pool) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    std::shared_ptr<VrCompositeTask> running = _running.lock();
    if (running && running->addTask(task)) return VrResult(VrError::eNoError);
    std::shared_ptr<VrCompositeTask> composite(new (std::nothrow) VrCompositeTask());
    if (!composite) return VR_RESULT_NEW(VrError::eNoMemory);
    if (!composite->addTask(task)) return VR_RESULT_NEW(VrError::eUnexpected);
    VrResult r = _pool->execute(composite);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _running = composite;
    return VrResult(VrError::eNoError);
}
