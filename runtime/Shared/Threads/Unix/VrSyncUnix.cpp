#include "VrSync.h"

#include <cerrno>
#include <cstring>

#include "VrCondition.h"
#include "VrLog.h"
#include "VrString.h"

// ---- CWaiterCondition ----

CWaiterCondition::CWaiterCondition() {
    pthread_mutex_init(&_mutex, NULL);
    vrInitMonotonicCond(&_cond);
}

CWaiterCondition::~CWaiterCondition() {
    pthread_cond_destroy(&_cond);
    pthread_mutex_destroy(&_mutex);
}

void CWaiterCondition::lock() { pthread_mutex_lock(&_mutex); }

void CWaiterCondition::unlock() { pthread_mutex_unlock(&_mutex); }

void CWaiterCondition::signal() { pthread_cond_signal(&_cond); }

int CWaiterCondition::wait() { return pthread_cond_wait(&_cond, &_mutex); }

int CWaiterCondition::timedWait(const timespec& monotonicDeadline) {
    return pthread_cond_timedwait(&_cond, &_mutex, &monotonicDeadline);
}

// ---- VrSync ----

VrSync::VrSync() : _name(new char[1]) {
    _name[0] = '\0';
    memset(&_nativeHandle, 0, sizeof(_nativeHandle));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) vrLog(3, NULL, NULL, "VrSync::VrSync() Cannot set mutex attributes. (%d)", rc);
    pthread_mutex_init(&_waiterListLock, &attr);
    pthread_mutexattr_destroy(&attr);
}

VrSync::~VrSync() {
    pthread_mutex_destroy(&_waiterListLock);
    delete[] _name;
    _waiters.clear();
}

void VrSync::setName(const VrString& name) { setNameText(name.c_str()); }

void VrSync::setNameText(const char* name) {
    if (name == NULL) return;
    size_t length = strlen(name);
    char* copy = new char[length + 1];
    memcpy(copy, name, length + 1);
    lockWaiterList();
    char* old = _name;
    _name = copy;
    unlockWaiterList();
    delete[] old;
}

void VrSync::lockWaiterList() { pthread_mutex_lock(&_waiterListLock); }

void VrSync::unlockWaiterList() { pthread_mutex_unlock(&_waiterListLock); }

bool VrSync::isNativeHandleZero() const {
    for (size_t i = 0; i < sizeof(_nativeHandle.bytes); ++i)
        if (_nativeHandle.bytes[i] != 0) return false;
    return true;
}

void VrSync::clearNativeHandle() { memset(&_nativeHandle, 0, sizeof(_nativeHandle)); }

void VrSync::addWaiter(IWaiterCondition* waiter) {
    lockWaiterList();
    _waiters.push_back(waiter);
    unlockWaiterList();
}

void VrSync::removeWaiter(IWaiterCondition* waiter) {
    lockWaiterList();
    _waiters.remove(waiter);
    unlockWaiterList();
}

size_t VrSync::getWaiterCount() {
    lockWaiterList();
    size_t count = _waiters.size();
    unlockWaiterList();
    return count;
}

void VrSync::_notifyWaiters() {
    _lockWaiters();
    _signalWaiters();
    _unlockWaiters();
}

void VrSync::_lockWaiters() {
    lockWaiterList();
    // Wait-for-multiple conditions first: their threads may be trying this object (an event's
    // internal mutex) while holding the condition's lock, so no condition lock may be awaited
    // while an event waiter's lock is held.
    for (IWaiterCondition* waiter : _waiters)
        if (dynamic_cast<CWaiterCondition*>(waiter) != NULL) waiter->lock();
    for (IWaiterCondition* waiter : _waiters)
        if (dynamic_cast<CWaiterCondition*>(waiter) == NULL) waiter->lock();
}

void VrSync::_signalWaiters() {
    for (IWaiterCondition* waiter : _waiters) waiter->signal();
}

void VrSync::_unlockWaiters() {
    for (IWaiterCondition* waiter : _waiters) waiter->unlock();
    unlockWaiterList();
}

// ---- Waiting for several objects ----

namespace {

VrResultCode codeOfWaitError(int rc) {
    switch (rc) {
        case ETIMEDOUT: return VrError::eTimeout;
        case EINVAL: return VrThreadError::eNotInitialized;
        default: return VrError::eSomeError;
    }
}

bool deadlinePassed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Waits on a locked condition until signalled or the deadline; answers the pthread error.
int waitOn(CWaiterCondition& condition, bool timed, const timespec& deadline) {
    return timed ? condition.timedWait(deadline) : condition.wait();
}

// Registration of one wait-for-multiple condition, undone however the wait ends: also when the
// thread is cancelled inside the condition wait, which unwinds holding the condition's lock.
class WaitRegistration {
public:
    WaitRegistration(CWaiterCondition& condition, VrSync** objects, vrint32 count)
        : _condition(condition), _objects(objects), _count(count), _locked(false) {
        for (vrint32 i = 0; i < _count; ++i) _objects[i]->addWaiter(&_condition);
    }
    ~WaitRegistration() {
        unlock();
        for (vrint32 i = 0; i < _count; ++i) _objects[i]->removeWaiter(&_condition);
    }
    void lock() {
        _condition.lock();
        _locked = true;
    }
    void unlock() {
        if (!_locked) return;
        _locked = false;
        _condition.unlock();
    }

private:
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

    CWaiterCondition& _condition;
    VrSync** _objects;
    vrint32 _count;
    bool _locked;
};

VrResult waitForAny(VrSync** objects, vrint32 count, vruint32 timeoutMs, bool timed, const timespec& deadline,
                    vrint32* signaledIndex) {
    CWaiterCondition condition;
    WaitRegistration registration(condition, objects, count);
    registration.lock();

    VrResult result(VrError::eNoError);
    for (;;) {
        bool decided = false;
        for (vrint32 i = 0; i < count && !decided; ++i) {
            VrResult answer = objects[i]->tryAcquire();
            if (answer.getCode() == VrStatus::eYes) {
                if (signaledIndex != NULL) *signaledIndex = i;
                result = VrResult(VrError::eNoError);
                decided = true;
            } else if (answer.getCode() != VrStatus::eNo) {
                result = answer;
                decided = true;
            }
        }
        if (decided) break;
        if (timeoutMs == 0) {
            result = VR_RESULT_NEW(VrError::eTimeout);
            break;
        }
        // The condition's lock is held from before the scan until here, so a notification
        // between the scan and the wait is not lost; a wake-up without a ready object rescans.
        int rc = waitOn(condition, timed, deadline);
        if (rc != 0) {
            result = VR_RESULT_NEW(codeOfWaitError(rc));
            break;
        }
    }

    return result;
}

void releaseFirst(VrSync** objects, vrint32 taken) {
    for (vrint32 i = 0; i < taken; ++i) {
        VrResult released = objects[i]->release();
        if (released.isError()) vrLogResultIfFailed(3, released, __FILE__, __LINE__, NULL);
    }
}

VrResult waitForAll(VrSync** objects, vrint32 count, vruint32 timeoutMs, bool timed, const timespec& deadline,
                    vrint32* signaledIndex) {
    for (;;) {
        vrint32 k = -1;
        VrResult answer(VrError::eNoError);
        for (vrint32 i = 0; i < count; ++i) {
            answer = objects[i]->tryAcquire();
            if (answer.getCode() != VrStatus::eYes) {
                k = i;
                break;
            }
        }
        if (k < 0) {
            if (signaledIndex != NULL) *signaledIndex = 0;
            return VrResult(VrError::eNoError);
        }
        // Never hold some of the objects while waiting for another.
        releaseFirst(objects, k);
        if (answer.getCode() != VrStatus::eNo) return answer;
        if (timeoutMs == 0) return VR_RESULT_NEW(VrError::eTimeout);

        VrResult again(VrError::eNoError);
        int rc = 0;
        {
            CWaiterCondition condition;
            WaitRegistration registration(condition, objects + k, 1);
            registration.lock();
            // A release of object k between the first try and the registration would otherwise
            // be missed.
            again = objects[k]->tryAcquire();
            if (again.getCode() == VrStatus::eNo) rc = waitOn(condition, timed, deadline);
        }

        if (again.getCode() == VrStatus::eYes) {
            // Given back only now: releasing a mutex notifies its waiters, and this thread must
            // not hold its own condition's lock then.
            releaseFirst(objects + k, 1);
            // This path never sleeps, so it checks the time itself: objects that keep changing
            // hands (or an auto-reset event listed twice, which can never be held twice) would
            // otherwise spin past the time-out.
            if (timed && deadlinePassed(deadline)) return VR_RESULT_NEW(VrError::eTimeout);
            continue;
        }
        if (again.getCode() != VrStatus::eNo) return again;
        if (rc != 0) return VR_RESULT_NEW(codeOfWaitError(rc));
    }
}

}  // namespace

VrResult VrSync::waitForMultipleObjects(VrSync** objects, vrint32 count, vruint32 timeoutMs, bool waitAll,
                                        vrint32* signaledIndex) {
    if (objects == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (count < 1 || count > kMaxWaitObjects) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    for (vrint32 i = 0; i < count; ++i)
        if (objects[i] == NULL) return VR_RESULT_NEW(VrError::eNullPointer);

    // One deadline for the whole call, on the monotonic clock.
    bool timed = timeoutMs != kVrWaitInfinite;
    timespec deadline = {0, 0};
    if (timed) vrMonotonicTimeFromNow(timeoutMs, &deadline);

    return waitAll ? waitForAll(objects, count, timeoutMs, timed, deadline, signaledIndex)
                   : waitForAny(objects, count, timeoutMs, timed, deadline, signaledIndex);
}

VrResult VrSync::waitForSingleObject(VrSync* object, vruint32 timeoutMs) {
    if (object == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    return waitForMultipleObjects(&object, 1, timeoutMs, false, NULL);
}

VrResult VrSync::waitForSingleObject(VrSync& object, vruint32 timeoutMs) {
    return waitForSingleObject(&object, timeoutMs);
}
