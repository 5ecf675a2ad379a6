#pragma once
// Downloads run as the library runs them: a request host over the connection library's HTTPS
// provider to nginx (TLS 1.2, minted chain), and listeners that record what the downloads tell
// them, with the threads they were told on.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsRequestHost.h"
#include "IHttpDownload.h"
#include "VrNginxTestUtil.h"

namespace vrtest {

// nginx (TLS 1.2, the network layer's minted "localhost" chain) whose log of bytes sent per
// request (nginx's "combined" format) the test can read besides its access log.
class DownloadNginx {
public:
    // extra: further directives of the server block (e.g. a location that redirects).
    explicit DownloadNginx(const NetworkLayer& network, const std::string& extra = "")
        : nginx(dir, network.cert(), network.key(), options(extra)) {}
    std::string bytesLog() const { return readFile(dir.file("bytes.log")); }
    // The bytes nginx sent for the first "combined" line of a GET of uri; -1 until there is one.
    long long bytesSent(const std::string& uri) const {
        std::istringstream in(bytesLog());
        for (std::string line; std::getline(in, line);) {
            if (line.find("GET " + uri + " ") == std::string::npos) continue;
            // ... "GET /uri HTTP/1.1" status bytes "referer" "agent"
            size_t quote = line.find("\" ", line.find("GET "));
            if (quote == std::string::npos) return -1;
            std::istringstream fields(line.substr(quote + 2));
            long long status = 0, bytes = -1;
            fields >> status >> bytes;
            return bytes;
        }
        return -1;
    }

    TempDir dir;
    NginxServer nginx;

private:
    NginxOptions options(const std::string& extra) const {
        NginxOptions o;
        // A server-level access_log replaces the http-level one: keep that one too.
        o.serverDirectives = "access_log " + dir.file("nginx/logs/access.log") + " conn; access_log " +
                             dir.file("bytes.log") + " combined; " + extra;
        return o;
    }
};

// What a file download told its listener; safe to read from any thread.
class RecordingFileListener : public comm::http::IHttpFileDownloadListener {
public:
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response) override {
        return _record("success", response, "");
    }
    VrResult handleRefused(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override {
        return _record("refused", response, std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()));
    }
    VrResult handleFailure(const VrResult& failure) override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back("failure");
        result = failure;
        calls.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return events;
    }
    std::atomic<int> calls{0};
    comm::http::HttpResponseInfo response;
    std::string body;
    VrResult result;

private:
    VrResult _record(const char* what, const comm::http::HttpResponseInfo& r, const std::string& b) {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back(what);
        response = r;
        body = b;
        calls.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    std::mutex _mutex;
    std::vector<std::string> events;
};

// What a push-stream download told its listener: notifications in order, the chunks' bytes, and
// the threads of both kinds of call.
class RecordingPushListener : public comm::http::IHttpPushStreamDownloadListener {
public:
    VrResult handleHeaders(const comm::http::HttpResponseInfo& r) override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back("headers");
        response = r;
        notifyThreads.push_back(std::this_thread::get_id());
        return VrResult(VrError::eNoError);
    }
    VrResult handleRefused(const comm::http::HttpResponseInfo& r, const VrMemBlock& b) override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back("refused");
        response = r;
        body.assign(reinterpret_cast<const char*>(b.getData()), b.getSize());
        ends.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    VrResult handleData(const VrMemBlock& chunk) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ++chunks;
            chunkSizes.push_back(chunk.getSize());
            dataThreads.push_back(std::this_thread::get_id());
            if (chunks == failOnChunk) return VrResult(VrError::eUserCanceled, "listener stops");
            data.append(reinterpret_cast<const char*>(chunk.getData()), chunk.getSize());
            if (chunks == hookOnChunk) hook = onChunk;
        }
        received.store(data.size());
        if (hook) hook();
        return VrResult(VrError::eNoError);
    }
    VrResult handleSuccess() override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back("success");
        notifyThreads.push_back(std::this_thread::get_id());
        ends.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    VrResult handleFailure(const VrResult& failure) override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back("failure");
        result = failure;
        notifyThreads.push_back(std::this_thread::get_id());
        ends.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return events;
    }
    std::string bytes() {
        std::lock_guard<std::mutex> lock(_mutex);
        return data;
    }

    // Set before the download starts.
    int failOnChunk = -1;
    int hookOnChunk = -1;
    std::function<void()> onChunk;

    std::atomic<int> ends{0};
    std::atomic<size_t> received{0};
    std::mutex _mutex;
    std::vector<std::string> events;
    comm::http::HttpResponseInfo response;
    std::string body;
    std::string data;
    int chunks = 0;
    std::vector<size_t> chunkSizes;  // refused ones too
    VrResult result;
    std::vector<std::thread::id> dataThreads;
    std::vector<std::thread::id> notifyThreads;
};

// One request host on a hand-run scheduler over the connection library's provider for
// "localhost" and the port; its manager's reports are recorded.
class DownloadHostRig {
public:
    explicit DownloadHostRig(unsigned short port,
                             const comm::http::IHttpBandwidthStreamFactoryPtr& bandwidth = NULL)
        : provider(std::make_shared<CountingProvider>(port)), hostListener(std::make_shared<RecordingHostListener>()) {
        comm::http::HttpsManagedHostFactory factory(bandwidth);
        comm::http::IHttpsManagedHostPtr made;
        created = factory.createHost(&scheduler, hostListener, made);
        host = std::dynamic_pointer_cast<comm::http::HttpsRequestHost>(made);
    }
    ~DownloadHostRig() {
        if (host) host->close();
        host.reset();
        // Lets the close's work settle before the scheduler goes.
        for (int i = 0; i < 5; ++i) scheduler.runOnce(1);
    }
    bool connect(vruint32 limitMs = 60000) {
        if (!host || !provider->inner) return false;
        host->connect(provider);
        return runUntil([&] { return !hostListener->reports.empty(); }, limitMs) &&
               hostListener->reports.back() == "connected";
    }
    // Runs the scheduler until done() holds or the bound passes; answers done().
    bool runUntil(const std::function<bool()>& done, vruint32 limitMs = 60000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            scheduler.runOnce(5);
        }
        return true;
    }

    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<CountingProvider> provider;
    std::shared_ptr<RecordingHostListener> hostListener;
    std::shared_ptr<comm::http::HttpsRequestHost> host;
    VrResult created;
};

inline comm::http::HttpRequestInfo downloadInfo(vruint32 method, const std::string& uri, unsigned short port) {
    comm::http::HttpRequestInfo info;
    info.method = method;
    info.host = VrString(("localhost:" + std::to_string(port)).c_str());
    info.uri = VrString(uri.c_str());
    return info;
}

}  // namespace vrtest
