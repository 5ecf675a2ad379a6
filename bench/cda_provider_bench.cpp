// Time from the detection-based spec provider's start to its first publication, as an acquirer
// registered before the start hears it (specAcquired on its own scheduler thread). The process
// runs in a network namespace of its own: nginx (TLS) on 127.0.0.1:443 is the target, squid
// alone resolves "localhost" (its own hosts file), and no name resolves in this process. Every
// run starts on an empty configuration and spec store, but for the last good spec a case stores.
//   Direct/Cold        nothing stored: the start-up run finds nothing, a full run publishes direct.
//   Direct/LastGood    a stored direct spec: the start-up run re-checks and publishes it.
//   PacSquid           GNOME proxy mode "auto" names a PAC script served by a plain-HTTP nginx,
//                      naming squid; the target is known by name only, so direct is impossible
//                      and a full run publishes squid.
//   SilentLastGood     the stored last good proxy accepts and never answers: the start-up run's
//                      attempt runs into its 10,000 ms limit, then a full run publishes direct.
//                      3 runs only (each takes over 10 s).
// Counters: median_ms and worst_ms over the runs (the reported time is their mean).
// CDA_BENCH_LOG=1 writes each run's log (debug lines too, which slow it) to stderr.
// Needs root for the namespace (else every case is skipped), nginx, squid, gsettings and the
// GNOME proxy schema (PacSquid only).
#include <benchmark/benchmark.h>

#include <netdb.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpSessionTestUtil.h"
#include "JCdaRunTestUtil.h"
#include "JConnSpecProviderCda.h"
#include "JPacProcessor.h"
#include "JSchedulerDriver.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;

namespace {

// Before any thread exists: the whole process, and every peer it starts, in its own namespace.
const vrtest::OwnNetnsOutcome& g_netns = vrtest::enterOwnNetworkNamespace();

struct Site {
    Site() {
        if (!g_netns.entered) {
            why = "no network namespace of its own: " + g_netns.why;
            return;
        }
        if (!vrtest::haveNginx() || !vrtest::haveSquid()) {
            why = "nginx or squid not installed";
            return;
        }
        // Nothing of the user's: Firefox's profile, GNOME's settings and proxy variables.
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unsetenv(name);
        peers = vrtest::cdaPeers(false, why);
        if (peers == nullptr) return;
        try {
            pacServer.reset(new vrtest::NginxServer(pacDir));
        } catch (const std::exception& e) {
            why = std::string("PAC server did not come up: ") + e.what();
            return;
        }
        vrtest::writeFile(pacServer->root() + "/proxy.pac",
                          "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                              std::to_string(peers->squid->port()) + "\"; }\n");
        // Written before this process reads GNOME's settings for the first time.
        const std::string url = "http://127.0.0.1:" + std::to_string(pacServer->port()) + "/proxy.pac";
        if (system("command -v gsettings >/dev/null") != 0 ||
            system("gsettings set org.gnome.system.proxy mode auto >/dev/null 2>&1") != 0 ||
            system(("gsettings set org.gnome.system.proxy autoconfig-url '" + url + "' >/dev/null 2>&1").c_str()) != 0)
            gnomeWhy = "gsettings or the GNOME proxy schema not installed";
        JDnsUtil::setResolver(vrtest::noNames, vrtest::releaseNothing);
        JPacProcessor::setEvaluatorPath(VR_BINARY_DIR "/pac-eval");
    }

    std::string why;  // why nothing runs
    std::string gnomeWhy;  // why PacSquid does not run
    vrtest::TempDir home;
    vrtest::TempDir pacDir;
    vrtest::CdaPeers* peers = nullptr;
    std::unique_ptr<vrtest::NginxServer> pacServer;
};

Site& site() {
    // Its servers stop and its folders go at exit, before the peers'.
    static Site instance;
    return instance;
}

// A scheduler thread of its own that asks the provider and notes when the spec arrives.
class Acquirer : public IConnectionSpecListener {
public:
    Acquirer() : _driver("bench-acq", 20) { _driver.start(); }
    ~Acquirer() override {
        _driver.stop();
        _driver.join();
    }
    void ask(const std::shared_ptr<JConnSpecProviderCda>& provider) {
        std::atomic<bool> done(false);
        _driver.postTask(std::make_shared<vrtest::FnTask>([&](IScheduler* s) {
                             provider->acquireSpec(s, this);
                             done = true;
                         }),
                         true);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void specAcquired(const JConnectionSpecPtr& spec) override {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(_mutex);
        if (_spec) return;
        _spec = spec;
        _at = now;
        _arrived.notify_all();
    }
    void specFailed(const VrResult&) override {}
    // The spec and its arrival, or null after limit.
    JConnectionSpecPtr wait(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point& at) {
        std::unique_lock<std::mutex> hold(_mutex);
        _arrived.wait_for(hold, limit, [this] { return _spec != nullptr; });
        at = _at;
        return _spec;
    }

private:
    JSchedulerDriver _driver;
    std::mutex _mutex;
    std::condition_variable _arrived;
    JConnectionSpecPtr _spec;
    std::chrono::steady_clock::time_point _at;
};

// The provider's configuration: the test environment's storage (same product path, same
// preference roots) and the product's web address, which a PAC script is asked about; the
// tests' configuration has none.
struct ProviderConfig {
    explicit ProviderConfig(const vrtest::TlsNginxRig& rig) {
        config.setPersistentStorage(std::make_shared<JInetPersistentRegistryStorage>());
        config.setProductConfig(std::make_shared<JInetProductConfig>(
            1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old", "https://localhost/", false,
            false));
        config.setSslConnectorFactory(rig.config.getSslConnectorFactory());
    }
    JInetConfig config;
};

enum class Case { eDirectCold, eDirectLastGood, ePacSquid, eSilentLastGood };

void storeLastGood(vrtest::CdaRunEnv& env, vrint32 method, const std::string& proxy) {
    auto n = env.node("/ConnectionInfo/LastGood/Proto3");
    n->setInt32("Proto", 3);
    n->setInt32("Method", method);
    n->setInt32("TargetPort", 443);
    n->setInt32("Flags", 0);
    if (!proxy.empty()) n->setString("Proxy", proxy.c_str());
    n->setInt32("OriginalDetector", JOriginalDetector::eCda);
}

bool isDirect(const JConnectionSpec& spec) {
    return (spec.connectionType == JConnectionType::eDirect || spec.connectionType == JConnectionType::eSsl) &&
           spec.proxy.type == JProxyType::eNone;
}

// One start to first publication in milliseconds; -1 with the reason when it went otherwise.
double startToPublication(Case which, std::string& error) {
    Site& s = site();
    std::unique_ptr<vrtest::SilentListener> silent;
    std::unique_ptr<vrtest::CdaRunEnv> env(new vrtest::CdaRunEnv(s.peers->rig));
    JAddressPtr target = vrtest::cdaTarget("localhost", "127.0.0.1");
    setSystemProxySettingsReader(vrtest::noSystemProxies);
    switch (which) {
        case Case::eDirectCold:
            break;
        case Case::eDirectLastGood:
            storeLastGood(*env, 1, "");
            break;
        case Case::ePacSquid:
            setSystemProxySettingsReader(NULL);  // the system's own: no proxy variable, so GNOME's
            target = vrtest::cdaTarget("localhost", "");
            break;
        case Case::eSilentLastGood:
            silent.reset(new vrtest::SilentListener("127.0.0.1", 0));
            if (!silent->ok()) {
                error = "no silent listener";
                return -1;
            }
            storeLastGood(*env, 2, "127.0.0.1:" + std::to_string(silent->port()));
            break;
    }
    ProviderConfig config(s.peers->rig);
    auto provider = std::make_shared<JConnSpecProviderCda>(env->https);
    provider->setConfig(&config.config);
    provider->setSpecStore(env->store.get());
    provider->setAuthProvider(env->authProvider);
    provider->setPorts({443});
    provider->addTargetAddresses({target});
    std::unique_ptr<vrtest::LogCapture> log(getenv("CDA_BENCH_LOG") ? new vrtest::LogCapture : nullptr);
    Acquirer acquirer;
    acquirer.ask(provider);  // waits: nothing is posted to the provider before its start

    const auto started = std::chrono::steady_clock::now();
    provider->start();
    std::chrono::steady_clock::time_point at;
    JConnectionSpecPtr spec = acquirer.wait(std::chrono::seconds(40), at);
    provider->stop();
    setSystemProxySettingsReader(NULL);
    if (log) for (auto& l : log->lines()) fprintf(stderr, "%d %s\n", l.first, l.second.c_str());
    if (!spec) {
        error = "nothing published within 40 s";
        return -1;
    }
    const bool expected = which == Case::ePacSquid
                              ? spec->connectionType == JConnectionType::eHttpProxy &&
                                    spec->proxy.port == s.peers->squid->port()
                              : isDirect(*spec);
    if (!expected) {
        error = "published an unexpected spec (type " + std::to_string(spec->connectionType) + ")";
        return -1;
    }
    return std::chrono::duration<double, std::milli>(at - started).count();
}

void run(benchmark::State& state, Case which) {
    Site& s = site();
    if (!s.why.empty()) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    if (which == Case::ePacSquid && !s.gnomeWhy.empty()) {
        state.SkipWithError(s.gnomeWhy.c_str());
        return;
    }
    std::vector<double> times;
    std::string error;
    for (auto _ : state) {
        const double ms = startToPublication(which, error);
        if (ms < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
    }
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    state.counters["median_ms"] = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    state.counters["worst_ms"] = times.back();
}

void BM_FirstPublication_Direct_Cold(benchmark::State& state) { run(state, Case::eDirectCold); }
void BM_FirstPublication_Direct_LastGood(benchmark::State& state) { run(state, Case::eDirectLastGood); }
void BM_FirstPublication_PacSquid(benchmark::State& state) { run(state, Case::ePacSquid); }
void BM_FirstPublication_SilentLastGood(benchmark::State& state) { run(state, Case::eSilentLastGood); }

}  // namespace

BENCHMARK(BM_FirstPublication_Direct_Cold)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPublication_Direct_LastGood)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPublication_PacSquid)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPublication_SilentLastGood)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
