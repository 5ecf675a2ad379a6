#include "VrEvent.h"

#include <set>

#include "VrTime.h"
#include "VrLog.h"

// ---- Event waiters ----

void CEventWaiter::lock() { _eventMutex->lock(); }

void CEventWaiter::unlock() { _eventMutex->unlock(); }

// ---- Table of registered event names ----

namespace {

// Created on first use and kept to the end of the process, so that events destroyed by at-exit
// destructors in any order still find them.
VrMutex& namesTableMutex() {
    static VrMutex* mutex = new VrMutex("Mutex to protect events' table");
    return *mutex;
}

std::set<std::string>& namesTable() {
    static std::set<std::string>* table = new std::set<std::string>;
    return *table;
}

}  // namespace

bool VrEvent::isNameRegistered(const char* name) {
    if (name == NULL) return false;
    VrScopedLock lock(namesTableMutex());
    return namesTable().count(name) != 0;
}

// ---- VrEvent ----

VrEvent::VrEvent(const char* name, vrint32 resetMode, bool registerName)
    : VrSync(),
      _constructionResult(VrError::eNoError),
      _manualReset(resetMode == eManualReset),
      _permits(0),
      _signaled(false),
      _waiters(0),
      _mutex("Internal UNIX VrEvent Mutex") {
    if (name != NULL) setNameText(name);
    if (registerName && name != NULL && name[0] != '\0') {
        VrScopedLock lock(namesTableMutex());
        if (namesTable().insert(name).second) {
            _registeredName = name;
        } else {
            _constructionResult = VrResult(VrError::eExists, "Event name \"%s\" is already registered", name);
        }
    }
    vrLogResultIfFailed(3, _constructionResult, __FILE__, __LINE__, NULL);
}

VrEvent::~VrEvent() {
    if (!_registeredName.empty()) {
        VrScopedLock lock(namesTableMutex());
        namesTable().erase(_registeredName);
    }
    // Let a thread still inside the event's internal mutex get out before the parts go.
    _mutex.lock();
    _mutex.unlock();
}

void VrEvent::consumePermit() {
    if (_permits > 0) --_permits;
    if (_permits == 0) _signaled = false;
}

VrResult VrEvent::wait(vruint32 timeoutMs) {
    // Measured on the monotonic clock: a step of the wall clock does not change the time-out.
    bool timed = timeoutMs != kVrWaitInfinite;
    vruint64 deadline = timed ? VrTime::getMonotonicMilliseconds() + timeoutMs : 0;

    CManualResetWaiter manualWaiter(&_mutex);
    CAutoResetWaiter autoWaiter(&_mutex, &_signaled);
    CEventWaiter* waiter = _manualReset ? static_cast<CEventWaiter*>(&manualWaiter) : &autoWaiter;

    // Leaves the event as it found it however the wait ends, also when the thread is cancelled
    // inside the condition wait (it unwinds holding the internal mutex again).
    struct WaitScope {
        WaitScope(VrEvent& e, CEventWaiter* w) : event(e), waiter(w), inside(false) { event.addWaiter(waiter); }
        ~WaitScope() {
            if (inside) {
                --event._waiters;
                event._mutex.unlock();
            }
            event.removeWaiter(waiter);
        }
        VrEvent& event;
        CEventWaiter* waiter;
        bool inside;
    };
    VrResult result(VrError::eNoError);
    {
        WaitScope scope(*this, waiter);
        VrResultCode lockCode = _mutex.lock();
        if (lockCode != VrError::eNoError) return VR_RESULT_NEW(lockCode);
        scope.inside = true;
        ++_waiters;

        if (!(_manualReset && _signaled)) {
            for (;;) {
                if (waiter->isSignaled()) break;
                vruint32 remaining = kVrWaitInfinite;
                if (timed) {
                    vruint64 now = VrTime::getMonotonicMilliseconds();
                    remaining = now >= deadline ? 0 : static_cast<vruint32>(deadline - now);
                }
                result = _condition.wait(_mutex, remaining);
                if (result.getCode() != VrError::eNoError) {
                    // A set that came in as the time ran out still counts.
                    if (result.getCode() == VrError::eTimeout && waiter->isSignaled())
                        result = VrResult(VrError::eNoError);
                    break;
                }
            }
        }
        if (!_manualReset && result.getCode() == VrError::eNoError) consumePermit();
    }

    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

bool VrEvent::isSet() {
    VrScopedLock lock(_mutex);
    if (!lock.isLocked()) return false;
    return _manualReset ? _signaled : _permits > _waiters;
}

VrResult VrEvent::tryWait() {
    VrScopedLock lock(_mutex);
    if (!lock.isLocked()) return VrResult(VrThreadError::eNotInitialized);
    if (_manualReset) return VrResult(_signaled ? VrStatus::eYes : VrStatus::eNo);
    // Only a permit that no waiting thread is owed may be taken.
    if (_permits > _waiters) {
        consumePermit();
        return VrResult(VrStatus::eYes);
    }
    return VrResult(VrStatus::eNo);
}

VrResult VrEvent::set() {
    // Waiter-list lock, the wait-for-multiple conditions, the event waiters, then the state.
    _lockWaiters();
    _mutex.lock();
    // Sets with nobody waiting keep at most one permit.
    if (!_manualReset && _waiters >= _permits) ++_permits;
    _signaled = true;
    _signalWaiters();
    VrResult result = _manualReset ? _condition.broadcast() : _condition.signal();
    _unlockWaiters();
    _mutex.unlock();
    if (result.isError()) return VR_RESULT_WRAP(result);
    return VrResult(VrError::eNoError);
}

VrResult VrEvent::tryAcquire() { return tryWait(); }

VrResult VrEvent::release() {
    if (_manualReset) return VrResult(VrStatus::eYes);
    // Wait-for-all gives back a permit it took; the threads of other wait-for-multiple calls
    // that saw the event taken meanwhile are told, or they would sleep through it.
    _lockWaiters();
    _mutex.lock();
    VrResult result(VrStatus::eYes);
    _signaled = true;
    if (_waiters >= _permits) {
        ++_permits;
        VrResult signalled = _condition.signal();
        if (signalled.isError()) result = signalled;
    }
    _signalWaiters();
    _unlockWaiters();
    _mutex.unlock();
    return result;
}
