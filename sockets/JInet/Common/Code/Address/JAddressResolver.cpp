#include "JAddressResolver.h"

#include <new>

#include "VrDynamicThreadPool.h"
#include "VrLog.h"
#include "VrTaskAdapter.h"

namespace sockets {
namespace jinet {

using jscheduler::JDnsUtil;
using jscheduler::TIpv4List;
using jscheduler::TIpv6List;

namespace {
const char kPoolName[] = "AddressResolver";
const size_t kPoolMinimum = 0;
const size_t kPoolMaximum = 10;
const vruint32 kPoolIdleSeconds = 30;

// The pool whose lookup this thread is reporting, so that a resolver released from inside its
// own report (its last owner was the address reported to) does not free the pool it runs on.
thread_local const void* t_reportingPool = NULL;

class ReportingMark {
public:
    explicit ReportingMark(const void* pool) : _previous(t_reportingPool) { t_reportingPool = pool; }
    ~ReportingMark() { t_reportingPool = _previous; }

private:
    const void* _previous;
};
}  // namespace

JAddressResolver::ResolverTask::ResolverTask(const VrString& host,
                                             const std::weak_ptr<IAddressResolverCallback>& callback,
                                             const void* pool)
    : VrTask("AddressResolveTask", 0), _host(host), _callback(callback), _pool(pool), _reported(false) {}

JAddressResolver::ResolverTask::~ResolverTask() {
    // Dropped by a stopping pool before it ran: the asker must not wait for ever.
    if (_reported) return;
    std::shared_ptr<IAddressResolverCallback> callback = _callback.lock();
    if (!callback) return;
    // The pool's account of the drop (3006) when it gave one.
    VrResult dropped = getResult();
    if (dropped.getCode() != VrThreadError::eCanceled)
        dropped = VrResult(VrThreadError::eCanceled, "Address lookup dropped before it ran", __FILE__, __LINE__, NULL);
    callback->handleResolveFailed(_host, VrResult(dropped, "Error occurred", __FILE__, __LINE__, NULL));
}

VrResult JAddressResolver::ResolverTask::execute(VrThread*) {
    _reported = true;
    TIpv4List ipv4;
    TIpv6List ipv6;
    VrResult result = JDnsUtil::ipFromString(_host, ipv4, ipv6);
    ReportingMark mark(_pool);
    std::shared_ptr<IAddressResolverCallback> callback = _callback.lock();
    if (!callback) return VrResult(VrError::eNoError);
    if (result.isError())
        callback->handleResolveFailed(_host, VrResult(result, "Error occurred", __FILE__, __LINE__, NULL));
    else
        callback->handleResolved(_host, ipv4, ipv6);
    return VrResult(VrError::eNoError);
}

JAddressResolver::JAddressResolver()
    : _pool(new VrDynamicThreadPool(kPoolName, kPoolMinimum, kPoolMaximum, kPoolIdleSeconds)) {}

JAddressResolver::~JAddressResolver() {
    if (!_pool) return;
    if (t_reportingPool == _pool.get()) {
        // Released on one of the pool's own threads: another thread stops and frees the pool.
        VrDynamicThreadPool::stopAndDeleteElsewhere(_pool.release());
        return;
    }
    stop();
}

void JAddressResolver::stop() {
    if (_pool) _pool->stop();
}

void JAddressResolver::resolve(const VrString& host, const std::weak_ptr<IAddressResolverCallback>& callback) {
    VrResult queued(VrError::eNoError);
    std::shared_ptr<ResolverTask> task;
    try {
        task = std::make_shared<ResolverTask>(host, callback, _pool.get());
        queued = _pool->execute(std::make_shared<jscheduler::VrTaskAdapter>(task));
        if (queued.isError()) queued = VR_RESULT_WRAP(queued);
    } catch (const std::bad_alloc&) {
        queued = VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (queued.isSuccess()) return;
    // The failure goes to the asker from here, once.
    if (task) task->disarm();
    std::shared_ptr<IAddressResolverCallback> strong = callback.lock();
    if (strong) strong->handleResolveFailed(host, queued);
}

VrResultCode JAddressResolverInstaller::install(IJInetServiceHost* host) {
    if (host == NULL) return VrError::eBadParameter;
    std::shared_ptr<JAddressResolver> resolver;
    try {
        resolver = std::make_shared<JAddressResolver>();
    } catch (const std::bad_alloc&) {
        return VrError::eNoMemory;
    }
    return host->installService(resolver);
}

}  // namespace jinet
}  // namespace sockets
