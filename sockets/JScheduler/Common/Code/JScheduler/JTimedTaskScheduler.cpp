#include "JTimedTaskScheduler.h"
#include <algorithm>
#include "VrLog.h"
#include "VrSync.h"
#include "VrTime.h"

namespace sockets {
namespace jscheduler {

void JTimedTaskScheduler::TimedTask::logFireDetails(vruint64 now) const {
    vrLog(0, "JTimedTaskScheduler::TimedTask::logFireDetails", NULL, "Due time: %llu, present: %llu",
          static_cast<unsigned long long>(dueTime), static_cast<unsigned long long>(now));
}

void JTimedTaskScheduler::TimedTask::clear() {
    task.reset();
    dueTime = 0;
    period = 0;
}

JTimedTaskScheduler::JTimedTaskScheduler() : _clock(NULL) {}

JTimedTaskScheduler::~JTimedTaskScheduler() { clear(); }

vruint64 JTimedTaskScheduler::now() const {
    return _clock ? _clock() : VrTime::getMonotonicMilliseconds();
}

void JTimedTaskScheduler::addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs) {
    if (!task) return;
    _insert(TimedTask(task, now() + delayMs, 0));
}

void JTimedTaskScheduler::addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 periodMs) {
    if (!task) return;
    // A period of 0 would be due again at once for ever and never let the phase end.
    vruint64 period = periodMs == 0 ? 1 : periodMs;
    _insert(TimedTask(task, now() + period, period));
}

void JTimedTaskScheduler::_insert(const TimedTask& entry) {
    auto position = std::upper_bound(_queue.begin(), _queue.end(), entry.dueTime,
                                     [](vruint64 due, const TimedTask& queued) { return due < queued.dueTime; });
    _queue.insert(position, entry);
}

void JTimedTaskScheduler::cancelTask(const ISchedulerTaskPtr& task) {
    if (!task) return;
    _queue.erase(std::remove_if(_queue.begin(), _queue.end(),
                                [&task](const TimedTask& queued) { return queued.task == task; }),
                 _queue.end());
    if (_firing.task == task) _firing.clear();
}

void JTimedTaskScheduler::runDueTasks(IScheduler* scheduler) {
    const vruint64 phaseNow = now();
    while (!_queue.empty() && _queue.front().dueTime <= phaseNow) {
        _firing = _queue.front();
        _queue.pop_front();
        if (_firing.period == 0) _firing.logFireDetails(phaseNow);
        // Our own reference: the task may cancel itself or be dropped by its owner while it runs.
        ISchedulerTaskPtr running = _firing.task;
        running->executeTask(scheduler);
        if (_firing.task && _firing.period != 0) {
            _firing.dueTime += _firing.period;
            _insert(_firing);
        }
        _firing.clear();
    }
}

vruint32 JTimedTaskScheduler::getMillisecondsToNextDue() const {
    if (_queue.empty()) return kVrWaitInfinite;
    vruint64 current = now();
    vruint64 due = _queue.front().dueTime;
    if (due <= current) return 0;
    vruint64 left = due - current;
    return left >= kVrWaitInfinite ? kVrWaitInfinite - 1 : static_cast<vruint32>(left);
}

void JTimedTaskScheduler::clear() {
    // A released task may be the last hold on an owner whose destructor cancels its time-out
    // here: the queue is moved out before anything in it is released.
    while (!_queue.empty() || _firing.task) {
        std::deque<TimedTask> doomed;
        doomed.swap(_queue);
        ISchedulerTaskPtr firing;
        firing.swap(_firing.task);
        _firing.clear();
    }
}

}  // namespace jscheduler
}  // namespace sockets
