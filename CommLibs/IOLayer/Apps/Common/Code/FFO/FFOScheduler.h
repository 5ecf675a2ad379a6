#pragma once
// The fast fail-over transport's scheduler thread: it watches the path sockets of the groups for
// incoming data, ticks the groups in turn so that each gets one tick a second, tells them once a
// minute, and runs timed tasks (the groups' reconnects) when they fall due. With work it wakes at
// least every 20 ms; with no group, socket or task it sleeps until one comes (a wake costs a few
// hundred microseconds of CPU on a virtual machine, fifty times a second).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include "FFOGroup.h"
#include "JSocket.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrThread.h"

namespace comm {
namespace io {
namespace ffo {

class IFFOSchedulerTask {
public:
    virtual ~IFFOSchedulerTask() {}
    virtual void execute() = 0;
};

typedef std::shared_ptr<IFFOSchedulerTask> IFFOSchedulerTaskPtr;

class CFFOScheduler : public VrThread {
public:
    static constexpr vruint32 kLoopMs = 20;
    // A ring that fell further behind than this (a machine's sleep) is not caught up.
    static constexpr vrint64 kMaxLagMicros = 10000000;

    // Starts the thread ("FFOScheduler") at once.
    CFFOScheduler();
    // Stops and joins the thread, then frees the task queue, the socket table and the ring.
    ~CFFOScheduler() override;

    VrResult run() override;
    // Also ends the idle loop's wait at once.
    VrResult requestStop() override;

    // Queued before the first entry due at the same time or later (the newest first among equal
    // times); runs on a pass whose time is past dueMicros. 2005 for an empty task.
    VrResult addTask(vrint64 dueMicros, const CFFOGroupPtr& group, const IFFOSchedulerTaskPtr& task);
    // The socket's table entry: 2000, or 2008 when there is none.
    VrResult removeSocket(const sockets::jscheduler::JSocketPtr& socket);
    // Watches the socket for the group's path; a later entry for the descriptor replaces an earlier one.
    VrResult addSocket(const CFFOGroupPtr& group, const VrString& pathName, const VrString& address,
                       const sockets::jscheduler::JSocketPtr& socket);
    // Enters the group into the ring (once); an empty ring's next turn is due now.
    VrResult addGroup(const CFFOGroupPtr& group);
    // Takes the group out of the ring and drops its table entries and tasks; 2008 when absent.
    VrResult removeGroup(CFFOGroup* group);

    size_t getSocketCount();
    size_t getTaskCount();
    // Passes of the loop so far (tests).
    vruint64 getPassCount() const { return __atomic_load_n(&_passes, __ATOMIC_ACQUIRE); }
    // Calls of poll so far (tests: an idle loop makes none).
    vruint64 getPollCount() const { return __atomic_load_n(&_polls, __ATOMIC_ACQUIRE); }

private:
    struct SocketEntry {
        CFFOGroupPtr group;
        VrString pathName;
        VrString address;
        sockets::jscheduler::JSocketPtr socket;
    };
    struct TaskEntry {
        vrint64 dueMicros;
        CFFOGroupPtr group;
        IFFOSchedulerTaskPtr task;
    };

    void waitAndDispatch();
    void runDueTasks();
    void tickNextGroup();
    void minuteTick();

    std::vector<CFFOGroupPtr> _ring;
    vruint32 _nextIndex;
    vrint64 _nextDue;
    vruint64 _lastMinute;
    VrThreadMutex _ringMutex;

    std::map<vrint32, SocketEntry> _sockets;
    VrThreadMutex _socketMutex;

    std::deque<TaskEntry> _tasks;
    VrThreadMutex _taskMutex;

    vruint64 _passes;
    vruint64 _polls;
    // Work was added (or a stop asked) since the loop last looked.
    void wake();
    bool hasWork();

    std::mutex _idleMutex;
    std::condition_variable _idleWake;
    bool _stopping;
    bool _workAdded;
};

}  // namespace ffo
}  // namespace io
}  // namespace comm
