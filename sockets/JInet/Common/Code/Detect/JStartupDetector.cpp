/*
 * Copies a stored record field by field into the candidate that create has made, then takes one of
 * three ways out of start. A missing or unusable record ends the run at once, a record without a
 * proxy is handed over at once, and one with a proxy waits for the DNS callbacks. handOver and
 * done stop the timer before they tell the listener, while handleTimeout drops the lookup and
 * tells it directly. A candidate comes out only if source, ports and collector were set before
 * start.
 */
#include "JStartupDetector.h"

#include <algorithm>
#include <new>

#include "VrLog.h"

namespace sockets {
namespace jinet {

bool JStartupLastGoodSource::readSpec(StoredConnectionSpec& out) {
    // ready() has ruled out a negative protocol, so the cast below keeps its value.
    if (!ready()) return false;
    return _store->readLastGoodSpec(static_cast<vruint32>(_protocol), out);
}

bool JStartupManualSource::readSpec(StoredConnectionSpec& out) {
    if (!ready()) return false;
    return _store->readManualSpec(static_cast<vruint32>(_protocol), out);
}

VrResult JStartupDetector::create(JStartupDetectorPtr& out) {
    out.reset();
    JConnectionSpecPtr spec(new (std::nothrow) JConnectionSpec());
    if (!spec) return VR_RESULT_NEW(VrError::eNoMemory);
    JStartupDetectorPtr detector(new (std::nothrow) JStartupDetector());
    if (!detector) return VR_RESULT_NEW(VrError::eNoMemory);
    detector->_spec = spec;
    out = detector;
    return VrResult(VrError::eNoError);
}

void JStartupDetector::start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) {
    // Keeps this object alive until start returns, even if the listener drops the last outside
    // reference from inside startupDetectDone.
    JStartupDetectorPtr self = shared_from_this();
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);

    StoredConnectionSpec record;
    if (!_source || !_source->readSpec(record)) {
        done();
        return;
    }
    // An empty port list matches nothing, so every record is then refused.
    if (std::find(_ports.begin(), _ports.end(), static_cast<vruint32>(record.targetPort)) == _ports.end()) {
        vrLog(0, NULL, NULL, "Ignoring LastGood settings due to port mismatch");
        done();
        return;
    }
    _spec->connectionType = record.connectionType;
    _spec->protocol = record.protocol;
    _spec->targetPort = record.targetPort;
    _spec->proxy.type = record.proxy.type;
    _spec->proxy.port = record.proxy.port;
    _spec->priority = ProxyPriority(300, 1);
    _spec->sources = ProxySourceFlags(_source->getSourceFlag(), record.proxySource);
    _spec->originalDetector = record.originalDetector;
    // Bit 0 sets byName and bit 1 sets ipv6: flags 3 gives 1 and 1, flags 2 gives 0 and 1.
    _spec->byName = (record.flags & 1) ? 1 : 0;
    _spec->ipv6 = (record.flags & 2) ? 1 : 0;

    if (record.proxy.type == JProxyType::eNone) {
        handOver();
        return;
    }
    if (record.proxy.host.length() == 0) {
        vrLog(0, NULL, NULL, "Ignoring LastGood settings due to missing proxy address");
        done();
        return;
    }
    vrLog(0, NULL, NULL, "Resolving proxy address %s", record.proxy.host.c_str());
    const bool literal = jscheduler::JDnsUtil::isIpAddress(record.proxy.host).getCode() == VrStatus::eYes;
    if (!literal) _spec->proxy.host = record.proxy.host;
    // A lookup that could not even start answers nothing later.
    if (resolve(record.proxy.host, _scheduler).isError()) done();
}

void JStartupDetector::cancel() {
    stopTimeout();
    if (isResolving()) JDnsResolveRefHelper<JStartupDetector>::cancel(_scheduler);
}

void JStartupDetector::handleTimeout() {
    JStartupDetectorPtr self = shared_from_this();
    if (isResolving()) JDnsResolveRefHelper<JStartupDetector>::cancel(_scheduler);
    if (_listener != NULL) _listener->startupDetectDone();
}

void JStartupDetector::resolved(const jscheduler::TIpv4List& ipv4, const jscheduler::TIpv6List& ipv6) {
    JStartupDetectorPtr self = shared_from_this();
    releaseQuery();
    // Only the first address of each family is used; an empty list leaves that field as it was.
    if (!ipv4.empty()) _spec->proxy.ipv4 = ipv4.front();
    if (!ipv6.empty()) _spec->proxy.ipv6 = ipv6.front();
    handOver();
}

void JStartupDetector::failed(const VrResult&) {
    JStartupDetectorPtr self = shared_from_this();
    releaseQuery();
    done();
}

void JStartupDetector::handOver() {
    stopTimeout();
    // Without memory for the extra the candidate is lost, but the listener is still told, so the
    // run never hangs on it. The collector gets the candidate first, so the listener can already
    // find it there.
    JSpecExtraPtr extra(new (std::nothrow) JSpecExtra());
    if (extra && _specCollector != NULL) _specCollector->addSpec(_spec, extra);
    if (_listener != NULL) _listener->startupDetectDone();
}

void JStartupDetector::done() {
    stopTimeout();
    if (_listener != NULL) _listener->startupDetectDone();
}

}  // namespace jinet
}  // namespace sockets
