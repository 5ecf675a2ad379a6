#pragma once
// Spec verifier and verify coordinator tests: nginx with TLS 1.2 behind the configuration that
// reaches it (TLS on every port), candidate specs to it, listeners that record what they hear
// (and may release their caller from inside the call), and a deadline clock that reads the
// scheduler tests' manual clock; name lookups that find nothing.
#include <netdb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JConnectTestUtil.h"
#include "JInetProductConfig.h"
#include "JManualClockTestUtil.h"
#include "JSpecVerifier.h"
#include "JVerifyCoordinator.h"
#include "VrDeadline.h"

namespace vrtest {

// Name lookups that find nothing: a route by name fails at once, and only a proxy (squid with
// its own hosts file) resolves names.
inline int noNames(const char*, const char*, const addrinfo*, addrinfo** result) {
    *result = NULL;
    return EAI_NONAME;
}
inline void releaseNothing(addrinfo*) {}

// Deadlines on g_now, the manual clock of ManualClockTest.
class ManualDeadlineClock : public IDeadlineTimeProvider {
public:
    vruint32 now() override { return static_cast<vruint32>(g_now); }
};

// TLS to nginx on its own port: the configuration asks for TLS on ports other than 443.
class VerifyRig : public TlsNginxRig {
public:
    VerifyRig() : TlsNginxRig(1024) {
        config.setProductConfig(std::make_shared<sockets::jinet::JInetProductConfig>(
            1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old", "http://www.example.com/", false,
            true));
    }
    // A direct TLS spec to port, as detection would have found it.
    static sockets::jinet::JConnectionSpecPtr directSpec(vruint16 port) {
        using namespace sockets::jinet;
        auto spec = std::make_shared<JConnectionSpec>();
        spec->connectionType = JConnectionType::eSsl;
        spec->protocol = JProtocolId::eHttps;
        spec->targetPort = port;
        spec->originalDetector = JOriginalDetector::eCda;
        return spec;
    }
    template <class T>
    void configure(T& verifierOrCoordinator) {
        verifierOrCoordinator.setTarget(target(), sockets::jinet::VrMemBlockPtr());
        verifierOrCoordinator.setConfig(&config);
        verifierOrCoordinator.setSpecCompiler(&https);
    }
};

// One rig for the whole test executable (minting its chain and starting nginx cost most of a
// second): made on first use, stopped at exit.
inline VerifyRig& sharedVerifyRig() {
    static std::unique_ptr<VerifyRig> rig(new VerifyRig());
    return *rig;
}

// What a verifier told its listener, in order ("verified", "failed <code>", "timedOut").
class RecordingVerifyListener : public sockets::jinet::IVerifySpecListener {
public:
    void verified() override { hear("verified"); }
    void verifyFailed(const VrResult& r) override {
        result = r;
        hear("failed " + std::to_string(r.getCode()));
    }
    void verifyTimedOut() override { hear("timedOut"); }
    std::vector<std::string> heard;
    VrResult result;
    std::function<void()> onHeard;  // may release the verifier

private:
    void hear(const std::string& what) {
        heard.push_back(what);
        if (onHeard) onHeard();
    }
};

// Collects what the coordinator hands over and when it finishes.
class RecordingVerifyOutcome : public sockets::jinet::ISpecCollector, public sockets::jinet::IVerifyListener {
public:
    void addSpec(const sockets::jinet::JConnectionSpecPtr& spec, const sockets::jinet::JSpecExtraPtr& extra) override {
        specs.push_back(spec);
        extras.push_back(extra);
    }
    void verifyFinished() override {
        ++finished;
        if (onFinished) onFinished();
    }
    std::vector<sockets::jinet::JConnectionSpecPtr> specs;
    std::vector<sockets::jinet::JSpecExtraPtr> extras;
    int finished = 0;
    std::function<void()> onFinished;  // may release the coordinator
};

}  // namespace vrtest
