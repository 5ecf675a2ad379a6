/*
 * Runs a session on a scheduler that it either creates or borrows. Start-up posts a task to the
 * scheduler thread and waits for it; that task registers a periodic idle task, which sweeps unused
 * agents and purges expired cookies. Calls from other threads share the agent table, cookie jar
 * and settings with that thread under _mutex. Shut-down sets _isShutdown first, so that later
 * calls can be turned away, and then cancels the idle task and ends the agents on the scheduler
 * thread. HttpSessionExternal forwards to a session and shuts it down when destroyed.
 */
#include "HttpSession.h"

#include <new>

#include "HttpBandwidthStream.h"
#include "JSchedulerInterface.h"
#include "VrAssert.h"
#include "VrEvent.h"
#include "VrString.h"

namespace comm {
namespace http {

namespace {
// Only names scheduler threads: sessions initialised one after another all run on "http1".
std::atomic<vruint32> s_sessionCount(0);

VrResult noMemory(const char* file, vrint32 line) { return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL); }
}  // namespace

// Carries the result of onStartup from the scheduler thread to the thread blocked in startup. The
// shared pointer keeps the session alive even if that thread stops waiting before the task has
// run.
class HttpSession::StartupTask : public sockets::jscheduler::ISchedulerTask {
public:
    // Manual reset keeps the event set, so a wait that begins after the task has finished returns
    // at once.
    explicit StartupTask(const HttpSessionPtr& session)
        : _session(session), _result(VrError::eNoError), _event("HttpSessionStartupTask", VrEvent::eManualReset) {}
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override {
        VrResult result = _session->onStartup(scheduler);
        {
            // The result is stored before the event is set; in the other order a woken waiter
            // could read the initial eNoError.
            VrScopedLock lock(_resultMutex);
            _result = result;
        }
        _event.set();
    }
    VrResult wait(vruint32 timeoutMs) { return _event.wait(timeoutMs); }
    VrResult getResult() {
        VrScopedLock lock(_resultMutex);
        return _result;
    }

private:
    HttpSessionPtr _session;
    VrMutex _resultMutex;
    VrResult _result;
    VrEvent _event;
};

// Owns a reference to the session because the waiting caller is let go before onShutdown runs, and
// may drop its own reference meanwhile.
class HttpSession::ShutdownTask : public sockets::jscheduler::ISchedulerTask {
public:
    explicit ShutdownTask(const HttpSessionPtr& session)
        : _session(session), _event("HttpSessionShutdownTask", VrEvent::eManualReset) {}
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override {
        // The caller goes on (and may destroy the scheduler) while the agents are shut down here.
        _event.set();
        _session->onShutdown(scheduler);
    }
    VrResult wait() { return _event.wait(kVrWaitInfinite); }

private:
    HttpSessionPtr _session;
    VrEvent _event;
};

// The session holds this task, so a shared pointer back would form a cycle and neither would be
// freed.
class HttpSession::IdleTask : public sockets::jscheduler::ISchedulerTask, public std::enable_shared_from_this<IdleTask> {
public:
    explicit IdleTask(const std::weak_ptr<HttpSession>& session) : _session(session) {}
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override {
        // The locked pointer keeps the session alive until this tick is over.
        HttpSessionPtr session = _session.lock();
        if (!session) {
            // Released without shut-down: a registered idle task keeps nothing alive.
            scheduler->cancelTask(shared_from_this());
            return;
        }
        session->onIdle(scheduler);
    }

private:
    std::weak_ptr<HttpSession> _session;
};

// A default thread id equals that of no running thread, so shutdown cannot mistake its caller for
// the scheduler thread before onStartup has recorded the real one.
HttpSession::HttpSession()
    : _inetSessionId(0),
      _schedulerId(0),
      _ownsScheduler(false),
      _isShutdown(false),
      _mutex("Thread Mutex"),
      _idleTimeoutSeconds(kDefaultIdleTimeoutSeconds),
      _schedulerThread(std::thread::id()),
      _scheduler(NULL) {
    _agentManager.setIdleTimeout(kDefaultIdleTimeoutSeconds);
}

// Does not call shutdown: ending the agents and an owned scheduler is left to the holder, as
// HttpSessionExternal does.
HttpSession::~HttpSession() {
    _cookieJar.reset();
    _idleTask.reset();
    _bandwidthFactory.reset();
    _uriParseManager.reset();
}

VrResult HttpSession::init(vruint32 inetSessionId) {
    _inetSessionId = inetSessionId;
    // The count is given back as soon as the name is made. Two calls that overlap between the add
    // and the subtract get "http1" and "http2".
    vruint32 count = s_sessionCount.fetch_add(1) + 1;
    VrString name;
    name.format("http%u", count);
    s_sessionCount.fetch_sub(1);
    vrint32 schedulerId = 0;
    VrResult created = sockets::jscheduler::JSchedulerInterface::createScheduler(name.c_str(), kLoopTimeoutMs, schedulerId);
    if (created.isError()) return VR_RESULT_WRAP(created);
    // The id and the ownership are recorded before startup can fail, so a shutdown after a failed
    // init still destroys the scheduler.
    _schedulerId.store(schedulerId);
    _ownsScheduler = true;
    VrResult started = startup();
    if (started.isError()) return VR_RESULT_WRAP(started);
    return started;
}

// The scheduler stays the caller's: shutdown takes the session's work off it but does not destroy
// it.
VrResult HttpSession::initOnScheduler(vruint32 inetSessionId, vrint32 schedulerId) {
    _inetSessionId = inetSessionId;
    _schedulerId.store(schedulerId);
    _ownsScheduler = false;
    return startup();
}

// The session must already be held by a shared_ptr, as the task takes shared_from_this. Call it
// from a thread other than the scheduler's: the wait blocks the caller, and the posted task needs
// the scheduler thread to run.
VrResult HttpSession::startup() {
    try {
        _uriParseManager = std::make_shared<HttpUriParseManager>(_schedulerId.load());
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    try {
        _cookieJar = std::make_shared<HttpCookieManager>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    std::shared_ptr<StartupTask> task;
    try {
        task = std::make_shared<StartupTask>(shared_from_this());
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    VrResult posted = sockets::jscheduler::JSchedulerInterface::postTask(_schedulerId.load(), task, true);
    if (posted.isError()) return VR_RESULT_WRAP(posted);
    // Two separate failures: the wait may run out, or onStartup may report an error. After a
    // time-out the task still holds the session and may yet complete the start-up.
    VrResult waited = task->wait(kStartupWaitMs);
    if (waited.isError()) return VR_RESULT_WRAP(waited);
    VrResult result = task->getResult();
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

VrResult HttpSession::onStartup(sockets::jscheduler::IScheduler* scheduler) {
    std::shared_ptr<IdleTask> idle;
    try {
        idle = std::make_shared<IdleTask>(std::weak_ptr<HttpSession>(shared_from_this()));
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    // Stored here because this runs on the scheduler thread, so the current thread id is the one
    // shutdown must compare with.
    _scheduler.store(scheduler);
    _schedulerThread.store(std::this_thread::get_id());
    {
        // Locked because onShutdown swaps _idleTask out under the same mutex.
        VrScopedLock lock(_mutex);
        _idleTask = idle;
    }
    scheduler->addPeriodicTask(idle, kIdlePeriodMs);
    return VrResult(VrError::eNoError);
}

void HttpSession::onIdle(sockets::jscheduler::IScheduler* scheduler) {
    VrScopedLock lock(_mutex);
    // A tick can still arrive between the flag being set and the idle task being cancelled; it
    // must leave the table alone.
    if (_isShutdown) return;
    // The agent table keeps its times on the monotonic clock.
    _agentManager.sweep(HttpServerAgentManager::nowMs(), scheduler);
    if (_cookieJar) _cookieJar->purgeExpired();
}

// Only the first call does the work. A second one returns at once, even while the first is still
// waiting for the scheduler.
void HttpSession::shutdown() {
    {
        VrScopedLock lock(_mutex);
        if (_isShutdown) return;
        _isShutdown = true;
    }
    vrint32 schedulerId = _schedulerId.load();
    // 0 is the value from the constructor: no scheduler was ever assigned, so there is nothing to
    // post to or destroy.
    if (schedulerId == 0) return;
    sockets::jscheduler::IScheduler* scheduler = _scheduler.load();
    if (scheduler != NULL && _schedulerThread.load() == std::this_thread::get_id()) {
        // A caller on the scheduler thread: the posted task could only run after this returns.
        onShutdown(scheduler);
        if (_ownsScheduler) sockets::jscheduler::JSchedulerInterface::destroyScheduler(schedulerId);
        _schedulerId.store(0);
        return;
    }
    std::shared_ptr<ShutdownTask> task;
    try {
        task = std::make_shared<ShutdownTask>(shared_from_this());
    } catch (const std::bad_alloc&) {
        task.reset();
    }
    // Waits only if the post succeeded: the wait has no time limit, and without a queued task
    // nothing would set the event. An owned scheduler is destroyed either way.
    if (task && sockets::jscheduler::JSchedulerInterface::postTask(schedulerId, task, true).isSuccess()) task->wait();
    if (_ownsScheduler) sockets::jscheduler::JSchedulerInterface::destroyScheduler(schedulerId);
    _schedulerId.store(0);
}

// Runs on the scheduler thread, from ShutdownTask or directly from shutdown. The idle task is
// taken out under the lock but cancelled after its release, so the scheduler is not called with
// the mutex held. It is empty if onStartup never got that far.
void HttpSession::onShutdown(sockets::jscheduler::IScheduler* scheduler) {
    std::shared_ptr<IdleTask> idle;
    {
        VrScopedLock lock(_mutex);
        idle.swap(_idleTask);
    }
    if (idle) scheduler->cancelTask(idle);
    VrScopedLock lock(_mutex);
    _agentManager.shutdownAll();
}

// The manager keeps milliseconds and the session keeps the seconds for getIdleTimeout: 300 is
// stored as 300000 there and 300 here. Agents already idle keep the expiry they were given.
VrResult HttpSession::setIdleTimeout(vruint32 seconds) {
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    _agentManager.setIdleTimeout(seconds);
    _idleTimeoutSeconds = seconds;
    return VrResult(VrError::eNoError);
}

VrResult HttpSession::getIdleTimeout(vruint32& seconds) {
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    seconds = _idleTimeoutSeconds;
    return VrResult(VrError::eNoError);
}

VrResult HttpSession::enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr& manager,
                                                vruint32 value1, vruint32 value2, vruint32 value3) {
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    // Without a manager every stream would fail to start on every connection: say so here.
    if (!manager) return VrResult(VrError::eBadParameter, "No bandwidth manager", __FILE__, __LINE__, NULL);
    // Built in a local first, so a failed allocation leaves the previous factory in place.
    IHttpBandwidthStreamFactoryPtr factory;
    try {
        factory = std::make_shared<HttpBandwidthStreamFactory>(manager, value1, value2, value3);
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    // Agents made from now on hand it to their hosts.
    _bandwidthFactory = factory;
    return VrResult(VrError::eNoError);
}

VrResult HttpSession::getCookies(const VrString& host, const VrString& path, bool includeHttpOnly, bool secureChannel,
                                 VrString& header) {
    // The same lock is held while onIdle purges the jar, so a header is not built from a jar being
    // changed.
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    // The jar exists only once startup has made it.
    if (!_cookieJar) return VrResult(VrError::eNotInitialized, "Error returned", __FILE__, __LINE__, NULL);
    VrResult result = _cookieJar->getCookieHeader(host, path, includeHttpOnly, secureChannel, header);
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

VrResult HttpSession::parseUri(const VrString& uri, const IHttpUriParseListenerPtr& listener) {
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    if (!_uriParseManager) return VrResult(VrError::eNotInitialized, "Error returned", __FILE__, __LINE__, NULL);
    HttpUriParserPtr parser;
    try {
        parser = std::make_shared<HttpUriParser>(uri, listener);
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    _uriParseManager->parse(parser);
    return VrResult(VrError::eNoError);
}

// Each success counts one user, to be given back by releaseServerAgent with an equal key. Since
// _isShutdown is set before onShutdown empties the table, checking it under the lock keeps new
// agents from being added afterwards.
VrResult HttpSession::getServerAgent(const HttpServerAddressLists& key, IHttpServerAgentFactory* factory,
                                     IHttpServerAgentPtr& out) {
    VrScopedLock lock(_mutex);
    VR_CHECK_STATE(!_isShutdown);
    return _agentManager.getOrCreate(key, factory, _inetSessionId, _schedulerId.load(), _bandwidthFactory, out);
}

void HttpSession::releaseServerAgent(const HttpServerAddressLists& key) {
    VrScopedLock lock(_mutex);
    // Nothing to give back by now: shut-down ends the agents whatever their use counts.
    if (_isShutdown) return;
    _agentManager.release(key, HttpServerAgentManager::nowMs());
}

// Works after shut-down as well, and gives 0 once onShutdown has emptied the table.
size_t HttpSession::getAgentCount() {
    VrScopedLock lock(_mutex);
    return _agentManager.getAgentCount();
}

vruint32 HttpSession::getAgentUseCount(const HttpServerAddressLists& key) {
    VrScopedLock lock(_mutex);
    return _agentManager.getUseCount(key);
}

// Harmless after an explicit shutdown(), since the session ignores the second call.
HttpSessionExternal::~HttpSessionExternal() {
    if (_session) _session->shutdown();
    _session.reset();
}

// Only an error is wrapped on its way out; a success is returned unchanged. The other forwarding
// calls do the same.
VrResult HttpSessionExternal::setIdleTimeout(vruint32 seconds) {
    VrResult r = _session->setIdleTimeout(seconds);
    return r.isError() ? VR_RESULT_WRAP(r) : r;
}

VrResult HttpSessionExternal::getIdleTimeout(vruint32& seconds) {
    VrResult r = _session->getIdleTimeout(seconds);
    return r.isError() ? VR_RESULT_WRAP(r) : r;
}

VrResult HttpSessionExternal::enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr& manager,
                                                        vruint32 value1, vruint32 value2, vruint32 value3) {
    VrResult r = _session->enableBandwidthManagement(manager, value1, value2, value3);
    return r.isError() ? VR_RESULT_WRAP(r) : r;
}

VrResult HttpSessionExternal::getCookies(const VrString& host, const VrString& path, bool includeHttpOnly,
                                         bool secureChannel, VrString& header) {
    VrResult r = _session->getCookies(host, path, includeHttpOnly, secureChannel, header);
    return r.isError() ? VR_RESULT_WRAP(r) : r;
}

// Reports success in every case, because the session's own shutdown returns nothing.
VrResult HttpSessionExternal::shutdown() {
    _session->shutdown();
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
