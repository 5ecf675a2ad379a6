/*
 * Runs one loop that waits for data on the watched sockets, then runs the tasks that are due,
 * ticks at most one group and, when the minute has changed, notifies the whole ring. Callers
 * change the ring, the socket table and the task queue, each under its own mutex; additions also
 * call wake. The loop copies what it needs under a mutex and calls groups and tasks with it
 * released, so they may add or remove work from inside such a call. The three mutexes are taken
 * one after the other, never nested.
 */
#include "FFOScheduler.h"

#include <poll.h>

#include <cerrno>

#include "FFOClock.h"
#include "VrLog.h"
#include "VrAssert.h"

namespace comm {
namespace io {
namespace ffo {

using sockets::jscheduler::JSocketPtr;

CFFOScheduler::CFFOScheduler()
    : VrThread("FFOScheduler"), _nextIndex(0), _nextDue(0), _lastMinute(0), _passes(0), _polls(0), _stopping(false), _workAdded(false) {
    // Started in the body, when every member is built, since run uses them at once. A failed start
    // is only logged: the object still takes work, but no pass runs.
    VrResult started = start();
    if (started.isError()) started.log(3, "FFO scheduler thread did not start");
}

CFFOScheduler::~CFFOScheduler() {
    VrNoCancelScope noCancel;
    requestStop();
    // The join has to come before the members that run uses are destroyed; on the scheduler's own
    // thread it would wait for itself.
    if (getCurrentThread() != this) {
        VrResult joined = join(kVrWaitInfinite, false);
        if (joined.isError() && getState() == eStarted) joined.log(3, "FFO scheduler thread not joined");
    }
    // Released outside the locks: a group's last reference may go with them.
    std::deque<TaskEntry> tasks;
    std::map<vrint32, SocketEntry> sockets;
    std::vector<CFFOGroupPtr> ring;
    {
        VrScopedLock lock(_taskMutex);
        tasks.swap(_tasks);
    }
    {
        VrScopedLock lock(_socketMutex);
        sockets.swap(_sockets);
    }
    {
        VrScopedLock lock(_ringMutex);
        ring.swap(_ring);
    }
}

VrResult CFFOScheduler::run() {
    VrThread::setCurrentThreadName("FFOScheduler", false);
    while (!isStopRequested()) {
        bool empty;
        {
            VrScopedLock lock(_socketMutex);
            empty = _sockets.empty();
        }
        if (empty) {
            // Asked before _idleMutex is taken. Work that arrives in between has set _workAdded,
            // so the wait below returns at once and the next pass finds it.
            const bool idle = !hasWork();
            std::unique_lock<std::mutex> hold(_idleMutex);
            if (idle)
                _idleWake.wait(hold, [this] { return _stopping || _workAdded; });
            else
                _idleWake.wait_for(hold, std::chrono::milliseconds(kLoopMs), [this] { return _stopping; });
            // Work flagged up to here is already in its container, because wake comes after the
            // insert, so clearing the flag loses nothing.
            _workAdded = false;
            if (_stopping) break;
        } else {
            waitAndDispatch();
        }
        runDueTasks();
        tickNextGroup();
        minuteTick();
        __atomic_add_fetch(&_passes, 1, __ATOMIC_ACQ_REL);
    }
    VrThread::setCurrentThreadName("", false);
    return VrResult(VrError::eNoError);
}

bool CFFOScheduler::hasWork() {
    {
        VrScopedLock lock(_ringMutex);
        if (!_ring.empty()) return true;
    }
    VrScopedLock lock(_taskMutex);
    return !_tasks.empty();
}

void CFFOScheduler::wake() {
    {
        std::lock_guard<std::mutex> hold(_idleMutex);
        _workAdded = true;
    }
    _idleWake.notify_all();
}

VrResult CFFOScheduler::requestStop() {
    {
        std::lock_guard<std::mutex> hold(_idleMutex);
        // Set under _idleMutex so that it cannot fall between the loop's check and its sleep,
        // where the notify would be lost.
        _stopping = true;
    }
    _idleWake.notify_all();
    return VrThread::requestStop();
}

// poll over the table's descriptors (a select set would be written past its end from 1024 on).
void CFFOScheduler::waitAndDispatch() {
    // A copy, so that poll waits without the mutex. A socket added meanwhile is first watched by
    // the next poll.
    std::vector<struct pollfd> watched;
    {
        VrScopedLock lock(_socketMutex);
        watched.reserve(_sockets.size());
        for (const auto& entry : _sockets) {
            struct pollfd p;
            p.fd = entry.first;
            p.events = POLLIN;
            p.revents = 0;
            watched.push_back(p);
        }
    }
    __atomic_add_fetch(&_polls, 1, __ATOMIC_ACQ_REL);
    int count = ::poll(watched.data(), watched.size(), static_cast<int>(kLoopMs));
    if (count < 0) {
        vrLog(0, NULL, NULL, "select error: %u", static_cast<unsigned>(errno));
        return;
    }
    if (count == 0) return;
    const vruint64 now = ffoNowMicros();
    std::vector<SocketEntry> ready;
    {
        VrScopedLock lock(_socketMutex);
        for (const struct pollfd& p : watched) {
            // Any revents counts, hang-up and error included, so receive is also called for a
            // socket that has failed. The entry is looked up again, since it may have been removed
            // or replaced during the wait.
            if (p.revents == 0) continue;
            auto found = _sockets.find(p.fd);
            if (found != _sockets.end()) ready.push_back(found->second);
        }
    }
    for (const SocketEntry& entry : ready) entry.group->receive(now, entry.pathName, entry.address, entry.socket);
}

void CFFOScheduler::runDueTasks() {
    const vrint64 now = static_cast<vrint64>(ffoNowMicros());
    std::vector<TaskEntry> due;
    {
        VrScopedLock lock(_taskMutex);
        // The queue is sorted by due time, so the first entry not yet due ends the search. A task
        // due exactly now waits for a later pass.
        while (!_tasks.empty() && _tasks.front().dueMicros < now) {
            due.push_back(_tasks.front());
            _tasks.pop_front();
        }
    }
    for (const TaskEntry& entry : due) entry.task->execute();
}

void CFFOScheduler::tickNextGroup() {
    const vrint64 now = static_cast<vrint64>(ffoNowMicros());
    CFFOGroupPtr group;
    {
        VrScopedLock lock(_ringMutex);
        if (_ring.empty()) return;
        // A pause of seconds is caught up a turn a pass; a machine's sleep is not replayed.
        if (_nextDue < now - kMaxLagMicros) _nextDue = now - kMaxLagMicros;
        if (_nextDue > now) return;
        if (_nextIndex >= _ring.size()) _nextIndex = 0;
        group = _ring[_nextIndex];
        // Turns are spread over the second: with 4 groups the next one is due 250000 microseconds
        // later, so each comes round once a second. The step is added to the due time and not to
        // now, so a late pass does not shift the later turns.
        _nextDue += 1000000 / static_cast<vrint64>(_ring.size());
        if (++_nextIndex >= _ring.size()) _nextIndex = 0;
    }
    group->tick();
}

// Minutes skipped by a long pass give one call, not one each; 125000000 microseconds are minute 2.
// The minute is noted for an empty ring too.
void CFFOScheduler::minuteTick() {
    const vruint64 minute = ffoNowMicros() / 60000000ull;
    std::vector<CFFOGroupPtr> ring;
    {
        VrScopedLock lock(_ringMutex);
        if (minute == _lastMinute) return;
        _lastMinute = minute;
        ring = _ring;
    }
    for (const CFFOGroupPtr& group : ring) group->notifyMinute();
}

VrResult CFFOScheduler::addTask(vrint64 dueMicros, const CFFOGroupPtr& group, const IFFOSchedulerTaskPtr& task) {
    if (!task) return vrParameterCheckFailed(VrError::eBadParameter, "task", __FILE__, __LINE__);
    VrScopedLock lock(_taskMutex);
    // The search stops at the first entry due at the same time or later: 200 added to 100, 200,
    // 300 becomes the second entry.
    auto at = _tasks.begin();
    while (at != _tasks.end() && at->dueMicros < dueMicros) ++at;
    _tasks.insert(at, TaskEntry{dueMicros, group, task});
    lock.unlock();
    wake();
    return VrResult(VrError::eNoError);
}

VrResult CFFOScheduler::removeSocket(const JSocketPtr& socket) {
    if (!socket) return VrResult(VrError::eNotFound);
    // Declared before the lock, so the entry's references, which may be the last ones, are let go
    // after the mutex.
    SocketEntry removed;
    VrScopedLock lock(_socketMutex);
    auto found = _sockets.find(socket->getDescriptor());
    if (found == _sockets.end()) return VrResult(VrError::eNotFound);
    removed = found->second;
    _sockets.erase(found);
    lock.unlock();
    return VrResult(VrError::eNoError);
}

VrResult CFFOScheduler::addSocket(const CFFOGroupPtr& group, const VrString& pathName, const VrString& address,
                                  const JSocketPtr& socket) {
    if (!group || !socket || socket->getDescriptor() < 0)
        return vrParameterCheckFailed(VrError::eBadParameter, "group && socket", __FILE__, __LINE__);
    SocketEntry replaced;
    VrScopedLock lock(_socketMutex);
    SocketEntry& entry = _sockets[socket->getDescriptor()];
    replaced = entry;
    entry = SocketEntry{group, pathName, address, socket};
    lock.unlock();
    wake();
    return VrResult(VrError::eNoError);
}

VrResult CFFOScheduler::addGroup(const CFFOGroupPtr& group) {
    if (!group) return vrParameterCheckFailed(VrError::eBadParameter, "group", __FILE__, __LINE__);
    VrScopedLock lock(_ringMutex);
    for (const CFFOGroupPtr& held : _ring)
        if (held == group) return VrResult(VrError::eNoError);
    // From 0 a first group would be ticked every pass until the due time caught up with uptime.
    if (_ring.empty()) _nextDue = static_cast<vrint64>(ffoNowMicros());
    _ring.push_back(group);
    lock.unlock();
    wake();
    return VrResult(VrError::eNoError);
}

VrResult CFFOScheduler::removeGroup(CFFOGroup* group) {
    // These collect the dropped references, so that groups, sockets and tasks are released with no
    // mutex held. Sockets and tasks go even when the ring lacks the group. A call already under
    // way on the loop's own copies is not waited for.
    CFFOGroupPtr removed;
    std::vector<TaskEntry> tasks;
    std::vector<SocketEntry> sockets;
    {
        VrScopedLock lock(_ringMutex);
        for (size_t i = 0; i < _ring.size(); ++i) {
            if (_ring[i].get() != group) continue;
            removed = _ring[i];
            _ring.erase(_ring.begin() + static_cast<std::ptrdiff_t>(i));
            // Keeps the turn with the same group: with A, B, C and index 2, dropping A makes it 1,
            // still C. Dropping C itself brings it to 0.
            if (_nextIndex > i) --_nextIndex;
            if (_nextIndex >= _ring.size()) _nextIndex = 0;
            break;
        }
    }
    {
        VrScopedLock lock(_socketMutex);
        for (auto it = _sockets.begin(); it != _sockets.end();) {
            if (it->second.group.get() == group) {
                sockets.push_back(it->second);
                it = _sockets.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        VrScopedLock lock(_taskMutex);
        for (auto it = _tasks.begin(); it != _tasks.end();) {
            if (it->group.get() == group) {
                tasks.push_back(*it);
                it = _tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    return VrResult(removed ? VrError::eNoError : VrError::eNotFound);
}

size_t CFFOScheduler::getSocketCount() {
    VrScopedLock lock(_socketMutex);
    return _sockets.size();
}

size_t CFFOScheduler::getTaskCount() {
    VrScopedLock lock(_taskMutex);
    return _tasks.size();
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
