#pragma once
// The sockets one scheduler watches, and the wait that opens each loop step and turns readiness
// into callbacks on the scheduler thread. The wait also watches the loop's wake-up descriptor,
// so work handed over from other threads ends it at once.
//
// The wait uses poll: descriptors of any value are safe (a 1024-bit select set is not), while
// the table keeps its limit of 1024 entries. A descriptor that is not open is reported to its
// owner with the exception bit and its entry freed, so one bad entry cannot make every wait
// fail. A socket its owner closed (descriptor -1) leaves the table without a callback, and is
// never reported after its close. An error or hang-up on an entry that watches neither direction
// now (only the exception bit, or a throttled direction) is reported once with the exception
// bit; the entry then waits like an idle one instead of making every wait return at once.
// Listeners are held weakly and locked for each call; an entry
// whose listener has gone is freed, releasing the socket.
#include <memory>
#include <vector>
#include <poll.h>
#include "ISocketEvent.h"
#include "JLoopWaker.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class JSocket;

class JSelectMonitor {
public:
    static constexpr size_t kMaxEntries = 1024;

    struct MonitorEntry {
        std::shared_ptr<JSocket> socket;  // empty: a free entry
        vruint32 mask;
        std::weak_ptr<ISocketEvent> listener;
        // An error or hang-up was reported with the exception bit; until a direction is watched
        // again, nothing more can come of the descriptor.
        bool failureReported;
        MonitorEntry() : mask(0), failureReported(false) {}
    };

    JSelectMonitor();
    ~JSelectMonitor();

    // Registers the socket, changes its mask and listener in place, or (mask 0 or no listener)
    // frees its entry. 2012 "No more sockets can be monitored" with 1024 entries in use.
    VrResult registerSocket(const std::shared_ptr<JSocket>& socket, vruint32 mask,
                            const std::weak_ptr<ISocketEvent>& listener);
    // Waits at most timeoutMs for readiness or a wake-up, then calls the listeners of the ready
    // sockets in table order.
    void step(vruint32 timeoutMs);

    JLoopWaker& getWaker() { return _waker; }
    // Entries in the table (used and free) and entries in use.
    size_t getEntryCount() const { return _entries.size(); }
    size_t getActiveCount() const;

private:
    JSelectMonitor(const JSelectMonitor&) = delete;
    JSelectMonitor& operator=(const JSelectMonitor&) = delete;

    // Places the registration in the first free entry or a new one.
    VrResult _addEntry(const std::shared_ptr<JSocket>& socket, vruint32 mask,
                       const std::weak_ptr<ISocketEvent>& listener);
    // Adds the entry's watched directions to the poll set; false when nothing is watched.
    bool _addToFdSets(size_t index);
    void _free(size_t index);
    // Frees the entry at once and tells its owner that the descriptor is unusable.
    void _reportInvalid(size_t index);
    void _dispatch(size_t index, vruint32 mask);
    void _wait(vruint32 timeoutMs);

    std::vector<MonitorEntry> _entries;
    JLoopWaker _waker;
    // Scratch of one step: the poll set (the waker first) and, per socket item, its entry and
    // socket as they were when the set was built.
    std::vector<pollfd> _pollSet;
    struct Polled {
        size_t index;
        std::shared_ptr<JSocket> socket;
    };
    std::vector<Polled> _polled;
};

}  // namespace jscheduler
}  // namespace sockets
