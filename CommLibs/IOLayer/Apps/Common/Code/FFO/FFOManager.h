#pragma once
// The fast fail-over transport's one process-wide object: it owns the connector thread and the
// scheduler thread, keeps the groups and the manager listeners, and routes a group's requests
// (connect a path, drop a socket, schedule a task) to the right thread.
#include <list>
#include <memory>
#include <set>

#include "FFOConnector.h"
#include "FFOGroup.h"
#include "FFOScheduler.h"
#include "VrMutex.h"
#include "VrResult.h"

namespace comm {
namespace io {
namespace ffo {

class IFFOManagerListener {
public:
    virtual ~IFFOManagerListener() {}
    virtual void onAllGroupsIdle() = 0;
};

typedef std::shared_ptr<IFFOManagerListener> IFFOManagerListenerPtr;

class CFFOManager {
public:
    // Both threads start here.
    CFFOManager();
    // Stops and joins the scheduler, then the connector (a running connect ends with 2028);
    // groups are released afterwards.
    ~CFFOManager();
    CFFOManager(const CFFOManager&) = delete;
    CFFOManager& operator=(const CFFOManager&) = delete;

    // The connector's enqueue with the group as listener; 2008 for a group not in the list.
    VrResult connectPath(CFFOGroup* group, const VrString& name, const VrString& address,
                         const sockets::jinet::ISimpleSocketProviderPtr& provider);
    VrResult removeSocket(const sockets::jscheduler::JSocketPtr& socket);
    // 2008 for a group not in the list.
    VrResult scheduleTask(CFFOGroup* group, vrint64 dueMicros, const IFFOSchedulerTaskPtr& task);
    // Once every other group is idle, clears any-group-up and tells the manager listeners.
    void onGroupDown(CFFOGroup* group);

    // The group enters the list and the scheduler's ring (2000 also when it is there already).
    VrResult addGroup(const CFFOGroupPtr& group);
    // Out of the list and the ring, its sockets and tasks dropped; 2008 when absent.
    VrResult removeGroup(CFFOGroup* group);
    // A connected path's socket, watched by the scheduler for the group; 2008 for a group not in
    // the list. Takes the list mutex: never called with a group mutex held.
    VrResult addSocket(const CFFOGroupPtr& group, const VrString& pathName, const VrString& address,
                       const sockets::jscheduler::JSocketPtr& socket);
    // The group is in the list (list mutex: never with a group mutex held).
    bool hasGroup(CFFOGroup* group) { return findGroup(group) != NULL; }
    void setAnyGroupUp();
    bool isAnyGroupUp();
    void addListener(const IFFOManagerListenerPtr& listener);
    void removeListener(const IFFOManagerListenerPtr& listener);

    CFFOConnector& getConnector() { return _connector; }
    CFFOScheduler& getScheduler() { return _scheduler; }

private:
    CFFOGroupPtr findGroup(CFFOGroup* group);

    std::set<IFFOManagerListenerPtr> _listeners;
    VrThreadMutex _listenerMutex;
    std::list<CFFOGroupPtr> _groups;
    bool _anyGroupUp;
    VrThreadMutex _groupMutex;
    CFFOConnector _connector;
    CFFOScheduler _scheduler;
};

// Builds the manager and seeds rand with the time: 2000; 2020 when it exists already.
VrResult createFFOManager();
// NULL before createFFOManager and after shutdown.
CFFOManager* getFFOManager();
// Stops both threads, joins them and frees the groups and the manager; a later createFFOManager
// gives 2000 again. Only while no other thread uses the transport. 2008 when there is none.
VrResult destroyFFOManager();

}  // namespace ffo
}  // namespace io
}  // namespace comm
