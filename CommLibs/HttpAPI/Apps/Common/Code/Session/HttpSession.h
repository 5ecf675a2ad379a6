#pragma once
// An HTTP session: one single-threaded scheduler (its own, or one it is lent) on which its URI
// parses, server agents, connections and exchanges run, with its cookie jar and the agents'
// table. A periodic idle task ends unused agents and expired cookies.
#include <atomic>
#include <memory>
#include <thread>
#include "HttpCookieManager.h"
#include "HttpServerAgentManager.h"
#include "HttpUriParser.h"
#include "IBandwidthManager.h"
#include "IHttpSessionOpaque.h"
#include "IScheduler.h"
#include "VrMutex.h"
#include "VrResult.h"

namespace comm {
namespace http {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    enum : vruint32 {
        kDefaultIdleTimeoutSeconds = 300,
        kIdlePeriodMs = 5000,
        kStartupWaitMs = 1000,
        kLoopTimeoutMs = 20
    };

    HttpSession();
    ~HttpSession();

    // A scheduler of its own, named "http<n>", then start-up.
    VrResult init(vruint32 inetSessionId);
    // A scheduler the session does not own and leaves running.
    VrResult initOnScheduler(vruint32 inetSessionId, vrint32 schedulerId);
    // Once; returns as soon as the scheduler has started the shut-down work. Called on the
    // scheduler thread itself, it does that work at once.
    void shutdown();

    VrResult setIdleTimeout(vruint32 seconds);
    VrResult getIdleTimeout(vruint32& seconds);
    VrResult enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr& manager, vruint32 value1,
                                       vruint32 value2, vruint32 value3);
    // Appends the jar's matching cookies to header.
    VrResult getCookies(const VrString& host, const VrString& path, bool includeHttpOnly, bool secureChannel,
                        VrString& header);
    // The outcome arrives on the listener, on the scheduler's "Notify" thread.
    VrResult parseUri(const VrString& uri, const IHttpUriParseListenerPtr& listener);
    VrResult getServerAgent(const HttpServerAddressLists& key, IHttpServerAgentFactory* factory,
                            IHttpServerAgentPtr& out);
    void releaseServerAgent(const HttpServerAddressLists& key);
    std::shared_ptr<HttpCookieManager>& getCookieJar() { return _cookieJar; }

    vrint32 getSchedulerId() const { return _schedulerId.load(); }
    // For tests: the agents' table, under the session's lock.
    size_t getAgentCount();
    vruint32 getAgentUseCount(const HttpServerAddressLists& key);

private:
    class StartupTask;
    class ShutdownTask;
    class IdleTask;

    VrResult startup();
    VrResult onStartup(sockets::jscheduler::IScheduler* scheduler);
    void onIdle(sockets::jscheduler::IScheduler* scheduler);
    void onShutdown(sockets::jscheduler::IScheduler* scheduler);

    vruint32 _inetSessionId;
    std::atomic<vrint32> _schedulerId;
    bool _ownsScheduler;
    bool _isShutdown;
    VrMutex _mutex;
    HttpServerAgentManager _agentManager;
    vruint32 _idleTimeoutSeconds;
    HttpUriParseManagerPtr _uriParseManager;
    IHttpBandwidthStreamFactoryPtr _bandwidthFactory;
    std::shared_ptr<IdleTask> _idleTask;
    std::shared_ptr<HttpCookieManager> _cookieJar;
    // Set by start-up: a shut-down from this thread could not wait for its own task.
    std::atomic<std::thread::id> _schedulerThread;
    std::atomic<sockets::jscheduler::IScheduler*> _scheduler;
};

typedef std::shared_ptr<HttpSession> HttpSessionPtr;

class HttpSessionExternal : public IHttpSessionOpaque {
public:
    explicit HttpSessionExternal(const HttpSessionPtr& session) : _session(session) {}
    ~HttpSessionExternal() override;

    VrResult setIdleTimeout(vruint32 seconds) override;
    VrResult getIdleTimeout(vruint32& seconds) override;
    VrResult enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr& manager, vruint32 value1,
                                       vruint32 value2, vruint32 value3) override;
    VrResult getCookies(const VrString& host, const VrString& path, bool includeHttpOnly, bool secureChannel,
                        VrString& header) override;
    VrResult shutdown() override;

    HttpSessionPtr getSession() const { return _session; }

private:
    HttpSessionPtr _session;
};

}  // namespace http
}  // namespace comm
