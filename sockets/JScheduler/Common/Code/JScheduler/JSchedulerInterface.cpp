/*
 * Keeps one scheduler container for the whole process and passes requests on to it. Each request
 * first takes its own reference through container(), which holds the mutex just long enough to
 * copy the pointer, so the container's own work runs unlocked and the container outlives a
 * shutdown that happens meanwhile. Without a container the request answers eBadState.
 */
#include "JSchedulerInterface.h"
#include "JSchedulerContainer.h"
#include "VrMutex.h"

namespace sockets {
namespace jscheduler {
namespace JSchedulerInterface {

namespace {

VrThreadMutex g_mutex;
std::shared_ptr<JSchedulerContainer> g_container;

// A copy taken under the mutex, so a look-up never races the creation.
std::shared_ptr<JSchedulerContainer> container() {
    VrScopedLock lock(g_mutex);
    return g_container;
}

VrResult missingContainer(const char* file, int line) {
    return VrResult(VrError::eBadState, "Scheduler container not initialized", file, line, NULL);
}

}  // namespace

void initialize() {
    VrScopedLock lock(g_mutex);
    if (!g_container) g_container = std::make_shared<JSchedulerContainer>();
}

void shutdown() {
    std::shared_ptr<JSchedulerContainer> current;
    {
        VrScopedLock lock(g_mutex);
        // The swap empties the global, so requests from here on answer eBadState and a second
        // shutdown finds nothing to destroy.
        current.swap(g_container);
    }
    // Joined outside the mutex: a scheduler thread may still look the container up.
    current.reset();
}

VrResult createScheduler(const char* name, vruint32 loopTimeoutMs, vrint32& schedulerId) {
    std::shared_ptr<JSchedulerContainer> current = container();
    if (!current) return missingContainer(__FILE__, __LINE__);
    return current->createScheduler(name, loopTimeoutMs, schedulerId);
}

VrResult destroyScheduler(vrint32 schedulerId) {
    std::shared_ptr<JSchedulerContainer> current = container();
    if (!current) return missingContainer(__FILE__, __LINE__);
    return current->destroyScheduler(schedulerId);
}

VrResult postTask(vrint32 schedulerId, const ISchedulerTaskPtr& task, bool mustRun) {
    std::shared_ptr<JSchedulerContainer> current = container();
    if (!current) return missingContainer(__FILE__, __LINE__);
    JSchedulerDriverPtr driver;
    // The driver comes back as a shared reference, so the object lasts through postTask even if
    // its id is destroyed meanwhile.
    if (!current->findScheduler(schedulerId, driver))
        return VrResult(VrError::eNotFound, "Invalid scheduler ID", __FILE__, __LINE__, NULL);
    VrResult posted = driver->postTask(task, mustRun);
    if (posted.isError()) return VR_RESULT_WRAP(posted);
    return posted;
}

}  // namespace JSchedulerInterface
}  // namespace jscheduler
}  // namespace sockets
