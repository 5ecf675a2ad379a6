// Tasks and composite tasks.
#include "VrTask.h"

#include <cstdarg>
#include <cxxabi.h>
#include <exception>
#include "VrLog.h"
#include "VrString.h"
#include "VrThread.h"

namespace {

// A result with a formatted message (never confused with the constructor taking a location).
VrResult taskResult(VrResultCode code, const char* format, ...) VR_PRINTF_FORMAT(2, 3);
VrResult taskResult(VrResultCode code, const char* format, ...) {
    VrResult result(code);
    va_list args;
    va_start(args, format);
    result.appendFormatV(format, args);
    va_end(args);
    return result;
}

// Longest thread name a task runner gives.
const size_t kMaxTaskThreadName = 128;

// Leaves a task that its thread's cancellation interrupts with 3006 and its done event set.
class CancelledTaskGuard {
public:
    explicit CancelledTaskGuard(VrTask* task) : _task(task), _armed(true) {}
    // Runs while a cancelled thread's stack unwinds, since only disarm() keeps it quiet. The
    // result is stored before the done event is set, so that a waiter woken by the event reads
    // 3006 and not the 2013 a task starts with.
    ~CancelledTaskGuard() {
        if (!_armed) return;
        _task->setResult(taskResult(VrThreadError::eCanceled, "Task \"%s\" (%u) was interrupted: its thread was cancelled.",
                                  _task->getName(), _task->getId()));
        _task->setDone();
    }
    void disarm() { _armed = false; }

private:
    VrTask* _task;
    bool _armed;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// VrTask

VrTask::VrTask(const char* name, vruint32 id)
    : _id(id), _doneEvent(name, VrEvent::eManualReset, false), _result(VrError::eIncomplete) {}

VrTask::~VrTask() {}

vrint32 VrTask::onError(const VrResult& result) {
    result.log(2, NULL);
    return eActionContinue;
}

VrResult VrTask::getResult() const {
    std::lock_guard<std::mutex> guard(_resultLock);
    return _result;
}

void VrTask::setResult(const VrResult& result) {
    std::lock_guard<std::mutex> guard(_resultLock);
    _result = result;
}

void VrTask::setDone() {
    VrResult set = _doneEvent.set();
    if (set.isError()) set.log(3, NULL);
}

VrResult VrTask::waitDone(vruint32 timeoutMs) { return _doneEvent.wait(timeoutMs); }

void VrTask::finishDropped(const char* executorKind, const char* executorName) {
    setResult(taskResult(VrThreadError::eCanceled, "Task \"%s\" (%u) was not run: %s \"%s\" stopped.", getName(), _id,
                       executorKind != NULL ? executorKind : "", executorName != NULL ? executorName : ""));
    setDone();
}

VR_FORCED_UNWIND_HANDLER VrResult VrTask::executeGuarded(VrThread* thread) {
    // Built outside the try block, so that it outlives the handlers: a rethrown unwinding passes
    // its destructor, while ordinary exceptions become results and reach disarm().
    CancelledTaskGuard guard(this);
    VrResult result;
    try {
        result = execute(thread);
    } catch (abi::__forced_unwind&) {
        // This handler must stand before the catch-all, which would otherwise swallow the
        // unwinding; glibc ends the process when a forced unwinding is caught and not rethrown.
        throw;
    } catch (const std::exception& e) {
        result = taskResult(VrError::eUnexpected, "Task \"%s\" (%u) threw an exception: %s", getName(), _id, e.what());
    } catch (...) {
        result = taskResult(VrError::eUnexpected, "Task \"%s\" (%u) threw an exception.", getName(), _id);
    }
    guard.disarm();
    setResult(result);
    return result;
}

VrResult VrTask::runInThread(VrTask* task, VrThread* thread, vrint32* action) {
    if (action != NULL) *action = eActionContinue;
    if (task == NULL) return VR_RESULT_NEW(VrError::eNullPointer);

    VrString threadName;
    // Without a thread the name stays empty, and restoring it at the end clears the log name.
    if (thread != NULL) threadName = thread->getThreadName();
    VrString runningName;
    runningName.format(kMaxTaskThreadName, "%s(%s)(%d)", threadName.c_str(), task->getName(),
                       static_cast<int>(task->getId()));
    VrThread::setCurrentThreadName(runningName, false);

    VrResult result = task->executeGuarded(thread);
    // Any code but 2000 counts as a failure here, so a status such as 1001 also reaches onError.
    if (result.getCode() != VrError::eNoError) {
        vrint32 answer = task->onError(result);
        if (action != NULL) *action = answer;
    }

    VrThread::setCurrentThreadName(threadName, false);
    // Comes after onError, so that a waiter sees the final result, including one that an onError
    // override put in with setResult; the answer below is read afresh for the same reason. A
    // cancellation inside the work skips these lines, and the guard in executeGuarded sets the
    // event instead.
    task->setDone();
    return task->getResult();
}

// ---------------------------------------------------------------------------------------------
// VrCompositeTask

VrCompositeTask::VrCompositeTask() : VrTask("CompositeTask", 0), _mutex("CCompositeTask::_mutex"), _closed(false) {}

VrCompositeTask::~VrCompositeTask() {
    // Sub-tasks that never ran (an early stop) are finished, so that nobody waits for them.
    std::list<std::shared_ptr<VrTask>> left;
    {
        VrScopedLock lock(_mutex);
        left.swap(_tasks);
    }
    for (auto& task : left) task->finishDropped("composite task", getName());
}

bool VrCompositeTask::addTask(const std::shared_ptr<VrTask>& task) {
    if (!task) return false;
    VrScopedLock lock(_mutex);
    if (_closed) return false;
    _tasks.push_back(task);
    return true;
}

bool VrCompositeTask::isClosed() {
    VrScopedLock lock(_mutex);
    return _closed;
}

VrResult VrCompositeTask::execute(VrThread* thread) {
    VrResult result(VrError::eNoError);
    for (;;) {
        std::shared_ptr<VrTask> next;
        {
            VrScopedLock lock(_mutex);
            if (_tasks.empty()) {
                // Closed under the same lock that found the list empty: a task added meanwhile, by
                // another thread or by a running sub-task, is either seen here or refused by
                // addTask.
                _closed = true;
                break;
            }
            next = _tasks.front();
            _tasks.pop_front();
        }
        if (thread != NULL && thread->isStopRequested()) {
            // With three sub-tasks and a stop requested during the first, the second gets 3006
            // here, the third stays in _tasks until the destructor finishes it, and the first
            // one's result is the answer.
            next->finishDropped("composite task", getName());
            break;
        }
        vrint32 ignoredAction;
        // Each run overwrites result, and a failure does not end the list: 2020 followed by 2000
        // answers 2000.
        result = VrTask::runInThread(next.get(), thread, &ignoredAction);
    }
    return result;
}
