// A 1 GiB download through a client session of the HTTP client library (URL parse, server agent,
// pooled request host over the network start-up's HTTPS provider, the download request's push
// submitter and its writer thread) beside `curl -o`, on the same loopback nginx (TLS 1.2, one
// cipher for both, ECDHE-RSA-AES256-GCM-SHA384):
//   file         createFileDownload into a file, beside curl -o FILE;
//   push_stream  createPushStreamDownload to a listener that drops the chunks, beside
//                curl -o /dev/null.
// Each benchmark runs both clients per round, a warm-up round and three measured rounds, and
// reports medians: MiB/s, client CPU seconds per GiB (all of this process's threads for the
// library, the child's rusage for curl), peak RSS in MiB (this process's high-water mark, reset
// before each round; curl's ru_maxrss) and the ratios library/curl. Each client truncates and
// rewrites its own output file every round, so both write into page-cache pages freed a moment
// before: in a virtual machine that hands freed memory back to its host, a file unlinked and
// written anew seconds later costs several times the system time, which would favour whichever
// client runs second. Certificates are minted at start and trusted through SSL_CERT_FILE; the
// configuration store lives in a temporary folder. Pin the run to two cores, e.g. taskset -c 2,3:
// nginx runs on the last, the clients on the first.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSite.h"
#include "BenchHttpUtil.h"
#include "HttpClientTestUtil.h"
#include "InetAPI_Config.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrPreferences.h"

extern char** environ;

using namespace comm::http;
using namespace comm::httpclient;

namespace {

const size_t kMiB = size_t(1) << 20;
const size_t kDownload = 1024 * kMiB;
const int kRounds = 3;
const char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";

double processCpu() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return vrbench::cpuSeconds(u);
}

// This process's resident high-water mark in KiB ("VmHWM"), and its reset.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    return 0;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Site {
    Site() {
        vrtest::MintedCert leaf;
        vrbench::mintLocalhostCerts(dir, root, leaf);
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        vrbench::pinCpu(true);  // nginx inherits it
        vrtest::NginxOptions options;
        options.serverDirectives = std::string("ssl_ciphers ") + kCipher + ";";
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key"), options));
        vrbench::pinCpu(false);
        vrbench::makeSparseFile(nginx->root() + "/big.bin", kDownload);
        url = "https://localhost:" + std::to_string(nginx->port()) + "/big.bin";
        vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/Vantrel/BenchClientDownload";
        started = InetAPI::initializeWithConfig(config, VrQueryString());
    }
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::string url;
    VrResult started;
};

Site& site() { return vrbench::processPeer<Site>(); }

// Waits for the one end a download reports.
class End {
public:
    void set(bool ok, const std::string& what) {
        std::lock_guard<std::mutex> lock(_mutex);
        _done = true;
        _ok = ok;
        _what = what;
        _cv.notify_all();
    }
    bool wait(std::string& what) {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait_for(lock, std::chrono::minutes(10), [this] { return _done; });
        what = _what;
        return _done && _ok;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false, _ok = false;
    std::string _what;
};

class FileEnd : public IHttpFileDownloadListener {
public:
    VrResult handleSuccess(const HttpResponseInfo& r) override {
        end.set(r.status == 200, "status " + std::to_string(r.status));
        return VrResult(VrError::eNoError);
    }
    VrResult handleRefused(const HttpResponseInfo& r, const VrMemBlock&) override {
        end.set(false, "refused " + std::to_string(r.status));
        return VrResult(VrError::eNoError);
    }
    VrResult handleFailure(const VrResult& f) override {
        end.set(false, f.getMessage());
        return VrResult(VrError::eNoError);
    }
    End end;
};

class DroppingStream : public IHttpPushStreamDownloadListener {
public:
    VrResult handleHeaders(const HttpResponseInfo&) override { return VrResult(VrError::eNoError); }
    VrResult handleRefused(const HttpResponseInfo& r, const VrMemBlock&) override {
        end.set(false, "refused " + std::to_string(r.status));
        return VrResult(VrError::eNoError);
    }
    VrResult handleData(const VrMemBlock& chunk) override {
        received += chunk.getSize();
        return VrResult(VrError::eNoError);
    }
    VrResult handleSuccess() override {
        end.set(received == kDownload, std::to_string(received) + " bytes");
        return VrResult(VrError::eNoError);
    }
    VrResult handleFailure(const VrResult& f) override {
        end.set(false, f.getMessage());
        return VrResult(VrError::eNoError);
    }
    End end;
    size_t received = 0;
};

typedef vrbench::ChildRun Run;

// One download through a new client session (its session, connection and TLS set-up included).
Run library(bool toFile) {
    Site& s = site();
    Run run;
    const std::string path = s.dir.file("library.out");
    resetPeakRss();
    auto start = std::chrono::steady_clock::now();
    double cpu0 = processCpu();
    {
        IHttpClientSessionPtr client = vrtest::makeClientSession();
        if (!client) return run;
        HttpRequestInfo request;
        request.host = "localhost";
        request.uri = s.url.c_str();
        std::string what;
        if (toFile) {
            auto listener = std::make_shared<FileEnd>();
            IHttpFileDownloadPtr handle;
            if (client->createFileDownload(request, NULL, 600000, false, true, path.c_str(), NULL, listener, handle)
                    .isError())
                return run;
            run.ok = listener->end.wait(what);
        } else {
            auto listener = std::make_shared<DroppingStream>();
            IHttpPushStreamDownloadPtr handle;
            if (client->createPushStreamDownload(request, NULL, 600000, false, true, NULL, listener, handle).isError())
                return run;
            run.ok = listener->end.wait(what);
        }
        if (!run.ok) fprintf(stderr, "library: %s\n", what.c_str());
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = processCpu() - cpu0;
    run.rssMiB = peakRssKiB() / 1024.0;
    if (toFile) {
        struct stat st;
        run.ok = run.ok && stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kDownload;
    }
    return run;
}

// The same download by curl (TLS 1.2 only, the same cipher); its CPU and peak RSS from wait4.
Run curl(bool toFile) {
    Site& s = site();
    const std::string out = toFile ? s.dir.file("curl.out") : "/dev/null";
    std::vector<std::string> args = {"curl", "-s", "-S", "--fail", "--tlsv1.2", "--tls-max", "1.2", "--ciphers",
                                     kCipher, "--cacert", s.dir.file("ca.pem"), "-o", out, s.url};
    return vrbench::runChild(args);
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Run median(const std::vector<Run>& runs) {
    Run m;
    std::vector<double> seconds, cpu, rss;
    for (const Run& r : runs) {
        seconds.push_back(r.seconds);
        cpu.push_back(r.cpu);
        rss.push_back(r.rssMiB);
    }
    m.seconds = medianOf(seconds);
    m.cpu = medianOf(cpu);
    m.rssMiB = medianOf(rss);
    m.ok = true;
    return m;
}

void BM_ClientDownload1GiB(benchmark::State& state, bool toFile) {
    if (site().started.isError()) {
        state.SkipWithError("network start-up failed");
        return;
    }
    for (auto _ : state) {
        std::vector<Run> l, c;
        // The first round only warms up: each client then overwrites the file it wrote before.
        for (int i = 0; i <= kRounds; ++i) {
            Run lr = library(toFile), cr = curl(toFile);
            if (!lr.ok || !cr.ok) {
                state.SkipWithError("download failed");
                return;
            }
            if (i == 0) continue;
            l.push_back(lr);
            c.push_back(cr);
        }
        unlink(site().dir.file("library.out").c_str());
        unlink(site().dir.file("curl.out").c_str());
        Run ml = median(l), mc = median(c);
        state.SetIterationTime(ml.seconds);
        const double mib = double(kDownload) / kMiB, gib = mib / 1024;
        state.counters["library_MiBps"] = mib / ml.seconds;
        state.counters["curl_MiBps"] = mib / mc.seconds;
        state.counters["speed_ratio"] = mc.seconds / ml.seconds;
        state.counters["library_cpu_s_per_GiB"] = ml.cpu / gib;
        state.counters["curl_cpu_s_per_GiB"] = mc.cpu / gib;
        state.counters["cpu_ratio"] = ml.cpu / mc.cpu;
        state.counters["library_peak_rss_MiB"] = ml.rssMiB;
        state.counters["curl_peak_rss_MiB"] = mc.rssMiB;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_ClientDownload1GiB, file, true)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_ClientDownload1GiB, push_stream, false)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
