#pragma once
// Stand-ins for what a server agent's connection pool drives: request hosts that connect, fail,
// close or finish on the test's cue and log every call the pool makes, the factory that makes
// them, and a request that counts what the pool and its agent do to it.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "IHttpRequest.h"
#include "IHttpsManagedHost.h"
#include "JSchedulerInterface.h"
#include "VrTask.h"

namespace vrtest {

// A request that records the agent's calls; its wait runs out when the test says so.
class CountingRequest : public comm::http::IHttpRequest {
public:
    void setQueueHost(comm::http::IHttpRequestQueueHost* queueHost) override {
        this->queueHost.store(queueHost);
        queued.fetch_add(1);
    }
    void resetWaitClock() override { waitResets.fetch_add(1); }
    bool checkConnectTimeout(bool connected, std::shared_ptr<VrTask>& task) override {
        task.reset();
        checks.fetch_add(1);
        lastConnected.store(connected);
        if (connected || !expired.load()) return true;
        task = failureTask;
        return false;
    }
    void start(sockets::jscheduler::IScheduler*, comm::http::IHttpRequestHost*) override { starts.fetch_add(1); }
    void handleResponseHeaders(const comm::http::HttpResponseInfo&) override {}
    void handleBodyData() override {}
    void handleCompleted() override {}
    void handleFailed(const VrResult&) override {}
    void cancelActive() override { activeCancels.fetch_add(1); }
    void abort() override { aborts.fetch_add(1); }

    std::atomic<comm::http::IHttpRequestQueueHost*> queueHost{NULL};
    std::atomic<int> queued{0};
    std::atomic<int> waitResets{0};
    std::atomic<int> checks{0};
    std::atomic<bool> lastConnected{false};
    std::atomic<bool> expired{false};
    std::atomic<int> starts{0};
    std::atomic<int> activeCancels{0};
    std::atomic<int> aborts{0};
    // Handed back when the wait has run out.
    std::shared_ptr<VrTask> failureTask;
};

// One pooled connection whose outcomes the test sets off. Every call from the pool is logged as
// "<call> <id>" in the shared log. Scheduler thread only.
class ScriptedHost : public comm::http::IHttpsManagedHost, public std::enable_shared_from_this<ScriptedHost> {
public:
    enum ConnectMode { eConnectOnCue, eConnectAtOnce, eFailAtOnce };

    ScriptedHost(int id, std::vector<std::string>* log, const std::weak_ptr<comm::http::IHttpsManagedHostListener>& l,
                 ConnectMode mode)
        : id(id), _log(log), _listener(l), _mode(mode) {}

    void connect(const sockets::jinet::IHttpsSocketProviderPtr& provider) override {
        note("connect");
        connectProvider = provider;
        if (_mode == eConnectAtOnce) connected();
        if (_mode == eFailAtOnce) failConnect(VrResult(VrError::eSomeError, "Failed to initiate HTTPS connection"));
    }
    void cancelConnect() override { note("cancelConnect"); }
    void assignRequest(const comm::http::IHttpRequestPtr& r) override {
        note("assign");
        request = r;
        if (r) r->start(NULL, NULL);
    }
    comm::http::IHttpRequestPtr getRequest() override { return request; }
    void cancelRequest() override {
        note("cancelRequest");
        if (request) request->cancelActive();
    }
    void park() override { note("park"); }
    void unpark() override { note("unpark"); }
    void close() override {
        note("close");
        closed = true;
    }
    bool isReusable() override { return reusable; }

    // Cues: what a real host would report.
    void connected() {
        if (auto l = _listener.lock()) l->hostConnected(shared_from_this());
    }
    void failConnect(const VrResult& why = VrResult(VrError::eSomeError, "HTTPS connect failed")) {
        if (auto l = _listener.lock()) l->hostConnectFailed(shared_from_this(), why);
    }
    void release() {
        auto self = shared_from_this();
        request.reset();
        if (auto l = _listener.lock()) l->hostReleased(self);
    }
    void closeAfterExchange() {
        auto self = shared_from_this();
        request.reset();
        if (auto l = _listener.lock()) l->hostClosed(self);
    }
    void abortExchange() {
        auto self = shared_from_this();
        request.reset();
        if (auto l = _listener.lock()) l->hostAborted(self);
    }
    void expire() {
        if (auto l = _listener.lock()) l->hostExpired(shared_from_this());
    }

    const int id;
    comm::http::IHttpRequestPtr request;
    sockets::jinet::IHttpsSocketProviderPtr connectProvider;
    bool closed = false;
    // False: the idle connection holds unread bytes or its server closed it.
    bool reusable = true;

private:
    void note(const char* call) { _log->push_back(std::string(call) + " " + std::to_string(id)); }

    std::vector<std::string>* _log;
    std::weak_ptr<comm::http::IHttpsManagedHostListener> _listener;
    ConnectMode _mode;
};

class ScriptedHostFactory : public comm::http::IHttpsManagedHostFactory {
public:
    VrResult createHost(sockets::jscheduler::IScheduler* scheduler,
                        const std::weak_ptr<comm::http::IHttpsManagedHostListener>& listener,
                        comm::http::IHttpsManagedHostPtr& out) override {
        std::lock_guard<std::mutex> hold(_mutex);
        if (fail) return VrResult(VrError::eNoMemory, "Error returned");
        lastScheduler = scheduler;
        auto host = std::make_shared<ScriptedHost>(static_cast<int>(hosts.size()) + 1, &log, listener, mode);
        hosts.push_back(host);
        log.push_back("create " + std::to_string(host->id));
        out = host;
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<ScriptedHost> host(size_t id) {
        std::lock_guard<std::mutex> hold(_mutex);
        return id >= 1 && id <= hosts.size() ? hosts[id - 1] : NULL;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(_mutex);
        return hosts.size();
    }
    // Whether the log, from entry `from` on, holds the line.
    bool logged(const std::string& line, size_t from = 0) {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i] == line) return true;
        return false;
    }

    bool fail = false;
    ScriptedHost::ConnectMode mode = ScriptedHost::eConnectOnCue;
    sockets::jscheduler::IScheduler* lastScheduler = NULL;
    // Scheduler thread only.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<ScriptedHost>> hosts;

private:
    std::mutex _mutex;
};

// A scheduler with its own thread, reached by id as a session's is; run() carries work onto it
// and waits for it.
class SchedulerThread {
public:
    // joinAll: the destructor ends the process's scheduler container too, which joins every
    // scheduler thread, so that nothing a thread keeps (OpenSSL's per-thread state) outlives the
    // test; only where no other part of the test uses the container.
    explicit SchedulerThread(const char* name = "http", bool joinAll = false) : _joinAll(joinAll) {
        sockets::jscheduler::JSchedulerInterface::initialize();
        ok = sockets::jscheduler::JSchedulerInterface::createScheduler(name, 20, id).getCode() == VrError::eNoError;
    }
    ~SchedulerThread() {
        if (ok) sockets::jscheduler::JSchedulerInterface::destroyScheduler(id);
        if (_joinAll) sockets::jscheduler::JSchedulerInterface::shutdown();
    }
    // Runs fn on the scheduler thread and waits for it (bounded): false when it did not run.
    bool run(std::function<void(sockets::jscheduler::IScheduler*)> fn) {
        auto task = std::make_shared<Task>(std::move(fn));
        std::future<void> done = task->done.get_future();
        if (sockets::jscheduler::JSchedulerInterface::postTask(id, task, true).isError()) return false;
        return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    // Asks pred on the scheduler thread until it holds (bounded).
    bool waitFor(std::function<bool(sockets::jscheduler::IScheduler*)> pred, int seconds = 30) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            bool holds = false;
            if (!run([&](sockets::jscheduler::IScheduler* s) { holds = pred(s); })) return false;
            if (holds) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    vrint32 id = 0;
    bool ok = false;

private:
    bool _joinAll;

    class Task : public sockets::jscheduler::ISchedulerTask {
    public:
        explicit Task(std::function<void(sockets::jscheduler::IScheduler*)> fn) : _fn(std::move(fn)) {}
        void executeTask(sockets::jscheduler::IScheduler* scheduler) override {
            _fn(scheduler);
            done.set_value();
        }
        std::promise<void> done;

    private:
        std::function<void(sockets::jscheduler::IScheduler*)> _fn;
    };
};

// A task for the "Notify" pool that only says it ran.
class FlagTask : public VrTask {
public:
    FlagTask() : VrTask("FlagTask", 0) {}
    VrResult execute(VrThread*) override {
        ran.store(true);
        return VrResult(VrError::eNoError);
    }
    std::atomic<bool> ran{false};
};

}  // namespace vrtest
