#pragma once
// Helpers of the HTTP session tests: a gate that holds a scheduler or "Notify" thread until the
// test opens it, a scheduler task running a function, a URI parse listener that keeps what it
// heard, and a look for a thread by its system name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "IHttpUriParseListener.h"
#include "IScheduler.h"
#include "VrThreadTestUtil.h"

namespace vrtest {

// Waits at most 30 s, so that a failing test cannot hang the thread it holds.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
    void wait() {
        entered.store(true);
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

class GateTask : public sockets::jscheduler::ISchedulerTask {
public:
    explicit GateTask(Gate* g) : _gate(g) {}
    void executeTask(sockets::jscheduler::IScheduler*) override { _gate->wait(); }

private:
    Gate* _gate;
};

class FnTask : public sockets::jscheduler::ISchedulerTask {
public:
    explicit FnTask(std::function<void(sockets::jscheduler::IScheduler*)> fn) : _fn(std::move(fn)) {}
    void executeTask(sockets::jscheduler::IScheduler* scheduler) override { _fn(scheduler); }

private:
    std::function<void(sockets::jscheduler::IScheduler*)> _fn;
};

// Keeps host-and-port followed by path-and-fragment, or the failure's message.
class UriOutcomeListener : public comm::http::IHttpUriParseListener {
public:
    VrResult onUriParsed(const VrString&, const VrString& hostAndPort, const comm::http::HttpServerAddressLists&,
                         const VrString& path) override {
        note(std::string(hostAndPort.c_str()) + path.c_str());
        return VrResult(VrError::eNoError);
    }
    VrResult onUriParseFailed(const VrResult& failure) override {
        note(failure.getMessage());
        return VrResult(VrError::eNoError);
    }
    std::string heard() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _heard;
    }
    std::atomic<int> calls{0};

private:
    void note(const std::string& text) {
        std::lock_guard<std::mutex> lock(_mutex);
        _heard = text;
        calls.fetch_add(1);
    }
    std::mutex _mutex;
    std::string _heard;
};

inline bool hasThread(const std::string& name) {
    auto names = vrthreadtest::allSystemThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vrtest
