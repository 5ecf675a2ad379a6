// 256 MiB each way in 64 KiB binary messages through the WebSocket filter, echoed by the npm
// package `ws` on loopback, beside the `ws` client (tools/ws-bench, installed by scripts/bench.sh)
// against the same server process in the same run: plain, through the upgrade stage on a TCP
// socket, and TLS 1.2, through the WebSocket socket provider the library instance serves
// (service 115). Each side keeps at most 16 messages unanswered. Counters: MiB/s of echoed data,
// CPU seconds per GiB moved (sent and received) of the client process, and its peak RSS.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSite.h"
#include "InetAPI_Config.h"
#include "JInetInterface.h"
#include "JScheduler.h"
#include "JSocketTestPeer.h"
#include "JSslStageTestUtil.h"
#include "JWebSocketConnectorStage.h"
#include "VrChildProcessTestUtil.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocketPtr;

namespace {

// Measures echo throughput of two WebSocket clients against the same pair of server processes. The
// shared Site starts both servers and the TLS provider on first use. Each filterEcho iteration
// then connects, runs echoThroughFilter on the calling thread and sums wall and CPU time, while
// nodeEcho launches a client process and sums the figures it prints. Both turn their sums into
// counters with the same formulas, so the results compare directly. A server port of 0 means that
// server never came up, and the benchmark is skipped.
constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kMessage = 65536;
constexpr size_t kWindow = 16;

const std::string kPeer = VR_SOURCE_DIR "/tools/ws-bench/ws_peer.js";

// User plus system time of this process, over all its threads. Child processes are not counted, so
// the servers' work stays out of the figure.
double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Linux reports ru_maxrss in KiB as a high-water mark that never falls, so a later benchmark in
// this process starts from the peak of the earlier ones.
long peakRssKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One `ws` echo server, plain or TLS 1.2.
struct NodeServer {
    NodeServer(const vrtest::TempDir& dir, bool tls) {
        const std::string out = dir.file(tls ? "tls.port" : "plain.port");
        std::vector<std::string> argv = {"node", kPeer, "server"};
        if (tls) {
            argv.push_back(dir.file("server.crt"));
            argv.push_back(dir.file("server.key"));
        }
        try {
            process.start(argv, -1, out, dir.file(tls ? "tls.log" : "plain.log"));
        } catch (const std::runtime_error&) {
            return;  // no node: the benchmarks say so
        }
        // Polls at 10 ms steps for about 10 s at most and gives up early if the process exits. A
        // file still empty reads as 0 through atoi, which is the same as having no port yet.
        for (int i = 0; i < 1000 && port == 0 && process.isRunning(); ++i) {
            port = static_cast<uint16_t>(atoi(vrtest::readFile(out).c_str()));
            if (port == 0) usleep(10000);
        }
    }
    vrtest::ChildProcess process;
    uint16_t port = 0;
};

struct Site {
    Site() {
        // The certificates come first because the TLS server below is started with server.crt and
        // server.key from this directory, and the CA variable has to be in place before the
        // library is initialised.
        vrbench::mintLocalhostCerts(dir, root, leaf);
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/Vantrel/BenchProduct";
        config.useSsl = true;
        InetAPI::initializeWithConfig(config, VrQueryString());
        plain.reset(new NodeServer(dir, false));
        tls.reset(new NodeServer(dir, true));
        // A missing service or one of another type leaves the cast null. The provider then stays
        // empty and connectTls returns null, which shows up as a skipped benchmark rather than a
        // crash.
        auto creator = std::dynamic_pointer_cast<IWebSocketSocketProviderCreator>(JInetInterface::getService(0, 115));
        if (creator && tls->port)
            creator->createWebSocketSocketProvider({"127.0.0.1"}, {"localhost"}, {tls->port}, VrString("localhost"),
                                                   VrString("/"), VrString("chat"), JInetInterface::THttpHeaderList(),
                                                   true, true, provider);
    }
    ~Site() {
        // Members are destroyed after this body ends, so without the explicit reset the provider
        // would outlive the library's shutdown.
        provider.reset();
        InetAPI::shutdown();
    }
    // Declared first and so destroyed last: the directory outlives both server processes, whose
    // certificates and output files are in it.
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<NodeServer> plain;
    std::unique_ptr<NodeServer> tls;
    IWebSocketSocketProviderPtr provider;
};

Site& site() {
    static Site instance;
    return instance;
}

// Holds the result of an asynchronous connect. Either callback sets done, but only success sets
// the socket, so done with a null socket means failure.
class Outcome : public ISocketConnectListener {
public:
    void handleSocketConnected(const JSocketPtr& s, vruint32) override {
        done = true;
        socket = s;
    }
    void handleSocketConnectFailed(VrResultCode) override { done = true; }
    bool done = false;
    JSocketPtr socket;
};

// The echo loop learns what is ready by calling read and write itself, so the events need no
// handling.
class Quiet : public sockets::jscheduler::ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<sockets::jscheduler::JSocket>&, vruint32) override {}
};

// An upgraded socket to the plain server through the upgrade stage, with its default filter.
JSocketPtr connectPlain(JScheduler& scheduler) {
    JSocketPtr socket = vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, site().plain->port), -1, true);
    std::shared_ptr<JWebSocketConnectorStage> stage;
    if (!socket || JWebSocketConnectorStage::create(VrString("127.0.0.1"), VrString("/"), VrString("chat"),
                                                    sockets::jhttp::THttpHeaderList(), true, true, nullptr, stage)
                           .getCode() != VrError::eNoError)
        return nullptr;
    auto holder = std::make_shared<sockets::jscheduler::JSocketSimpleManager>();
    holder->setSocket(socket);
    // The holder is how the stage gets at the socket, so it is set before the director runs. The
    // holder shares the socket, and the same object is returned once upgraded.
    stage->setConnectManager(holder);
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(stage);
    return run->run(scheduler, 20000).getCode() == VrError::eNoError ? socket : nullptr;
}

JSocketPtr connectTls(JScheduler& scheduler) {
    if (!site().provider) return nullptr;
    auto outcome = std::make_shared<Outcome>();
    ISocketConnectorPtr handle;
    // A success here only means the attempt has begun. The loop below drives the scheduler on this
    // thread until a callback sets done, so it depends on the connector reporting one way or the
    // other.
    if (site().provider->connectToServer(&scheduler, 20000, outcome, nullptr, handle, -1) != VrError::eNoError)
        return nullptr;
    while (!outcome->done) scheduler.runOnce(20);
    return outcome->socket;
}

// Sends kTotal in kMessage writes and reads the echoes; false on any failure.
bool echoThroughFilter(JScheduler& scheduler, const JSocketPtr& socket) {
    std::vector<uint8_t> message(kMessage);
    for (size_t i = 0; i < kMessage; ++i) message[i] = static_cast<uint8_t>(i * 7);
    // Twice a message, so a read that returned more than one message would show as a wrong size
    // below instead of being cut off at the buffer's end.
    std::vector<uint8_t> buffer(kMessage * 2);
    size_t sent = 0;
    size_t received = 0;
    while (received < kTotal) {
        bool moved = false;
        // Bounds the unanswered data at 16 * 65536 bytes, 1 MiB. With 17 messages sent and 1
        // echoed the difference is exactly 1 MiB and sending pauses until another echo arrives.
        while (sent < kTotal && sent - received < kWindow * kMessage) {
            size_t written = 0;
            VrResult r = socket->write(message.data(), kMessage, written);
            // A timeout means the socket takes no more for now, not that it failed; the loop goes
            // on to read, which can free room.
            if (r.getCode() == VrError::eTimeout) break;
            if (r.getCode() != VrError::eNoError) return false;
            sent += kMessage;
            moved = true;
        }
        // Drains all echoes at hand before the next round of writes, which reopens the window as
        // far as possible. Each read must yield exactly one whole message.
        for (;;) {
            size_t got = 0;
            VrResult r = socket->read(buffer.data(), buffer.size(), got);
            if (r.getCode() == VrError::eTimeout) break;
            if (r.getCode() != VrError::eNoError || got != kMessage) return false;
            received += got;
            moved = true;
        }
        // Waits for the scheduler only when a full pass moved nothing in either direction; after
        // any progress the sockets are tried again at once.
        if (!moved) scheduler.runOnce(10);
    }
    return true;
}

void filterEcho(benchmark::State& state, bool tls) {
    Site& s = site();
    if (!s.plain->port || !s.tls->port) {
        state.SkipWithError("no ws server (run scripts/bench.sh, which installs tools/ws-bench)");
        return;
    }
    double seconds = 0;
    double cpu = 0;
    const long rssBefore = peakRssKiB();
    for (auto _ : state) {
        JScheduler scheduler;
        JSocketPtr socket = tls ? connectTls(scheduler) : connectPlain(scheduler);
        if (!socket) {
            state.SkipWithError("connect failed");
            return;
        }
        auto quiet = std::make_shared<Quiet>();
        socket->monitor(&scheduler, 2, quiet);
        // The clocks start after connecting, so handshakes are outside the counters, though the
        // framework's own real time still includes them.
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        const bool ok = echoThroughFilter(scheduler, socket);
        cpu += cpuSeconds() - cpuStart;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        socket->close();
        if (!ok) {
            state.SkipWithError("echo failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    // Echoed bytes count once here: 2 iterations in 8 s give 2 * 256 / 8 = 64 MiB/s.
    state.counters["MiB/s"] = n * (kTotal >> 20) / seconds;
    // Sent and received bytes both count: 2 iterations move 2 * 2 * 256 MiB, exactly 1 GiB, so the
    // counter then equals the CPU seconds spent.
    state.counters["CPU_s/GiB"] = cpu / (n * 2 * kTotal / double(1 << 30));
    state.counters["peakRSS_MiB"] = peakRssKiB() / 1024.0;
    // Stays at 0 when an earlier benchmark had already pushed the process to a higher peak.
    state.counters["RSS_growth_MiB"] = (peakRssKiB() - rssBefore) / 1024.0;
}

// The `ws` client's own figures for the same transfer, read from its JSON line.
void nodeEcho(benchmark::State& state, bool tls) {
    Site& s = site();
    if (!s.plain->port || !s.tls->port) {
        state.SkipWithError("no ws server (run scripts/bench.sh, which installs tools/ws-bench)");
        return;
    }
    double seconds = 0;
    double cpu = 0;
    double rss = 0;
    for (auto _ : state) {
        // The arguments are the URL, total bytes, message size and window, then the CA file for
        // TLS. The TLS URL uses the name localhost, which the certificate is minted for.
        std::string command = "node " + kPeer + " client " + (tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                              std::to_string(tls ? s.tls->port : s.plain->port) + "/ " + std::to_string(kTotal) +
                              " " + std::to_string(kMessage) + " " + std::to_string(kWindow) +
                              (tls ? " " + s.dir.file("ca.pem") : std::string());
        FILE* pipe = popen(command.c_str(), "r");
        char line[512] = {0};
        const bool got = pipe && fgets(line, sizeof(line), pipe);
        if (pipe) pclose(pipe);
        double bytes = 0, sec = 0, cpuSec = 0, rssKiB = 0;
        // The format fixes the order and names of the JSON fields, so a change in the client's
        // output must be matched here. A transfer shorter than kTotal is refused, since its rate
        // would not be comparable.
        if (!got || sscanf(line, "{\"bytes\":%lf,\"seconds\":%lf,\"cpuSeconds\":%lf,\"maxRssKiB\":%lf}", &bytes, &sec,
                           &cpuSec, &rssKiB) != 4 ||
            bytes < kTotal) {
            state.SkipWithError("no figure from the ws client");
            return;
        }
        seconds += sec;
        cpu += cpuSec;
        // Each iteration is a new process with its own peak, so the largest is kept rather than a
        // sum.
        rss = rssKiB > rss ? rssKiB : rss;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MiB/s"] = n * (kTotal >> 20) / seconds;
    state.counters["CPU_s/GiB"] = cpu / (n * 2 * kTotal / double(1 << 30));
    state.counters["peakRSS_MiB"] = rss / 1024.0;
}

void BM_FilterPlain(benchmark::State& state) { filterEcho(state, false); }
void BM_NodeWsClientPlain(benchmark::State& state) { nodeEcho(state, false); }
void BM_FilterTls12(benchmark::State& state) { filterEcho(state, true); }
void BM_NodeWsClientTls12(benchmark::State& state) { nodeEcho(state, true); }

}  // namespace

// Each pair back to back, so both sides meet the same load on a shared machine.
BENCHMARK(BM_FilterPlain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
// Real time is used because this client works in another process, whose CPU time the framework
// does not see.
BENCHMARK(BM_NodeWsClientPlain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FilterTls12)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_NodeWsClientTls12)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
