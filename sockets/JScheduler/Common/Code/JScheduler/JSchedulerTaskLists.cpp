#include "JSchedulerTaskLists.h"
#include <iterator>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

JTriggeredTaskList::JTriggeredTaskList(JLoopWaker* waker) : _waker(waker), _cursor(_entries.end()), _nextSequence(1) {}

JTriggeredTaskList::~JTriggeredTaskList() { clear(); }

void JTriggeredTaskList::add(const ISchedulerTaskPtr& task, const std::shared_ptr<VrEvent>& event) {
    if (!task) return;
    if (!event) {
        // Without an event the entry could never run; keeping it would only hide the fault.
        vrLog(3, NULL, "JScheduler", "Triggered task added without an event; ignored");
        return;
    }
    Entry entry;
    entry.task = task;
    entry.event = event;
    entry.waiter.reset(new JEventWakeWaiter(_waker));
    entry.sequence = _nextSequence++;
    event->addWaiter(entry.waiter.get());
    _entries.push_back(std::move(entry));
    // An event set before its waiter was added signalled nobody: end the next wait so the
    // step looks at it, instead of sleeping through the whole loop time-out. A later set
    // wakes the loop through the waiter; waking for nothing costs every re-armed task a poll.
    if (_waker && event->isSet()) _waker->wake();
}

JTriggeredTaskList::Entries::iterator JTriggeredTaskList::_erase(Entries::iterator entry) {
    // After removeWaiter returns no thread setting the event still touches the waiter.
    entry->event->removeWaiter(entry->waiter.get());
    return _entries.erase(entry);
}

void JTriggeredTaskList::cancelFirst(const ISchedulerTaskPtr& task) {
    for (Entries::iterator it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->task != task) continue;
        Entries::iterator next = _erase(it);
        if (_cursor == it) _cursor = next;
        return;
    }
}

void JTriggeredTaskList::runSignalled(IScheduler* scheduler) {
    _cursor = _entries.begin();
    vruint64 lastSeen = 0;
    for (;;) {
        if (_cursor == _entries.end()) {
            // Entries appended after the cursor passed the last one are still this phase's.
            if (_entries.empty() || _entries.back().sequence <= lastSeen) break;
            Entries::iterator first = std::prev(_entries.end());
            while (first != _entries.begin() && std::prev(first)->sequence > lastSeen) --first;
            _cursor = first;
        }
        lastSeen = _cursor->sequence;
        if (_cursor->event->tryWait().getCode() != VrStatus::eYes) {
            ++_cursor;
            continue;
        }
        ISchedulerTaskPtr task = _cursor->task;
        _cursor = _erase(_cursor);
        task->executeTask(scheduler);
    }
}

void JTriggeredTaskList::clear() {
    // Releasing a task may run an owner's destructor that cancels or adds entries here: the list
    // is moved out first and released only once it is no longer ours.
    while (!_entries.empty()) {
        Entries doomed;
        doomed.swap(_entries);
        _cursor = _entries.end();
        for (Entry& entry : doomed) entry.event->removeWaiter(entry.waiter.get());
    }
    _cursor = _entries.end();
}

void JPostedTaskList::clear() {
    while (!_tasks.empty()) {
        std::list<ISchedulerTaskPtr> doomed;
        doomed.swap(_tasks);
    }
}

void JPostedTaskList::runAll(IScheduler* scheduler) {
    while (!_tasks.empty()) {
        ISchedulerTaskPtr task = _tasks.front();
        _tasks.pop_front();
        task->executeTask(scheduler);
    }
}

}  // namespace jscheduler
}  // namespace sockets
