#pragma once
// The timed tasks of one scheduler: a queue kept sorted by due time, earliest first, and the
// entry whose task is running now. Due times are milliseconds on the monotonic clock, so a step
// of the wall clock neither holds back every time-out nor replays periodic tasks.
#include <deque>
#include "IScheduler.h"

namespace sockets {
namespace jscheduler {

class JTimedTaskScheduler {
public:
    struct TimedTask {
        ISchedulerTaskPtr task;
        vruint64 dueTime;
        vruint64 period;  // 0 for a one-shot entry

        TimedTask() : dueTime(0), period(0) {}
        TimedTask(const ISchedulerTaskPtr& t, vruint64 due, vruint64 p) : task(t), dueTime(due), period(p) {}
        void logFireDetails(vruint64 now) const;
        void clear();
    };

    // The clock of the due times; tests put it where they need it.
    typedef vruint64 (*ClockSource)();

    JTimedTaskScheduler();
    ~JTimedTaskScheduler();

    void addTimedTask(const ISchedulerTaskPtr& task, vruint32 delayMs);
    void addPeriodicTask(const ISchedulerTaskPtr& task, vruint32 periodMs);
    // Removes every queued entry of the task and empties the firing entry when it holds it.
    void cancelTask(const ISchedulerTaskPtr& task);
    // The timed phase: runs every entry due by the time read once at its start; periodic entries
    // go back with their due time advanced by one period.
    void runDueTasks(IScheduler* scheduler);
    // Milliseconds until the first entry is due (0 when it is due now), or kVrWaitInfinite when
    // the queue is empty.
    vruint32 getMillisecondsToNextDue() const;
    // Drops every entry without running it.
    void clear();

    size_t size() const { return _queue.size(); }
    void setClockSource(ClockSource source) { _clock = source; }
    vruint64 now() const;

private:
    JTimedTaskScheduler(const JTimedTaskScheduler&) = delete;
    JTimedTaskScheduler& operator=(const JTimedTaskScheduler&) = delete;

    // Behind every entry with the same or an earlier due time.
    void _insert(const TimedTask& entry);

    std::deque<TimedTask> _queue;
    TimedTask _firing;
    ClockSource _clock;
};

}  // namespace jscheduler
}  // namespace sockets
