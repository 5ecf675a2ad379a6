// HTTPS through the engine beside curl, on the same loopback nginx (TLS 1.2, one cipher for all,
// ECDHE-RSA-AES256-GCM-SHA384): a 1 GiB download and a 256 MiB upload. The engine runs its
// asynchronous data coordinator on this thread over one of two TLS channels:
//   packet_filter  a handshake run by hand, then a plain packet filter calling the connection's
//                  protect and process;
//   tls_filter     the TLS stage under a stage director, which pushes the TLS socket filter.
// Each benchmark runs both clients in one iteration and reports MiB/s, client CPU seconds per GiB
// (this thread for the engine, the child's rusage for curl) and the ratios engine/curl (medians
// of three rounds). Pin the run to two cores, e.g. taskset -c 2,3: nginx then runs on the last of
// them, the engine and curl on the first, so server and client never share a core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchHttpUtil.h"
#include "JAsyncBlockReader.h"
#include "JHttp11Policy.h"
#include "JScheduler.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "JTlsSocketTestUtil.h"
#include "VrNginxTestUtil.h"

extern char** environ;

using namespace sockets::jhttp;
using namespace sockets::jscheduler;
using sockets::jinet::JSslConnectorStage;

namespace {

const size_t kMiB = size_t(1) << 20;
const size_t kDownload = 1024 * kMiB;
const size_t kUpload = 256 * kMiB;
// Rounds of engine then curl; the medians are reported (the machine's other load comes and goes).
const int kRounds = 3;
const size_t kUploadBuffer = 64 * 1024;
const char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";

enum Channel { ePacketFilter, eTlsFilter };

double threadCpu() {
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return vrbench::cpuSeconds(u);
}

struct Peer {
    Peer() {
        vrbench::pinCpu(true);  // nginx inherits it
        vrtest::NginxOptions options;
        options.serverDirectives = std::string("ssl_ciphers ") + kCipher + ";";
        nginx.reset(new vrtest::NginxServer(dir, tls.serverCert(), tls.serverKey(), options));
        vrbench::pinCpu(false);
        vrbench::makeSparseFile(nginx->root() + "/big.bin", kDownload);
        upload = dir.file("upload.bin");
        vrbench::makeSparseFile(upload, kUpload);
        url = "https://localhost:" + std::to_string(nginx->port());
    }
    vrtest::TempDir dir;
    vrtest::TlsClientPeer tls;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::string upload;
    std::string url;
};

Peer& peer() { return vrbench::processPeer<Peer>(); }

typedef vrbench::BodyConsumer Consumer;

typedef vrbench::ChildRun Run;

// One exchange through the engine over TLS, connection set-up included.
Run engine(Peer& p, Channel channel, const char* method, const char* uri, size_t upload, size_t expect) {
    Run run;
    // The body source is ready before the clock starts, as curl's file is: each buffer then
    // costs one copy out of memory, as curl's costs one out of the page cache.
    std::shared_ptr<JAsyncBlockReader> body;
    if (upload > 0) {
        VrMemBlock payload;
        payload.resize(upload);
        body = std::make_shared<JAsyncBlockReader>();
        body->setData(payload, kUploadBuffer);
    }
    auto start = std::chrono::steady_clock::now();
    double cpu0 = threadCpu();
    auto socket = vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, p.nginx->port()), -1);
    if (!socket) return run;
    JScheduler scheduler;
    auto manager = std::make_shared<JSocketSimpleManager>();
    manager->setSocket(socket);
    std::shared_ptr<linksec::IConnection> connection;
    if (channel == ePacketFilter) {
        if (p.tls.secure(socket, connection).isError()) return run;
    } else {
        if (p.tls.createConnection(connection).isError()) return run;
        auto stage = std::make_shared<JSslConnectorStage>(connection);
        stage->setConnectManager(manager);
        auto director = vrtest::DirectorRun::create();
        director->director->addStage(stage);
        VrResult r = director->run(scheduler);
        if (r.isError()) {
            fprintf(stderr, "TLS stage: %s\n", r.getMessage());
            return run;
        }
    }
    std::shared_ptr<JSimpleHttpDataCoordinator> coordinator;
    JSimpleHttpDataCoordinator::create(
        [](const std::shared_ptr<JSimpleHttpPreDataStage>& pre, const std::shared_ptr<JHttpStageAsyncReadBody>& b) {
            return std::make_shared<JSimpleHttpDataCoordinator>(pre, b);
        },
        coordinator);
    Consumer consumer;
    coordinator->setSocketManager(manager);
    coordinator->setPolicy(std::make_shared<JHttp11Policy>("localhost"));
    coordinator->getRequest().setMethod(method);
    coordinator->getRequest().setUri(uri);
    if (body) coordinator->getRequest().setBody(body);
    coordinator->setListener(&consumer);
    coordinator->setBodyListener(&consumer);
    coordinator->start(&scheduler, 600000);
    while (!consumer.done) scheduler.runOnce(100);
    run.cpu = threadCpu() - cpu0;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = consumer.ok && consumer.received == expect && consumer.status / 100 == 2;
    if (!run.ok) fprintf(stderr, "engine: status %u, %zu bytes, %s\n", consumer.status, consumer.received,
                         consumer.result.getMessage());
    return run;
}

// The same transfer by curl (TLS 1.2 only, the same cipher), its own CPU from wait4.
Run curl(Peer& p, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"curl", "-s", "-S", "--fail", "--tlsv1.2", "--tls-max", "1.2",
                                     "--ciphers", kCipher, "--cacert", p.tls.rootPemFile(), "-o", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vrbench::runChild(args);
}

// CPU seconds used so far by nginx (this process's child running it).
double serverCpu() {
    double total = 0;
    std::ifstream tasks("/proc/self/task/" + std::to_string(getpid()) + "/children");
    int pid;
    while (tasks >> pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string comm, field;
        stat >> field >> comm;
        if (comm != "(nginx)") continue;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15; ++i) {
            stat >> field;
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += double(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    return total;
}

void report(benchmark::State& state, const Run& e, const Run& c, size_t bytes) {
    const double mib = double(bytes) / kMiB;
    const double gib = double(bytes) / (1024.0 * kMiB);
    state.counters["engine_MiBps"] = mib / e.seconds;
    state.counters["curl_MiBps"] = mib / c.seconds;
    state.counters["speed_ratio"] = (mib / e.seconds) / (mib / c.seconds);
    state.counters["engine_cpu_s_per_GiB"] = e.cpu / gib;
    state.counters["curl_cpu_s_per_GiB"] = c.cpu / gib;
    state.counters["cpu_ratio"] = e.cpu / c.cpu;
}

// BENCH_ONLY=engine or curl runs one client alone (for profiling).
bool only(const char* client) {
    const char* v = getenv("BENCH_ONLY");
    return v != NULL && strcmp(v, client) == 0;
}

Run median(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run m = runs[runs.size() / 2];
    std::vector<double> cpu;
    for (const Run& r : runs) cpu.push_back(r.cpu);
    std::sort(cpu.begin(), cpu.end());
    m.cpu = cpu[cpu.size() / 2];
    return m;
}

// kRounds of the engine's transfer then curl's; medians of each, and nginx's CPU for each client.
void compare(benchmark::State& state, const std::function<Run()>& engineRun, const std::function<Run()>& curlRun,
             size_t bytes) {
    std::vector<Run> e, c;
    double serverEngine = 0, serverCurl = 0;
    for (int i = 0; i < kRounds; ++i) {
        double s0 = serverCpu();
        e.push_back(only("curl") ? Run{1, 1, true} : engineRun());
        double s1 = serverCpu();
        c.push_back(only("engine") ? Run{1, 1, true} : curlRun());
        double s2 = serverCpu();
        serverEngine += s1 - s0;
        serverCurl += s2 - s1;
        if (!e.back().ok || !c.back().ok) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    Run me = median(e), mc = median(c);
    state.SetIterationTime(me.seconds);
    report(state, me, mc, bytes);
    state.counters["nginx_cpu_s_per_GiB_engine"] = serverEngine / kRounds / (double(bytes) / (1024.0 * kMiB));
    state.counters["nginx_cpu_s_per_GiB_curl"] = serverCurl / kRounds / (double(bytes) / (1024.0 * kMiB));
}

void BM_HttpsDownload1GiB(benchmark::State& state, Channel channel) {
    Peer& p = peer();
    for (auto _ : state)
        compare(state, [&p, channel]() { return engine(p, channel, "GET", "/big.bin", 0, kDownload); },
                [&p]() { return curl(p, {p.url + "/big.bin"}); }, kDownload);
}

void BM_HttpsUpload256MiB(benchmark::State& state, Channel channel) {
    Peer& p = peer();
    for (auto _ : state)
        compare(state, [&p, channel]() { return engine(p, channel, "POST", "/sink", kUpload, 0); },
                [&p]() { return curl(p, {"-T", p.upload, "-X", "POST", "-H", "Expect:", p.url + "/sink"}); }, kUpload);
}

}  // namespace

BENCHMARK_CAPTURE(BM_HttpsDownload1GiB, packet_filter, ePacketFilter)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HttpsDownload1GiB, tls_filter, eTlsFilter)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HttpsUpload256MiB, packet_filter, ePacketFilter)
    ->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_HttpsUpload256MiB, tls_filter, eTlsFilter)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
