#pragma once
// A group of fast fail-over paths: parallel connections to FFO servers. Every probe interval the
// group sends each connected path a 4-byte probe unit "41 42 lo hi" carrying a 16-bit sequence
// number; the server echoes the units and the group records, per path, the last number that came
// back and when. From the echoes it keeps decayed statistics of each path's lag and of each pair's
// squared lag difference, for its listeners. A path that the server closes, that fails, that sends
// a damaged unit or that falls five probes behind is torn down and reconnected 2 s later.
// All of it runs on the FFO scheduler thread, the connects' reports on the connector thread.
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FFOConnector.h"
#include "IJInetSocketProvider.h"
#include "JSocket.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace io {
namespace ffo {

class IFFOSchedulerTask;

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

class CFFOGroup : public IFFOConnectListener, public std::enable_shared_from_this<CFFOGroup> {
public:
    // The decay of the statistics per second: a half-life of 30 s.
    static constexpr double kDecay = 0.9771599684342459;
    // Minus the one-sided 99% Student t critical values by degrees of freedom (entry 0: none).
    static const float kCriticalValues[61];
    static constexpr vruint32 kReconnectSeconds = 2;
    static constexpr vruint16 kMaxProbesBehind = 5;

    // What one path's figures read.
    struct PathFigures {
        VrString address;
        bool connected = false;
        bool connecting = false;
        bool excluded = false;
        vruint16 lastEcho = 0;
        double lastEchoTime = 0;
        double lag = 0;
        double lagSum = 0;
        std::map<std::string, double> pairSums;
        vruint32 partialCount = 0;
    };

    // What one read's bytes say, after the partial unit held from the reads before.
    enum UnitScan { eNoWholeUnit, eEcho, eCorrupt };
    // Joins partial (partialCount bytes, 0-3) and data; the last 0-3 bytes become the new partial
    // unit. Only the last whole unit counts: with the marker 41 42 its number is the echo.
    static UnitScan scanUnits(uint8_t partial[3], vruint32& partialCount, const uint8_t* data, size_t length,
                              vruint16& echo);

    // A group probing every intervalSeconds (at least 1: 2005 otherwise).
    static VrResult create(vruint32 intervalSeconds, std::shared_ptr<CFFOGroup>& out);
    ~CFFOGroup() override;
    CFFOGroup(const CFFOGroup&) = delete;
    CFFOGroup& operator=(const CFFOGroup&) = delete;

    // A path to the server at address through provider; asks the manager to connect it (the
    // group must be the manager's: 2008 otherwise, 2035 without a manager). 2005 for an empty
    // name or provider, 2009 for a name taken.
    VrResult addPath(const VrString& name, const VrString& address,
                     const sockets::jinet::ISimpleSocketProviderPtr& provider);

    // Scheduler thread: a readable path socket.
    virtual void receive(vruint64 nowMicros, const VrString& pathName, const VrString& address,
                         const sockets::jscheduler::JSocketPtr& socket);
    // Scheduler thread, once a second: statistics and a probe round every probe interval.
    virtual void tick();
    // Scheduler thread, once a minute: onMinute of every listener.
    virtual void notifyMinute();
    // eYes when no path is connecting and none holds a socket, else eNo.
    VrResultCode isIdle();
    // Every path that is not excluded back to connecting with its figures cleared; tells the
    // manager the group is down. Nothing when every path is excluded.
    void resetPaths();

    // The connector's reports (connector thread).
    void onConnected(const CFFOConnector::ConnectRequest& request, const VrString& address, vrint32 cookie,
                     const sockets::jscheduler::JSocketPtr& socket) override;
    void onConnectFailed(const CFFOConnector::ConnectRequest& request, const VrString& address,
                         const VrResult& result, vrint32 wait) override;

    void addListener(const IFFOGroupListenerPtr& listener);
    void removeListener(const IFFOGroupListenerPtr& listener);
    void addObserver(const IFFOGroupObserverPtr& observer);
    void removeObserver(const IFFOGroupObserverPtr& observer);
    void setCurrentReference(const std::shared_ptr<void>& reference);

    vruint32 getProbeInterval() const { return _probeInterval; }
    vruint16 getSequenceNumber();
    double getSampleWeight();
    double getCriticalValue();
    bool isMeasuring();
    bool isRestarted();
    bool getPathFigures(const VrString& name, PathFigures& out);
    // The path's socket, empty while it is down (diagnostics and tests).
    sockets::jscheduler::JSocketPtr getPathSocket(const VrString& name);

protected:
    explicit CFFOGroup(vruint32 intervalSeconds);
    // Tests start a group's numbers next to the wrap.
    void setSequenceNumber(vruint16 sequence);

private:
    struct Path {
        VrString address;
        sockets::jinet::ISimpleSocketProviderPtr provider;
        sockets::jscheduler::JSocketPtr socket;
        bool connecting = false;
        bool excluded = false;
        vruint32 reconnectDelay = kReconnectSeconds;
        VrResult lastSendResult;
        uint8_t partial[3] = {0, 0, 0};
        vruint32 partialCount = 0;
        vruint16 lastEcho = 0;
        double lastEchoTime = 0;
        double lag = 0;
        double lagSum = 0;
        std::map<std::string, double> pairSums;
    };
    typedef std::shared_ptr<Path> PathPtr;
    struct Reconnect {
        std::shared_ptr<IFFOSchedulerTask> task;
        vrint64 dueMicros;
    };

    // Group mutex held.
    Reconnect tearDown(const std::string& name, Path& path, vruint64 nowMicros);
    bool idleLocked() const;
    void stopMeasuring(bool haveReference);
    void updateStatistics();
    void probeRound();
    void schedule(const std::vector<Reconnect>& reconnects);

    VrMutex _mutex;
    std::map<std::string, PathPtr> _paths;
    std::list<IFFOGroupListenerPtr> _listeners;
    std::shared_ptr<void> _currentReference;
    std::set<IFFOGroupObserverPtr> _observers;
    vruint16 _sequence;
    double _measuringSince;
    double _lastStatisticsTime;
    double _roundStart;
    double _sampleWeight;
    double _criticalValue;
    bool _measuredOnce;
    bool _measuring;
    bool _restarted;
    vruint32 _probeInterval;
    vruint32 _tickCounter;
};

typedef std::shared_ptr<CFFOGroup> CFFOGroupPtr;

}  // namespace ffo
}  // namespace io
}  // namespace comm
