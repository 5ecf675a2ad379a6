/*
 * Turns a host name into addresses without blocking the scheduler thread. resolve answers numeric
 * addresses at once and otherwise hands a task to the scheduler, whose executeBlocking fills the
 * lists and whose executeTask reports them to the listener. The helper keeps the task in _query
 * until releaseQuery, cancel or another resolve, so isResolving stays true until then.
 */
#include "JDnsResolver.h"
#include <exception>
#include "VrLog.h"

namespace sockets {
namespace jscheduler {

VrResult JDnsQueryTaskBase::executeBlocking() {
    _ipv4.clear();
    _ipv6.clear();
    VrResult result = JDnsUtil::ipFromString(_host, _ipv4, _ipv6);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

void JDnsQueryRefTask::executeTask(IScheduler* /*scheduler*/) {
    // Locking keeps the listener alive for the whole callback, even if its last other owner lets
    // go meanwhile.
    std::shared_ptr<IDnsQueryListener> listener = _listener.lock();
    if (!listener) return;
    VrResult result = getResult();
    if (result.getCode() != VrError::eNoError)
        listener->failed(result);
    else
        listener->resolved(getIpv4(), getIpv6());
}

VrResult JDnsResolveHelperBase::resolve(const VrString& host, IScheduler* scheduler) {
    // Only one lookup per helper: the outcome of an earlier one must not arrive after this one.
    if (_query) cancel(scheduler);

    IPV4 v4 = 0;
    if (JDnsUtil::parseIpv4Address(host, v4).getCode() == VrError::eNoError) {
        // The callback runs inside resolve, so the owner must be ready for it before calling.
        resolved(TIpv4List(1, v4), TIpv6List());
        return VrResult(VrError::eNoError);
    }
    IPV6 v6;
    if (JDnsUtil::parseIpv6Address(host, v6).getCode() == VrError::eNoError) {
        resolved(TIpv4List(), TIpv6List(1, v6));
        return VrResult(VrError::eNoError);
    }
    if (scheduler == NULL) return VrResult(VrError::eNullPointer, "No scheduler for the DNS query", __FILE__, __LINE__, NULL);

    JDnsQueryRefTaskPtr task;
    try {
        createQueryTask(task);
        if (task) task->setHost(host);
    } catch (const std::bad_weak_ptr&) {
        return VrResult(VrError::eBadState, "DNS query owner is not held by a shared pointer", __FILE__, __LINE__, NULL);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "No memory for the DNS query", __FILE__, __LINE__, NULL);
    } catch (const std::exception& e) {
        return VrResult(VrError::eUnexpected, "DNS query task not created: %s", e.what());
    }
    if (!task) return VrResult(VrError::eNoMemory, "No DNS query task", __FILE__, __LINE__, NULL);
    // Host and _query are set before the hand-over, because the pool thread may start on the task
    // immediately.
    _query = task;
    scheduler->runInterThreadTask(task);
    return VrResult(VrError::eNoError);
}

void JDnsResolveHelperBase::cancel(IScheduler* scheduler) {
    if (!_query) return;
    // The listener goes first, so a completion that still runs after the cancel finds nobody to
    // report to.
    _query->clearListener();
    if (scheduler != NULL) scheduler->cancelInterThreadTask(_query);
    _query.reset();
}

}  // namespace jscheduler
}  // namespace sockets
