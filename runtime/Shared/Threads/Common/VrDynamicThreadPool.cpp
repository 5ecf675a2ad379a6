// Dynamic thread pool and its worker threads.
#include "VrDynamicThreadPool.h"

#include <climits>
#include <exception>
#include <thread>
#include <vector>
#include "VrAssert.h"
#include "VrDeadline.h"
#include "VrLog.h"

namespace {

// Longest thread name a worker gives itself.
const size_t kMaxWorkerThreadName = 128;
// Permanent workers look at the pool once a second.
const vruint32 kIdleWaitMs = 1000;
// A retired worker whose slot is reused gets this long to end, and as long again once cancelled.
const vruint32 kRetiredJoinMs = 5000;
// The destructor's join of a worker still running, before it is cancelled.
const vruint32 kDestructorJoinMs = 3000;

// The owner tag of the pool this thread works for.
thread_local const void* t_currentOwner = NULL;

// Counts the calling worker as idle for its lifetime, or until leave(); also when the wait is
// left by a cancellation.
class IdleCount {
public:
    explicit IdleCount(size_t& count) : _count(count), _counted(true) { ++_count; }
    ~IdleCount() { leave(); }
    void leave() {
        if (_counted) {
            --_count;
            _counted = false;
        }
    }

private:
    size_t& _count;
    bool _counted;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// VrDynamicPoolWorkerThread

VrDynamicPoolWorkerThread::VrDynamicPoolWorkerThread(VrDynamicThreadPool* pool, size_t index, bool mayRetire)
    : VrThread("VrDynamicPoolWorkerThread"), _index(index), _pool(pool), _mayRetire(mayRetire) {}

VrResult VrDynamicPoolWorkerThread::run() {
    VrString idleName;
    idleName.format(kMaxWorkerThreadName, "%s(%zu)", _pool->getName().c_str(), _index);
    VrThread::setCurrentThreadName(idleName, false);
    t_currentOwner = _pool->getOwner();

    for (;;) {
        std::shared_ptr<VrTask> task;
        if (!_pool->_waitForTask(this, task)) break;

        VrString runningName;
        runningName.format(kMaxWorkerThreadName, "%s(%zu)(%s)(%d)", _pool->getName().c_str(), _index,
                           task->getName(), static_cast<int>(task->getId()));
        VrThread::setCurrentThreadName(runningName, false);

        task->executeGuarded(this);
        task->setDone();

        task.reset();
        VrThread::setCurrentThreadName(idleName, false);
    }
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// VrDynamicThreadPool

const void* VrDynamicThreadPool::getCurrentOwner() { return t_currentOwner; }

VrDynamicThreadPool::VrDynamicThreadPool(const char* name, size_t minimum, size_t maximum, vruint32 idleSeconds,
                                         const void* owner)
    : _name(name),
      _minimum(minimum),
      _maximum(maximum),
      _idleWorkers(0),
      _idleSeconds(idleSeconds),
      _slots(new VrDynamicPoolWorkerThread*[maximum]()),
      _stopping(false),
      _owner(owner) {
    VrScopedLock lock(_mutex);
    for (size_t slot = 0; slot < _maximum && slot < _minimum; ++slot) _startWorker(slot, false);
}

VrDynamicThreadPool::~VrDynamicThreadPool() {
    VrNoCancelScope noCancel;
    {
        // An owner that did not stop the pool: its workers are asked to end here.
        VrScopedLock lock(_mutex);
        if (!_stopping) {
            _stopping = true;
            for (size_t slot = 0; slot < _maximum; ++slot) {
                if (_slots[slot] != NULL) _slots[slot]->requestStop();
            }
            _condition.broadcast();
        }
    }
    for (size_t slot = 0; slot < _maximum; ++slot) {
        VrDynamicPoolWorkerThread* worker = _slots[slot];
        if (worker == NULL) continue;
        if (worker->isRunning().getCode() == VrStatus::eYes) {
            VrResult joined = worker->joinElseTerminate2(kDestructorJoinMs, true, kDestructorJoinMs);
            if (joined.isError()) joined.log(3, NULL);
        }
        delete worker;
        _slots[slot] = NULL;
    }
    delete[] _slots;
    _dropQueued();
}

void VrDynamicThreadPool::_startWorker(size_t slot, bool mayRetire) {
    VrDynamicPoolWorkerThread* worker = new VrDynamicPoolWorkerThread(this, slot + 1, mayRetire);
    _slots[slot] = worker;
    VrResult started = worker->start();
    if (started.isError()) {
        VR_ASSERT_MSG(false, "Can't start thread");
        // An on-demand slot whose worker never ran counts as retired, so that it can be reused.
        if (mayRetire) worker->VrThread::requestStop();
    }
}

void VrDynamicThreadPool::_addWorkerIfNeeded() {
    for (size_t slot = _minimum; slot < _maximum; ++slot) {
        VrDynamicPoolWorkerThread* worker = _slots[slot];
        if (worker == NULL) {
            _startWorker(slot, true);
            return;
        }
        if (worker->isStopRequested()) {
            VrResult joined = worker->joinElseTerminate2(kRetiredJoinMs, true, kRetiredJoinMs);
            if (joined.isError()) joined.log(3, NULL);
            delete worker;
            _slots[slot] = NULL;
            _startWorker(slot, true);
            return;
        }
    }
}

VrResult VrDynamicThreadPool::execute(const std::shared_ptr<VrTask>& task) {
    if (!task) return VR_RESULT_NEW(VrError::eBadParameter);
    {
        VrScopedLock lock(_mutex);
        if (_stopping) return VrResult(VrError::eSomeError);
        _queue.push_back(task);
        if (_queue.size() > _idleWorkers) _addWorkerIfNeeded();
    }
    // Woken after the lock is given up: a worker woken under it would at once block on the
    // mutex again, two more switches for every task handed over.
    _condition.broadcast();
    return VrResult(VrError::eNoError);
}

bool VrDynamicThreadPool::_waitForTask(VrDynamicPoolWorkerThread* worker, std::shared_ptr<VrTask>& task) {
    VrScopedLock lock(_mutex);
    // Computed wide: a large idle time-out means "practically never", not a negative one.
    vrint64 idleMs = static_cast<vrint64>(_idleSeconds) * 1000;
    if (idleMs > INT_MAX) idleMs = INT_MAX;
    VrDeadline idleDeadline(static_cast<vrint32>(idleMs));
    IdleCount idle(_idleWorkers);

    for (;;) {
        if (worker->isStopRequested() || !_queue.empty()) break;
        if (worker->mayRetire() && idleDeadline.isExpired()) {
            worker->VrThread::requestStop();
            return false;
        }
        VrResult waited = _condition.wait(_mutex, kIdleWaitMs);
        if (waited.isError() && waited.getCode() != VrError::eTimeout) {
            // A condition that cannot be waited on: pace the loop instead of spinning.
            lock.unlock();
            VrThread::sleep(kIdleWaitMs);
            lock.lock();
        }
    }
    idle.leave();
    if (worker->isStopRequested()) return false;
    task = _queue.front();
    _queue.pop_front();
    return true;
}

void VrDynamicThreadPool::stopAndDeleteElsewhere(VrDynamicThreadPool* pool) {
    if (pool == NULL) return;
    try {
        std::thread([pool] {
            pool->stop();
            delete pool;
        }).detach();
    } catch (const std::exception&) {
        vrLog(3, NULL, NULL, "No thread to stop the pool \"%s\"; it is left running", pool->getName().c_str());
    }
}

VrResult VrDynamicThreadPool::stop() {
    std::vector<VrDynamicPoolWorkerThread*> workers;
    {
        VrScopedLock lock(_mutex);
        _stopping = true;
        for (size_t slot = 0; slot < _maximum; ++slot) {
            VrDynamicPoolWorkerThread* worker = _slots[slot];
            if (worker == NULL) continue;
            VrResult stopped = worker->requestStop();
            if (stopped.isError()) stopped.log(3, NULL);
            workers.push_back(worker);
        }
        _condition.broadcast();
    }
    // No worker is added or replaced once the pool is stopping, so the list stays valid.
    for (VrDynamicPoolWorkerThread* worker : workers) {
        // A worker that never started answers at once instead of being waited for.
        VrResult joined = worker->join(kVrWaitInfinite, true);
        if (joined.isError()) joined.log(3, "Failed joining a worker thread");
    }
    _dropQueued();
    return VrResult(VrError::eNoError);
}

void VrDynamicThreadPool::_dropQueued() {
    std::list<std::shared_ptr<VrTask>> dropped;
    {
        VrScopedLock lock(_mutex);
        dropped.swap(_queue);
    }
    for (auto& task : dropped) task->finishDropped("thread pool", _name.c_str());
}

size_t VrDynamicThreadPool::getWorkerCount() {
    VrScopedLock lock(_mutex);
    size_t count = 0;
    for (size_t slot = 0; slot < _maximum; ++slot) {
        if (_slots[slot] != NULL && !_slots[slot]->isStopRequested()) ++count;
    }
    return count;
}

size_t VrDynamicThreadPool::getIdleWorkerCount() {
    VrScopedLock lock(_mutex);
    return _idleWorkers;
}

size_t VrDynamicThreadPool::getQueueLength() {
    VrScopedLock lock(_mutex);
    return _queue.size();
}
