#pragma once
// Timers for objects that must give up after a while. The tasks hold their listener weakly, so
// a timer that fires after its owner is gone calls nobody. JTimeoutHelperT gives an owner class
// one overall time-out, JMinTimeoutHelperT a second, independent timer; both are bases of the
// owner T, which derives from enable_shared_from_this<T> and is owned by a shared pointer
// whenever a timer is armed. Scheduler thread only.
#include <memory>
#include <new>
#include "IScheduler.h"
#include "VrDeadline.h"

namespace sockets {
namespace jscheduler {

class ITimeoutListener {
public:
    virtual ~ITimeoutListener() {}
    virtual void onTimeout() = 0;
};

class IMinTimeoutListener {
public:
    virtual ~IMinTimeoutListener() {}
    virtual void onMinTimeout() = 0;
};

class IPeriodListener {
public:
    virtual ~IPeriodListener() {}
    virtual void onPeriod() = 0;
};

// One-shot: added with addTimedTask. An empty listener disarms it: it may still fire, calling
// nobody.
class JTimeoutTask : public ISchedulerTask {
public:
    void setListener(const std::weak_ptr<ITimeoutListener>& listener) { _listener = listener; }
    void executeTask(IScheduler* scheduler) override;

private:
    std::weak_ptr<ITimeoutListener> _listener;
};

class JMinTimeoutTask : public ISchedulerTask {
public:
    void setListener(const std::weak_ptr<IMinTimeoutListener>& listener) { _listener = listener; }
    void executeTask(IScheduler* scheduler) override;

private:
    std::weak_ptr<IMinTimeoutListener> _listener;
};

// Added with addPeriodicTask. Once its listener is gone (or disarmed) the next tick cancels the
// task, so a forgotten ticker does not run for the scheduler's whole life.
class JPeriodicTask : public ISchedulerTask, public std::enable_shared_from_this<JPeriodicTask> {
public:
    void setListener(const std::weak_ptr<IPeriodListener>& listener) { _listener = listener; }
    void executeTask(IScheduler* scheduler) override;

private:
    std::weak_ptr<IPeriodListener> _listener;
};

template <class T>
class JTimeoutHelperT : public ITimeoutListener {
public:
    JTimeoutHelperT() : _scheduler(NULL) {}
    ~JTimeoutHelperT() override {
        stopTimeout();
        _scheduler = NULL;
    }

    // Arms the time-out on _scheduler, stopping the one armed before (which would otherwise
    // still fire). Without memory for the task nothing is armed. Throws std::bad_weak_ptr when T
    // is not owned by a shared pointer.
    void startTimeout(vruint32 timeoutMs) {
        stopTimeout();
        std::shared_ptr<JTimeoutTask> task;
        try {
            task = std::make_shared<JTimeoutTask>();
        } catch (const std::bad_alloc&) {
            return;
        }
        std::shared_ptr<T> self = static_cast<T*>(this)->shared_from_this();
        std::shared_ptr<ITimeoutListener> listener(self, static_cast<ITimeoutListener*>(this));
        task->setListener(listener);
        _timeoutTask = task;
        if (_scheduler != NULL) _scheduler->addTimedTask(task, timeoutMs);
    }

    void stopTimeout() {
        if (!_timeoutTask) return;
        std::shared_ptr<JTimeoutTask> task;
        task.swap(_timeoutTask);
        task->setListener(std::weak_ptr<ITimeoutListener>());
        if (_scheduler != NULL) _scheduler->cancelTask(task);
    }

    bool isTimeoutArmed() const { return _timeoutTask != nullptr; }

    void onTimeout() override {
        _timeoutTask.reset();
        handleTimeout();
    }

    // The owner's reaction; the task is already dropped, so it need not stop anything.
    virtual void handleTimeout() = 0;

protected:
    IScheduler* _scheduler;
    VrDeadline _deadline;
    std::shared_ptr<JTimeoutTask> _timeoutTask;
};

template <class T>
class JMinTimeoutHelperT : public IMinTimeoutListener {
public:
    JMinTimeoutHelperT() : _minLength(0), _minScheduler(NULL) {}
    ~JMinTimeoutHelperT() override {
        stopMinTimeout();
        _minScheduler = NULL;
    }

    // Records the length, sets the deadline, then arms as JTimeoutHelperT::startTimeout does.
    void startMinTimeout(vruint32 timeoutMs) {
        stopMinTimeout();
        _minLength = timeoutMs;
        _minDeadline.set(static_cast<vrint32>(timeoutMs));
        std::shared_ptr<JMinTimeoutTask> task;
        try {
            task = std::make_shared<JMinTimeoutTask>();
        } catch (const std::bad_alloc&) {
            return;
        }
        std::shared_ptr<T> self = static_cast<T*>(this)->shared_from_this();
        std::shared_ptr<IMinTimeoutListener> listener(self, static_cast<IMinTimeoutListener*>(this));
        task->setListener(listener);
        _minTask = task;
        if (_minScheduler != NULL) _minScheduler->addTimedTask(task, timeoutMs);
    }

    void stopMinTimeout() {
        if (!_minTask) return;
        std::shared_ptr<JMinTimeoutTask> task;
        task.swap(_minTask);
        task->setListener(std::weak_ptr<IMinTimeoutListener>());
        if (_minScheduler != NULL) _minScheduler->cancelTask(task);
    }

    bool isMinTimeoutArmed() const { return _minTask != nullptr; }

    void onMinTimeout() override {
        _minTask.reset();
        handleMinTimeout();
    }

    virtual void handleMinTimeout() = 0;

protected:
    VrDeadline _minDeadline;
    vruint32 _minLength;
    IScheduler* _minScheduler;
    std::shared_ptr<JMinTimeoutTask> _minTask;
};

}  // namespace jscheduler
}  // namespace sockets
