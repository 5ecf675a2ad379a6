/*
 * Keeps one server's connections in five lists and moves each host between them as it changes
 * state. A new host starts as connecting, or as waiting while a back-off runs, becomes idle once
 * connected, and alternates between idle and a busy list as requests are assigned and released.
 * The agent calls a prepare method, assigns a request when that returns true, and otherwise waits
 * for a listener call. Hosts and listener can call back into the pool from inside a call, so lists
 * are updated before calling out, and a local guard pointer keeps the pool alive where a callback
 * might release it.
 */
#include "HttpsHostManager.h"

#include <algorithm>
#include <new>

namespace comm {
namespace http {

HttpsHostManager::HttpsHostManager(const IHttpsManagedHostFactoryPtr& hostFactory,
                                   const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                                   sockets::jscheduler::IScheduler* scheduler)
    : _hostFactory(hostFactory), _socketProvider(socketProvider), _scheduler(scheduler), _backoffMs(0),
      _shutdown(false) {
    // An inherited member, which the initialiser list cannot set; the back-off timer runs on this
    // scheduler.
    _minScheduler = scheduler;
}

HttpsHostManager::~HttpsHostManager() { stopMinTimeout(); }

// The pool has to live in a shared_ptr: createHost passes hosts a weak pointer to it and gives up
// when there is no owner.
VrResult HttpsHostManager::create(const IHttpsManagedHostFactoryPtr& hostFactory,
                                  const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                                  sockets::jscheduler::IScheduler* scheduler, std::shared_ptr<HttpsHostManager>& out) {
    try {
        out = std::make_shared<HttpsHostManager>(hostFactory, socketProvider, scheduler);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

// Reports whether the host was in the list, which callers use to learn its state. Erasing keeps
// the order of the others.
bool HttpsHostManager::removeHost(HostList& list, const IHttpsManagedHostPtr& host) {
    HostList::iterator it = std::find(list.begin(), list.end(), host);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

bool HttpsHostManager::removeBusyHost(const IHttpsManagedHostPtr& host) {
    if (removeHost(_downloadHosts, host)) return true;
    return removeHost(_exchangeHosts, host);
}

// Hosts receive the pool as a weak listener, so they do not keep it alive. While the back-off
// timer is armed the host is made but not connected; handleMinTimeout starts it later.
void HttpsHostManager::createHost() {
    if (!_hostFactory) return;
    IHttpsManagedHostPtr host;
    std::weak_ptr<IHttpsManagedHostListener> self;
    try {
        self = std::static_pointer_cast<IHttpsManagedHostListener>(shared_from_this());
    } catch (const std::bad_weak_ptr&) {
        return;
    }
    VrResult result = _hostFactory->createHost(_scheduler, self, host);
    if (result.isError() || !host) return;
    if (isMinTimeoutArmed()) {
        _waitingHosts.push_back(host);
        return;
    }
    // Must come before connect: a failure reported from inside it removes the host from this list.
    // Added afterwards, the dead host would stay and keep taking up one of the two places.
    _connectingHosts.push_back(host);
    // A connect that cannot start reports its failure from inside connect.
    host->connect(_socketProvider);
}

void HttpsHostManager::dropStaleIdleHosts() {
    HostList stale;
    for (HostList::iterator it = _idleHosts.begin(); it != _idleHosts.end();) {
        if ((*it)->isReusable()) {
            ++it;
            continue;
        }
        stale.push_back(*it);
        it = _idleHosts.erase(it);
    }
    // Closed only after leaving the idle list, so a hostClosed report from inside close finds the
    // host in no list and ends without onHostLost, and the loop above is not disturbed by a
    // changing list.
    for (size_t i = 0; i < stale.size(); ++i) stale[i]->close();
}

// Returns false even when it has just started a connection; onHostAvailable tells the agent when
// the host can be used.
bool HttpsHostManager::prepareExchangeHost() {
    if (_shutdown) return false;
    dropStaleIdleHosts();
    if (!_idleHosts.empty()) return true;
    // No host is idle at this point, so the sum covers the whole pool. One running download gives
    // 1 and allows a second connection; a download plus a connecting host gives 2 and does not.
    if (_connectingHosts.size() + _waitingHosts.size() + _downloadHosts.size() + _exchangeHosts.size() > 1)
        return false;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    createHost();
    return false;
}

bool HttpsHostManager::prepareDownloadHost() {
    if (_shutdown || !_downloadHosts.empty()) return false;
    dropStaleIdleHosts();
    if (!_idleHosts.empty()) return true;
    // Download hosts are missing from the sum because the first check has shown that list to be
    // empty. Two busy exchange hosts therefore block a download until one is released or lost.
    if (_connectingHosts.size() + _waitingHosts.size() + _exchangeHosts.size() > 1) return false;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    createHost();
    return false;
}

// Takes the host that has been idle longest, as parkHost appends at the back. It enters the busy
// list before assignRequest, so a release or abort reported from inside that call finds it there.
// True means the request was handed over, not that it is still running.
bool HttpsHostManager::assignTo(HostList& busy, const IHttpRequestPtr& request) {
    if (_shutdown || _idleHosts.empty()) return false;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    IHttpsManagedHostPtr host = _idleHosts.front();
    _idleHosts.erase(_idleHosts.begin());
    host->unpark();
    busy.push_back(host);
    host->assignRequest(request);
    return true;
}

bool HttpsHostManager::assignExchange(const IHttpRequestPtr& request) { return assignTo(_exchangeHosts, request); }

bool HttpsHostManager::assignDownload(const IHttpRequestPtr& request) {
    if (!_downloadHosts.empty()) return false;
    return assignTo(_downloadHosts, request);
}

// Requests are matched by address, and a null one is refused because it could equal the empty
// request of a host. A request that no host runs is ignored.
void HttpsHostManager::cancelRequest(IHttpRequest* request) {
    if (_shutdown || request == NULL) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    // Copies: a cancel may end the exchange and change the lists underneath.
    HostList downloads = _downloadHosts;
    for (size_t i = 0; i < downloads.size(); ++i) {
        if (downloads[i]->getRequest().get() == request) {
            downloads[i]->cancelRequest();
            break;
        }
    }
    // Cancelling the download may have led the agent to shut the pool down, in which case the
    // exchange hosts are already closed.
    if (_shutdown) return;
    HostList exchanges = _exchangeHosts;
    for (size_t i = 0; i < exchanges.size(); ++i) {
        if (exchanges[i]->getRequest().get() == request) {
            exchanges[i]->cancelRequest();
            break;
        }
    }
}

void HttpsHostManager::shutdown() {
    if (_shutdown) return;
    // Set before any close, so that reports coming back from the hosts return at once and neither
    // touch the lists nor reach the listener.
    _shutdown = true;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    // Waiting hosts are left out because connect was never called on them. With the flag set
    // handleMinTimeout does not start them either, and they are released with the pool.
    HostList* lists[] = {&_connectingHosts, &_idleHosts, &_downloadHosts, &_exchangeHosts};
    for (size_t l = 0; l < sizeof(lists) / sizeof(lists[0]); ++l) {
        HostList hosts;
        hosts.swap(*lists[l]);
        for (size_t i = 0; i < hosts.size(); ++i) hosts[i]->close();
    }
}

// The listener is called last because it may assign a request to this very host at once, which
// requires it to be parked and in the idle list.
void HttpsHostManager::parkHost(const IHttpsManagedHostPtr& host) {
    host->park();
    _idleHosts.push_back(host);
    std::shared_ptr<IHttpsHostManagerListener> listener = lockListener();
    if (listener) listener->onHostAvailable();
}

void HttpsHostManager::hostConnected(const IHttpsManagedHostPtr& host) {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    removeHost(_connectingHosts, host);
    // The next failure starts again at 2000 ms. A timer already running is not stopped, so waiting
    // hosts still wait for its end.
    _backoffMs = 0;
    _lastConnectFailure = VrResult(VrError::eNoError);
    parkHost(host);
}

void HttpsHostManager::hostConnectFailed(const IHttpsManagedHostPtr& host, const VrResult& result) {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    removeHost(_connectingHosts, host);
    _lastConnectFailure = result;
    // Successive failed rounds wait 2000, 4000, 8000, 16000 and then 30000 ms, as the doubled
    // 32000 is capped. A failure while the timer is armed changes nothing, so two parallel
    // connects that fail together count as one step.
    if (!isMinTimeoutArmed()) {
        _backoffMs = _backoffMs == 0 ? static_cast<vruint32>(kFirstBackoffMs)
                                     : std::min<vruint32>(_backoffMs * 2, kMaxBackoffMs);
        startMinTimeout(_backoffMs);
    }
    // Told only after the timer is armed: if the listener asks for a host right away, createHost
    // puts it among the waiting ones instead of reconnecting immediately.
    std::shared_ptr<IHttpsHostManagerListener> listener = lockListener();
    if (listener) listener->onHostConnectFailed();
}

// Losing an idle host is not reported, since no request was running on it. A host in no list was
// already taken out by the pool itself and is ignored; only a busy one leads to onHostLost.
void HttpsHostManager::hostClosed(const IHttpsManagedHostPtr& host) {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    if (removeHost(_idleHosts, host)) return;
    if (!removeBusyHost(host)) return;
    std::shared_ptr<IHttpsHostManagerListener> listener = lockListener();
    if (listener) listener->onHostLost();
}

void HttpsHostManager::hostAborted(const IHttpsManagedHostPtr& host) {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    if (!removeBusyHost(host)) return;
    std::shared_ptr<IHttpsHostManagerListener> listener = lockListener();
    if (listener) listener->onHostLost();
}

// Needs no guard, as the listener is not called.
void HttpsHostManager::hostExpired(const IHttpsManagedHostPtr& host) {
    if (_shutdown) return;
    removeHost(_idleHosts, host);
}

// Only a host found in a busy list is parked, so a repeated release cannot put it into the idle
// list twice.
void HttpsHostManager::hostReleased(const IHttpsManagedHostPtr& host) {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    if (removeBusyHost(host)) parkHost(host);
}

void HttpsHostManager::handleMinTimeout() {
    if (_shutdown) return;
    std::shared_ptr<HttpsHostManager> guard = weak_from_this().lock();
    HostList started;
    // Emptied first because a connect failing at once can arm a new back-off and let the listener
    // add another waiting host; that one must wait for the new timer and not join this round.
    started.swap(_waitingHosts);
    // All are listed as connecting before the first connect, so callbacks during the loop see the
    // full host count. A shutdown from such a callback closes the remaining ones through this
    // list, and the loop condition then stops further connects.
    _connectingHosts.insert(_connectingHosts.end(), started.begin(), started.end());
    for (size_t i = 0; i < started.size() && !_shutdown; ++i) started[i]->connect(_socketProvider);
}

}  // namespace http
}  // namespace comm
