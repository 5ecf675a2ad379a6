#pragma once
// Detection phase and run tests: the peers (nginx with TLS on 127.0.0.1:443, squid that alone
// resolves "localhost", and danted when asked for) for a test process in a network namespace of
// its own; the provider's side of a run (configuration and spec store in a temporary folder
// trusting nginx, the HTTPS protocol, an authentication provider, the result collector); manual
// entries; a phase listener; and a fixture on the scheduler tests' manual clock (the 32-bit
// millisecond count follows it) with no system proxy settings and an empty home folder.
#include <arpa/inet.h>

#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "JCdaPhases.h"
#include "JConnectTestUtil.h"
#include "JProxySniffers.h"
#include "JSpecStoreTestUtil.h"
#include "JVerifyTestUtil.h"
#include "TargetAddressList.h"
#include "VrDanteTestUtil.h"
#include "VrOwnNetnsTestUtil.h"
#include "VrSquidTestUtil.h"
#include "VrTestSupport.h"
#include "VrTime.h"

namespace vrtest {

// nginx with TLS on 127.0.0.1:443 (and on the further listen directives given), squid (with the
// options given) that alone resolves "localhost", and danted when asked for.
struct CdaPeers {
    explicit CdaPeers(bool withDante, const std::string& moreListens = "", SquidOptions squidOptions = SquidOptions())
        : rig(1024, nginxOptions(moreListens)) {
        squidOptions.hostsFile = "127.0.0.1 localhost\n";
        squid.reset(new SquidServer(rig.dir, squidOptions));
        if (withDante) dante.reset(new DanteServer(rig.dir));
    }
    static NginxOptions nginxOptions(const std::string& moreListens) {
        NginxOptions o;
        o.serverDirectives = "listen 127.0.0.1:443 ssl;" + moreListens;
        return o;
    }
    TlsNginxRig rig;
    std::unique_ptr<SquidServer> squid;
    std::unique_ptr<DanteServer> dante;
};

// Made on first use for the whole executable; NULL with the reason when they did not come up.
inline CdaPeers* cdaPeers(bool withDante, std::string& why) { return madeOnce<CdaPeers>(why, withDante); }

// The provider's side of one run or phase.
class CdaRunEnv : public SpecStoreEnv {
public:
    explicit CdaRunEnv(const TlsNginxRig& rig) : https(std::make_shared<sockets::jinet::JInetProtocolHttps>()) {
        config.setSslConnectorFactory(rig.config.getSslConnectorFactory());
        authProvider = installedAuthProvider(newStore());
    }
    // One manual entry under "/ConnectionInfo/Manual/<index>" for HTTPS (protocol 3).
    void manualEntry(const char* index, vrint32 method, const std::string& host, const std::string& proxy = "",
                     vrint32 flags = 0) {
        auto n = node(std::string("/ConnectionInfo/Manual/") + index);
        n->setInt32("Proto", 3);
        n->setInt32("Method", method);
        n->setString("Host", host.c_str());
        n->setInt32("Flags", flags);
        if (!proxy.empty()) n->setString("Proxy", proxy.c_str());
    }
    void manualSwitches(vrint32 enabled, vrint32 use) {
        auto n = node("/ConnectionInfo/Manual");
        n->setInt32("Enabled", enabled);
        n->setInt32("Use", use);
    }
    // Hands a phase what the single-address run hands it.
    void configure(sockets::jinet::ICdaPhase& phase, const sockets::jinet::JAddressPtr& target) {
        phase.setConfig(&config);
        phase.setSpecStore(store.get());
        phase.setAuthProvider(authProvider);
        phase.setTarget(target, std::make_shared<VrMemBlock>());
        phase.setSpecCollector(&results);
        phase.setProtocol(https.get());
    }

    std::shared_ptr<sockets::jinet::JInetProtocolHttps> https;
    sockets::jinet::JAuthProviderPtr authProvider;
    sockets::jinet::JSpecCollector results;
};

// An IPv4 text's address; 0 for none or an empty text.
inline sockets::jscheduler::IPV4 cdaIpv4(const char* text) {
    sockets::jscheduler::IPV4 out = 0;
    if (text && *text) inet_pton(AF_INET, text, &out);
    return out;
}

// An IPv4 address as text.
inline std::string cdaIpText(sockets::jscheduler::IPV4 ip) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip, text, sizeof(text));
    return text;
}

// A target by name and IPv4 text (either may be empty).
inline sockets::jinet::JAddressPtr cdaTarget(const char* name, const char* ip) {
    sockets::jscheduler::IPV6 none;
    memset(&none, 0, sizeof(none));
    return std::make_shared<sockets::jinet::JAddress>(sockets::jinet::IAddressResolverPtr(), VrString(name),
                                                      cdaIpv4(ip), none);
}

// What every run takes from the provider's side: its listener, the targets, the configuration,
// the credentials and the result collector.
template <class RunPtr, class Listener>
void wireCdaRun(const RunPtr& run, Listener* listener, sockets::jinet::TargetAddressList& targets, CdaRunEnv& env) {
    run->setListener(listener);
    run->setTargetAddressList(&targets);
    run->setConfig(&env.config);
    run->setAuthProvider(env.authProvider);
    run->setSpecCollector(&env.results);
}

struct PhaseOutcome : public sockets::jinet::ICdaPhaseListener {
    void phaseFinished() override {
        ++finished;
        if (onFinished) onFinished();
    }
    int finished = 0;
    std::function<void()> onFinished;  // may release the phase
};

inline vruint32 cdaManualBootMs() { return static_cast<vruint32>(g_now); }
inline bool noSystemProxies(vrplatform::SystemProxySettings&, std::vector<vrplatform::ProxyCredentials>*) {
    return false;
}

// Needs the namespace, nginx and squid (and danted with withDante); the name lookups are the
// test's own (lookup and release).
class CdaTest : public ManualClockTest {
protected:
    CdaTest(bool withDante, sockets::jscheduler::JDnsUtil::GetAddrInfoFunction lookup,
            sockets::jscheduler::JDnsUtil::FreeAddrInfoFunction release)
        : ManualClockTest(5000000), _withDante(withDante), _lookup(lookup), _release(release) {}
    void SetUp() override {
        VR_REQUIRE_OWN_NETNS();
        if (!haveNginx() || !haveSquid() || (_withDante && !haveDante()))
            GTEST_SKIP() << "nginx, squid or danted not installed";
        std::string why;
        peers = cdaPeers(_withDante, why);
        if (peers == nullptr) GTEST_SKIP() << "peers did not come up: " << why;
        VrTime::setMillisecondsSinceBootSource(cdaManualBootMs);
        sockets::jscheduler::JDnsUtil::setResolver(_lookup, _release);
        sockets::jinet::setSystemProxySettingsReader(noSystemProxies);
        const char* home = getenv("HOME");
        _oldHome = home ? home : "";
        setenv("HOME", _home.path().c_str(), 1);
        env.reset(new CdaRunEnv(peers->rig));
    }
    void TearDown() override {
        env.reset();
        if (!_oldHome.empty()) setenv("HOME", _oldHome.c_str(), 1);
        sockets::jinet::setSystemProxySettingsReader(NULL);
        sockets::jscheduler::JDnsUtil::setResolver(NULL, NULL);
        VrTime::setMillisecondsSinceBootSource(NULL);
    }
    // Real passes (the manual clock stands) until done, 10 s at most.
    bool runUntil(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
        return done();
    }
    // A few real passes, for what must not happen.
    void settle(int passes = 20) {
        for (int i = 0; i < passes; ++i) scheduler.runOnce(5);
    }

    CdaPeers* peers = nullptr;
    std::unique_ptr<CdaRunEnv> env;

private:
    bool _withDante;
    sockets::jscheduler::JDnsUtil::GetAddrInfoFunction _lookup;
    sockets::jscheduler::JDnsUtil::FreeAddrInfoFunction _release;
    TempDir _home;
    std::string _oldHome;
};

}  // namespace vrtest
