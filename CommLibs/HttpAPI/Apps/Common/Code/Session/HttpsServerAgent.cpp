/*
 * Holds the requests for one server in two queues and hands them to connections owned by a host
 * manager. Queueing a request posts a KickoffTask; on the scheduler it creates the host manager on
 * first use and calls processQueues, which host events and a returning link call again later. Each
 * queue has its own lock, but _hostManager and _dispatched have none, which is why work from other
 * threads is posted as a task. The agent must be owned by a shared pointer, since queueing and
 * posting do nothing without one. Shutdown is final: the flag it sets keeps later requests out.
 */
#include "HttpsServerAgent.h"

#include "JConnectCoordinator.h"

#include "JSchedulerInterface.h"

namespace comm {
namespace http {

using sockets::jscheduler::IScheduler;
using sockets::jscheduler::ISchedulerTask;

// Owns the agent through a shared pointer, so the agent lives until the task is done, even if its
// session lets go of it meanwhile.
class HttpsServerAgent::KickoffTask : public ISchedulerTask {
public:
    explicit KickoffTask(const HttpsServerAgentPtr& agent) : _agent(agent) {}
    void executeTask(IScheduler* scheduler) override { _agent->kickoff(scheduler); }

private:
    HttpsServerAgentPtr _agent;
};

class HttpsServerAgent::ConnectionEstablishedTask : public ISchedulerTask {
public:
    explicit ConnectionEstablishedTask(const HttpsServerAgentPtr& agent) : _agent(agent) {}
    void executeTask(IScheduler*) override {
        // A returning link does not create the host manager; that is left to kickoff, so before
        // the first one there is nothing to move on.
        if (_agent->_hostManager) _agent->processQueues();
    }

private:
    HttpsServerAgentPtr _agent;
};

// Carries a cancel to the scheduler thread, where the host manager may be used.
class HttpsServerAgent::CancelTask : public ISchedulerTask {
public:
    // The request is only compared by address, never called through this pointer.
    CancelTask(const HttpsServerAgentPtr& agent, IHttpRequest* request) : _agent(agent), _request(request) {}
    void executeTask(IScheduler*) override { _agent->cancelRunning(_request); }

private:
    HttpsServerAgentPtr _agent;
    IHttpRequest* _request;
};

// ---- the queues ----

void HttpsServerAgent::RequestQueue::append(const IHttpRequestPtr& request) {
    VrScopedLock lock(_mutex);
    _requests.push_back(request);
}

// Takes the request out instead of just looking at it, so that it cannot be handed out twice. If
// no host accepts it, putBack returns it to the front: from A, B the queue becomes B and then A, B
// again, which keeps arrival order.
IHttpRequestPtr HttpsServerAgent::RequestQueue::takeFirst() {
    VrScopedLock lock(_mutex);
    if (_requests.empty()) return NULL;
    IHttpRequestPtr first = _requests.front();
    _requests.pop_front();
    return first;
}

void HttpsServerAgent::RequestQueue::putBack(const IHttpRequestPtr& request) {
    VrScopedLock lock(_mutex);
    _requests.push_front(request);
}

IHttpRequestPtr HttpsServerAgent::RequestQueue::remove(IHttpRequest* request) {
    VrScopedLock lock(_mutex);
    for (std::list<IHttpRequestPtr>::iterator it = _requests.begin(); it != _requests.end(); ++it) {
        if (it->get() != request) continue;
        // Copied before the erase, which may drop the last other reference; the caller still needs
        // the request to clear its queue host.
        IHttpRequestPtr found = *it;
        _requests.erase(it);
        return found;
    }
    return NULL;
}

// A snapshot lets the caller call into the requests without holding the lock. A request may leave
// the queue meanwhile, but the copy keeps it alive.
std::list<IHttpRequestPtr> HttpsServerAgent::RequestQueue::copy() {
    VrScopedLock lock(_mutex);
    return _requests;
}

std::list<IHttpRequestPtr> HttpsServerAgent::RequestQueue::takeAll() {
    VrScopedLock lock(_mutex);
    std::list<IHttpRequestPtr> all;
    // The swap empties the queue in one step under the lock, so a request appended at the same
    // time is either in the result or still queued, not lost or in both.
    all.swap(_requests);
    return all;
}

size_t HttpsServerAgent::RequestQueue::length() {
    VrScopedLock lock(_mutex);
    return _requests.size();
}

// checkConnectTimeout answers true for a request that may go on waiting. With A and C still in
// time and B run out, the queue ends as A, C, and B goes to dropped with its task, if it gave one,
// in tasks. The caller runs the tasks later, when the lock is free.
void HttpsServerAgent::RequestQueue::expire(bool connected, std::list<std::shared_ptr<VrTask> >& tasks,
                                            std::list<IHttpRequestPtr>& dropped) {
    VrScopedLock lock(_mutex);
    std::list<IHttpRequestPtr>::iterator it = _requests.begin();
    while (it != _requests.end()) {
        std::shared_ptr<VrTask> task;
        if ((*it)->checkConnectTimeout(connected, task)) {
            ++it;
            continue;
        }
        if (task) tasks.push_back(task);
        // Released outside the lock.
        dropped.push_back(*it);
        // erase returns the next element, so the loop must not advance the iterator on this path.
        it = _requests.erase(it);
    }
}

// Works like expire, but each request decides by the failure it is shown: true from
// failConnectWait keeps it in the queue.
void HttpsServerAgent::RequestQueue::failWaiting(const VrResult& failure, std::list<std::shared_ptr<VrTask> >& tasks,
                                                 std::list<IHttpRequestPtr>& dropped) {
    VrScopedLock lock(_mutex);
    std::list<IHttpRequestPtr>::iterator it = _requests.begin();
    while (it != _requests.end()) {
        std::shared_ptr<VrTask> task;
        if ((*it)->failConnectWait(failure, task)) {
            ++it;
            continue;
        }
        if (task) tasks.push_back(task);
        dropped.push_back(*it);
        it = _requests.erase(it);
    }
}

// ---- the agent ----

HttpsServerAgent::HttpsServerAgent(const sockets::jinet::IHttpsSocketProviderPtr& socketProvider,
                                   const sockets::jinet::IJInetLinkConnectMonitorPtr& linkMonitor,
                                   vrint32 schedulerId, const IHttpsManagedHostFactoryPtr& hostFactory)
    : _socketProvider(socketProvider),
      _linkMonitor(linkMonitor),
      _schedulerId(schedulerId),
      _hostFactory(hostFactory),
      _shutdown(false) {}

HttpsServerAgent::~HttpsServerAgent() {
    // The host manager's own destructor lets its hosts go without calling them.
    HttpsHostManagerPtr manager;
    manager.swap(_hostManager);
    // Requests can outlive the agent, for instance through a caller's handle, so both dispatched
    // and queued ones lose their plain pointer to it here. Unlike shutdown, this does not end
    // them.
    detachDispatched();
    std::list<IHttpRequestPtr> requests = _exchangeQueue.takeAll();
    std::list<IHttpRequestPtr> downloads = _downloadQueue.takeAll();
    // splice moves the list nodes without copying and leaves downloads empty, so one loop covers
    // both queues.
    requests.splice(requests.end(), downloads);
    for (std::list<IHttpRequestPtr>::iterator it = requests.begin(); it != requests.end(); ++it)
        (*it)->setQueueHost(NULL);
}

// The monitor is given a weak pointer, so registering hands over no ownership of the agent. During
// destruction the lock fails and the result is empty.
std::weak_ptr<sockets::jinet::IJInetLinkConnectListener> HttpsServerAgent::linkListener() {
    HttpsServerAgentPtr self = weak_from_this().lock();
    if (!self) return std::weak_ptr<sockets::jinet::IJInetLinkConnectListener>();
    return std::static_pointer_cast<sockets::jinet::IJInetLinkConnectListener>(self);
}

VrResult HttpsServerAgent::start() {
    if (_linkMonitor) _linkMonitor->addListener(linkListener());
    return VrResult(VrError::eNoError);
}

void HttpsServerAgent::post(const sockets::jscheduler::ISchedulerTaskPtr& task) {
    sockets::jscheduler::JSchedulerInterface::postTask(_schedulerId, task, false);
}

void HttpsServerAgent::enqueue(RequestQueue& queue, const IHttpRequestPtr& request) {
    if (!request) return;
    HttpsServerAgentPtr self = weak_from_this().lock();
    if (!self) return;
    // Refused before it is queued, because shutdown empties the queues once and kickoff does
    // nothing afterwards.
    if (_shutdown.load()) {
        // As at shut-down: the request never ran, so this ends it without a word.
        request->cancelActive();
        return;
    }
    // The host is set before the request becomes visible in the queue, because from then on the
    // scheduler thread may take it and a cancel must find its way back here.
    request->setQueueHost(this);
    // Appended before the task is posted, so that the kickoff finds it.
    queue.append(request);
    try {
        post(std::make_shared<KickoffTask>(self));
    } catch (const std::bad_alloc&) {
        // The request waits for the next host event, or fails when its wait runs out.
    }
}

void HttpsServerAgent::enqueueExchange(const IHttpRequestPtr& request) { enqueue(_exchangeQueue, request); }

void HttpsServerAgent::enqueueDownload(const IHttpRequestPtr& request) { enqueue(_downloadQueue, request); }

void HttpsServerAgent::kickoff(IScheduler* scheduler) {
    if (_shutdown.load()) return;
    // Created here and not in the constructor because the manager needs the scheduler, which
    // arrives with the task. If creation fails, the requests stay queued and the next kickoff
    // tries again.
    if (!_hostManager) {
        HttpsHostManagerPtr manager;
        if (HttpsHostManager::create(_hostFactory, _socketProvider, scheduler, manager).isError()) return;
        std::shared_ptr<IHttpsHostManagerListener> listener =
            std::static_pointer_cast<IHttpsHostManagerListener>(shared_from_this());
        manager->setListener(listener);
        // Stored after the listener is set, so the manager in use can report its host events.
        _hostManager = manager;
    }
    processQueues();
}

void HttpsServerAgent::dispatchExchange(const HttpsHostManagerPtr& manager) {
    IHttpRequestPtr request = _exchangeQueue.takeFirst();
    // The queue may be empty by now, although processQueues saw a length above zero: a cancel from
    // another thread can take the request out in between.
    if (!request) return;
    if (manager->assignExchange(request))
        noteDispatched(request);
    else
        _exchangeQueue.putBack(request);
}

void HttpsServerAgent::dispatchDownload(const HttpsHostManagerPtr& manager) {
    IHttpRequestPtr request = _downloadQueue.takeFirst();
    if (!request) return;
    if (manager->assignDownload(request))
        noteDispatched(request);
    else
        _downloadQueue.putBack(request);
}

// Entries of requests that no longer exist are removed on each addition, so the list does not grow
// with the number of requests ever served.
void HttpsServerAgent::noteDispatched(const IHttpRequestPtr& request) {
    std::list<std::weak_ptr<IHttpRequest> >::iterator it = _dispatched.begin();
    while (it != _dispatched.end()) it = it->expired() ? _dispatched.erase(it) : ++it;
    _dispatched.push_back(request);
}

void HttpsServerAgent::detachDispatched() {
    std::list<std::weak_ptr<IHttpRequest> > dispatched;
    dispatched.swap(_dispatched);
    for (std::list<std::weak_ptr<IHttpRequest> >::iterator it = dispatched.begin(); it != dispatched.end(); ++it) {
        // The lock keeps the request alive during the call, and gives nothing for one that is
        // already gone.
        IHttpRequestPtr request = it->lock();
        if (request) request->setQueueHost(NULL);
    }
}

void HttpsServerAgent::processQueues() {
    // Held locally: a request's start may end in a shut-down that drops the member.
    HttpsHostManagerPtr manager = _hostManager;
    if (!manager || _shutdown.load()) return;
    // While the link is down the requests stay queued; ConnectionEstablishedTask comes back here
    // when it returns. Without a monitor the link counts as up.
    if (_linkMonitor && !_linkMonitor->isLinkConnected(NULL)) return;
    // The first exchange and the first download each get a chance when their kind has no busy
    // host, so a long queue of one kind does not hold up the other.
    if (!manager->hasBusyExchangeHost() && _exchangeQueue.length() > 0) {
        if (manager->prepareExchangeHost()) dispatchExchange(manager);
    }
    if (!manager->hasBusyDownloadHost() && _downloadQueue.length() > 0) {
        if (manager->prepareDownloadHost()) dispatchDownload(manager);
    }
    // A second exchange may go out on a further host. With three queued, no busy host and both
    // steps succeeding, this call sends the first two and the third waits for a later event.
    // Downloads have no such second step.
    if (_exchangeQueue.length() > 0) {
        // Connections still being set up will report through the listener, so no more are asked
        // for until then, unless a host is idle.
        if (manager->hasPendingHosts() && !manager->hasIdleHost()) return;
        if (manager->prepareExchangeHost()) dispatchExchange(manager);
    }
}

void HttpsServerAgent::onHostAvailable() { processQueues(); }

void HttpsServerAgent::onHostConnectFailed() {
    HttpsHostManagerPtr manager = _hostManager;
    // A certificate that failed verification fails again: the waiting requests end now, with it,
    // rather than at the end of their wait.
    if (manager && sockets::jinet::isCertificateVerifyFailure(manager->getLastConnectFailure().getCode()) &&
        !manager->hasConnectedHost() && !manager->hasPendingHosts()) {
        std::list<std::shared_ptr<VrTask> > tasks;
        std::list<IHttpRequestPtr> dropped;
        _exchangeQueue.failWaiting(manager->getLastConnectFailure(), tasks, dropped);
        _downloadQueue.failWaiting(manager->getLastConnectFailure(), tasks, dropped);
        // The requests forget this agent before their tasks run, since they are no longer in its
        // queues.
        for (std::list<IHttpRequestPtr>::iterator it = dropped.begin(); it != dropped.end(); ++it)
            (*it)->setQueueHost(NULL);
        IScheduler* scheduler = manager->getScheduler();
        for (std::list<std::shared_ptr<VrTask> >::iterator it = tasks.begin(); it != tasks.end() && scheduler; ++it)
            scheduler->runDetachedTask(*it);
    }
    // Reached after every kind of connect failure, so requests that are still waiting get another
    // attempt.
    processQueues();
}

void HttpsServerAgent::onHostLost() {
    HttpsHostManagerPtr manager = _hostManager;
    if (!manager) return;
    // While another connection is up, the wait clocks run on unchanged.
    if (!manager->hasConnectedHost()) {
        // The wait starts again for everyone: no connection was left to serve them.
        std::list<IHttpRequestPtr> waiting = _exchangeQueue.copy();
        std::list<IHttpRequestPtr> downloads = _downloadQueue.copy();
        waiting.splice(waiting.end(), downloads);
        for (std::list<IHttpRequestPtr>::iterator it = waiting.begin(); it != waiting.end(); ++it)
            (*it)->resetWaitClock();
    }
    processQueues();
}

// Posts a task because processQueues uses the host manager without a lock and this call comes on
// the monitor's thread. If memory for the task runs out, the queues move on at the next host event
// or new request.
void HttpsServerAgent::linkConnectionEstablished(vrint32 /*linkType*/) {
    HttpsServerAgentPtr self = weak_from_this().lock();
    if (!self) return;
    try {
        post(std::make_shared<ConnectionEstablishedTask>(self));
    } catch (const std::bad_alloc&) {
    }
}

void HttpsServerAgent::linkConnectionLost() {}

void HttpsServerAgent::defaultRouteChanged() {}

void HttpsServerAgent::idleTick(IScheduler* scheduler) {
    HttpsHostManagerPtr manager = _hostManager;
    if (!manager) return;
    // Read once, so both queues are judged by the same connection state.
    bool connected = manager->hasConnectedHost();
    std::list<std::shared_ptr<VrTask> > tasks;
    std::list<IHttpRequestPtr> dropped;
    _exchangeQueue.expire(connected, tasks, dropped);
    _downloadQueue.expire(connected, tasks, dropped);
    for (std::list<IHttpRequestPtr>::iterator it = dropped.begin(); it != dropped.end(); ++it)
        (*it)->setQueueHost(NULL);
    if (scheduler == NULL) return;
    for (std::list<std::shared_ptr<VrTask> >::iterator it = tasks.begin(); it != tasks.end(); ++it)
        scheduler->runDetachedTask(*it);
}

void HttpsServerAgent::cancelRequest(IHttpRequest* request) {
    if (request == NULL) return;
    // The returned reference keeps the request alive until its queue host is cleared, even if the
    // queue held the last one.
    IHttpRequestPtr removed = _exchangeQueue.remove(request);
    if (!removed) removed = _downloadQueue.remove(request);
    if (removed) {
        removed->setQueueHost(NULL);
        return;
    }
    HttpsServerAgentPtr self = weak_from_this().lock();
    if (!self) return;
    try {
        // Found in neither queue, so it may be running on a host, which must be dealt with on the
        // scheduler thread.
        post(std::make_shared<CancelTask>(self, request));
    } catch (const std::bad_alloc&) {
    }
}

void HttpsServerAgent::cancelRunning(IHttpRequest* request) {
    HttpsHostManagerPtr manager = _hostManager;
    // After shutdown there is no manager, and a cancel task that arrives late ends here.
    if (manager) manager->cancelRequest(request);
}

void HttpsServerAgent::shutdown() {
    // exchange sets the flag and tells whether it was set before, so a second call returns at
    // once. Setting it first also stops enqueue from accepting requests and kickoff from creating
    // a new manager while the rest is taken down.
    if (_shutdown.exchange(true)) return;
    // Not used below, but it holds the agent until the end of the method, in case one of the
    // following steps drops the last other reference.
    HttpsServerAgentPtr self = weak_from_this().lock();
    if (_linkMonitor) _linkMonitor->removeListener(linkListener());
    std::list<IHttpRequestPtr> requests = _exchangeQueue.takeAll();
    std::list<IHttpRequestPtr> downloads = _downloadQueue.takeAll();
    requests.splice(requests.end(), downloads);
    // Queued requests never ran: this ends them without a listener call.
    for (std::list<IHttpRequestPtr>::iterator it = requests.begin(); it != requests.end(); ++it) {
        (*it)->cancelActive();
        (*it)->setQueueHost(NULL);
    }
    // Done before the hosts stop, so a request that ends with its host no longer refers back to
    // this agent.
    detachDispatched();
    HttpsHostManagerPtr manager;
    // The member is emptied before the manager shuts down, so a host event raised by that shutdown
    // finds no manager and starts no new work.
    manager.swap(_hostManager);
    if (manager) manager->shutdown();
}

}  // namespace http
}  // namespace comm
