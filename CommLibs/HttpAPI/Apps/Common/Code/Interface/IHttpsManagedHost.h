#pragma once
// One pooled HTTPS connection as its host manager drives it, how it reports back, and the maker
// of such connections. Scheduler thread only.
#include <memory>
#include "IHttpRequest.h"
#include "IJInetSocketProvider.h"
#include "IScheduler.h"
#include "VrResult.h"

namespace comm {
namespace http {

class IHttpsManagedHost {
public:
    virtual ~IHttpsManagedHost() {}
    virtual void connect(const sockets::jinet::IHttpsSocketProviderPtr& provider) = 0;
    virtual void cancelConnect() = 0;
    virtual void assignRequest(const IHttpRequestPtr& request) = 0;
    // Empty when none.
    virtual IHttpRequestPtr getRequest() = 0;
    virtual void cancelRequest() = 0;
    virtual void park() = 0;
    virtual void unpark() = 0;
    virtual void close() = 0;
    // An idle connection may take the next request: nothing unread waits on it and its server
    // has not closed it.
    virtual bool isReusable() { return true; }
};

typedef std::shared_ptr<IHttpsManagedHost> IHttpsManagedHostPtr;

class IHttpsManagedHostListener {
public:
    virtual ~IHttpsManagedHostListener() {}
    virtual void hostConnected(const IHttpsManagedHostPtr& host) = 0;
    virtual void hostConnectFailed(const IHttpsManagedHostPtr& host, const VrResult& result) = 0;
    // The exchange ended and the connection must go.
    virtual void hostClosed(const IHttpsManagedHostPtr& host) = 0;
    virtual void hostAborted(const IHttpsManagedHostPtr& host) = 0;
    // An idle connection ended.
    virtual void hostExpired(const IHttpsManagedHostPtr& host) = 0;
    // Free for the next request.
    virtual void hostReleased(const IHttpsManagedHostPtr& host) = 0;
};

class IHttpsManagedHostFactory {
public:
    virtual ~IHttpsManagedHostFactory() {}
    virtual VrResult createHost(sockets::jscheduler::IScheduler* scheduler,
                                const std::weak_ptr<IHttpsManagedHostListener>& listener,
                                IHttpsManagedHostPtr& out) = 0;
};

typedef std::shared_ptr<IHttpsManagedHostFactory> IHttpsManagedHostFactoryPtr;

}  // namespace http
}  // namespace comm
