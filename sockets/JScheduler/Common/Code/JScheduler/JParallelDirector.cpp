/*
 * Moves tasks from a queued list to a running list and turns their reports into one outcome for
 * the listener. start and resume set the deadline and call _startPass, which fills the free
 * places; each report comes back through _taskFinished, which either ends the run or makes another
 * pass. Task and listener calls can re-enter the director, so _active and _stopped tell a nested
 * call whether a pass may be made. Tasks and listener are held so that neither keeps the director
 * alive: it must be owned by a shared_ptr.
 */
#include "JParallelDirector.h"
#include <new>

namespace sockets {
namespace jscheduler {

void JParallelTaskBase::reportSuccess() {
    // The locked pointer keeps the director alive for the whole call; once it is gone the report
    // does nothing.
    std::shared_ptr<JParallelDirector> director = _director.lock();
    if (director) director->_taskFinished(this, true);
}

void JParallelTaskBase::reportFailure() {
    std::shared_ptr<JParallelDirector> director = _director.lock();
    if (director) director->_taskFinished(this, false);
}

vruint32 JParallelTaskBase::getRemainingTime() {
    std::shared_ptr<JParallelDirector> director = _director.lock();
    return director ? director->_getRemainingTime() : 0;
}

JParallelDirector::JParallelDirector() : _limit(0), _active(false), _stopped(false) {}

JParallelDirector::~JParallelDirector() {
    _listener.reset();
    _running.clear();
    _queued.clear();
}

VrResult JParallelDirector::create(std::shared_ptr<JParallelDirector>& out) {
    out.reset();
    try {
        // Plain new, because std::make_shared cannot reach the private constructor.
        out.reset(new JParallelDirector());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

bool JParallelDirector::_setDirectorOf(const std::shared_ptr<JParallelTaskBase>& task) {
    if (!task) return false;
    task->setDirector(shared_from_this());
    return true;
}

void JParallelDirector::addTask(const std::shared_ptr<JParallelTaskBase>& task) {
    if (!_setDirectorOf(task)) return;
    try {
        _queued.push_back(task);
    } catch (const std::bad_alloc&) {
    }
}

void JParallelDirector::addTaskFront(const std::shared_ptr<JParallelTaskBase>& task) {
    if (!_setDirectorOf(task)) return;
    try {
        _queued.push_front(task);
    } catch (const std::bad_alloc&) {
        return;
    }
    // During a pass _active is false, so a task added from inside another task's start is left to
    // the loop already running, which reads the queue again.
    if (_active) _startPass(false);
}

void JParallelDirector::start(IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    _stopped = false;
    _startPass(false);
}

void JParallelDirector::resume() {
    if (_active) return;
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    // The deadline still counts from the first start: with 5000 ms given and 3000 used, the new
    // run gets 2000.
    vruint32 left = _deadline.getRemaining();
    _deadline.set(static_cast<vrint32>(left));
    startTimeout(left);
    _stopped = false;
    _startPass(false);
}

// Queued tasks stay queued, so a later resume can still start them.
void JParallelDirector::cancel() {
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    stopTimeout();
    _cancelRunning();
}

// Queued tasks count too: with a limit of 3, two running and one queued leave no capacity.
bool JParallelDirector::hasCapacity() const { return _limit == 0 || _running.size() + _queued.size() < _limit; }

void JParallelDirector::handleTimeout() {
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    _cancelRunning();
    std::shared_ptr<IParallelDirectorListener> listener = _listener.lock();
    if (listener) listener->onParallelTimedOut();
}

vruint32 JParallelDirector::_getRemainingTime() const { return _deadline.getRemaining(); }

// Example with limit 2 and A, B, C queued: A and B start. A fails, so C starts and no place is
// free. B fails with the queue empty, so the listener hears of a free slot. C fails, nothing runs,
// and it hears onParallelDone(false).
void JParallelDirector::_startPass(bool withSlotNotice) {
    if (_stopped) return;
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    // Off while tasks are being started: a task that fails inside its own start is just removed
    // from the running list, and this loop goes on instead of a nested pass.
    _active = false;
    while (!_queued.empty()) {
        if (_limit != 0 && _running.size() >= _limit) break;
        std::shared_ptr<JParallelTaskBase> task = _queued.front();
        _queued.pop_front();
        TaskList::iterator entry;
        try {
            // Entered before start, since a task may report from within start and _taskFinished
            // looks it up here.
            entry = _running.insert(_running.end(), task);
        } catch (const std::bad_alloc&) {
            continue;
        }
        try {
            task->start(_scheduler);
        } catch (...) {
            // Only this task's entry: it may already have left the list by reporting.
            for (TaskList::iterator it = _running.begin(); it != _running.end(); ++it) {
                if (*it == task) {
                    _running.erase(it);
                    break;
                }
            }
        }
        // A task that succeeded inside start has already cancelled the others and told the
        // listener.
        if (_stopped) break;
    }

    std::shared_ptr<IParallelDirectorListener> listener = _listener.lock();
    if (_stopped) {
        _active = false;
        return;
    }
    if (!_running.empty()) _active = true;
    // Also reached when the queue was empty from the beginning, so the listener can be called
    // before start returns.
    if (_running.empty()) {
        stopTimeout();
        if (listener) listener->onParallelDone(false);
    } else if (withSlotNotice && _limit != 0 && _running.size() < _limit) {
        if (listener) listener->onParallelSlotFree();
    }
}

void JParallelDirector::_taskFinished(JParallelTaskBase* task, bool success) {
    TaskList::iterator it = _running.begin();
    while (it != _running.end() && it->get() != task) ++it;
    // Finished and cancelled tasks are no longer in the list, which is how late and repeated
    // reports are ignored.
    if (it == _running.end()) return;
    std::shared_ptr<JParallelDirector> self = shared_from_this();
    // Keeps the task alive through the rest of its own report.
    std::shared_ptr<JParallelTaskBase> keep = *it;
    // Removed first, so that _cancelRunning does not cancel the task that has just succeeded.
    _running.erase(it);
    if (success) {
        stopTimeout();
        _cancelRunning();
        std::shared_ptr<IParallelDirectorListener> listener = _listener.lock();
        if (listener) listener->onParallelDone(true);
        return;
    }
    if (_active) _startPass(true);
}

void JParallelDirector::_cancelRunning() {
    _active = false;
    _stopped = true;
    while (!_running.empty()) {
        std::shared_ptr<JParallelTaskBase> task = _running.front();
        // Taken off before cancel is called: a report made from within cancel finds no entry and
        // changes nothing.
        _running.pop_front();
        try {
            task->cancel();
        } catch (...) {
        }
    }
}

}  // namespace jscheduler
}  // namespace sockets
