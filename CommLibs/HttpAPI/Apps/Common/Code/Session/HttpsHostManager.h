#pragma once
// The connection pool of one server agent: at most two request hosts, idle ones handed out first,
// new connections opened only when the agent asks for a free one and none is idle, and reconnects
// after failed connects spaced by a back-off doubling from 2000 ms to 30,000 ms. Scheduler thread
// only; no lock.
#include <memory>
#include <vector>
#include "IHttpsManagedHost.h"
#include "JTimeoutTask.h"

namespace comm {
namespace http {

// How the pool tells its agent that a queue may move on.
class IHttpsHostManagerListener {
public:
    virtual ~IHttpsHostManagerListener() {}
    virtual void onHostAvailable() = 0;
    virtual void onHostConnectFailed() = 0;
    // A busy connection went away.
    virtual void onHostLost() = 0;
};

class HttpsHostManager : public IHttpsManagedHostListener,
                         public sockets::jscheduler::JMinTimeoutHelperT<HttpsHostManager>,
                         public std::enable_shared_from_this<HttpsHostManager> {
public:
    enum : vruint32 { kFirstBackoffMs = 2000, kMaxBackoffMs = 30000 };

    HttpsHostManager(const IHttpsManagedHostFactoryPtr& hostFactory,
                     const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                     sockets::jscheduler::IScheduler* scheduler);
    // Stops the back-off timer and lets the hosts go without calling them.
    ~HttpsHostManager() override;

    // 2004 "Error returned" without memory.
    static VrResult create(const IHttpsManagedHostFactoryPtr& hostFactory,
                           const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                           sockets::jscheduler::IScheduler* scheduler, std::shared_ptr<HttpsHostManager>& out);

    void setListener(const std::weak_ptr<IHttpsHostManagerListener>& listener) { _listener = listener; }

    bool hasBusyExchangeHost() const { return !_exchangeHosts.empty(); }
    bool hasBusyDownloadHost() const { return !_downloadHosts.empty(); }
    bool hasPendingHosts() const { return !_waitingHosts.empty() || !_connectingHosts.empty(); }
    bool hasConnectedHost() const {
        return !_idleHosts.empty() || !_downloadHosts.empty() || !_exchangeHosts.empty();
    }
    bool hasIdleHost() const { return !_idleHosts.empty(); }

    // True when an idle host is free; otherwise may open a new connection and answers false.
    // Idle hosts that are no longer reusable (unread bytes, closed by the server) are closed
    // first: what waits on them would be read as the next request's answer.
    bool prepareExchangeHost();
    bool prepareDownloadHost();
    // Hands the request to the first idle host; false when none (or shut down).
    bool assignExchange(const IHttpRequestPtr& request);
    // As assignExchange, and only while no download runs.
    bool assignDownload(const IHttpRequestPtr& request);
    // Cancels the request on the host that runs it.
    void cancelRequest(IHttpRequest* request);
    // Closes every started host; later reports and the back-off's end do nothing.
    void shutdown();

    // IHttpsManagedHostListener
    void hostConnected(const IHttpsManagedHostPtr& host) override;
    void hostConnectFailed(const IHttpsManagedHostPtr& host, const VrResult& result) override;
    void hostClosed(const IHttpsManagedHostPtr& host) override;
    void hostAborted(const IHttpsManagedHostPtr& host) override;
    void hostExpired(const IHttpsManagedHostPtr& host) override;
    void hostReleased(const IHttpsManagedHostPtr& host) override;

    // The back-off's end: waiting hosts start connecting, in order.
    virtual void handleMinTimeout() override;

    bool isBackoffRunning() const { return isMinTimeoutArmed(); }
    vruint32 getBackoffMs() const { return _backoffMs; }
    // The last connect's failure since a connect last succeeded (2000 when none).
    const VrResult& getLastConnectFailure() const { return _lastConnectFailure; }
    sockets::jscheduler::IScheduler* getScheduler() const { return _scheduler; }
    size_t getHostCount() const {
        return _waitingHosts.size() + _connectingHosts.size() + _idleHosts.size() + _downloadHosts.size() +
               _exchangeHosts.size();
    }
    size_t getWaitingCount() const { return _waitingHosts.size(); }
    size_t getConnectingCount() const { return _connectingHosts.size(); }
    size_t getIdleCount() const { return _idleHosts.size(); }

private:
    typedef std::vector<IHttpsManagedHostPtr> HostList;

    static bool removeHost(HostList& list, const IHttpsManagedHostPtr& host);
    // From the download hosts, else the exchange hosts; true when found in either.
    bool removeBusyHost(const IHttpsManagedHostPtr& host);
    void createHost();
    void dropStaleIdleHosts();
    void parkHost(const IHttpsManagedHostPtr& host);
    bool assignTo(HostList& busy, const IHttpRequestPtr& request);
    std::shared_ptr<IHttpsHostManagerListener> lockListener() { return _listener.lock(); }

    IHttpsManagedHostFactoryPtr _hostFactory;
    sockets::jinet::IHttpsSocketProviderPtr _socketProvider;
    sockets::jscheduler::IScheduler* _scheduler;
    std::weak_ptr<IHttpsHostManagerListener> _listener;
    HostList _waitingHosts;
    HostList _connectingHosts;
    HostList _idleHosts;
    HostList _downloadHosts;
    HostList _exchangeHosts;
    vruint32 _backoffMs;
    VrResult _lastConnectFailure;
    bool _shutdown;
};

typedef std::shared_ptr<HttpsHostManager> HttpsHostManagerPtr;

}  // namespace http
}  // namespace comm
