// VrThread on POSIX threads.
#include "VrThread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <time.h>
#include <unistd.h>
#include "VrAssert.h"
#include "VrLog.h"
#include "VrRuntimeInit.h"

namespace {

// Linux keeps 15 bytes of a thread's name (16 with the terminator).
const size_t kMaxSystemNameLength = 15;

// The system's name for the calling thread: the name cut to 15 bytes, without splitting a
// UTF-8 sequence.
void setSystemThreadName(const char* name) {
    char buffer[kMaxSystemNameLength + 1];
    size_t length = strlen(name);
    if (length > kMaxSystemNameLength) {
        length = kMaxSystemNameLength;
        // Back off continuation bytes (10xxxxxx) and the lead byte they belong to.
        if ((static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
        }
    }
    memcpy(buffer, name, length);
    buffer[length] = '\0';
    // A worker renames itself around every task, and the cut names are mostly the same: only a
    // change costs the system call. A new thread starts with its creator's name, so its first
    // name is always set.
    thread_local char t_current[kMaxSystemNameLength + 1];
    thread_local bool t_known = false;
    if (t_known && strcmp(t_current, buffer) == 0) return;
    t_known = pthread_setname_np(pthread_self(), buffer) == 0;
    if (t_known) memcpy(t_current, buffer, length + 1);
}

struct ThreadKey {
    pthread_key_t key;
    int error;
};

}  // namespace

VrNoCancelScope::VrNoCancelScope() : _old(PTHREAD_CANCEL_ENABLE) { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_old); }

VrNoCancelScope::~VrNoCancelScope() {
    int ignored;
    pthread_setcancelstate(_old, &ignored);
}

// ---------------------------------------------------------------------------------------------
// Thread-specific key holding the running thread's object.

VrResult VrThread::_threadKey(pthread_key_t& out) {
    static const ThreadKey s_key = [] {
        ThreadKey k;
        memset(&k.key, 0, sizeof(k.key));
        k.error = pthread_key_create(&k.key, &VrThread::_onThreadExit);
        return k;
    }();
    if (s_key.error != 0) return VrResult("pthread_key_create", s_key.error);
    out = s_key.key;
    return VrResult(VrError::eNoError);
}

VrResult VrThread::_setCurrent(VrThread* thread) {
    pthread_key_t key;
    VR_RETURN_IF_FAILED(_threadKey(key));
    int err = pthread_setspecific(key, thread);
    if (err != 0) return VrResult("pthread_setspecific", err);
    return VrResult(VrError::eNoError);
}

VrResult VrThread::_clearCurrent() { return _setCurrent(NULL); }

VrThread* VrThread::getCurrentThread() {
    pthread_key_t key;
    if (_threadKey(key).isError()) return NULL;
    return static_cast<VrThread*>(pthread_getspecific(key));
}

// Runs on a thread that was cancelled while its body ran: the key still holds the thread's
// object, so the end of the body that the unwinding skipped is done here.
void VrThread::_onThreadExit(void* arg) {
    VrThread* self = static_cast<VrThread*>(arg);
    if (self != NULL) self->_signalJoined();
    vrLogClearThreadName();
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction.

VrThread::VrThread(const char* name)
    : VrSync(),
      _state(eCreated),
      _evStopThread("VrThread::_evStopThread", VrEvent::eManualReset, false),
      _stateMutex(""),
      _runResult(VrError::eNoError),
      _handleMutex("handle mutex"),
      _joinEvent("join event", VrEvent::eManualReset, false),
      _startEvent("start event", VrEvent::eManualReset, false),
      _startedEvent("started event", VrEvent::eManualReset, false),
      _createResult(VrError::eNotInitialized),
      _deletedFlag(NULL) {
    if (name != NULL) setName(VrString(name));

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    int err;
    {
        // The new thread reads nothing of the handle before the gate; holding the handle mutex
        // still orders the handle's write before every later read.
        VrScopedLock handleLock(_handleMutex);
        pthread_t handle;
        err = pthread_create(&handle, &attributes, &VrThread::ThreadProc_, this);
        if (err == 0) {
            _nativeHandle.thread = handle;
        } else {
            clearNativeHandle();
        }
    }
    pthread_attr_destroy(&attributes);

    if (err != 0) {
        _createResult = VrResult(VrResult("pthread_create", err), "Error occurred", __FILE__, __LINE__, NULL);
        _createResult.setCode(VrError::eBadHandle);
        const char* reason = err == EAGAIN ? " (too many threads)"
                             : err == EINVAL ? " (invalid parameter)"
                                             : " (unexpected value)";
        VR_ASSERT_MSG(false, "pthread_create failed and returned error code: %d%s", err, reason);
    } else {
        _createResult = VrResult(VrError::eNoError);
    }
}

VrThread::~VrThread() {
    VrNoCancelScope noCancel;
    bool onSelf;
    {
        VrScopedLock handleLock(_handleMutex);
        onSelf = _hasHandle() && pthread_equal(pthread_self(), _nativeHandle.thread);
    }
    VrScopedLock stateLock(_stateMutex);
    VrString name = getThreadName();

    if (onSelf) {
        vrLog(0, NULL, NULL, "Thread \"%s\" deleting itself.", name.c_str());
        // Nobody can join a thread whose object is gone: let the system reclaim it when it ends.
        {
            VrScopedLock handleLock(_handleMutex);
            int err = pthread_detach(_nativeHandle.thread);
            if (err != 0) {
                VrResult failed(VrResult("pthread_detach", err), "Error occurred", __FILE__, __LINE__, NULL);
                failed.log(2, NULL);
            }
            clearNativeHandle();
        }
        VrResult cleared = _clearCurrent();
        if (cleared.isError()) cleared.log(3, NULL);
        if (_deletedFlag != NULL) *_deletedFlag = true;
        stateLock.unlock();
        return;
    }

    if (isRunning().getCode() == VrStatus::eYes)
        vrLog(6, NULL, NULL, "Thread \"%s\" is destroyed while still running.", name.c_str());
    VrResult terminated = terminate(&stateLock, 3000);
    if (terminated.isError()) _terminateProcess(terminated, "virtual VrThread::~VrThread()");
    stateLock.unlock();
}

void VrThread::_terminateProcess(const VrResult& terminated, const char* where) {
    VrString name = getThreadName();
    vrLogResultFormat(6, NULL, terminated, "%s error terminating thread \"%s\", so terminating process.", where,
                      name.c_str());
    {
        VrScopedLock handleLock(_handleMutex);
        if (_hasHandle()) {
            int err = pthread_detach(_nativeHandle.thread);
            if (err != 0) {
                VrResult failed(VrResult("pthread_detach", err), "Error occurred", __FILE__, __LINE__, NULL);
                failed.log(2, NULL);
            }
            clearNativeHandle();
        }
    }
    usleep(1000000);
    exit(1);
}

// ---------------------------------------------------------------------------------------------
// The thread body.

VR_FORCED_UNWIND_HANDLER void* VrThread::ThreadProc_(void* arg) {
    VrThread* self = static_cast<VrThread*>(arg);
    bool deleted = false;
    self->_deletedFlag = &deleted;

    VrResult current = _setCurrent(self);
    if (current.isError()) current.log(3, NULL);

    // Deferred cancellation only: the thread ends at a cancellation point by unwinding, never in
    // the middle of an allocation or a log write.
    int old;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);

    self->_applyOwnName();
    self->_startEvent.wait(kVrWaitInfinite);
    // Again, for a name given between construction and start().
    self->_applyOwnName();

    const bool stopRequested = self->isStopRequested();
    self->_startedEvent.set();

    if (!stopRequested) {
        VrResult result;
        try {
            result = self->run();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            if (!deleted) {
                VrString name = self->getThreadName();
                vrLog(6, NULL, NULL, "Thread \"%s\" ended with an exception: %s", name.c_str(), e.what());
            }
            result = VrResult(VrError::eUnexpected, "Exception in thread body: %s", e.what());
        } catch (...) {
            if (!deleted) {
                VrString name = self->getThreadName();
                vrLog(6, NULL, NULL, "Thread \"%s\" ended with an exception.", name.c_str());
            }
            result = VrResult(VrError::eUnexpected, "Exception in thread body");
        }
        if (deleted) {
            // run() deleted the object: the thread is detached and nothing of it may be touched.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            vrLogClearThreadName();
            return NULL;
        }
        VrScopedLock handleLock(self->_handleMutex);
        self->_runResult = result;
    }

    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    // onExit goes before the thread counts as finished: an owner that sees it finished (or
    // joined) may destroy the object, and onExit is a virtual call on it.
    if (!stopRequested) {
        self->onExit();
        if (deleted) {
            vrLogClearThreadName();
            return NULL;
        }
    }
    vrint32 expected = eStarted;
    self->_state.compare_exchange_strong(expected, eFinished);

    VrResult cleared = _clearCurrent();
    if (cleared.isError()) cleared.log(3, NULL);
    self->_signalJoined();
    vrLogClearThreadName();
    return NULL;
}

void VrThread::_signalJoined() {
    _lockWaiters();
    _joinEvent.set();
    _signalWaiters();
    _unlockWaiters();
}

void VrThread::_applyOwnName() {
    VrString name = getThreadName();
    if (name.isEmpty() == VrStatus::eYes) return;
    vrLogSetThreadName(name.c_str(), false);
    setSystemThreadName(name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Names.

void VrThread::setName(const VrString& name) {
    {
        std::lock_guard<std::mutex> guard(_nameLock);
        _threadName = name;
    }
    VrSync::setName(name);
    VrString mutexName(name);
    mutexName += "::_stateMutex";
    _stateMutex.setName(mutexName);
}

VrString VrThread::getThreadName() const {
    std::lock_guard<std::mutex> guard(_nameLock);
    return _threadName;
}

void VrThread::setCurrentThreadName(const VrString& name, bool appendThreadId) {
    if (name.isEmpty() == VrStatus::eYes) {
        vrLogClearThreadName();
    } else {
        vrLogSetThreadName(name.c_str(), appendThreadId);
    }
    setSystemThreadName(name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Stop requests.

VrResult VrThread::requestStop() { return _evStopThread.set(); }

bool VrThread::isStopRequested() { return _evStopThread.tryWait().getCode() == VrStatus::eYes; }

VrResult VrThread::waitForStop(vruint32 timeoutMs) { return _evStopThread.wait(timeoutMs); }

void VrThread::onExit() {}

// ---------------------------------------------------------------------------------------------
// Start, join, terminate.

bool VrThread::_createFailed() { return _createResult.getCode() != VrError::eNoError; }

VrResult VrThread::start() {
    VrScopedLock stateLock(_stateMutex);
    vrint32 state = _state.load();
    if (state != eCreated) {
        VrString name = getThreadName();
        VR_ASSERT_MSG(false, "Thread \"%s\" was not ready to run, state=%d", name.c_str(), state);
        return VrResult(VrThreadError::eNotInitialized);
    }
    if (_createFailed()) {
        VrString name = getThreadName();
        VR_ASSERT_MSG(false, "Thread \"%s\" handle is not valid.", name.c_str());
        return VR_RESULT_WRAP(_createResult);
    }
    _state.store(eStarted);
    VrResult set = _startEvent.set();
    if (set.isError()) {
        _state.store(eCreated);
        return VrResult(VrError::eSomeError);
    }
    // The thread has passed its gate and sampled the stop request once this returns.
    _startedEvent.wait(kVrWaitInfinite);
    return VrResult(VrError::eNoError);
}

VrResult VrThread::join(vruint32 timeoutMs, bool failIfNotStarted) { return join_(timeoutMs, failIfNotStarted); }

VrResult VrThread::_joinHandle() {
    if (!_hasHandle()) return VrResult(VrError::eNoError);
    int err = pthread_join(_nativeHandle.thread, NULL);
    if (err != 0 && err != ESRCH) return VrResult("pthread_join", err);
    clearNativeHandle();
    return VrResult(VrError::eNoError);
}

VrResult VrThread::join_(vruint32 timeoutMs, bool failIfNotStarted) {
    {
        VrScopedLock stateLock(_stateMutex);
        if (_createFailed()) {
            VrString name = getThreadName();
            VR_ASSERT_MSG(false, "Join to thread \"%s\" called on NULL thread.", name.c_str());
            return VR_RESULT_WRAP(_createResult);
        }
        if (_state.load() == eCreated) {
            VrString name = getThreadName();
            vrLog(0, NULL, NULL, "join() called on thread \"%s\" before it has been started.", name.c_str());
            if (failIfNotStarted) return VrResult(VrThreadError::eNotRunning);
        }
        VrScopedLock handleLock(_handleMutex);
        if (_hasHandle() && pthread_equal(pthread_self(), _nativeHandle.thread))
            return VrResult(VrThreadError::eCantJoinCurrent);
    }

    VrResult waited;
    if (timeoutMs == 0) {
        // Only a look: no waiter is registered, as wait-for-multiple calls this with its own lock.
        if (_joinEvent.tryWait().getCode() != VrStatus::eYes) waited = VR_RESULT_NEW(VrError::eTimeout);
    } else {
        waited = _joinEvent.wait(timeoutMs);
    }
    if (waited.isError()) return VR_RESULT_WRAP(waited);

    VrScopedLock handleLock(_handleMutex);
    return _joinHandle();
}

VrResult VrThread::joinElseTerminate2(vruint32 joinTimeoutMs, bool failIfNotStarted, vruint32 terminateTimeoutMs) {
    VrResult joined = join_(joinTimeoutMs, failIfNotStarted);
    if (joined.getCode() == VrError::eNoError) return joined;

    VrScopedLock stateLock(_stateMutex);
    if (joined.getCode() == VrError::eTimeout) {
        VrString name = getThreadName();
        vrLog(6, NULL, NULL, "%s join_() timed out for thread \"%s\".",
              "VrResult VrThread::joinElseTerminate2(uint32, bool, uint32)", name.c_str());
    } else if (joined.getCode() != VrThreadError::eNotRunning) {
        return joined;
    }
    VrResult terminated = terminate(&stateLock, terminateTimeoutMs);
    if (terminated.isError()) return VR_RESULT_WRAP(terminated);
    return terminated;
}

VrResult VrThread::isRunning() {
    VrScopedLock stateLock(_stateMutex);
    switch (_state.load()) {
    case eStarted:
        return VrResult(VrStatus::eYes);
    case eCreated:
    case eFinished:
        return VrResult(VrStatus::eNo);
    default:
        return VrResult(VrError::eBadStatus);
    }
}

VrResult VrThread::getRunResult() {
    VrScopedLock handleLock(_handleMutex);
    return _runResult;
}

VrResult VrThread::terminate(VrScopedLock* heldStateLock, vruint32 timeoutMs) {
    VrResult result(VrError::eNoError);
    if (_createFailed()) {
        _state.store(eFinished);
        return result;
    }
    const vrint32 state = _state.load();
    switch (state) {
    case eStarted: {
        VrString name = getThreadName();
        vrLog(6, NULL, NULL, "Thread \"%s\" is being terminated.", name.c_str());
        if (heldStateLock != NULL) heldStateLock->unlock();
        result = _cancel(timeoutMs);
        if (heldStateLock != NULL) heldStateLock->lock();
        break;
    }
    case eCreated: {
        // Let the body pass its gate with the stop request set: it skips run() and onExit().
        VrThread::requestStop();
        VrResult started = start();
        if (started.isError()) {
            result = VR_RESULT_WRAP(started);
            break;
        }
        if (heldStateLock != NULL) heldStateLock->unlock();
        result = join_(kVrWaitInfinite, false);
        if (heldStateLock != NULL) heldStateLock->lock();
        break;
    }
    case eFinished: {
        if (_joinEvent.tryWait().getCode() != VrStatus::eYes) {
            // The body outlived an earlier cancellation that timed out (or is just ending):
            // waiting in pthread_join could last for ever, so cancel and wait with the time-out.
            if (heldStateLock != NULL) heldStateLock->unlock();
            result = _cancel(timeoutMs);
            if (heldStateLock != NULL) heldStateLock->lock();
            break;
        }
        // The handle mutex is given back before the state hold is taken again: join_ takes them
        // in the other order.
        VrScopedLock handleLock(_handleMutex);
        if (_hasHandle()) {
            if (heldStateLock != NULL) heldStateLock->unlock();
            result = _joinHandle();
            handleLock.unlock();
            if (heldStateLock != NULL) heldStateLock->lock();
        }
        break;
    }
    default: {
        VrString name = getThreadName();
        result = VrResult(VrError::eBadStatus, "Thread \"%s\" is in unexpected state %d.", name.c_str(), state);
        break;
    }
    }
    _state.store(eFinished);
    return result;
}

VrResult VrThread::_cancel(vruint32 timeoutMs) {
    {
        VrScopedLock handleLock(_handleMutex);
        if (!_hasHandle()) return VrResult(VrError::eBadHandle);
        int err = pthread_cancel(_nativeHandle.thread);
        if (err != 0 && err != ESRCH) return VR_RESULT_WRAP(VrResult("pthread_cancel", err));
    }
    VrResult waited = _joinEvent.wait(timeoutMs);
    if (waited.isError()) return VR_RESULT_WRAP(waited);
    VrScopedLock handleLock(_handleMutex);
    return _joinHandle();
}

// ---------------------------------------------------------------------------------------------
// Wait-for-multiple.

VrResult VrThread::tryAcquire() {
    VrResult joined = join_(0, false);
    switch (joined.getCode()) {
    case VrError::eNoError:
        return VrResult(VrStatus::eYes);
    case VrError::eTimeout:
        return VrResult(VrStatus::eNo);
    default:
        return VrResult(VrError::eSomeError);
    }
}

VrResult VrThread::release() { return VrResult(VrStatus::eYes); }

// ---------------------------------------------------------------------------------------------
// Static helpers.

VrResult VrThread::sleep(vruint32 ms) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000);
    remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timespec request = remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
    return VrResult(VrError::eNoError);
}

VrResult VrThread::getCurrentThreadId(pthread_t& out) {
    out = pthread_self();
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Module start-up: registered with the runtime initialisers; it has nothing to set up beyond
// its shut-down hook.

namespace VrThreadHelper {

VrResult shutdown() { return VrResult(VrError::eNoError); }

VrResult startup() {
    vrrt::CRuntimeInit::registerShutdown(&VrThreadHelper::shutdown);
    return VrResult(VrError::eNoError);
}

}  // namespace VrThreadHelper

namespace {
[[maybe_unused]] const bool s_threadModuleRegistered =
    (vrrt::CRuntimeInit::registerInitializer(3, &VrThreadHelper::startup), true);
}
