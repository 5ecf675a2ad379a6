#pragma once
// A group of fast fail-over paths (parallel connections to FFO servers), ticked once a second by
// the FFO scheduler thread, which also hands it its readable path sockets and tells it each
// minute. Its listeners read the group's figures; its observers hear measuring start and stop.
#include <list>
#include <memory>
#include <set>

#include "JSocket.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace io {
namespace ffo {

class IFFOGroupListener {
public:
    virtual ~IFFOGroupListener() {}
    virtual void onIdleTick(vruint64 nowMicros) = 0;
    virtual void onStatisticsFirstPass() = 0;
    virtual void onStatisticsSecondPass() = 0;
    virtual void onMinute() = 0;
};

class IFFOGroupObserver {
public:
    virtual ~IFFOGroupObserver() {}
    virtual void onMeasuringStarted() = 0;
    virtual void onMeasuringStopped(bool haveReference) = 0;
};

typedef std::shared_ptr<IFFOGroupListener> IFFOGroupListenerPtr;
typedef std::shared_ptr<IFFOGroupObserver> IFFOGroupObserverPtr;

class CFFOGroup : public std::enable_shared_from_this<CFFOGroup> {
public:
    // A group probing every intervalSeconds (at least 1: 2005 otherwise).
    static VrResult create(vruint32 intervalSeconds, std::shared_ptr<CFFOGroup>& out);
    virtual ~CFFOGroup();
    CFFOGroup(const CFFOGroup&) = delete;
    CFFOGroup& operator=(const CFFOGroup&) = delete;

    // Scheduler thread: a readable path socket.
    virtual void receive(vruint64 nowMicros, const VrString& pathName, const VrString& address,
                         const sockets::jscheduler::JSocketPtr& socket);
    // Scheduler thread, once a second.
    virtual void tick();
    // Scheduler thread, once a minute: onMinute of every listener.
    virtual void notifyMinute();
    // eYes when no path is connecting and none holds a socket, else eNo.
    VrResultCode isIdle();

    void addListener(const IFFOGroupListenerPtr& listener);
    void removeListener(const IFFOGroupListenerPtr& listener);
    void addObserver(const IFFOGroupObserverPtr& observer);
    void removeObserver(const IFFOGroupObserverPtr& observer);
    vruint32 getProbeInterval() const { return _probeInterval; }

protected:
    explicit CFFOGroup(vruint32 intervalSeconds);

private:
    VrMutex _mutex;
    std::list<IFFOGroupListenerPtr> _listeners;
    std::set<IFFOGroupObserverPtr> _observers;
    vruint32 _probeInterval;
    vruint32 _tickCounter;
};

typedef std::shared_ptr<CFFOGroup> CFFOGroupPtr;

}  // namespace ffo
}  // namespace io
}  // namespace comm
