#pragma once
// Base of every waitable object (mutexes, events, threads) and the wait for several of them.
//
// A waitable object answers tryAcquire() with VrStatus::eYes (1001) when the calling thread took
// it, VrStatus::eNo (1000) when it cannot be taken now, or a failure; release() gives back what
// tryAcquire() took (1001 or a failure). Threads that wait for several objects register an
// IWaiterCondition with them; whoever makes an object available notifies its waiters.
//
// Lock order: an object's waiter-list lock before the waiters' locks; a waiting thread takes its
// own condition's lock only while it holds no waiter-list lock.
#include <list>
#include <pthread.h>
#include <time.h>
#include "VrResult.h"

class VrString;

// Time-outs of waits on runtime objects are milliseconds; this value waits without limit.
const vruint32 kVrWaitInfinite = 0xFFFFFFFFu;

// Something a notifier locks, signals and unlocks to wake a waiting thread.
class IWaiterCondition {
public:
    virtual ~IWaiterCondition() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void signal() = 0;
};

// The condition of one thread inside VrSync::waitForMultipleObjects; lives on that thread's stack.
// Timed waits run against the monotonic clock, so a step of the wall clock changes nothing.
class CWaiterCondition : public IWaiterCondition {
public:
    CWaiterCondition();
    ~CWaiterCondition() override;
    void lock() override;
    void unlock() override;
    void signal() override;
    // Both are called with the lock held; they answer the pthread error number (0 when woken).
    int wait();
    int timedWait(const timespec& monotonicDeadline);

private:
    CWaiterCondition(const CWaiterCondition&) = delete;
    CWaiterCondition& operator=(const CWaiterCondition&) = delete;

    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
};

class VrSync {
public:
    VrSync();
    virtual ~VrSync();

    // Replaces the name used in diagnostics; VrThread extends it.
    virtual void setName(const VrString& name);
    virtual VrResult tryAcquire() = 0;
    virtual VrResult release() = 0;

    // "" until a name was set. The text stays valid until the next setName.
    const char* getName() const { return _name; }

    void addWaiter(IWaiterCondition* waiter);
    void removeWaiter(IWaiterCondition* waiter);
    // Number of registered waiters (diagnostics and tests).
    size_t getWaiterCount();

    // Wake every registered waiter: lock all, signal all, unlock all, under the waiter-list lock.
    void _notifyWaiters();
    // The same in three steps, so that an owner can change its state between locking and
    // signalling (VrEvent::set, the end of a VrThread). _lockWaiters takes the waiter-list lock
    // and locks the wait-for-multiple conditions before the event waiters; _unlockWaiters
    // unlocks them all and gives the waiter-list lock back.
    void _lockWaiters();
    void _signalWaiters();
    void _unlockWaiters();

    // Waits until any one (waitAll false) or every one (waitAll true) of count objects (1 to 63)
    // could be taken. With waitAll false, signaledIndex receives the position of the one taken
    // (the lowest ready position); with waitAll true it receives 0 and all are held. 0 looks once
    // without blocking; kVrWaitInfinite waits without limit; a time-out answers 2024.
    // A NULL array or a bad count gives 2021, a NULL entry 2002.
    static VrResult waitForMultipleObjects(VrSync** objects, vrint32 count, vruint32 timeoutMs, bool waitAll,
                                           vrint32* signaledIndex);
    // A NULL object gives 2002; otherwise wait-for-any over that one object.
    static VrResult waitForSingleObject(VrSync* object, vruint32 timeoutMs);
    static VrResult waitForSingleObject(VrSync& object, vruint32 timeoutMs);

    static const vrint32 kMaxWaitObjects = 63;

protected:
    // Sets the name from plain text (NULL leaves it unchanged); safe in constructors.
    void setNameText(const char* name);

    // The waiter-list lock (recursive); VrMutex::unlock holds it while it releases the mutex.
    void lockWaiterList();
    void unlockWaiterList();

    // Room for one native object, zeroed at construction: VrMutex keeps its pthread mutex here,
    // VrThread its pthread handle. All bytes zero means "no native object".
    union NativeHandle {
        pthread_mutex_t mutex;
        pthread_t thread;
        unsigned char bytes[sizeof(pthread_mutex_t)];
    };
    NativeHandle _nativeHandle;
    bool isNativeHandleZero() const;
    void clearNativeHandle();

private:
    VrSync(const VrSync&) = delete;
    VrSync& operator=(const VrSync&) = delete;

    pthread_mutex_t _waiterListLock;
    std::list<IWaiterCondition*> _waiters;
    char* _name;
};

// A small fixed set of waitable objects (at most 64 entries; waits take at most 63).
class VrWaitSet {
public:
    static const vruint32 kCapacity = 64;

    VrWaitSet();
    // NULL gives 2002; a full set 2011; otherwise stores the object and writes its position.
    VrResult add(VrSync* object, vruint32* index = NULL);
    // An empty set gives 3000; otherwise VrSync::waitForMultipleObjects over the entries.
    VrResult wait(vruint32 timeoutMs, bool waitAll, vrint32* signaledIndex = NULL);
    void clear() { _count = 0; }
    vruint32 getCount() const { return _count; }
    VrSync* get(vruint32 index) const { return index < _count ? _objects[index] : NULL; }

private:
    vruint32 _count;
    VrSync* _objects[kCapacity];
};
