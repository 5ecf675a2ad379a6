/*
 * Keeps the one manager of the process and passes the groups' requests on to the thread that
 * serves them: connects to the connector, sockets and tasks to the scheduler. A connect, a task or
 * a new socket first goes through findGroup, which turns a bare pointer into a shared one, so a
 * removed group is refused. The group list and the listeners have a mutex each, and neither is
 * held while the connector or the scheduler is called. Create and destroy run one at a time.
 */
#include "FFOManager.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>
#include "VrAssert.h"

namespace comm {
namespace io {
namespace ffo {

namespace {

std::mutex g_lifecycle;
std::atomic<CFFOManager*> g_manager(nullptr);

}  // namespace

// Members are built in their order of declaration, so the list, the flag and both mutexes are
// ready before the two threads exist.
CFFOManager::CFFOManager() : _anyGroupUp(false) {}

CFFOManager::~CFFOManager() {
    VrNoCancelScope noCancel;
    // Both are asked to stop before either is joined, so they wind down side by side.
    _scheduler.requestStop();
    _connector.requestStop();
    // Both joined before either member goes: a connect's last report may still schedule a task, and
    // a task's reconnect may still queue a connect. The groups go after both have ended.
    if (VrThread::getCurrentThread() != &_connector) (void)_connector.join(kVrWaitInfinite, false);
    // A thread that runs this destructor itself is not joined: it would wait for its own end.
    if (VrThread::getCurrentThread() != &_scheduler) (void)_scheduler.join(kVrWaitInfinite, false);
}

// Only compares addresses and never follows the pointer, so a group that is already gone can be
// asked for. The returned reference keeps the group alive after the mutex is released.
CFFOGroupPtr CFFOManager::findGroup(CFFOGroup* group) {
    VrScopedLock lock(_groupMutex);
    for (const CFFOGroupPtr& held : _groups)
        if (held.get() == group) return held;
    return CFFOGroupPtr();
}

VrResult CFFOManager::connectPath(CFFOGroup* group, const VrString& name, const VrString& address,
                                  const sockets::jinet::ISimpleSocketProviderPtr& provider) {
    CFFOGroupPtr held = findGroup(group);
    if (!held) return VrResult(VrError::eNotFound);
    // The group hears its own connects.
    return _connector.enqueue(name, address, provider, std::shared_ptr<IFFOConnectListener>(held));
}

VrResult CFFOManager::removeSocket(const sockets::jscheduler::JSocketPtr& socket) {
    return _scheduler.removeSocket(socket);
}

VrResult CFFOManager::scheduleTask(CFFOGroup* group, vrint64 dueMicros, const IFFOSchedulerTaskPtr& task) {
    CFFOGroupPtr held = findGroup(group);
    if (!held) return VrResult(VrError::eNotFound);
    _scheduler.addTask(dueMicros, held, task);
    return VrResult(VrError::eNoError);
}

void CFFOManager::onGroupDown(CFFOGroup* group) {
    {
        VrScopedLock lock(_groupMutex);
        if (!_anyGroupUp) return;
        for (const CFFOGroupPtr& other : _groups)
            if (other.get() != group && other->isIdle() != VrStatus::eYes) return;
        // Cleared under the same lock as the check, so listeners hear once per up period: with A
        // and B up, A's fall returns above while B is busy, and B's fall, with A idle, gets here.
        _anyGroupUp = false;
    }
    // The group mutex is released by now, so a listener may call isAnyGroupUp.
    VrScopedLock lock(_listenerMutex);
    for (const IFFOManagerListenerPtr& listener : _listeners) listener->onAllGroupsIdle();
}

VrResult CFFOManager::addGroup(const CFFOGroupPtr& group) {
    if (!group) return vrParameterCheckFailed(VrError::eBadParameter, "group", __FILE__, __LINE__);
    {
        VrScopedLock lock(_groupMutex);
        bool held = false;
        for (const CFFOGroupPtr& g : _groups) held = held || g == group;
        if (!held) _groups.push_back(group);
    }
    return _scheduler.addGroup(group);
}

VrResult CFFOManager::removeGroup(CFFOGroup* group) {
    CFFOGroupPtr removed;
    {
        VrScopedLock lock(_groupMutex);
        for (auto it = _groups.begin(); it != _groups.end(); ++it) {
            if (it->get() != group) continue;
            removed = *it;
            _groups.erase(it);
            break;
        }
    }
    // Asked even when the list had no such group; the answer comes from the list alone.
    _scheduler.removeGroup(group);
    return VrResult(removed ? VrError::eNoError : VrError::eNotFound);
}

VrResult CFFOManager::addSocket(const CFFOGroupPtr& group, const VrString& pathName, const VrString& address,
                                const sockets::jscheduler::JSocketPtr& socket) {
    // A group removed while its connect ran gets no table entry.
    if (!group || !findGroup(group.get())) return VrResult(VrError::eNotFound);
    return _scheduler.addSocket(group, pathName, address, socket);
}

void CFFOManager::setAnyGroupUp() {
    VrScopedLock lock(_groupMutex);
    _anyGroupUp = true;
}

bool CFFOManager::isAnyGroupUp() {
    VrScopedLock lock(_groupMutex);
    return _anyGroupUp;
}

void CFFOManager::addListener(const IFFOManagerListenerPtr& listener) {
    if (!listener) return;
    VrScopedLock lock(_listenerMutex);
    _listeners.insert(listener);
}

void CFFOManager::removeListener(const IFFOManagerListenerPtr& listener) {
    VrScopedLock lock(_listenerMutex);
    _listeners.erase(listener);
}

VrResult createFFOManager() {
    std::lock_guard<std::mutex> hold(g_lifecycle);
    if (g_manager.load() != nullptr) return VrResult(VrError::eUnexpected, "Fast failover manager already exists");
    CFFOManager* manager = new (std::nothrow) CFFOManager();
    if (manager == nullptr) return VR_RESULT_NEW(VrError::eNoMemory);
    g_manager.store(manager);
    srand(static_cast<unsigned>(time(NULL)));
    return VrResult(VrError::eNoError);
}

CFFOManager* getFFOManager() { return g_manager.load(); }

VrResult destroyFFOManager() {
    std::lock_guard<std::mutex> hold(g_lifecycle);
    // Cleared first: work still running on the threads finds no manager and schedules nothing.
    CFFOManager* manager = g_manager.exchange(nullptr);
    if (manager == nullptr) return VrResult(VrError::eNotFound);
    // Joins both threads with g_lifecycle held, so a create on another thread waits until the old
    // threads have ended.
    delete manager;
    return VrResult(VrError::eNoError);
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
