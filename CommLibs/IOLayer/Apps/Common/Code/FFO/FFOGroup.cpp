/*
 * Measures a set of parallel connections against each other by probing them in rounds and keeping
 * decayed statistics of the echoes. Each due tick first evaluates the echoes that receive stored
 * since the last round, then sends the next round. A path that fails is torn down under the group
 * mutex, and the resulting reconnect is scheduled once that mutex is free, because scheduling
 * calls into the manager. The reconnect's outcome comes back through onConnected or
 * onConnectFailed. When no path is connecting or holds a socket, the whole group is reset and
 * handed to the manager as down.
 */
#include "FFOGroup.h"

#include <cmath>
#include <new>

#include "FFOClock.h"
#include "FFOManager.h"
#include "VrAssert.h"
#include "VrLog.h"

namespace comm {
namespace io {
namespace ffo {

using sockets::jscheduler::JSocketPtr;

// Indexed by the k that updateStatistics clamps to 0-60, so the table size and that clamp must
// change together.
const float CFFOGroup::kCriticalValues[61] = {
    -1.0e38f, -31.8200f, -6.9646f, -4.5407f, -3.7463f, -3.3648f, -3.1426f, -2.9979f, -2.8964f, -2.8214f,
    -2.7638f, -2.7181f, -2.6810f,  -2.6503f, -2.6245f, -2.6025f, -2.5835f, -2.5669f, -2.5524f, -2.5395f,
    -2.5280f, -2.5176f, -2.5083f,  -2.4999f, -2.4922f, -2.4851f, -2.4786f, -2.4727f, -2.4671f, -2.4620f,
    -2.4573f, -2.4528f, -2.4487f,  -2.4448f, -2.4411f, -2.4377f, -2.4345f, -2.4314f, -2.4286f, -2.4258f,
    -2.4233f, -2.4208f, -2.4185f,  -2.4163f, -2.4141f, -2.4121f, -2.4102f, -2.4083f, -2.4066f, -2.4049f,
    -2.4033f, -2.4017f, -2.4002f,  -2.3988f, -2.3974f, -2.3961f, -2.3948f, -2.3936f, -2.3924f, -2.3912f,
    -2.3901f};

namespace {

const size_t kReceiveBufferSize = 1024;

// The statistics run in seconds as doubles, while due times stay in whole microseconds.
double seconds(vruint64 micros) { return static_cast<double>(micros) / 1000000.0; }

// Reconnects one path through the manager when due.
class CFFOGroupConnectTask : public IFFOSchedulerTask {
public:
    CFFOGroupConnectTask(CFFOGroup* group, const VrString& name, const VrString& address,
                         const sockets::jinet::ISimpleSocketProviderPtr& provider)
        : _group(group), _name(name), _address(address), _provider(provider) {}
    // A failed request is only logged here; the task does not queue itself again.
    void execute() override {
        vrLog(0, NULL, NULL, "Reconnecting to FFO server address: %s [%s]", _address.c_str(), _name.c_str());
        CFFOManager* manager = getFFOManager();
        VrResult r = manager != NULL ? manager->connectPath(_group, _name, _address, _provider)
                                     : VrResult(VrError::eBadState, "No FFO manager");
        if (r.isError()) r.log(0, "FFO reconnect failed");
    }

private:
    // Not an owning pointer: a queued task does not keep its group alive.
    CFFOGroup* _group;
    VrString _name;
    VrString _address;
    sockets::jinet::ISimpleSocketProviderPtr _provider;
};

}  // namespace

VrResult CFFOGroup::create(vruint32 intervalSeconds, std::shared_ptr<CFFOGroup>& out) {
    // Cleared first, so that the caller holds no stale group after an error.
    out.reset();
    // A group with no interval would never probe.
    if (intervalSeconds == 0)
        return vrParameterCheckFailed(VrError::eBadParameter, "intervalSeconds >= 1", __FILE__, __LINE__);
    // The constructor is protected, which rules out make_shared; the nothrow form turns a failed
    // allocation into eNoMemory.
    std::shared_ptr<CFFOGroup> group(new (std::nothrow) CFFOGroup(intervalSeconds));
    if (!group) return VR_RESULT_NEW(VrError::eNoMemory);
    out = group;
    return VrResult(VrError::eNoError);
}

CFFOGroup::CFFOGroup(vruint32 intervalSeconds)
    : _mutex("Thread Mutex"),
      _sequence(0),
      _measuringSince(0),
      _lastStatisticsTime(0),
      _roundStart(0),
      _sampleWeight(0),
      _criticalValue(kCriticalValues[0]),
      _measuredOnce(false),
      _measuring(false),
      _restarted(false),
      _probeInterval(intervalSeconds),
      _tickCounter(0) {}

CFFOGroup::~CFFOGroup() {}

VrResult CFFOGroup::addPath(const VrString& name, const VrString& address,
                            const sockets::jinet::ISimpleSocketProviderPtr& provider) {
    if (name.length() == 0 || !provider)
        return vrParameterCheckFailed(VrError::eBadParameter, "name && provider", __FILE__, __LINE__);
    {
        VrScopedLock lock(_mutex);
        // For a new name the map creates an empty pointer, so a filled slot means that the name is
        // taken.
        PathPtr& slot = _paths[name.c_str()];
        if (slot) return VrResult(VrError::eExists);
        slot = std::make_shared<Path>();
        slot->address = address;
        slot->provider = provider;
        // Set before the mutex is released, so that a report from the connector thread finds the
        // path complete and isIdle does not call the group idle meanwhile.
        slot->connecting = true;
    }
    CFFOManager* manager = getFFOManager();
    VrResult r = manager != NULL ? manager->connectPath(this, name, address, provider)
                                 : VrResult(VrError::eBadState, "No FFO manager");
    if (r.isError()) {
        VrScopedLock lock(_mutex);
        // The entry stays in the map but no longer blocks probe rounds. A second addPath with this
        // name still gets eExists.
        _paths[name.c_str()]->connecting = false;
    }
    return r;
}

// Returns the reconnect instead of scheduling it, as the caller still holds the group mutex. The
// connecting flag is left alone: a path waiting for its reconnect does not hold up the probe
// rounds of the others.
CFFOGroup::Reconnect CFFOGroup::tearDown(const std::string& name, Path& path, vruint64 nowMicros) {
    if (path.socket) {
        CFFOManager* manager = getFFOManager();
        // Taken out of the manager before the close, so that the scheduler does not keep a closed
        // socket registered.
        if (manager != NULL) (void)manager->removeSocket(path.socket);
        path.socket->close();
        path.socket.reset();
    }
    // Bytes left from the old connection would shift every unit read from the next one.
    path.partialCount = 0;
    path.reconnectDelay = kReconnectSeconds;
    Reconnect reconnect;
    reconnect.task = std::make_shared<CFFOGroupConnectTask>(this, VrString(name.c_str()), path.address, path.provider);
    // With nowMicros at 5,000,000 and a delay of 2 s the task is due at 7,000,000.
    reconnect.dueMicros = static_cast<vrint64>(nowMicros) + static_cast<vrint64>(path.reconnectDelay) * 1000000;
    return reconnect;
}

// Called after the group mutex has been released. A reconnect that cannot be scheduled is logged
// and dropped, and the remaining ones are still tried.
void CFFOGroup::schedule(const std::vector<Reconnect>& reconnects) {
    for (const Reconnect& reconnect : reconnects) {
        CFFOManager* manager = getFFOManager();
        VrResult r = manager != NULL ? manager->scheduleTask(this, reconnect.dueMicros, reconnect.task)
                                     : VrResult(VrError::eBadState, "No FFO manager");
        if (r.isError()) r.log(2, "FFO reconnect not scheduled");
    }
}

void CFFOGroup::receive(vruint64 nowMicros, const VrString& pathName, const VrString& address,
                        const JSocketPtr& socket) {
    std::vector<Reconnect> reconnects;
    {
        VrScopedLock lock(_mutex);
        auto found = _paths.find(pathName.c_str());
        if (found == _paths.end()) {
            vrLog(0, NULL, NULL, "Address not found for an FFO receive socket");
            return;
        }
        Path& path = *found->second;
        // An event for another address than the path now has is ignored without touching the path.
        if (path.address != address || !socket) return;
        // The read leaves room for the held partial unit, as one 1024-byte block would.
        uint8_t buffer[kReceiveBufferSize];
        const size_t held = path.partialCount;
        size_t n = 0;
        // With 3 bytes held, at most 1021 new ones are read, placed behind the room for the held
        // ones.
        VrResult read = socket->read(buffer + held, sizeof(buffer) - held, n);
        bool down = false;
        // A timeout only means that nothing could be read now, so the path stays up.
        if (read.getCode() == VrError::eTimeout) return;
        if (read.getCode() == VrError::eEnd) {
            vrLog(0, NULL, NULL, "FFO connection closed gracefully by the server");
            down = true;
        } else if (read.isError()) {
            read.log(0, "FFO receive failed");
            down = true;
        } else {
            // Zero bytes without an error do not count as a close; that is reported as eEnd.
            if (n == 0) return;
            vruint16 echo = 0;
            const UnitScan scan = scanUnits(path.partial, path.partialCount, buffer + held, n, echo);
            if (scan == eNoWholeUnit) return;
            if (scan == eEcho) {
                // Any number is stored, even an old one; updateStatistics checks whether it
                // belongs to the current round.
                path.lastEcho = echo;
                path.lastEchoTime = seconds(nowMicros);
                return;
            }
            vrLog(2, NULL, NULL, "FFO data corruption");
            down = true;
        }
        if (down) reconnects.push_back(tearDown(found->first, path, nowMicros));
    }
    schedule(reconnects);
    // The path torn down may have been the last one up. Both calls lock the group mutex
    // themselves, hence their place after the locked block.
    if (isIdle() == VrStatus::eYes) resetPaths();
}

// Treats the held and the new bytes as one sequence: positions below held lie in partial, the
// others in data. With 2 bytes held and 7 new, total is 9 and whole is 8, so the unit comes from
// data[2] to data[5] and data[6] becomes the new partial.
CFFOGroup::UnitScan CFFOGroup::scanUnits(uint8_t partial[3], vruint32& partialCount, const uint8_t* data,
                                         size_t length, vruint16& echo) {
    // Keeps the index inside partial even if the caller passes a larger count.
    const size_t held = partialCount > 3 ? 3 : partialCount;
    const size_t total = held + length;
    const size_t whole = total - total % 4;
    // The last whole unit, gathered from the held bytes and the new ones.
    uint8_t unit[4] = {0, 0, 0, 0};
    if (whole > 0)
        for (size_t i = 0; i < 4; ++i) {
            const size_t at = whole - 4 + i;
            unit[i] = at < held ? partial[at] : data[at - held];
        }
    uint8_t rest[3] = {0, 0, 0};
    const size_t left = total - whole;
    // Without a whole unit the held bytes are kept in front: 1 held and 2 new leave 3 held.
    for (size_t i = 0; i < left; ++i) {
        const size_t at = whole + i;
        rest[i] = at < held ? partial[at] : data[at - held];
    }
    for (size_t i = 0; i < 3; ++i) partial[i] = rest[i];
    partialCount = static_cast<vruint32>(left);
    if (whole == 0) return eNoWholeUnit;
    // A stream that has slipped by a byte shows up here too, as the marker is then no longer at
    // the start of the unit.
    if (unit[0] != 0x41 || unit[1] != 0x42) return eCorrupt;
    // Low byte first, as probeRound writes it: 0x34 0x12 reads as 0x1234.
    echo = static_cast<vruint16>(unit[2] | (unit[3] << 8));
    return eEcho;
}

void CFFOGroup::setSequenceNumber(vruint16 sequence) {
    VrScopedLock lock(_mutex);
    _sequence = sequence;
}

void CFFOGroup::tick() {
    {
        VrScopedLock lock(_mutex);
        // With an interval of 5 the first four calls return here and the fifth does the work.
        if (++_tickCounter < _probeInterval) return;
        _tickCounter = 0;
    }
    // Must come before probeRound, which moves _sequence and _roundStart on; the echoes of the
    // finished round could then no longer be matched.
    updateStatistics();
    probeRound();
}

void CFFOGroup::updateStatistics() {
    VrScopedLock lock(_mutex);
    const vruint64 nowMicros = ffoNowMicros();
    if (!_measuring) {
        // Idle ticks are reported only once a first round has been sent. Listeners are called with
        // the group mutex held, here and below.
        if (_measuredOnce)
            for (const IFFOGroupListenerPtr& listener : _listeners) listener->onIdleTick(nowMicros);
        return;
    }
    if (_paths.empty()) return;
    const double t = seconds(nowMicros);
    // Scaled by the time really elapsed, so late ticks do not distort the half-life: 5 s give
    // about 0.891, 30 s give 0.5. On the first run the time counts from 0, but the sums being
    // scaled are still zero.
    const double decay = std::pow(kDecay, t - _lastStatisticsTime);
    _lastStatisticsTime = t;
    // The decayed number of rounds. At one round every 5 s it levels off near 9.17 instead of
    // growing without end.
    _sampleWeight = _sampleWeight * decay + 1.0;
    double weight = _sampleWeight - 0.5;
    // Amounts to the weight less one, rounded to the nearest whole number. A weight of 1 gives 0.5
    // and entry 0; a weight of 9.17 gives 8.67 and entry 8, -2.8964.
    vrint32 k = weight < 1.0 ? 0 : (weight > 60.0 ? 60 : static_cast<vrint32>(weight));
    _criticalValue = static_cast<double>(kCriticalValues[k]);
    for (auto& entry : _paths) {
        Path& path = *entry.second;
        // A path without the current echo is charged as if it came one interval from now. For a
        // round begun at 100 s and evaluated at 105 s with an interval of 5, its lag is 10 s.
        const double echoed = path.lastEcho == _sequence ? path.lastEchoTime : t + static_cast<double>(_probeInterval);
        path.lag = echoed - _roundStart;
    }
    for (auto i = _paths.begin(); i != _paths.end(); ++i) {
        Path& pi = *i->second;
        pi.lagSum = pi.lagSum * decay + pi.lag;
        // Stopping at i visits each pair once, after both lags have been set by the loop above.
        // The sum is stored under both paths, so either can be asked about the other; a new pair
        // starts from the map's 0.
        for (auto j = _paths.begin(); j != i; ++j) {
            Path& pj = *j->second;
            const double difference = pi.lag - pj.lag;
            const double v = pi.pairSums[j->first] * decay + difference * difference;
            pi.pairSums[j->first] = v;
            pj.pairSums[i->first] = v;
        }
    }
    // Listeners hear nothing until more than 30 s of measuring have passed. All of them finish the
    // first pass before any starts the second.
    if (t > _measuringSince + 30.0) {
        for (const IFFOGroupListenerPtr& listener : _listeners) listener->onStatisticsFirstPass();
        for (const IFFOGroupListenerPtr& listener : _listeners) listener->onStatisticsSecondPass();
    }
}

// An empty group counts as idle, and so does one whose paths merely wait for a scheduled
// reconnect. Needs the group mutex.
bool CFFOGroup::idleLocked() const {
    for (const auto& entry : _paths)
        if (entry.second->connecting || entry.second->socket) return false;
    return true;
}

void CFFOGroup::stopMeasuring(bool haveReference) {
    // Makes repeated calls harmless, so that observers hear of each stop once.
    if (!_measuring) return;
    _measuring = false;
    for (const IFFOGroupObserverPtr& observer : _observers) observer->onMeasuringStopped(haveReference);
}

void CFFOGroup::probeRound() {
    std::vector<Reconnect> reconnects;
    const vruint64 nowMicros = ffoNowMicros();
    {
        VrScopedLock lock(_mutex);
        bool connecting = false;
        for (const auto& entry : _paths) connecting = connecting || entry.second->connecting;
        // A single connecting path holds back the round for all. onConnectFailed leaves that flag
        // set while it retries, so the wait lasts until the path connects or is excluded.
        if (connecting || idleLocked()) {
            stopMeasuring(_currentReference != NULL);
            return;
        }
        const double now = seconds(nowMicros);
        if (!_measuring) {
            _measuringSince = now;
            for (const IFFOGroupObserverPtr& observer : _observers) observer->onMeasuringStarted();
        }
        _measuredOnce = true;
        _measuring = true;
        // Wraps from 65,535 to 0.
        ++_sequence;
        _roundStart = now;
        const uint8_t unit[4] = {0x41, 0x42, static_cast<uint8_t>(_sequence & 0xFF),
                                 static_cast<uint8_t>(_sequence >> 8)};
        // The first path served moves on by one each round.
        std::vector<Path*> ordered;
        for (auto& entry : _paths) ordered.push_back(entry.second.get());
        // The idle check above has ruled out an empty map, so the divisor is not zero. With three
        // paths A, B, C and number 7 the split is 1 and the order is B, C, A.
        const size_t split = _sequence % ordered.size();
        std::vector<Path*> visit(ordered.begin() + static_cast<std::ptrdiff_t>(split), ordered.end());
        visit.insert(visit.end(), ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(split));
        for (Path* path : visit) {
            if (!path->socket) continue;
            // Taken modulo 65,536, so that a path silent since just before the wrap still falls behind.
            const vruint16 behind = static_cast<vruint16>(_sequence - path->lastEcho);
            // The number has already been raised, so a path that answered the last round is 1
            // behind. With _sequence 2 and lastEcho 65,533 it is 5 behind, gets no probe and is
            // marked as timed out.
            if (behind < kMaxProbesBehind) {
                size_t written = 0;
                path->lastSendResult = path->socket->write(unit, sizeof(unit), written);
                // Half a unit would leave the units misaligned on the wire.
                if (path->lastSendResult.getCode() == VrError::eNoError && written != sizeof(unit))
                    path->lastSendResult = VrResult(VrError::eTimeout);
            } else {
                path->lastSendResult = VrResult(VrError::eTimeout);
            }
        }
        // Done after all sends, so that closing one path does not delay the probe of another. The
        // socket test matters, since a path skipped above still carries an older send result.
        for (auto& entry : _paths) {
            Path& path = *entry.second;
            if (path.socket && path.lastSendResult.getCode() != VrError::eNoError)
                reconnects.push_back(tearDown(entry.first, path, nowMicros));
        }
    }
    schedule(reconnects);
    if (isIdle() == VrStatus::eYes) {
        {
            VrScopedLock lock(_mutex);
            // Tested again because the mutex was free since the round.
            if (_measuring) {
                _measuring = false;
                for (const IFFOGroupObserverPtr& observer : _observers) observer->onMeasuringStopped(true);
            }
        }
        resetPaths();
    }
}

void CFFOGroup::notifyMinute() {
    VrScopedLock lock(_mutex);
    for (const IFFOGroupListenerPtr& listener : _listeners) listener->onMinute();
}

VrResultCode CFFOGroup::isIdle() {
    VrScopedLock lock(_mutex);
    return idleLocked() ? VrStatus::eYes : VrStatus::eNo;
}

void CFFOGroup::resetPaths() {
    {
        VrScopedLock lock(_mutex);
        bool any = false;
        for (auto& entry : _paths) {
            Path& path = *entry.second;
            if (path.excluded) continue;
            any = true;
            // Makes the group count as busy again, so that the next idle check does not reset it a
            // second time.
            path.connecting = true;
            path.lastEcho = 0;
            path.lastEchoTime = 0;
            path.lag = 0;
            path.lagSum = 0;
            path.pairSums.clear();
        }
        if (!any) return;
        _restarted = true;
    }
    // Called with the mutex released, like the other calls that may make the manager take its list
    // mutex.
    CFFOManager* manager = getFFOManager();
    if (manager != NULL) manager->onGroupDown(this);
}

void CFFOGroup::onConnected(const CFFOConnector::ConnectRequest& request, const VrString& address, vrint32,
                            const JSocketPtr& socket) {
    CFFOManager* manager = getFFOManager();
    // Asked before the group mutex is taken: the manager holds its list mutex while it asks the
    // groups whether they are idle. A group removed while its connect ran gets nothing.
    if (manager == NULL || !manager->hasGroup(this)) {
        socket->close();
        return;
    }
    {
        VrScopedLock lock(_mutex);
        auto found = _paths.find(request.getName().c_str());
        if (found == _paths.end() || found->second->address != address || found->second->excluded || !manager) {
            // No path will take this socket over, so it is closed here.
            socket->close();
            return;
        }
        Path& path = *found->second;
        path.connecting = false;
        // A connection made earlier for the same path gives way to the new one.
        if (path.socket) {
            (void)manager->removeSocket(path.socket);
            path.socket->close();
        }
        path.socket = socket;
        path.partialCount = 0;
        // As if the current probe had come back now: a path back after five rounds would otherwise
        // be torn down at its first round, again and again.
        path.lastEcho = _sequence;
        // Until the next round the lag therefore reads as the time from the round's start to this
        // connect.
        path.lastEchoTime = seconds(ffoNowMicros());
        // The socket table's mutex may be taken under a group mutex.
        (void)manager->getScheduler().addSocket(shared_from_this(), request.getName(), address, socket);
    }
    manager->setAnyGroupUp();
}

void CFFOGroup::onConnectFailed(const CFFOConnector::ConnectRequest& request, const VrString& address,
                                const VrResult& result, vrint32 wait) {
    Reconnect reconnect;
    {
        VrScopedLock lock(_mutex);
        auto found = _paths.find(request.getName().c_str());
        if (found == _paths.end() || found->second->address != address) return;
        Path& path = *found->second;
        // This is the code parseFFOHandshakeAnswer gives for a negative wait.
        if (result.getCode() == VrError::eEnd) {
            // The server rejected the path for good.
            path.excluded = true;
            path.connecting = false;
        } else {
            // The server's wait is held between 2 and 300 s: 0 becomes 2, 45 stays, 1000 becomes
            // 300.
            vrint64 delay = wait < static_cast<vrint32>(kReconnectSeconds) ? kReconnectSeconds : wait;
            if (delay > 300) delay = 300;
            reconnect.task = std::make_shared<CFFOGroupConnectTask>(this, request.getName(), address, path.provider);
            reconnect.dueMicros = static_cast<vrint64>(ffoNowMicros()) + delay * 1000000;
        }
    }
    // No task here means that the path was just excluded, which may have left the group idle.
    if (reconnect.task) schedule({reconnect});
    else if (isIdle() == VrStatus::eYes) resetPaths();
}

void CFFOGroup::addListener(const IFFOGroupListenerPtr& listener) {
    if (!listener) return;
    VrScopedLock lock(_mutex);
    // A listener added twice is called twice for each event; removeListener takes out all its
    // entries at once.
    _listeners.push_back(listener);
}

void CFFOGroup::removeListener(const IFFOGroupListenerPtr& listener) {
    VrScopedLock lock(_mutex);
    _listeners.remove(listener);
}

void CFFOGroup::addObserver(const IFFOGroupObserverPtr& observer) {
    if (!observer) return;
    VrScopedLock lock(_mutex);
    // Being a set, it holds an observer once however often it is added.
    _observers.insert(observer);
}

void CFFOGroup::removeObserver(const IFFOGroupObserverPtr& observer) {
    VrScopedLock lock(_mutex);
    _observers.erase(observer);
}

// The group shares ownership of the object and looks only at whether one is set, to tell observers
// when measuring stops.
void CFFOGroup::setCurrentReference(const std::shared_ptr<void>& reference) {
    VrScopedLock lock(_mutex);
    _currentReference = reference;
}

vruint16 CFFOGroup::getSequenceNumber() {
    VrScopedLock lock(_mutex);
    return _sequence;
}

double CFFOGroup::getSampleWeight() {
    VrScopedLock lock(_mutex);
    return _sampleWeight;
}

double CFFOGroup::getCriticalValue() {
    VrScopedLock lock(_mutex);
    return _criticalValue;
}

bool CFFOGroup::isMeasuring() {
    VrScopedLock lock(_mutex);
    return _measuring;
}

bool CFFOGroup::isRestarted() {
    VrScopedLock lock(_mutex);
    return _restarted;
}

JSocketPtr CFFOGroup::getPathSocket(const VrString& name) {
    VrScopedLock lock(_mutex);
    auto found = _paths.find(name.c_str());
    return found == _paths.end() ? JSocketPtr() : found->second->socket;
}

// Copies everything under one lock, so the figures belong to the same moment. For an unknown name
// out is left as it was.
bool CFFOGroup::getPathFigures(const VrString& name, PathFigures& out) {
    VrScopedLock lock(_mutex);
    auto found = _paths.find(name.c_str());
    if (found == _paths.end()) return false;
    const Path& path = *found->second;
    out.address = path.address;
    out.connected = path.socket != NULL;
    out.connecting = path.connecting;
    out.excluded = path.excluded;
    out.lastEcho = path.lastEcho;
    out.lastEchoTime = path.lastEchoTime;
    out.lag = path.lag;
    out.lagSum = path.lagSum;
    out.pairSums = path.pairSums;
    out.partialCount = path.partialCount;
    return true;
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
