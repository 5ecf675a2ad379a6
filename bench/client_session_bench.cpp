// Client exchanges through one client session (the session provider's session over the network
// start-up, as the uploader's REST calls make them) beside curl on the same loopback nginx
// (TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384 for both):
//   BM_Get1KiB/1 and /2   10,000 GETs of a 1 KiB file, one or two at a time: requests/s and the
//                         p50 and p99 of each request's time (curl: -w %{time_total}, one
//                         process, one config file of 10,000 URLs, --parallel-max 2 for two);
//   BM_Put1GiB            a PUT of a 1 GiB file body (curl -T): MiB/s, CPU seconds per GiB and
//                         peak RSS of the client process. The client runs in a child process of
//                         its own (this program with --put-child), so that its figures are its
//                         own, as curl's are. The body is one file of real bytes, made once
//                         beside this program (bench-cache/put-1GiB.bin, kept for later runs) and
//                         read through before each side's run, so that both read it from the page
//                         cache.
// Certificates are minted at start, the root goes to SSL_CERT_FILE and curl --cacert; the
// configuration store lives in a temporary folder. BENCH_LINK_MONITOR=off stores the switch that
// turns the link monitor off before the start (each queue pass of a server agent asks it).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSite.h"
#include "BenchHttpUtil.h"
#include "HttpClientSession.h"
#include "HttpSessionProvider.h"
#include "HttpsIoProviders.h"
#include "InetAPI_Config.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "VrClearEntry.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrPreferences.h"

extern char** environ;

using namespace comm::http;
using namespace comm::httpclient;

namespace {

const char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";
const int kGets = 10000;
const size_t kMiB = size_t(1) << 20;
const size_t kPutSize = 1024 * kMiB;

double cpuSeconds(const struct rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The folder of this program.
std::string programFolder() {
    char self[4096] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    return path.substr(0, path.rfind('/'));
}

// Reads the whole file once, so that it sits in the page cache; false when it cannot be read.
bool readThrough(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(4 * kMiB);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    close(fd);
    return n == 0;
}

// The PUT's body: kPutSize bytes of a fixed pattern that is not zeros (a fresh sparse file would
// be zero-filled by the kernel for whichever side reads it first), made once and kept beside this
// program for later runs. Empty when it cannot be made.
std::string putInput() {
    std::string folder = programFolder() + "/bench-cache";
    mkdir(folder.c_str(), 0700);
    std::string path = folder + "/put-1GiB.bin";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kPutSize) return path;
    std::string part = path + ".part";
    int fd = open(part.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string();
    std::vector<unsigned char> block(kMiB);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    bool ok = true;
    for (size_t written = 0; ok && written < kPutSize; written += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&block[i], &x, 8);
        }
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return std::string();
    }
    return path;
}

// The network layer started on a store below dir, and a client session over a new HTTP session.
struct Client {
    explicit Client(const std::string& dir) {
        vrplatform::Preferences::shared().setRoots(dir + "/user", dir + "/system");
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/Vantrel/ClientBench";
        const char* monitor = getenv("BENCH_LINK_MONITOR");
        if (monitor != NULL && strcmp(monitor, "off") == 0) {
            sockets::jinet::JInetConfig stored;
            stored.setPersistentStorage(std::make_shared<sockets::jinet::JInetPersistentRegistryStorage>());
            stored.setProductConfig(std::make_shared<sockets::jinet::JInetProductConfig>(
                1u, 1u, config.regPath, VrString(""), VrString(""), false, false));
            auto node = stored.getStorageNodes().openLinkMonitorNode();
            if (node) node->setInt32("DisableLinkMonitor", 1);
        }
        InetAPI::initializeWithConfig(config, VrQueryString());
        HttpSessionProvider::registerIoProviderFactory("https", std::make_shared<HttpsIoProviderFactory>());
        IHttpSessionOpaquePtr session;
        if (HttpSessionProvider().createSession(0, session).isSuccess())
            HttpClientSessionProvider().createSession(session, true, client);
    }
    ~Client() {
        client.reset();
        InetAPI::shutdown();
    }
    IHttpClientSessionPtr client;
};

struct Site {
    Site() {
        vrbench::mintLocalhostCerts(dir, root, leaf);
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        vrtest::NginxOptions options;
        options.serverDirectives = std::string("ssl_ciphers ") + kCipher + ";";
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key"), options));
        std::ofstream(nginx->root() + "/k1.bin") << std::string(1024, 'k');
        url = "https://localhost:" + std::to_string(nginx->port());
        client.reset(new Client(dir.path()));
    }
    ~Site() {
        client.reset();
        nginx->stop();
    }
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::string upload;
    std::string url;
    std::unique_ptr<Client> client;
};

Site& site() { return vrbench::processPeer<Site>(); }

// Counts outcomes and keeps each request's time, and wakes the sender on each.
class Timing : public IHttpExchangeListener {
public:
    typedef std::chrono::steady_clock Clock;
    VrResult handleSuccess(const HttpResponseInfo& response, const VrMemBlock& body) override {
        finish(response.status == 200 && body.getSize() == 1024);
        return VrResult(VrError::eNoError);
    }
    VrResult handleFailure(const VrResult& failure) override {
        fprintf(stderr, "exchange failed: %d %s\n", failure.getCode(), failure.getMessage());
        finish(false);
        return VrResult(VrError::eNoError);
    }
    void finish(bool ok) {
        std::lock_guard<std::mutex> lock(*mutex);
        latencies->push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok) failed->fetch_add(1);
        ++*done;
        wake->notify_all();
    }
    Clock::time_point start;
    std::mutex* mutex;
    std::condition_variable* wake;
    std::vector<double>* latencies;
    int* done;
    std::atomic<int>* failed;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct GetRun {
    double seconds = 0;
    std::vector<double> latencies;
    bool ok = false;
};

GetRun clientGets(int inFlight) {
    Site& s = site();
    GetRun run;
    std::mutex mutex;
    std::condition_variable wake;
    int done = 0;
    int started = 0;
    std::atomic<int> failed(0);
    std::vector<IHttpExchangePtr> handles(kGets);
    run.latencies.reserve(kGets);
    HttpRequestInfo info;
    info.uri = (s.url + "/k1.bin").c_str();
    auto begin = Timing::Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    while (done < kGets) {
        while (started < kGets && started - done < inFlight) {
            auto listener = std::make_shared<Timing>();
            listener->mutex = &mutex;
            listener->wake = &wake;
            listener->latencies = &run.latencies;
            listener->done = &done;
            listener->failed = &failed;
            listener->start = Timing::Clock::now();
            lock.unlock();
            VrResult r = s.client->client->createExchange(info, NULL, 30000, false, true, NULL, listener,
                                                          handles[started]);
            lock.lock();
            if (r.isError()) return run;
            ++started;
        }
        wake.wait(lock);
    }
    run.seconds = std::chrono::duration<double>(Timing::Clock::now() - begin).count();
    run.ok = failed.load() == 0;
    return run;
}

// curl with one config file of kGets URLs; each transfer's time_total on its stdout.
GetRun curlGets(int inFlight) {
    Site& s = site();
    GetRun run;
    std::string config = s.dir.file("gets.cfg");
    {
        std::ofstream out(config);
        for (int i = 0; i < kGets; ++i) out << "url = \"" << s.url << "/k1.bin\"\noutput = \"/dev/null\"\n";
    }
    std::string times = s.dir.file("times.txt");
    std::vector<std::string> args = {"curl", "-s", "-S", "--no-progress-meter", "--fail", "--tlsv1.2", "--tls-max",
                                     "1.2", "--ciphers", kCipher, "--cacert", s.dir.file("ca.pem"), "-w",
                                     "%{time_total}\\n", "-K", config};
    if (inFlight > 1) {
        args.push_back("--parallel");
        args.push_back("--parallel-max");
        args.push_back(std::to_string(inFlight));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, times.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "curl", &actions, NULL, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::ifstream in(times);
    double t;
    while (in >> t) run.latencies.push_back(t);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.latencies.size() == static_cast<size_t>(kGets);
    if (!run.ok) fprintf(stderr, "curl: status %d, %zu times\n", status, run.latencies.size());
    return run;
}

void BM_Get1KiB(benchmark::State& state) {
    const int inFlight = static_cast<int>(state.range(0));
    if (!site().client->client) {
        state.SkipWithError("no client session");
        return;
    }
    GetRun ours, theirs;
    for (auto _ : state) {
        ours = clientGets(inFlight);
        theirs = curlGets(inFlight);
        if (!ours.ok || !theirs.ok) {
            state.SkipWithError("a run failed");
            return;
        }
    }
    state.counters["client_req_per_s"] = kGets / ours.seconds;
    state.counters["curl_req_per_s"] = kGets / theirs.seconds;
    state.counters["req_per_s_ratio"] = theirs.seconds / ours.seconds;
    state.counters["client_p50_ms"] = percentile(ours.latencies, 0.50) * 1e3;
    state.counters["client_p99_ms"] = percentile(ours.latencies, 0.99) * 1e3;
    state.counters["curl_p50_ms"] = percentile(theirs.latencies, 0.50) * 1e3;
    state.counters["curl_p99_ms"] = percentile(theirs.latencies, 0.99) * 1e3;
}

struct PutRun {
    double seconds = 0;
    double cpu = 0;
    double peakMiB = 0;
    bool ok = false;
};

// A child's peak RSS cannot come from wait4 here: a child spawned from this process starts with
// this process's high-water mark. The client reads its own VmHWM; curl runs under
// /usr/bin/time, whose own small process is what curl's mark starts from.
long highWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return strtol(line.c_str() + 6, NULL, 10);
    return 0;
}

// Runs a child and reads "seconds cpu peakKiB" from its stdout, or times curl and reads its
// peak from /usr/bin/time.
PutRun spawnPut(const std::vector<std::string>& args, bool isCurl) {
    Site& s = site();
    PutRun run;
    std::string out = s.dir.file("put.out");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, NULL, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage u;
    if (wait4(pid, &status, 0, &u) != pid) return run;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (isCurl) {
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        run.cpu = cpuSeconds(u);
        std::ifstream in(s.dir.file("curl.rss"));
        double peakKiB = 0;
        run.ok = run.ok && static_cast<bool>(in >> peakKiB);
        run.peakMiB = peakKiB / 1024.0;
    } else {
        std::ifstream in(out);
        double peakKiB = 0;
        run.ok = run.ok && static_cast<bool>(in >> run.seconds >> run.cpu >> peakKiB);
        run.peakMiB = peakKiB / 1024.0;
    }
    if (!run.ok) fprintf(stderr, "%s PUT failed: status %d\n", isCurl ? "curl" : "client", status);
    return run;
}

void BM_Put1GiB(benchmark::State& state) {
    Site& s = site();
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        state.SkipWithError("no path to this program");
        return;
    }
    if (s.upload.empty()) s.upload = putInput();
    if (s.upload.empty()) {
        state.SkipWithError("no input file");
        return;
    }
    PutRun ours, theirs;
    for (auto _ : state) {
        readThrough(s.upload);
        ours = spawnPut({self, "--put-child", s.dir.path(), s.url + "/sink", s.upload}, false);
        readThrough(s.upload);
        theirs = spawnPut({"/usr/bin/time", "-f", "%M", "-o", s.dir.file("curl.rss"), "curl", "-s", "-S", "--fail",
                           "--tlsv1.2", "--tls-max", "1.2", "--ciphers", kCipher,
                           "--cacert", s.dir.file("ca.pem"), "-o", "/dev/null", "-H", "Expect:", "-T", s.upload,
                           s.url + "/sink"},
                          true);
        if (!ours.ok || !theirs.ok) {
            state.SkipWithError("a run failed");
            return;
        }
    }
    const double mib = static_cast<double>(kPutSize) / kMiB;
    state.counters["client_MiBps"] = mib / ours.seconds;
    state.counters["curl_MiBps"] = mib / theirs.seconds;
    state.counters["speed_ratio"] = theirs.seconds / ours.seconds;
    state.counters["client_cpu_s_per_GiB"] = ours.cpu / (mib / 1024.0);
    state.counters["curl_cpu_s_per_GiB"] = theirs.cpu / (mib / 1024.0);
    state.counters["cpu_ratio"] = ours.cpu / theirs.cpu;
    state.counters["client_peak_rss_MiB"] = ours.peakMiB;
    state.counters["curl_peak_rss_MiB"] = theirs.peakMiB;
}

// The child of BM_Put1GiB: one PUT of the file to the URL through a client session of its own;
// prints seconds, CPU seconds of the PUT and the process's peak RSS in KiB.
int putChild(const char* dir, const char* url, const char* file) {
    std::string store = std::string(dir) + "/child";
    Client c(store);
    if (!c.client) return 2;
    IHttpBodyUploadPtr body;
    if (c.client->createFileBody(file, body).isError()) return 3;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<double> latencies;
    int done = 0;
    std::atomic<int> failed(0);
    struct PutListener : Timing {
        VrResult handleSuccess(const HttpResponseInfo& response, const VrMemBlock&) override {
            finish(response.status / 100 == 2);
            return VrResult(VrError::eNoError);
        }
    };
    auto listener = std::make_shared<PutListener>();
    listener->mutex = &mutex;
    listener->wake = &wake;
    listener->latencies = &latencies;
    listener->done = &done;
    listener->failed = &failed;
    HttpRequestInfo info;
    info.method = 2;
    info.uri = url;
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    auto begin = std::chrono::steady_clock::now();
    listener->start = Timing::Clock::now();
    IHttpExchangePtr exchange;
    if (c.client->createExchange(info, body, 600000, false, true, NULL, listener, exchange).isError()) return 4;
    {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return done == 1; });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    getrusage(RUSAGE_SELF, &after);
    if (failed.load() != 0) return 5;
    printf("%f %f %ld\n", seconds, cpuSeconds(after) - cpuSeconds(before), highWaterKiB());
    fflush(stdout);
    exchange.reset();
    return 0;
}

}  // namespace

BENCHMARK(BM_Get1KiB)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Put1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--put-child") == 0) return putChild(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
