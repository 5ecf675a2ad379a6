#pragma once
// The process-wide registry of scheduler drivers: hands out the scheduler ids -1, -2, -3 ...
// (never reused), keeps each running driver under its id so that any thread can post to it, and
// takes destroyed drivers off the callers' threads: a destroyed driver is stopped at once, and
// joined and freed later by the container's own thread "DeadSchedulerReaper".
#include <list>
#include <map>
#include "JSchedulerDriver.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrThread.h"

namespace sockets {
namespace jscheduler {

class JSchedulerContainer : private VrNoncopyable, private VrThread {
public:
    // Starts the reaper thread.
    JSchedulerContainer();
    // Stops every driver still active (newest first), ends the reaper and joins what is left.
    ~JSchedulerContainer() override;

    // Takes the next id (written to id at once, used up even on failure), creates and starts a
    // driver under it and answers the driver's start result. A driver that fails to start is
    // taken out again and reaped. 2001 "Failed to create scheduler" when the id is taken.
    VrResult createScheduler(const char* name, vruint32 loopTimeoutMs, vrint32& id);
    // Takes the driver off the map, stops it and hands it to the reaper: 2000; 2008
    // "Scheduler not active" for an id that is not active.
    VrResult destroyScheduler(vrint32 id);
    bool findScheduler(vrint32 id, JSchedulerDriverPtr& out);
    // Drops a reference that findScheduler gave. On a thread of the driver's own pools the
    // reference may be the last one, and the driver's scheduler deletes those pools: the reaper
    // drops it instead.
    void releaseScheduler(JSchedulerDriverPtr& driver);
    void stopAllSchedulers();

    // Drivers waiting to be joined (diagnostics and tests).
    size_t getDeadCount();

private:
    VrResult run() override;
    VrResult requestStop() override;
    // Joins and drops every driver on the dead list.
    void _reap();
    void _bury(JSchedulerDriverPtr driver);

    vrint32 _nextId;
    VrThreadMutex _mapMutex;
    std::map<vrint32, JSchedulerDriverPtr> _drivers;
    VrThreadMutex _deadMutex;
    std::list<JSchedulerDriverPtr> _dead;
    VrEvent _deadEvent;
};

}  // namespace jscheduler
}  // namespace sockets
