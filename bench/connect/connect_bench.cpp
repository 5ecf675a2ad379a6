// Connection set-up through JSimpleConnectCoordinator to one loopback nginx (TLS 1.2): a plain
// TCP connect (a JEDI spec without pings) and a full TLS 1.2 handshake (an HTTPS spec; every
// connect has a fresh server identity, so nothing is resumed), each direct and through squid
// with stored Basic credentials (CONNECT answered 407 once per connection, then authorised).
// Counters: median and 99th percentile in milliseconds over the iterations. Beside them
// `openssl s_time -new` on the same nginx (mean milliseconds per new connection).
// Run it pinned, e.g. `taskset -c 2,3 build/bench/bench/connect_bench` (nginx, squid and
// openssl inherit the pinning).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../BenchSite.h"
#include "CBareConnMgr.h"
#include "JAuthProvider.h"
#include "JBasicAuth.h"
#include "JConnectCoordinator.h"
#include "JCredentialsStore.h"
#include "JInetConfig.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JInetProtocol.h"
#include "JScheduler.h"
#include "JSocketCreator.h"
#include "JSslConnectorFactory.h"
#include "JVrNtlmAuth.h"
#include "VrBase64.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrPreferences.h"
#include "VrRegEntry.h"
#include "VrSquidTestUtil.h"
#include "VrTime.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Times connection set-up against local servers that the benchmarks of this process share. Site
// holds the servers, the TLS configuration and the credentials, and is built on the first call of
// site(). For each iteration runConnects calls connectOnce, which builds a spec and a new
// coordinator and then runs the scheduler on its own thread until Outcome hears of success or
// failure. The times come back in microseconds, and report sorts them and turns them into
// millisecond counters. The openssl benchmark uses the same nginx but connects from a child
// process.
const char kUser[] = "bench";
const char kPassword[] = "bench-Pa55";

struct Site {
    Site() {
        vrbench::mintLocalhostCerts(dir, root, leaf);
        // Minting comes first, because nginx is given the certificate and key files from the same
        // folder.
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key")));
        vrtest::SquidOptions options;
        // Squid has to accept the same user and password that the stored record below holds.
        options.basicUsers = {{kUser, kPassword}};
        squid.reset(new vrtest::SquidServer(dir, options));

        std::string pem = root.pem();
        std::shared_ptr<linksec::stream::IBareConnMgr> manager;
        linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(pem.data(), pem.size()), false,
                                                       true, manager);
        config.setSslConnectorFactory(std::make_shared<JSslConnectorFactory>(manager));

        // The credentials store of a product kept in the temporary folder, holding the proxy's
        // Basic credentials.
        vrplatform::Preferences::shared().setRoots(dir.file("user"), dir.file("system"));
        // A configuration apart from config: it serves only the credentials store, while
        // connections run on config with its TLS connector factory.
        storeConfig.setPersistentStorage(std::make_shared<JInetPersistentRegistryStorage>());
        storeConfig.setProductConfig(std::make_shared<JInetProductConfig>(
            1, 0, "Software/Vantrel/BenchProduct", "Software/Vantrel/BenchProduct_old", "", false, false));
        std::string proxyText = "127.0.0.1 : " + std::to_string(squid->port());
        std::string record;
        // Each field ends in a zero byte, so the empty fifth field adds a lone zero: Basic, proxy
        // address and port, user, password, empty, and then quiet.
        for (const std::string& s : {std::string("Basic"), proxyText, std::string(kUser), std::string(kPassword),
                                     std::string()})
            record += s + std::string(1, '\0');
        record += "quiet" + std::string(1, '\0');
        VrString text;
        // The length comes from record.size(), since the record has zeros inside; as Base64 it can
        // pass through setString as a plain C string.
        VrBase64::encode(text, record.data(), record.size(), 0);
        storeConfig.getStorageNodes().openAuthInfoNode()->setString("Data", text.c_str());
        auto store = std::make_shared<JCredentialsStore>();
        store->setConfig(&storeConfig);
        // The record is already in the store's node and the configuration is set by now, so that
        // loading can find it.
        store->load();
        provider = std::make_shared<JAuthProvider>();
        provider->setCredentialsStore(store);
        provider->setSystemCredentials(std::make_shared<JSystemCredentials>());
        provider->addCreator(std::make_shared<JVrNtlmAuthFactoryCreator>());
        provider->addCreator(std::make_shared<JBasicAuthFactoryCreator>());

        IPV6 none;
        memset(&none, 0, sizeof(none));
        IPV4 ip = 0;
        inet_pton(AF_INET, "127.0.0.1", &ip);
        // The address is already filled in, so a null resolver is passed beside the name
        // localhost.
        target = std::make_shared<JAddress>(IAddressResolverPtr(), VrString("localhost"), ip, none);
    }

    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::unique_ptr<vrtest::SquidServer> squid;
    JInetConfig config;
    JInetConfig storeConfig;
    JAuthProviderPtr provider;
    JAddressPtr target;
    JInetProtocolHttps https;
    JInetProtocolJedi jedi{false};
};

Site& site() {
    // Left alive for the process (OpenSSL's clean-up comes later); the servers stop at exit.
    static Site* instance = new Site();
    // The pointer instance is static and has no destructor of its own, so it can still be used
    // when this destructor runs at exit.
    static struct Stopper {
        ~Stopper() {
            instance->squid->stop();
            instance->nginx->stop();
        }
    } stopper;
    return *instance;
}

// Receives the coordinator's one result. The flag is a plain bool without a lock, so the callbacks
// have to arrive on the thread that runs the scheduler.
class Outcome : public ISocketConnectionListener {
public:
    void onCoordinatorConnected(const JSocketPtr& s, vruint32) override {
        socket = s;
        done = true;
    }
    void handleConnectionFailed(VrResultCode c, vrint32) override {
        code = c;
        done = true;
    }
    bool done = false;
    // Only a failure changes this code, and connectOnce tells success from failure by it.
    VrResultCode code = VrError::eNoError;
    JSocketPtr socket;
};

// One connection set-up in microseconds; -1 when it failed.
double connectOnce(JScheduler& scheduler, ISpecCompiler* compiler, bool viaSquid) {
    Site& s = site();
    auto spec = std::make_shared<JConnectionSpec>();
    // The protocol follows from the compiler's address, so callers must pass one of Site's own two
    // compilers; a pointer other than &s.https is marked as JEDI.
    spec->protocol = static_cast<vrint32>(compiler == &s.https ? JProtocolId::eHttps : JProtocolId::eJedi);
    spec->targetPort = s.nginx->port();
    spec->connectionType = JConnectionType::eDirect;
    if (viaSquid) {
        spec->connectionType = JConnectionType::eHttpProxy;
        spec->proxy.type = JProxyType::eHttp;
        inet_pton(AF_INET, "127.0.0.1", &spec->proxy.ipv4);
        spec->proxy.port = s.squid->port();
        // The auth state is filled in before the start, with a 407 and a challenge for Basic, the
        // scheme Site stored credentials for; a direct spec keeps its defaults.
        spec->auth.status = 407;
        spec->auth.authType = 1;
        spec->auth.credentialKind = 2;
        spec->auth.challenge = "Basic realm=\"vrtest proxy\"";
    }
    JSimpleConnectCoordinatorPtr coordinator;
    JSimpleConnectCoordinator::create(coordinator);
    Outcome outcome;
    coordinator->setLoggingEnabled(false);
    coordinator->setSpecCompiler(compiler);
    coordinator->setAuthProvider(s.provider);
    coordinator->setConfig(&s.config);
    // The listener is a bare pointer to a local; the loop below does not end before done is set,
    // so outcome is alive when the result arrives.
    coordinator->setListener(&outcome);
    coordinator->setConnSpec(spec);
    coordinator->setSocketCreator(s.config.createTcpSocketCreator(false));
    coordinator->setAddress(s.target);
    // The clock starts after the spec and coordinator are set up, and stops before the socket is
    // closed, so neither is counted.
    const vruint64 start = VrTime::getMicrosecondsSinceBoot();
    coordinator->start(&scheduler, 30000);
    while (!outcome.done) scheduler.runOnce(50);
    const vruint64 end = VrTime::getMicrosecondsSinceBoot();
    if (outcome.socket) outcome.socket->close();
    return outcome.code == VrError::eNoError ? static_cast<double>(end - start) : -1;
}

void report(benchmark::State& state, std::vector<double>& times, int failures) {
    std::sort(times.begin(), times.end());
    // Without this check the lookups below would index an empty vector.
    if (times.empty()) {
        state.SkipWithError("no connection succeeded");
        return;
    }
    state.counters["median_ms"] = times[times.size() / 2] / 1000.0;
    // With 500 times the index is 495, the 496th smallest; the median takes index 250, the upper
    // of the two middle values.
    state.counters["p99_ms"] = times[std::min(times.size() - 1, (times.size() * 99) / 100)] / 1000.0;
    state.counters["failures"] = failures;
}

void runConnects(benchmark::State& state, bool tls, bool viaSquid) {
    // Calling site() before the loop keeps the start of the servers out of the timed iterations.
    Site& s = site();
    JScheduler scheduler;
    std::vector<double> times;
    int failures = 0;
    for (auto _ : state) {
        // The two compilers are of different types, so one is cast to the base to give the
        // conditional a common pointer type.
        double us = connectOnce(scheduler, tls ? static_cast<ISpecCompiler*>(&s.https) : &s.jedi, viaSquid);
        // A failed connect is counted but adds no time, so the -1 never reaches the percentiles.
        if (us < 0)
            ++failures;
        else
            times.push_back(us);
    }
    report(state, times, failures);
}

void BM_ConnectTcpDirect(benchmark::State& state) { runConnects(state, false, false); }
void BM_ConnectTlsDirect(benchmark::State& state) { runConnects(state, true, false); }
void BM_ConnectTcpSquidBasic(benchmark::State& state) { runConnects(state, false, true); }
void BM_ConnectTlsSquidBasic(benchmark::State& state) { runConnects(state, true, true); }

// `openssl s_time -new` against the same nginx: new TLS 1.2 connections for a few seconds; the
// mean time per connection from its "N connections in T real seconds" line.
void BM_OpensslSTimeNew(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state) {
        std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(s.nginx->port()) +
                              " -new -tls1_2 -time 5 -CAfile " + s.dir.file("ca.pem") + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (!p) {
            state.SkipWithError("openssl not found");
            return;
        }
        char line[512];
        double connections = 0, seconds = 0;
        while (fgets(line, sizeof(line), p)) {
            double n = 0, t = 0;
            // sscanf counts conversions only, so a line that matches as far as the second number
            // passes too; the last such line wins.
            if (sscanf(line, "%lf connections in %lf real seconds", &n, &t) == 2 && n > 0) {
                connections = n;
                seconds = t;
            }
        }
        pclose(p);
        // popen starts a shell, so a command that cannot run also ends here, having printed no
        // matching line.
        if (connections <= 0) {
            state.SkipWithError("no s_time result");
            return;
        }
        // For example, 2000 connections in 6 seconds give 6 * 1000 / 2000 = 3 ms.
        state.counters["mean_ms"] = seconds * 1000.0 / connections;
        state.counters["connections"] = connections;
    }
}

}  // namespace

// The fixed counts set how many samples stand behind the 99th percentile: with 500, five lie at or
// above its index; with 300, three.
BENCHMARK(BM_ConnectTcpDirect)->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTlsDirect)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTcpSquidBasic)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectTlsSquidBasic)->Iterations(300)->Unit(benchmark::kMillisecond);
// One iteration is enough, since a single pass already averages over a run of s_time with -time 5.
BENCHMARK(BM_OpensslSTimeNew)->Iterations(1)->Unit(benchmark::kMillisecond);
