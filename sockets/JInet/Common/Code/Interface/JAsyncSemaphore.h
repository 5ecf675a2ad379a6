#pragma once
// A counting semaphore that never blocks a thread, shared by the schedulers of one library
// instance. A request that finds a free unit is granted inside acquire; otherwise it waits in
// line and its grant arrives later on the requester's own scheduler thread, through a triggered
// task. Every unit is granted and returned exactly once: a request withdrawn (or a grant whose
// listener is gone or has released meanwhile) gives its unit to the next waiter or back to the
// count.
//
// Listeners are held weakly and known by address: release(listener) withdraws that listener's
// request when it still waits or its grant has not run yet, and otherwise returns the unit it
// holds (a listener that holds none returns nothing). acquire and a withdrawing release run on the requester's scheduler thread; the unit
// return of release may come from any thread.
#include <list>
#include <memory>
#include <pthread.h>

#include "IScheduler.h"
#include "JTriggeredTaskBase.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrResult.h"

namespace sockets {
namespace jinet {

class ISemaphoreListener {
public:
    virtual ~ISemaphoreListener() {}
    virtual void onSemaphoreAcquired() = 0;
};

class JAsyncSemaphore : public std::enable_shared_from_this<JAsyncSemaphore>, private VrNoncopyable {
public:
    // Always owned by a shared pointer: waiting requests hold it weakly.
    explicit JAsyncSemaphore(vruint32 count);
    // Waiting requests are dropped on their schedulers without a grant.
    ~JAsyncSemaphore();

    // 2000 when granted (the listener was called before this returns) or queued; 2005 without a
    // scheduler or with an expired listener; 2004 when the request cannot be queued.
    VrResult acquire(jscheduler::IScheduler* scheduler, const std::weak_ptr<ISemaphoreListener>& listener);
    void release(ISemaphoreListener* listener);

    // Diagnostics and tests.
    vruint32 getCount();
    size_t getWaiterCount();

    class JSemaphoreTask;

private:
    typedef std::shared_ptr<JSemaphoreTask> JSemaphoreTaskPtr;

    // A granted task on its scheduler thread, mutex held: false when its grant was withdrawn.
    bool _takeGrant(JSemaphoreTask* task);
    // Gives a unit nobody holds to the oldest waiter, else back to the count (mutex held);
    // answers the waiter whose event is to be set once the mutex is let go.
    JSemaphoreTaskPtr _passUnitLocked();
    // A task withdrawn: cancelled on its scheduler when this is its thread, otherwise signalled
    // so that its scheduler drops it without a grant.
    static void _dropTask(const JSemaphoreTaskPtr& task);
    static void _signal(const JSemaphoreTaskPtr& task);

    vruint32 _count;
    VrThreadMutex _mutex;
    std::list<JSemaphoreTaskPtr> _waiters;
    // Grants signalled whose tasks have not run yet.
    std::list<JSemaphoreTaskPtr> _granted;
    // Who holds the units handed out; a release by anyone else returns nothing.
    std::list<ISemaphoreListener*> _holders;
};

typedef std::shared_ptr<JAsyncSemaphore> JAsyncSemaphorePtr;

// One waiting request: runs on the requester's scheduler once its event is set.
class JAsyncSemaphore::JSemaphoreTask : public jscheduler::JTriggeredTaskBase, private VrNoncopyable {
public:
    JSemaphoreTask(const std::weak_ptr<JAsyncSemaphore>& semaphore, jscheduler::IScheduler* scheduler,
                   const std::weak_ptr<ISemaphoreListener>& listener, ISemaphoreListener* key);

    void executeTask(jscheduler::IScheduler* scheduler) override;

private:
    friend class JAsyncSemaphore;

    std::weak_ptr<JAsyncSemaphore> _semaphore;
    jscheduler::IScheduler* _scheduler;
    pthread_t _thread;
    std::weak_ptr<ISemaphoreListener> _listener;
    // The listener's address, by which release finds the request.
    ISemaphoreListener* _key;
};

// One holder's request and unit. Used on one scheduler thread; always owned by a shared pointer
// (the semaphore holds it weakly). The owner must outlive the lock.
class JAsyncSemaphoreLock : private ISemaphoreListener,
                            public std::enable_shared_from_this<JAsyncSemaphoreLock>,
                            private VrNoncopyable {
public:
    JAsyncSemaphoreLock(const JAsyncSemaphorePtr& semaphore, ISemaphoreListener* owner);
    // Gives back what the lock has: a waiting request is withdrawn, a unit returned.
    ~JAsyncSemaphoreLock() override;

    // The owner's onSemaphoreAcquired comes inside this call when a unit is free, else later on
    // the scheduler's thread. 2035 while a request waits or a unit is held, or when the lock is
    // not owned by a shared pointer; otherwise the semaphore's answer.
    VrResult acquire(jscheduler::IScheduler* scheduler);
    void release();

    bool isPending() const { return _pending; }
    bool isHeld() const { return _held; }

private:
    void onSemaphoreAcquired() override;

    JAsyncSemaphorePtr _semaphore;
    ISemaphoreListener* _owner;
    bool _pending;
    bool _held;
};

typedef std::shared_ptr<JAsyncSemaphoreLock> JAsyncSemaphoreLockPtr;

}  // namespace jinet
}  // namespace sockets
