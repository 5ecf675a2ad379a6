#pragma once
// Wakes a scheduler thread out of its wait from any thread: an eventfd that the wait watches
// beside the sockets. Setting an event of a triggered task (a post through a driver, the end of
// an inter-thread task) signals it, so cross-thread work does not wait out the loop time-out.
#include "VrResult.h"
#include "VrSync.h"

namespace sockets {
namespace jscheduler {

class JLoopWaker {
public:
    JLoopWaker();
    ~JLoopWaker();

    // Any thread; async-signal-safe. Wakes the current or the next wait.
    void wake();
    // The descriptor to watch for readability; -1 when it could not be made.
    int getDescriptor() const { return _fd; }
    // Scheduler thread, after its wait: consumes the pending wake-ups.
    void drain();

private:
    JLoopWaker(const JLoopWaker&) = delete;
    JLoopWaker& operator=(const JLoopWaker&) = delete;

    int _fd;
};

// Registered with the event of one triggered entry: its signal wakes the loop. One per entry,
// since an event forgets every registration of the same waiter at once.
class JEventWakeWaiter : public IWaiterCondition {
public:
    explicit JEventWakeWaiter(JLoopWaker* waker) : _waker(waker) {}
    void lock() override {}
    void unlock() override {}
    void signal() override { _waker->wake(); }

private:
    JLoopWaker* _waker;
};

}  // namespace jscheduler
}  // namespace sockets
