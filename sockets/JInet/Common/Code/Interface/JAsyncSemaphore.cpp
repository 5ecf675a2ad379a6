/*
 * Shares a number of units among listeners: acquire hands out a free one at once, otherwise it
 * queues a task on the caller's scheduler. Each unit is either counted in _count, reserved in
 * _granted or listed in _holders, all guarded by _mutex. A release moves the longest waiting task
 * to _granted and signals its event; when that task runs, it turns the grant into a holding and
 * calls the listener. Signals and listener callbacks happen with the mutex released.
 * JAsyncSemaphoreLock wraps a single request and gives it back when destroyed.
 */
#include "JAsyncSemaphore.h"

#include <algorithm>
#include <new>

#include "VrEvent.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;

// Built on the thread that calls acquire, which _dropTask later compares with its own. _key serves
// only as an identity to match in release; whether the listener still exists is decided through
// the weak _listener.
JAsyncSemaphore::JSemaphoreTask::JSemaphoreTask(const std::weak_ptr<JAsyncSemaphore>& semaphore,
                                                IScheduler* scheduler,
                                                const std::weak_ptr<ISemaphoreListener>& listener,
                                                ISemaphoreListener* key)
    : JTriggeredTaskBase("JSemaphoreTask", VrEvent::eManualReset),
      _semaphore(semaphore),
      _scheduler(scheduler),
      _thread(pthread_self()),
      _listener(listener),
      _key(key) {}

void JAsyncSemaphore::JSemaphoreTask::executeTask(IScheduler*) {
    std::shared_ptr<JAsyncSemaphore> semaphore = _semaphore.lock();
    // Without the semaphore there is no unit to hand on.
    if (!semaphore) return;
    std::shared_ptr<ISemaphoreListener> listener;
    JSemaphoreTaskPtr next;
    {
        // Claiming the grant and recording the holder happen under one lock, so a concurrent
        // release finds the request in _granted or in _holders, never between the two.
        VrScopedLock hold(semaphore->_mutex);
        // A withdrawn grant was given on already.
        if (!semaphore->_takeGrant(this)) return;
        listener = _listener.lock();
        if (listener)
            semaphore->_holders.push_back(_key);
        else
            next = semaphore->_passUnitLocked();  // gone without releasing: on to the next in line
    }
    _signal(next);
    if (listener) listener->onSemaphoreAcquired();
}

JAsyncSemaphore::JAsyncSemaphore(vruint32 count) : _count(count) {}

JAsyncSemaphore::~JAsyncSemaphore() {
    std::list<JSemaphoreTaskPtr> waiters;
    std::list<JSemaphoreTaskPtr> granted;
    {
        VrScopedLock hold(_mutex);
        waiters.swap(_waiters);
        // Granted tasks are not signalled below, since whoever moves a task into _granted also
        // signals it.
        granted.swap(_granted);
    }
    // Their schedulers run them once more; they find the semaphore gone and do nothing.
    for (const JSemaphoreTaskPtr& task : waiters) _signal(task);
}

VrResult JAsyncSemaphore::acquire(IScheduler* scheduler, const std::weak_ptr<ISemaphoreListener>& listener) {
    std::shared_ptr<ISemaphoreListener> strong = listener.lock();
    if (scheduler == NULL || !strong)
        return VrResult(VrError::eBadParameter, "No scheduler or listener", __FILE__, __LINE__, NULL);
    VrScopedLock hold(_mutex);
    if (_count > 0) {
        --_count;
        _holders.push_back(strong.get());
        // Unlocked first because the listener may call release, which takes _mutex, from inside
        // this callback. The callback runs before acquire returns.
        hold.unlock();
        strong->onSemaphoreAcquired();
        return VrResult(VrError::eNoError);
    }
    JSemaphoreTaskPtr task;
    try {
        task = std::make_shared<JSemaphoreTask>(weak_from_this(), scheduler, listener, strong.get());
    } catch (const std::bad_alloc&) {
    }
    if (!task || !task->getEvent()) {
        vrLog(3, NULL, NULL, "No memory to queue a semaphore request");
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    // Still under _mutex, so no release can grant or withdraw the task before the scheduler has
    // it.
    _waiters.push_back(task);
    scheduler->addTriggeredTask(task, task->getEvent());
    return VrResult(VrError::eNoError);
}

// Undoes one request per call, looking among the waiters first, then the grants, then the holders.
// With one unit held by A while B and C wait, A's release grants B and _count stays 0; if B
// releases before its task has run, the grant moves on to C.
void JAsyncSemaphore::release(ISemaphoreListener* listener) {
    if (listener == NULL) return;
    JSemaphoreTaskPtr withdrawn;
    JSemaphoreTaskPtr next;
    {
        VrScopedLock hold(_mutex);
        for (auto it = _waiters.begin(); it != _waiters.end(); ++it) {
            if ((*it)->_key == listener) {
                withdrawn = *it;
                _waiters.erase(it);
                break;
            }
        }
        if (!withdrawn) {
            for (auto it = _granted.begin(); it != _granted.end(); ++it) {
                if ((*it)->_key == listener) {
                    // Granted but not yet run: the unit was never handed over, so it moves on.
                    withdrawn = *it;
                    _granted.erase(it);
                    next = _passUnitLocked();
                    break;
                }
            }
        }
        if (!withdrawn) {
            auto held = std::find(_holders.begin(), _holders.end(), listener);
            if (held == _holders.end()) {
                hold.unlock();
                vrLog(2, NULL, NULL, "Semaphore released by a listener that holds no unit");
                return;
            }
            _holders.erase(held);
            next = _passUnitLocked();
        }
    }
    if (withdrawn) _dropTask(withdrawn);
    _signal(next);
}

vruint32 JAsyncSemaphore::getCount() {
    VrScopedLock hold(_mutex);
    return _count;
}

size_t JAsyncSemaphore::getWaiterCount() {
    VrScopedLock hold(_mutex);
    return _waiters.size();
}

bool JAsyncSemaphore::_takeGrant(JSemaphoreTask* task) {
    for (auto it = _granted.begin(); it != _granted.end(); ++it) {
        if (it->get() == task) {
            _granted.erase(it);
            return true;
        }
    }
    return false;
}

// The caller holds _mutex and has to signal the returned task after unlocking. _count grows only
// when nobody waits, so a newcomer in acquire cannot overtake the queue.
JAsyncSemaphore::JSemaphoreTaskPtr JAsyncSemaphore::_passUnitLocked() {
    if (_waiters.empty()) {
        ++_count;
        return JSemaphoreTaskPtr();
    }
    JSemaphoreTaskPtr next = _waiters.front();
    _waiters.pop_front();
    _granted.push_back(next);
    return next;
}

// Cancels directly only on the thread that queued the task. From any other thread the task is
// woken instead; it finds no grant in executeTask and returns without calling its listener.
void JAsyncSemaphore::_dropTask(const JSemaphoreTaskPtr& task) {
    if (pthread_equal(pthread_self(), task->_thread)) {
        task->_scheduler->cancelTask(task);
    } else {
        _signal(task);
    }
}

void JAsyncSemaphore::_signal(const JSemaphoreTaskPtr& task) {
    if (task && task->getEvent()) task->getEvent()->set();
}

JAsyncSemaphoreLock::JAsyncSemaphoreLock(const JAsyncSemaphorePtr& semaphore, ISemaphoreListener* owner)
    : _semaphore(semaphore), _owner(owner), _pending(false), _held(false) {}

JAsyncSemaphoreLock::~JAsyncSemaphoreLock() { release(); }

VrResult JAsyncSemaphoreLock::acquire(IScheduler* scheduler) {
    if (_pending || _held) return VrResult(VrError::eBadState, "Semaphore lock already in use", __FILE__, __LINE__, NULL);
    std::weak_ptr<JAsyncSemaphoreLock> self = weak_from_this();
    if (self.expired() || !_semaphore)
        return VrResult(VrError::eBadState, "Semaphore lock not owned by a shared pointer", __FILE__, __LINE__, NULL);
    // Set before the call because a free unit makes onSemaphoreAcquired run inside it, and that
    // method hands the unit back when _pending is false.
    _pending = true;
    // Shares ownership with this lock but points at its listener base, the same address release
    // passes as key. The semaphore keeps only a weak reference, so a queued request does not keep
    // the lock alive.
    std::shared_ptr<ISemaphoreListener> listener(self.lock(), static_cast<ISemaphoreListener*>(this));
    VrResult result = _semaphore->acquire(scheduler, listener);
    if (result.isError()) {
        _pending = false;
        return VR_RESULT_WRAP(result);
    }
    return result;
}

void JAsyncSemaphoreLock::release() {
    if (_pending) {
        _pending = false;
        _semaphore->release(this);
    } else if (_held) {
        _held = false;
        _semaphore->release(this);
    }
}

void JAsyncSemaphoreLock::onSemaphoreAcquired() {
    if (!_pending) {
        // Released meanwhile: the unit goes straight back.
        _semaphore->release(this);
        return;
    }
    // Both flags change before the owner is told, so the owner may call release from its callback
    // and reach the _held branch.
    _pending = false;
    _held = true;
    if (_owner != NULL) _owner->onSemaphoreAcquired();
}

}  // namespace jinet
}  // namespace sockets
