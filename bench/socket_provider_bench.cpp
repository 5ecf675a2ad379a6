// Connections per second through the network start-up's HTTPS socket provider (connectToServer,
// index -1: spec, staggered coordinator, director, TCP connect and a full TLS 1.2 handshake with
// the server name and chain checked) and through the JEDI provider's plain TCP plan, beside
// `openssl s_time -new` on the same loopback nginx. Certificates are minted at start, the root
// goes to SSL_CERT_FILE; the configuration store lives in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "BenchSite.h"
#include "InetAPI_Config.h"
#include "JCommProviderCreator.h"
#include "JInetInterface.h"
#include "JScheduler.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrPreferences.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;
using sockets::jscheduler::JSocketPtr;

namespace {

struct Site {
    Site() {
        vrbench::mintLocalhostCerts(dir, root, leaf);
        setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key")));
        vrplatform::Preferences::shared().setRoots(dir.path() + "/user", dir.path() + "/system");
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/Vantrel/BenchProduct";
        config.useSsl = true;
        InetAPI::initializeWithConfig(config, VrQueryString());
        const vruint32 port = nginx->port();
        JInetInterface::createHttpsSocketProvider(0, {"127.0.0.1"}, {"localhost"}, {port}, https);
        auto creator = std::dynamic_pointer_cast<ISocketProviderCreator>(JInetInterface::getService(0, 108));
        if (creator) creator->createSocketProvider({"127.0.0.1"}, {"localhost"}, {port}, jedi);
    }
    ~Site() {
        https.reset();
        jedi.reset();
        InetAPI::shutdown();
        nginx->stop();
    }
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    IHttpsSocketProviderPtr https;
    ISocketProviderPtr jedi;
};

Site& site() {
    static Site instance;
    return instance;
}

class Outcome : public ISocketConnectListener {
public:
    void handleSocketConnected(const JSocketPtr& s, vruint32) override {
        done = true;
        socket = s;
        code = VrError::eNoError;
    }
    void handleSocketConnectFailed(VrResultCode c) override {
        done = true;
        code = c;
    }
    bool done = false;
    VrResultCode code = 0;
    JSocketPtr socket;
};

// One connect driven on this thread; the socket is closed at once.
bool connectOnce(JScheduler& scheduler, bool tls) {
    Site& s = site();
    auto outcome = std::make_shared<Outcome>();
    ISocketConnectorPtr handle;
    VrResultCode code = tls ? s.https->connectToServer(&scheduler, 30000, outcome, handle, -1)
                            : s.jedi->connectToServer(&scheduler, 30000, false, false, outcome, handle, -1);
    if (code != VrError::eNoError) return false;
    while (!outcome->done) scheduler.runOnce(20);
    if (outcome->socket) outcome->socket->close();
    return outcome->code == VrError::eNoError;
}

void connectLoop(benchmark::State& state, bool tls) {
    if ((tls && !site().https) || (!tls && !site().jedi)) {
        state.SkipWithError("no provider");
        return;
    }
    JScheduler scheduler;
    for (auto _ : state) {
        if (!connectOnce(scheduler, tls)) {
            state.SkipWithError("connect failed");
            break;
        }
    }
    state.counters["connections/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

void BM_ConnectToServerTls12(benchmark::State& state) { connectLoop(state, true); }
void BM_ConnectToServerTcp(benchmark::State& state) { connectLoop(state, false); }

// openssl s_time -new for a fixed time: its own count of new TLS 1.2 connections.
void BM_OpensslSTimeNew(benchmark::State& state) {
    Site& s = site();
    double rate = 0;
    for (auto _ : state) {
        std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(s.nginx->port()) +
                              " -new -tls1_2 -time 5 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("openssl s_time did not start");
            return;
        }
        char line[512];
        while (fgets(line, sizeof(line), pipe)) {
            long connections = 0;
            double seconds = 0;
            // "N connections in T.TTs; R connections/user sec, ..." and "N connections in T real seconds".
            if (sscanf(line, "%ld connections in %lf real seconds", &connections, &seconds) == 2 && seconds > 0)
                rate = static_cast<double>(connections) / seconds;
        }
        pclose(pipe);
    }
    if (rate <= 0) state.SkipWithError("no figure from openssl s_time");
    state.counters["connections/s"] = rate;
}

}  // namespace

BENCHMARK(BM_ConnectToServerTls12)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ConnectToServerTcp)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpensslSTimeNew)->Unit(benchmark::kMillisecond)->Iterations(1);
