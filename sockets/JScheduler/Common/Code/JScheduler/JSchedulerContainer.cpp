/*
 * Creates drivers under falling ids and retires them through a dead list that a reaper thread
 * empties. Destroying a driver takes it off the map, stops it and wakes the reaper, so the caller
 * does not wait for the driver's thread to end. _mapMutex guards the ids and the map, _deadMutex
 * the dead list; the two are not held together. Shutdown first stops the drivers, then the reaper,
 * and then collects what is left.
 */
#include "JSchedulerContainer.h"
#include <limits.h>
#include <new>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

JSchedulerContainer::JSchedulerContainer()
    : VrThread("DeadSchedulerReaper"), _nextId(-1), _deadEvent("DeadScheduler", VrEvent::eAutoReset) {
    VrResult started = VrThread::start();
    // Creation goes on without a reaper: dead drivers then stay on the list until the destructor
    // joins them.
    if (started.isError()) vrLogResultText(3, NULL, started, "The scheduler reaper did not start");
}

JSchedulerContainer::~JSchedulerContainer() {
    stopAllSchedulers();
    requestStop();
    VrThread::join(kVrWaitInfinite, true);
    // The reaper returns on a stop request without another round, so drivers buried just before
    // are joined here.
    _reap();
}

VrResult JSchedulerContainer::requestStop() {
    // The request comes before the event: the reaper checks it right after waking and would
    // otherwise go back to an endless wait.
    VrResult requested = VrThread::requestStop();
    // The reaper waits on the dead event alone.
    _deadEvent.set();
    return requested;
}

VrResult JSchedulerContainer::createScheduler(const char* name, vruint32 loopTimeoutMs, vrint32& id) {
    JSchedulerDriverPtr failed;
    VrResult result;
    {
        VrScopedLock lock(_mapMutex);
        // Counting down from INT_MIN would overflow, so that value is not handed out; id 0 stands
        // for no scheduler.
        if (_nextId == INT_MIN) {
            id = 0;
            return VrResult(VrError::eTooMany, "No scheduler ids left", __FILE__, __LINE__, NULL);
        }
        id = _nextId--;
        JSchedulerDriverPtr driver;
        try {
            driver = std::make_shared<JSchedulerDriver>(name, loopTimeoutMs);
        } catch (const std::bad_alloc&) {
            return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
        }
        if (!_drivers.insert(std::make_pair(id, driver)).second)
            return VrResult(VrError::eSomeError, "Failed to create scheduler", __FILE__, __LINE__, NULL);
        // The map stays locked until the driver has finished initializing, so no thread can find a
        // half-started driver. An onInitialize that looked up a scheduler here would wait on this
        // lock while start waits for it.
        result = driver->start();
        if (result.getCode() == VrError::eNoError) return result;
        // A driver that did not start takes no posts; it leaves the map and is joined later.
        _drivers.erase(id);
        failed = driver;
    }
    // Called after the map lock is released, as _bury stops the driver and takes the other lock.
    _bury(std::move(failed));
    return result;
}

void JSchedulerContainer::_bury(JSchedulerDriverPtr driver) {
    driver->stop();
    VrScopedLock lock(_deadMutex);
    // Moved, not copied: once the reaper may run, the caller holds nothing that could end up as
    // the last reference on a thread the driver's scheduler is about to delete.
    _dead.push_back(std::move(driver));
    _deadEvent.set();
}

void JSchedulerContainer::releaseScheduler(JSchedulerDriverPtr& driver) {
    if (!driver) return;
    if (!driver->getScheduler().isOwnPoolThread()) {
        driver.reset();
        return;
    }
    VrScopedLock lock(_deadMutex);
    _dead.push_back(std::move(driver));
    driver.reset();
    _deadEvent.set();
}

VrResult JSchedulerContainer::destroyScheduler(vrint32 id) {
    JSchedulerDriverPtr driver;
    {
        VrScopedLock lock(_mapMutex);
        auto found = _drivers.find(id);
        if (found == _drivers.end())
            return VrResult(VrError::eNotFound, "Scheduler not active", __FILE__, __LINE__, NULL);
        driver = std::move(found->second);
        // Found and removed under one lock: of two callers destroying the same id, one gets the
        // driver and the other eNotFound.
        _drivers.erase(found);
    }
    _bury(std::move(driver));
    return VrResult(VrError::eNoError);
}

bool JSchedulerContainer::findScheduler(vrint32 id, JSchedulerDriverPtr& out) {
    VrScopedLock lock(_mapMutex);
    auto found = _drivers.find(id);
    if (found == _drivers.end()) {
        out.reset();
        return false;
    }
    out = found->second;
    return true;
}

void JSchedulerContainer::stopAllSchedulers() {
    std::map<vrint32, JSchedulerDriverPtr> drivers;
    {
        VrScopedLock lock(_mapMutex);
        // Empties the map in one step, so no driver can be found any more while they are being
        // stopped.
        drivers.swap(_drivers);
    }
    if (drivers.empty()) return;
    // Ascending ids: the most recently created first.
    for (auto& entry : drivers) {
        entry.second->stop();
        VrScopedLock lock(_deadMutex);
        _dead.push_back(entry.second);
    }
    VrScopedLock lock(_deadMutex);
    _deadEvent.set();
}

size_t JSchedulerContainer::getDeadCount() {
    VrScopedLock lock(_deadMutex);
    return _dead.size();
}

VrResult JSchedulerContainer::run() {
    for (;;) {
        // Several drivers buried before the reaper wakes may leave a single signal; that is
        // enough, because _reap takes the whole list.
        _deadEvent.wait(kVrWaitInfinite);
        if (isStopRequested()) return VrResult(VrError::eNoError);
        _reap();
    }
}

void JSchedulerContainer::_reap() {
    std::list<JSchedulerDriverPtr> dead;
    {
        VrScopedLock lock(_deadMutex);
        // Joining can take long, so it is done on a private list with the lock free for others to
        // bury drivers.
        dead.swap(_dead);
    }
    for (const JSchedulerDriverPtr& driver : dead) driver->join();
    // Frees every driver nobody else holds; a driver's scheduler goes with it.
}

}  // namespace jscheduler
}  // namespace sockets
