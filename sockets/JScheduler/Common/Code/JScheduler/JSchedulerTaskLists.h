#pragma once
// The triggered and posted task lists of one scheduler.
#include <list>
#include <memory>
#include "IScheduler.h"
#include "JLoopWaker.h"
#include "VrEvent.h"

namespace sockets {
namespace jscheduler {

// Tasks waiting for their events, in the order added, with the cursor of the running phase.
// Each entry registers a wake waiter with its event while it waits.
class JTriggeredTaskList {
public:
    explicit JTriggeredTaskList(JLoopWaker* waker);
    ~JTriggeredTaskList();

    void add(const ISchedulerTaskPtr& task, const std::shared_ptr<VrEvent>& event);
    // Removes the first entry of the task; a cursor on it moves to the next entry.
    void cancelFirst(const ISchedulerTaskPtr& task);
    // The triggered phase: each entry's event is tested once (consuming an auto-reset signal);
    // a signalled entry is unlinked and its task run. Entries added meanwhile are reached too.
    void runSignalled(IScheduler* scheduler);
    void clear();
    size_t size() const { return _entries.size(); }

private:
    struct Entry {
        ISchedulerTaskPtr task;
        std::shared_ptr<VrEvent> event;
        std::unique_ptr<JEventWakeWaiter> waiter;
        vruint64 sequence;  // grows with each addition, so the list is in sequence order
    };
    typedef std::list<Entry> Entries;

    JTriggeredTaskList(const JTriggeredTaskList&) = delete;
    JTriggeredTaskList& operator=(const JTriggeredTaskList&) = delete;

    // Unregisters the entry's waiter and unlinks it; answers the next entry.
    Entries::iterator _erase(Entries::iterator entry);

    JLoopWaker* _waker;
    Entries _entries;
    Entries::iterator _cursor;
    vruint64 _nextSequence;
};

// Posted tasks, first in, first out.
class JPostedTaskList {
public:
    void add(const ISchedulerTaskPtr& task) { _tasks.push_back(task); }
    void cancelAll(const ISchedulerTaskPtr& task) { _tasks.remove(task); }
    // The posted phase: runs tasks until the list is empty, those posted meanwhile included.
    void runAll(IScheduler* scheduler);
    // Moves the tasks out before releasing them, so a released owner may cancel on this list.
    void clear();
    bool empty() const { return _tasks.empty(); }
    size_t size() const { return _tasks.size(); }

private:
    std::list<ISchedulerTaskPtr> _tasks;
};

}  // namespace jscheduler
}  // namespace sockets
