#pragma once
// VrThread: one POSIX thread wrapped in a waitable object.
//
// The OS thread is created by the constructor and waits at a start gate until start() is
// called. Subclasses implement run(); the body polls isStopRequested() / waitForStop() and
// returns when asked to stop. Owners request the stop and join; joinElseTerminate2 and the
// destructor fall back to cancelling the thread.
//
// Cancellation is deferred: a cancelled thread ends at its next cancellation point (a wait, a
// sleep, a blocking read) by unwinding its stack, so destructors run and locks held in scoped
// objects are given back. Code on a thread path that catches everything must rethrow
// abi::__forced_unwind (see VR_CATCH_ALL_RETHROW_UNWIND below).
//
// Life cycle: 1 created (waiting at the gate), 2 started, 3 finished (the body returned or the
// thread was terminated). A thread object may be deleted by its own thread (from run() or
// onExit()); the OS thread is then detached and the body touches the object no more.
#include <atomic>
#include <cxxabi.h>
#include <mutex>
#include <pthread.h>
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrSync.h"

// Catch-all for thread paths: the forced unwinding of a cancelled thread must go on.
//   VR_FORCED_UNWIND_HANDLER void f() {
//       try { ... } VR_CATCH_ALL_RETHROW_UNWIND { handle ordinary exceptions }
//   }
#define VR_CATCH_ALL_RETHROW_UNWIND \
    catch (abi::__forced_unwind&) { throw; } catch (...)
// The forced unwinding carries no C++ object, so the reference its handler binds is null; the
// functions holding such a handler are exempt from the sanitizer's null-reference check.
#define VR_FORCED_UNWIND_HANDLER __attribute__((no_sanitize("null")))

// Keeps the calling thread from being cancelled while it lives, so that a cancellation point
// inside a destructor (which must not throw) cannot start an unwinding there.
class VrNoCancelScope {
public:
    VrNoCancelScope();
    ~VrNoCancelScope();

private:
    VrNoCancelScope(const VrNoCancelScope&) = delete;
    VrNoCancelScope& operator=(const VrNoCancelScope&) = delete;
    int _old;
};

class VrThread : public VrSync {
public:
    enum State : vrint32 { eCreated = 1, eStarted = 2, eFinished = 3 };

    // Creates the OS thread at once; it waits at the start gate. Never fails visibly: a failed
    // creation is kept and reported by start() and join().
    explicit VrThread(const char* name);
    ~VrThread() override;

    // VrSync::setName, and names the state mutex "<name>::_stateMutex". A name set before
    // start() becomes the thread's log name and OS name.
    void setName(const VrString& name) override;
    // The non-blocking test of wait-for-multiple: eYes when the thread has finished (it is then
    // joined), eNo while it runs, 2001 on any other outcome.
    VrResult tryAcquire() override;
    // Always eYes: nothing to give back.
    VrResult release() override;

    // Sets the stop event and answers the result of setting it.
    virtual VrResult requestStop();
    // The stop event is signaled (it is manual reset, so asking does not consume it).
    virtual bool isStopRequested();
    // Waits for the stop event: 2000, or 2024 when the time-out passes first.
    virtual VrResult waitForStop(vruint32 timeoutMs);
    // The thread body.
    virtual VrResult run() = 0;
    // Called on the thread after run() returned, before the thread counts as finished or
    // joined; not called when the body was skipped because a stop was requested before the
    // start, nor after a cancellation.
    virtual void onExit();

    // Opens the start gate and returns once the thread has passed it. 3000 when the thread is
    // not in state 1; the creation failure when the OS thread could not be created.
    VrResult start();
    // Waits up to timeoutMs for the body to end, then joins the OS thread. A never-started thread
    // gives 3001 when failIfNotStarted is set (else the wait runs to its time-out); joining
    // oneself gives 3002; a time-out 2024.
    VrResult join(vruint32 timeoutMs, bool failIfNotStarted);
    // join, and terminate when the join timed out or the thread was never started.
    VrResult joinElseTerminate2(vruint32 joinTimeoutMs, bool failIfNotStarted, vruint32 terminateTimeoutMs);
    // eYes in state 2, eNo in states 1 and 3.
    VrResult isRunning();

    // What run() returned (2000 until then, and when the body was skipped).
    VrResult getRunResult();
    vrint32 getState() const { return _state.load(); }
    // A copy of the thread's name (safe against a concurrent setName).
    VrString getThreadName() const;

    // Sleeps ms milliseconds (a cancellation point); always 2000.
    static VrResult sleep(vruint32 ms);
    // pthread_self of the calling thread; 2000.
    static VrResult getCurrentThreadId(pthread_t& out);
    // Renames the calling thread for the log (a non-empty name) or clears its log name (an empty
    // one), and gives the system the name cut to the 15 bytes Linux keeps.
    static void setCurrentThreadName(const VrString& name, bool appendThreadId);
    // The VrThread whose body runs on the calling thread, or NULL.
    static VrThread* getCurrentThread();

protected:
    // The manual-reset event requestStop() sets, for a body that waits on it beside other objects.
    VrEvent& getStopEvent() { return _evStopThread; }
    // Ends the thread whatever its state; the state is 3 afterwards. heldStateLock is the
    // caller's scoped lock on this thread's state mutex (or NULL): it is given up while this
    // waits, so that neither the thread nor other callers block on it.
    VrResult terminate(VrScopedLock* heldStateLock, vruint32 timeoutMs);
    // The last resort of a destructor whose thread could not be ended: logs why (where names the
    // destructor), lets the system reclaim the thread and ends the process with status 1, before
    // the object's memory can be freed under the running body.
    [[noreturn]] void _terminateProcess(const VrResult& terminated, const char* where);

private:
    VrThread(const VrThread&) = delete;
    VrThread& operator=(const VrThread&) = delete;

    static void* ThreadProc_(void* arg);
    static void _onThreadExit(void* arg);
    static VrResult _threadKey(pthread_key_t& out);
    static VrResult _setCurrent(VrThread* thread);
    static VrResult _clearCurrent();

    VrResult join_(vruint32 timeoutMs, bool failIfNotStarted);
    VrResult _cancel(vruint32 timeoutMs);
    // pthread_join of a remaining handle (ESRCH counts as done), then no handle; handle mutex held.
    VrResult _joinHandle();
    // Sets the join event and wakes the waiters of wait-for-multiple.
    void _signalJoined();
    // The name as the log and the system see it, applied to the calling thread.
    void _applyOwnName();
    bool _hasHandle() const { return !isNativeHandleZero(); }
    bool _createFailed();

    std::atomic<vrint32> _state;
    VrEvent _evStopThread;
    VrMutex _stateMutex;
    VrResult _runResult;
    mutable VrMutex _handleMutex;
    VrEvent _joinEvent;
    VrEvent _startEvent;
    VrEvent _startedEvent;
    VrResult _createResult;
    // The name as the thread and the log see it, under a lock of its own that is never held
    // while another is taken (the name is read on paths that hold the waitable-object locks).
    mutable std::mutex _nameLock;
    VrString _threadName;
    // Points at a flag on the body's own stack that the destructor sets when the body deletes
    // its own object; only the thread itself touches it.
    bool* _deletedFlag;
};

// The thread module's runtime initialiser (priority 3) and its shut-down function.
namespace VrThreadHelper {
VrResult startup();
VrResult shutdown();
}
