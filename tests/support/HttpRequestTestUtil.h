#pragma once
// Stand-ins around one request of the HTTP client library: the listener that hears its outcome,
// the queue host it is cancelled through, and a host manager that records its hosts' reports.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IHttpExchange.h"
#include "IHttpRequest.h"
#include "IHttpsManagedHost.h"

namespace vrtest {

// Records each outcome with the thread it came on; safe to read from other threads.
class RecordingExchangeListener : public comm::http::IHttpExchangeListener {
public:
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override {
        std::lock_guard<std::mutex> lock(_mutex);
        successes.push_back(response);
        bodies.push_back(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()));
        ++calls;
        return VrResult(VrError::eNoError);
    }
    VrResult handleFailure(const VrResult& failure) override {
        std::lock_guard<std::mutex> lock(_mutex);
        failures.push_back(failure);
        ++calls;
        return VrResult(VrError::eNoError);
    }
    int count() const { return calls.load(); }
    comm::http::HttpResponseInfo success(size_t i = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        return successes.at(i);
    }
    std::string body(size_t i = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        return bodies.at(i);
    }
    size_t failureCount() {
        std::lock_guard<std::mutex> lock(_mutex);
        return failures.size();
    }
    VrResult failure(size_t i = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        return failures.at(i);
    }

    std::atomic<int> calls{0};

private:
    std::mutex _mutex;
    std::vector<comm::http::HttpResponseInfo> successes;
    std::vector<std::string> bodies;
    std::vector<VrResult> failures;
};

class RecordingQueueHost : public comm::http::IHttpRequestQueueHost {
public:
    void cancelRequest(comm::http::IHttpRequest* request) override {
        std::lock_guard<std::mutex> lock(_mutex);
        cancelled.push_back(request);
    }
    std::vector<comm::http::IHttpRequest*> cancelledRequests() {
        std::lock_guard<std::mutex> lock(_mutex);
        return cancelled;
    }

private:
    std::mutex _mutex;
    std::vector<comm::http::IHttpRequest*> cancelled;
};

// Stands where the host manager will: one line per report, with a connect failure's code and
// text. Scheduler thread only.
class RecordingHostListener : public comm::http::IHttpsManagedHostListener {
public:
    void hostConnected(const comm::http::IHttpsManagedHostPtr&) override { reports.push_back("connected"); }
    void hostConnectFailed(const comm::http::IHttpsManagedHostPtr&, const VrResult& result) override {
        reports.push_back("connectFailed");
        connectFailure = result;
    }
    void hostClosed(const comm::http::IHttpsManagedHostPtr&) override { reports.push_back("closed"); }
    void hostAborted(const comm::http::IHttpsManagedHostPtr&) override { reports.push_back("aborted"); }
    void hostExpired(const comm::http::IHttpsManagedHostPtr&) override { reports.push_back("expired"); }
    void hostReleased(const comm::http::IHttpsManagedHostPtr&) override { reports.push_back("released"); }

    std::string last() const { return reports.empty() ? "" : reports.back(); }
    std::vector<std::string> reports;
    VrResult connectFailure;
};

}  // namespace vrtest
