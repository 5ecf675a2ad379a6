#pragma once
// Manual- and auto-reset events, and the waiters that VrEvent::wait registers.
//
// A manual-reset event, once set, releases every waiter present and future (there is no reset).
// An auto-reset event releases one waiter per set; sets with nobody waiting keep at most one
// permit. Events take part in VrSync::waitForMultipleObjects through tryAcquire/release.
#include <string>
#include "VrCondition.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrSync.h"

// Waiter of VrEvent::wait; its lock is the event's internal mutex.
class CEventWaiter : public IWaiterCondition {
public:
    explicit CEventWaiter(VrMutex* eventMutex) : _eventMutex(eventMutex) {}
    void lock() override;
    void unlock() override;
    virtual bool isSignaled() const = 0;

protected:
    VrMutex* _eventMutex;
};

// Marks itself when the event is set, so every thread waiting at that moment is released.
class CManualResetWaiter : public CEventWaiter {
public:
    explicit CManualResetWaiter(VrMutex* eventMutex) : CEventWaiter(eventMutex), _signaled(false) {}
    void signal() override { _signaled = true; }
    bool isSignaled() const override { return _signaled; }

private:
    bool _signaled;
};

// Reads the event's own signaled flag; a set wakes one thread per permit.
class CAutoResetWaiter : public CEventWaiter {
public:
    CAutoResetWaiter(VrMutex* eventMutex, const bool* eventSignaled)
        : CEventWaiter(eventMutex), _eventSignaled(eventSignaled) {}
    void signal() override {}
    bool isSignaled() const override { return *_eventSignaled; }

private:
    const bool* _eventSignaled;
};

class VrEvent : public VrSync, private VrNoncopyable {
public:
    enum ResetMode : vrint32 { eAutoReset = 0, eManualReset = 1 };

    // resetMode 1 gives a manual-reset event, any other value an auto-reset one. With
    // registerName and a non-empty name, the name enters the process-wide table of event names;
    // a name already taken makes the construction result 2009 (logged), the event still works.
    explicit VrEvent(const char* name = NULL, vrint32 resetMode = eAutoReset, bool registerName = false);
    ~VrEvent() override;

    // Waits until signaled: 2000; a time-out gives 2024 wrapped with "Error returned".
    // kVrWaitInfinite waits without limit; 0 only looks.
    VrResult wait(vruint32 timeoutMs = kVrWaitInfinite);
    // Never blocks: 1001 when the event could be taken, else 1000.
    VrResult tryWait();
    // Never blocks and takes nothing: true when tryWait would take the event now.
    bool isSet();
    // Signals the event and wakes waiters (every one when manual reset, one when auto reset).
    VrResult set();

    VrResult tryAcquire() override;  // tryWait
    // Gives back what tryWait took on an auto-reset event (wait-for-all); 1001.
    VrResult release() override;

    const VrResult& getConstructionResult() const { return _constructionResult; }
    bool isManualReset() const { return _manualReset; }
    // Names of the live events that registered one (diagnostics and tests).
    static bool isNameRegistered(const char* name);

private:
    void consumePermit();

    VrResult _constructionResult;
    bool _manualReset;
    vrint32 _permits;
    bool _signaled;
    vrint32 _waiters;
    VrMutex _mutex;
    VrCondition _condition;
    std::string _registeredName;
};
