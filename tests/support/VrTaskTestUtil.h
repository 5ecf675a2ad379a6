#pragma once
// Tasks for the task, worker-thread and pool tests.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "VrEvent.h"
#include "VrTask.h"
#include "VrThread.h"
#include "VrThreadTestUtil.h"

namespace vrthreadtest {

// A task whose work is a function; it counts its runs and onError calls and records what the
// system called the running thread.
class FnTask : public VrTask {
public:
    typedef std::function<VrResult(VrThread*)> Work;

    FnTask(const char* name, vruint32 id, Work work = Work()) : VrTask(name, id), _work(std::move(work)) {}

    VrResult execute(VrThread* thread) override {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _systemName = systemThreadName(currentTid());
            _thread = thread;
        }
        ++runs;
        if (_work) return _work(thread);
        return VrResult(VrError::eNoError);
    }
    vrint32 onError(const VrResult& result) override {
        ++errors;
        if (errorAction < 0) return VrTask::onError(result);
        return errorAction;
    }

    std::string systemName() {
        std::lock_guard<std::mutex> guard(_lock);
        return _systemName;
    }
    VrThread* thread() {
        std::lock_guard<std::mutex> guard(_lock);
        return _thread;
    }
    bool isDone() { return getDoneEvent().tryWait().getCode() == VrStatus::eYes; }

    std::atomic<int> runs{0};
    std::atomic<int> errors{0};
    // What onError answers; negative: the default (log at level 2, go on).
    std::atomic<vrint32> errorAction{-1};

private:
    Work _work;
    std::mutex _lock;
    std::string _systemName;
    VrThread* _thread = NULL;
};

// A manual-reset gate that tasks wait at, with a note that they arrived.
class Gate {
public:
    Gate() : _open("gate", VrEvent::eManualReset, false), _arrived("arrived", VrEvent::eManualReset, false) {}
    // The work of a task that waits at the gate.
    FnTask::Work waiter(VrResult result = VrResult(VrError::eNoError)) {
        return [this, result](VrThread*) {
            _arrived.set();
            _open.wait(kBoundMs);
            return result;
        };
    }
    bool waitArrived() { return _arrived.wait(kBoundMs).getCode() == VrError::eNoError; }
    void open() { _open.set(); }

private:
    VrEvent _open;
    VrEvent _arrived;
};

}  // namespace vrthreadtest
