#pragma once
// One running exchange on a request host's connection, and the maker of such exchanges.
#include <memory>
#include "IScheduler.h"
#include "JHttpListeners.h"
#include "JHttpRequest.h"
#include "JSocket.h"
#include "VrString.h"

namespace comm {
namespace http {

class IHttpsCoordinator {
public:
    virtual ~IHttpsCoordinator() {}
    // ioTimeoutMs bounds each wait for the socket, timeoutMs the whole exchange.
    virtual void start(sockets::jscheduler::IScheduler* scheduler, vruint32 ioTimeoutMs, vruint32 timeoutMs) = 0;
    virtual void cancel() = 0;
};

typedef std::shared_ptr<IHttpsCoordinator> IHttpsCoordinatorPtr;

class IHttpsCoordinatorFactory {
public:
    virtual ~IHttpsCoordinatorFactory() {}
    // The host's connection, once it is up: every later coordinator runs on it.
    virtual void setSocket(const std::shared_ptr<sockets::jscheduler::JSocket>& socket) = 0;
    // Empty when the engine cannot build one.
    virtual IHttpsCoordinatorPtr createCoordinator(const sockets::jhttp::JHttpRequest& request, const VrString& host,
                                                   sockets::jhttp::IHttpCoordListener* listener,
                                                   sockets::jhttp::IHttpBodyListener* bodyListener) = 0;
};

}  // namespace http
}  // namespace comm
