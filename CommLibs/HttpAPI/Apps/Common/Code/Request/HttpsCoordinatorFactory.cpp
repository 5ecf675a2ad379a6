/*
 * Builds one HTTP exchange per call, ready to be started, from a request, its host and two
 * listeners, and returns an empty pointer when a part of it cannot be made. The socket manager
 * made in the constructor is shared: setSocket puts the connection into it, and createCoordinator
 * hands that same manager to each coordinator. The coordinator's own start and cancel only join
 * the interface to the engine's base class.
 */
#include "HttpsCoordinatorFactory.h"
#include <new>
#include "JHttp11Policy.h"
#include "VrLog.h"

namespace comm {
namespace http {

using sockets::jhttp::JHttpRequest;
using sockets::jhttp::JSimpleHttpDataCoordinator;

void HttpsIoCoordinator::start(sockets::jscheduler::IScheduler* scheduler, vruint32 ioTimeoutMs, vruint32 timeoutMs) {
    // Set before the base starts, so the first I/O already runs under it; timeoutMs goes to the
    // base separately.
    setIoTimeout(ioTimeoutMs);
    sockets::jhttp::JHttpDataCoordinatorBase::start(scheduler, timeoutMs);
}

// The qualified name reaches the base's code; a plain cancel() would call this override again
// without end.
void HttpsIoCoordinator::cancel() { sockets::jhttp::JHttpDataCoordinatorBase::cancel(); }

const char* const HttpsCoordinatorFactory::kConnection = "Keep-Alive";
const char* const HttpsCoordinatorFactory::kUserAgent = "Mozilla/4.0 (compatible)";

HttpsCoordinatorFactory::HttpsCoordinatorFactory()
    : _manager(new (std::nothrow) sockets::jscheduler::JSocketSimpleManager()) {}

void HttpsCoordinatorFactory::setSocket(const std::shared_ptr<sockets::jscheduler::JSocket>& socket) {
    if (_manager) _manager->setSocket(socket);
}

IHttpsCoordinatorPtr HttpsCoordinatorFactory::createCoordinator(const JHttpRequest& request, const VrString& host,
                                                                sockets::jhttp::IHttpCoordListener* listener,
                                                                sockets::jhttp::IHttpBodyListener* bodyListener) {
    if (!_manager) return IHttpsCoordinatorPtr();
    std::shared_ptr<HttpsIoCoordinator> coordinator;
    VrResult r = JSimpleHttpDataCoordinator::createFinal<HttpsIoCoordinator>(coordinator);
    if (r.isError() || !coordinator) {
        // Success without an object is treated as out of memory, so the log gets a real error in
        // both cases.
        VrResult failure = r.isError() ? VR_RESULT_WRAP(r) : VR_RESULT_NEW(VrError::eNoMemory);
        failure.logError("HttpsCoordinatorFactory: no coordinator: ");
        return IHttpsCoordinatorPtr();
    }
    JHttpRequest& target = coordinator->getRequest();
    target.setMethod(request.getMethod().c_str());
    target.setUri(request.getUri().c_str());
    target.setVersion(request.getVersion().c_str());
    // Replaces the coordinator's whole header set; the policy's connection and user agent values
    // are set apart from it below.
    target.getHeaders() = request.getHeaders();
    target.setBody(request.getBody());

    std::shared_ptr<sockets::jhttp::JHttp11Policy> policy(new (std::nothrow) sockets::jhttp::JHttp11Policy(host.c_str()));
    if (!policy) return IHttpsCoordinatorPtr();
    policy->setConnection(kConnection);
    policy->setUserAgent(kUserAgent);

    coordinator->setPolicy(policy);
    coordinator->setSocketManager(_manager);
    // Both listeners are passed on as raw pointers, so the factory takes no ownership of them.
    coordinator->setListener(listener);
    coordinator->setBodyListener(bodyListener);
    return coordinator;
}

}  // namespace http
}  // namespace comm
