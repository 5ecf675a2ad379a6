// HTTPS through the whole client path beside curl, on one loopback nginx (TLS 1.2, one cipher
// for both, ECDHE-RSA-AES256-GCM-SHA384): a 1 GiB download and a 256 MiB upload by the HTTP
// engine over a socket whose TLS stage pushed the TLS filter, then the same by
// `curl --tlsv1.2 --tls-max 1.2`. Counters: MiB/s and client CPU seconds per GiB for both, and
// ours over curl's. One run each; run it pinned, e.g. `taskset -c 2,3 build/bench/bench/https_bench`
// (nginx and curl inherit the pinning).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CBareConnMgr.h"
#include "JAsyncBlockReader.h"
#include "JHttp11Policy.h"
#include "JScheduler.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"

// Runs the same transfer by a curl child process and then by the HTTP engine inside this process,
// and reports both with their ratios. site() builds the certificates, nginx and the connection
// manager once, on first use. Each benchmark first checks the byte counts curl printed, then calls
// runEngine, which connects, lets the TLS stage finish and drives the coordinator on a local
// scheduler until the Consumer is done. Both sides yield a Measure, and report is reached only
// when both are ok. The environment declared here is handed on to curl.
extern char** environ;

using namespace sockets::jhttp;
using namespace sockets::jscheduler;
using sockets::jinet::JSslConnectorStage;

namespace {

const size_t kMiB = size_t(1) << 20;
const size_t kDownload = size_t(1) << 30;
const size_t kUpload = size_t(256) << 20;
// Given to nginx as its cipher list and to curl on the command line. The engine is not told of it,
// but nginx offers it no other TLS 1.2 cipher.
const char kCipher[] = "ECDHE-RSA-AES256-GCM-SHA384";

struct Site {
    Site() {
        root = vrtest::mintRootCa("Bench Root", vrtest::CertKeyType::eRsa2048);
        vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        leaf = vrtest::mintLeaf(spec, root);
        vrtest::writeServerFiles(dir, leaf, {}, "server");
        vrtest::writePemFile(dir.file("ca.pem"), {&root});
        vrtest::NginxOptions options;
        options.serverDirectives = std::string("ssl_ciphers ") + kCipher + ";";
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key"), options));
        // Sparse files: zeros cost TLS the same.
        sparse(nginx->root() + "/big.bin", kDownload);
        sparse(dir.file("upload.bin"), kUpload);
        std::string pem = root.pem();
        linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(pem.data(), pem.size()), false,
                                                       true, manager);
    }
    // ftruncate sets the length without writing any data. A failure is only printed here; a file
    // of the wrong size shows up later in the benchmarks' byte counts.
    static void sparse(const std::string& path, size_t size) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, (off_t)size) != 0) std::perror(path.c_str());
        if (fd >= 0) close(fd);
    }
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::shared_ptr<linksec::stream::IBareConnMgr> manager;
};

Site& site() {
    // Left alive for the process (the manager must not outlive OpenSSL's clean-up); nginx is
    // stopped at exit.
    static Site* instance = new Site();
    // The Site is never deleted, so its members' destructors do not run; this static's destructor
    // is what ends the server at a normal exit.
    static struct Stopper {
        ~Stopper() { instance->nginx->stop(); }
    } stopper;
    return *instance;
}

// Covers all threads of this process but not its children, so neither curl nor nginx is counted.
double processCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Starts out as a failure, so the early returns in runCurl and runEngine can hand it back as it
// is.
struct Measure {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

// curl with the given arguments; its own CPU time from wait4.
Measure runCurl(const std::vector<std::string>& args, const std::string& outFile) {
    Measure m;
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn; posix_spawnp also
    // needs the closing NULL.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to a truncated file. As curl sends the body to /dev/null,
    // the file holds just the two sizes printed by -w, with nothing left from an earlier run.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &actions, NULL, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number directly, so anything but 0 means there is no child to
    // wait for.
    if (rc != 0) return m;
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
            (double)usage.ru_stime.tv_usec / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

std::vector<std::string> curlArgs(Site& s) {
    const std::string port = std::to_string(s.nginx->port());
    return {"curl", "-sS", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", kCipher, "--cacert", s.dir.file("ca.pem"),
            "--resolve", "localhost:" + port + ":127.0.0.1", "-o", "/dev/null", "-w", "%{size_download} %{size_upload}"};
}

// All three endings set done, which stops the loop in runEngine, but only completion sets ok. A
// time-out leaves the failure text empty.
class Consumer : public IHttpCoordListener, public IHttpBodyListener {
public:
    void onCoordCompleted() override { done = ok = true; }
    void onCoordFailed(const VrResult& r) override {
        done = true;
        failure = r.getMessage();
    }
    void onCoordTimedOut() override { done = true; }
    void onBodyResponse(const JHttpResponse&, IHttpBodyReader& r) override { reader = &r; }
    void onBodyDataAvailable() override {
        // Reads until the result is something other than eNoError, whether that means no data for
        // now or the end of the body. Bytes are added before the result is looked at, and the
        // outcome of the exchange is left to the onCoord callbacks.
        for (;;) {
            vruint64 got = 0;
            VrResult r = reader->read(buffer.data(), buffer.size(), got);
            received += got;
            if (r.getCode() != VrError::eNoError) return;
        }
    }
    bool done = false, ok = false;
    size_t received = 0;
    std::string failure;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
    IHttpBodyReader* reader = NULL;
};

// One exchange through the engine over a new TLS channel (handshake included in the time).
Measure runEngine(Site& s, size_t download, const std::shared_ptr<IAsyncSourceReader>& body, std::string& error) {
    Measure m;
    const double cpu0 = processCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    JScheduler scheduler;
    auto socket = vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, s.nginx->port()), -1);
    std::shared_ptr<linksec::IConnection> connection;
    if (!socket || s.manager->createConnection(VrMemBlock(), VrString("localhost"), connection).isError()) {
        error = "no connection";
        return m;
    }
    // The stage and the coordinator share this holder, which is how the HTTP exchange comes to use
    // the socket the TLS stage has worked on. The director's run therefore has to finish before
    // the coordinator starts.
    auto holder = std::make_shared<JSocketSimpleManager>();
    holder->setSocket(socket);
    auto stage = std::make_shared<JSslConnectorStage>(connection);
    stage->setConnectManager(holder);
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(stage);
    VrResult r = run->run(scheduler);
    if (r.isError()) {
        error = r.getMessage();
        return m;
    }

    std::shared_ptr<JSimpleHttpDataCoordinator> coordinator;
    JSimpleHttpDataCoordinator::create(
        [](const std::shared_ptr<JSimpleHttpPreDataStage>& p, const std::shared_ptr<JHttpStageAsyncReadBody>& b) {
            return std::make_shared<JSimpleHttpDataCoordinator>(p, b);
        },
        coordinator);
    Consumer consumer;
    coordinator->setSocketManager(holder);
    coordinator->setPolicy(std::make_shared<JHttp11Policy>("localhost"));
    // A null body selects the GET of the big file; any other body is posted to the sink.
    coordinator->getRequest().setMethod(body ? "POST" : "GET");
    coordinator->getRequest().setUri(body ? "/sink" : "/big.bin");
    if (body) coordinator->getRequest().setBody(body);
    coordinator->setListener(&consumer);
    coordinator->setBodyListener(&consumer);
    coordinator->start(&scheduler, 600000);
    while (!consumer.done) scheduler.runOnce(10);
    // Both clocks are read before the local objects are destroyed, so tearing down the connection
    // is not measured.
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = processCpuSeconds() - cpu0;
    // Completion alone is not enough, as the body must also have the exact length. An upload
    // passes 0 here, so an answer carrying a body would fail the run.
    m.ok = consumer.ok && consumer.received == download;
    if (!m.ok) error = "exchange failed: " + consumer.failure + " received " + std::to_string(consumer.received);
    return m;
}

// The two ratios point in opposite ways: speed_x_curl above 1 means the engine was faster,
// CPU_x_curl above 1 that it used more CPU. For the 256 MiB upload gib is 0.25, so 0.5 CPU seconds
// are shown as 2 per GiB.
void report(benchmark::State& state, const Measure& ours, const Measure& curl, size_t bytes) {
    const double mib = (double)bytes / (double)kMiB;
    const double gib = (double)bytes / (double)(kMiB * 1024);
    state.counters["MiB/s"] = mib / ours.seconds;
    state.counters["curl_MiB/s"] = mib / curl.seconds;
    state.counters["speed_x_curl"] = curl.seconds / ours.seconds;
    state.counters["CPU_s/GiB"] = ours.cpu / gib;
    state.counters["curl_CPU_s/GiB"] = curl.cpu / gib;
    state.counters["CPU_x_curl"] = ours.cpu / curl.cpu;
}

void BM_HttpsDownload1GiB(benchmark::State& state) {
    Site& s = site();
    // The benchmark's own time column spans both curl and the engine; the counters rely on the
    // clocks inside each Measure instead.
    for (auto _ : state) {
        std::vector<std::string> args = curlArgs(s);
        args.push_back("https://localhost:" + std::to_string(s.nginx->port()) + "/big.bin");
        Measure curl = runCurl(args, s.dir.file("curl.out"));
        if (!curl.ok || vrtest::readFile(s.dir.file("curl.out")) != std::to_string(kDownload) + " 0") {
            state.SkipWithError("curl failed");
            return;
        }
        std::string error;
        Measure ours = runEngine(s, kDownload, NULL, error);
        if (!ours.ok) {
            state.SkipWithError(error.c_str());
            return;
        }
        report(state, ours, curl, kDownload);
    }
}

void BM_HttpsUpload256MiB(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state) {
        std::vector<std::string> args = curlArgs(s);
        // The empty Expect header keeps curl from waiting for a 100 Continue before it sends the
        // body. -T alone would make a PUT, so -X turns it into the POST that the engine also
        // sends.
        args.insert(args.end(), {"-H", "Expect:", "-X", "POST", "-T", s.dir.file("upload.bin"),
                                 "https://localhost:" + std::to_string(s.nginx->port()) + "/sink"});
        Measure curl = runCurl(args, s.dir.file("curl.out"));
        if (!curl.ok || vrtest::readFile(s.dir.file("curl.out")) != "0 " + std::to_string(kUpload)) {
            state.SkipWithError("curl failed");
            return;
        }
        // Filling 256 MiB of memory is kept out of the benchmark's time column. The payload goes
        // out of scope before the engine runs, so the reader has to keep the data available by
        // itself.
        state.PauseTiming();
        auto body = std::make_shared<JAsyncBlockReader>();
        {
            VrMemBlock payload;
            payload.resize(kUpload);
            body->setData(payload, 65536);
        }
        state.ResumeTiming();
        std::string error;
        Measure ours = runEngine(s, 0, body, error);
        if (!ours.ok) {
            state.SkipWithError(error.c_str());
            return;
        }
        report(state, ours, curl, kUpload);
    }
}

}  // namespace

// One iteration is enough for the counters, since report assigns them anew each time and further
// iterations would leave only the last values.
BENCHMARK(BM_HttpsDownload1GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_HttpsUpload256MiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
