#pragma once
// One server within an HTTP session: requests wait in arrival order (exchanges and downloads
// apart) until the host manager has a free connection, fail when their wait for one runs out,
// and move on when the link comes back. Queueing and cancelling come from any thread; everything
// else runs on the session's scheduler thread.
#include <atomic>
#include <list>
#include <memory>
#include "HttpsHostManager.h"
#include "IHttpServerAgent.h"
#include "IJInetLinkConnectMonitor.h"
#include "VrMutex.h"

namespace comm {
namespace http {

class HttpsServerAgent : public IHttpServerAgent,
                         public IHttpsHostManagerListener,
                         public IHttpRequestQueueHost,
                         public sockets::jinet::IJInetLinkConnectListener,
                         public std::enable_shared_from_this<HttpsServerAgent> {
public:
    HttpsServerAgent(const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                     const sockets::jinet::IJInetLinkConnectMonitorPtr& linkMonitor, vrint32 schedulerId,
                     const IHttpsManagedHostFactoryPtr& hostFactory);
    ~HttpsServerAgent() override;

    // IHttpServerAgent
    VrResult start() override;
    void enqueueExchange(const IHttpRequestPtr& request) override;
    void enqueueDownload(const IHttpRequestPtr& request) override;
    void shutdown() override;
    void idleTick(sockets::jscheduler::IScheduler* scheduler) override;

    // IHttpsHostManagerListener
    virtual void onHostAvailable() override;
    virtual void onHostConnectFailed() override;
    virtual void onHostLost() override;
    // IHttpRequestQueueHost: a queued request leaves silently; a running one is cancelled on its
    // host.
    virtual void cancelRequest(IHttpRequest* request) override;
    // IJInetLinkConnectListener (the monitor's thread)
    virtual void linkConnectionEstablished(vrint32 linkType) override;
    virtual void linkConnectionLost() override;
    virtual void defaultRouteChanged() override;

    // Scheduler thread; for tests.
    HttpsHostManagerPtr getHostManager() const { return _hostManager; }
    size_t getExchangeQueueLength() { return _exchangeQueue.length(); }
    size_t getDownloadQueueLength() { return _downloadQueue.length(); }

private:
    class KickoffTask;
    class ConnectionEstablishedTask;
    class CancelTask;

    class RequestQueue {
    public:
        RequestQueue() : _mutex("Thread Mutex") {}
        void append(const IHttpRequestPtr& request);
        IHttpRequestPtr takeFirst();
        void putBack(const IHttpRequestPtr& request);
        // The request, taken out; empty when it is not queued.
        IHttpRequestPtr remove(IHttpRequest* request);
        std::list<IHttpRequestPtr> copy();
        std::list<IHttpRequestPtr> takeAll();
        size_t length();
        // Drops the requests whose wait ran out; their tasks go to tasks.
        void expire(bool connected, std::list<std::shared_ptr<VrTask> >& tasks, std::list<IHttpRequestPtr>& dropped);
        // Drops the requests that give their wait up on a final connect failure.
        void failWaiting(const VrResult& failure, std::list<std::shared_ptr<VrTask> >& tasks,
                         std::list<IHttpRequestPtr>& dropped);

    private:
        VrMutex _mutex;
        std::list<IHttpRequestPtr> _requests;
    };

    void enqueue(RequestQueue& queue, const IHttpRequestPtr& request);
    void post(const sockets::jscheduler::ISchedulerTaskPtr& task);
    void kickoff(sockets::jscheduler::IScheduler* scheduler);
    void processQueues();
    void dispatchExchange(const HttpsHostManagerPtr& manager);
    void dispatchDownload(const HttpsHostManagerPtr& manager);
    void cancelRunning(IHttpRequest* request);
    std::weak_ptr<sockets::jinet::IJInetLinkConnectListener> linkListener();
    void noteDispatched(const IHttpRequestPtr& request);
    // Requests keep only a plain pointer back to their queue host: when the agent is done, the
    // live ones forget it, so that a late cancel does not reach a destroyed agent.
    void detachDispatched();

    sockets::jinet::IHttpsSocketProviderPtr _socketProvider;
    sockets::jinet::IJInetLinkConnectMonitorPtr _linkMonitor;
    vrint32 _schedulerId;
    IHttpsManagedHostFactoryPtr _hostFactory;
    RequestQueue _exchangeQueue;
    RequestQueue _downloadQueue;
    HttpsHostManagerPtr _hostManager;
    // Requests handed to hosts, as long as they live. Scheduler thread only.
    std::list<std::weak_ptr<IHttpRequest> > _dispatched;
    // Set by shutdown; read by queueing on other threads.
    std::atomic<bool> _shutdown;
};

typedef std::shared_ptr<HttpsServerAgent> HttpsServerAgentPtr;

}  // namespace http
}  // namespace comm
