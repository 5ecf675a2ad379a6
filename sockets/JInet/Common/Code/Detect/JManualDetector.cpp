/*
 * Turns stored manual entries into candidate specs and gives each proxied one an address before it
 * is passed on. The store calls back into the detector for each record during start(), which fills
 * the candidate list and queues one director task for each entry that has a proxy. A task shares
 * its spec with that list, so the address it writes is already in place when the director's end or
 * time-out leads to finish(). A single done flag lets only the first of end, time-out and cancel
 * take effect.
 */
#include "JManualDetector.h"

#include <cstring>
#include <new>

#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {
const ProxyPriority kManualPriority(300, 1);
const ProxySourceFlags kManualSources(256, 0);  // "U"
}  // namespace

// ---- task ----

void JManualDetectTask::start(jscheduler::IScheduler*) {
    // Held because the resolver may answer inside resolveProxy(), and that answer ends the task.
    std::shared_ptr<JManualDetectTask> self = shared_from_this();
    _resolver.setDirector(getDirector());
    _resolver.setCollector(this);
    _resolver.resolveProxy(_endpoint, kManualPriority, kManualSources);
}

void JManualDetectTask::registerProxy(const ProxyAddress& address, const ProxyPriority&,
                                      const ProxySourceFlags& flags) {
    // The report below may release this task and the resolver that called.
    std::shared_ptr<JManualDetectTask> self = shared_from_this();
    // The same spec object sits in the detector's list, so these writes are the task's real
    // result. The reported failure only ends the task; onParallelDone() ignores the flag.
    _spec->proxy.type = address.type;
    _spec->proxy.host = address.host;
    _spec->proxy.ipv4 = address.ipv4;
    _spec->proxy.ipv6 = address.ipv6;
    _spec->proxy.port = address.port;
    _spec->sources = flags;
    reportFailure();
}

void JManualDetectTask::proxyNotResolved(const ProxyEndpoint&) {
    std::shared_ptr<JManualDetectTask> self = shared_from_this();
    vrLog(1, NULL, NULL, "Manual proxy %s not resolved", _endpoint.toString().c_str());
    reportFailure();
}

// ---- detector ----

VrResult JManualDetector::create(JManualDetectorPtr& out) {
    out.reset();
    jscheduler::JParallelDirectorPtr director;
    VrResult result = jscheduler::JParallelDirector::create(director);
    if (result.isError()) return VR_RESULT_WRAP(result);
    JManualDetectorPtr detector(new (std::nothrow) JManualDetector());
    if (!detector) return VR_RESULT_NEW(VrError::eNoMemory);
    detector->_director = director;
    director->setMaxParallel(0);
    director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>(detector));
    out = detector;
    return VrResult(VrError::eNoError);
}

// The listener is removed before cancel(), so the director cannot call into a half-destroyed
// detector.
JManualDetector::~JManualDetector() {
    jscheduler::JParallelDirectorPtr director;
    director.swap(_director);
    if (director) {
        director->setListener(std::weak_ptr<jscheduler::IParallelDirectorListener>());
        director->cancel();
        director->clearTasks();
    }
}

void JManualDetector::processSpec(StoredConnectionSpec& record) {
    JConnectionSpecPtr spec;
    try {
        spec = std::make_shared<JConnectionSpec>();
    } catch (const std::bad_alloc&) {
        return;
    }
    spec->connectionType = record.connectionType;
    spec->protocol = _protocol;
    spec->priority = kManualPriority;
    spec->sources = kManualSources;
    spec->targetPort = record.targetPort;
    // Bit 0 means by name and bit 1 means IPv6: flags 2 gives byName 0 and ipv6 1, flags 3 sets
    // both.
    spec->byName = (record.flags & 1) ? 1 : 0;
    spec->ipv6 = (record.flags & 2) ? 1 : 0;
    spec->originalDetector = JOriginalDetector::eManual;
    switch (record.connectionType) {
        case JConnectionType::eDirect:
        case JConnectionType::eTransparent:
        case JConnectionType::eSsl:
            try {
                _specs.push_back(spec);
            } catch (const std::bad_alloc&) {
            }
            return;
        case JConnectionType::eHttpProxy:
        case JConnectionType::eSocks: {
            // Only the type is copied here. The address fields stay unset until the task resolves
            // the host, which is how finish() recognises an unresolved proxy.
            spec->proxy.type = record.proxy.type;
            std::shared_ptr<JManualDetectTask> task;
            try {
                // The task is built before the spec is listed, so running out of memory at either
                // step drops the entry whole and never leaves a listed spec without its task.
                task = std::make_shared<JManualDetectTask>(spec, record.proxy);
                _specs.push_back(spec);
            } catch (const std::bad_alloc&) {
                return;
            }
            _director->addTask(task);
            return;
        }
        default:
            return;
    }
}

void JManualDetector::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    JManualDetectorPtr self = shared_from_this();
    _specs.clear();
    _director->clearTasks();
    // Cleared before the director starts, because finish() can run inside that call and would
    // otherwise return at once.
    _done = false;
    // Without a store or with a negative protocol the list stays empty, but the director still
    // starts, so the listener still hears the end.
    if (_store != NULL && _protocol >= 0) _store->processManualSpecs(static_cast<vruint32>(_protocol), this);
    _director->start(scheduler, timeoutMs);
}

void JManualDetector::cancel() {
    JManualDetectorPtr self = shared_from_this();
    // Set first, so that a report caused by cancelling the director is ignored in finish().
    _done = true;
    _director->cancel();
    _director->clearTasks();
}

void JManualDetector::onParallelDone(bool) { finish(); }

void JManualDetector::onParallelTimedOut() { finish(); }

void JManualDetector::finish() {
    if (_done) return;
    JManualDetectorPtr self = shared_from_this();
    // Set before the collector and listener are called, so a nested report cannot hand the
    // candidates over twice.
    _done = true;
    jscheduler::IPV6 none;
    memset(none.bytes, 0, sizeof(none.bytes));
    for (const JConnectionSpecPtr& spec : _specs) {
        // A proxy that never got an address cannot be reached.
        if (spec->proxy.type != JProxyType::eNone && spec->proxy.ipv4 == 0 && spec->proxy.ipv6 == none) continue;
        JSpecExtraPtr extra;
        try {
            extra = std::make_shared<JSpecExtra>();
        } catch (const std::bad_alloc&) {
            continue;
        }
        if (_specCollector != NULL) _specCollector->addSpec(spec, extra);
    }
    if (_listener != NULL) _listener->manualDetectFinished();
}

}  // namespace jinet
}  // namespace sockets
