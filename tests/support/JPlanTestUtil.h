#pragma once
// Connection-plan tests: submitters that record the stages a plan builder hands over (and can
// pass them on to a stage director), a TLS connector factory that records what it was asked for
// and can refuse, and a rig of configuration, plan and connect manager around them.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JInetConfig.h"
#include "JPlanBuilder.h"
#include "JSocketConnectManager.h"
#include "JSslConnectorFactory.h"
#include "JStageDirector.h"

namespace vrtest {

struct SubmittedStage {
    std::string name;
    std::shared_ptr<sockets::jscheduler::JStageBase> stage;
    std::string via;  // the submitter's label
};

// Appends every stage to a shared record; with a director, also adds it there.
class RecordingSubmitter : public sockets::jinet::IStageSubmitter {
public:
    RecordingSubmitter(std::vector<SubmittedStage>* record, const std::string& label,
                       const std::shared_ptr<sockets::jscheduler::JStageDirector>& director = nullptr)
        : _record(record), _label(label), _director(director) {}

    void submit(const std::shared_ptr<sockets::jscheduler::JStageBase>& stage, const char* name) override {
        _record->push_back({name ? name : "", stage, _label});
        if (_director) _director->addStage(stage);
    }

private:
    std::vector<SubmittedStage>* _record;
    std::string _label;
    std::shared_ptr<sockets::jscheduler::JStageDirector> _director;
};

// Records each request; answers `refusal` when it is a failure, else a stage over `inner` (when
// set) or over no connection (a stage that is never run).
class RecordingSslFactory : public sockets::jinet::ISslConnectorFactory {
public:
    explicit RecordingSslFactory(vrint32 serviceId,
                                 const std::shared_ptr<sockets::jinet::ISslConnectorFactory>& inner = nullptr)
        : _serviceId(serviceId), _inner(inner) {}

    vrint32 getServiceId() override { return _serviceId; }
    VrResult createConnector(const VrMemBlock& serverId, const VrString& host,
                             std::shared_ptr<sockets::jinet::JSslConnectorStage>& out) override {
        serverIds.emplace_back(reinterpret_cast<const char*>(serverId.getData()), serverId.getSize());
        hosts.emplace_back(host.c_str());
        if (refusal.isError()) return refusal;
        if (_inner) return _inner->createConnector(serverId, host, out);
        out = std::make_shared<sockets::jinet::JSslConnectorStage>(nullptr);
        return VrResult(VrError::eNoError);
    }

    std::vector<std::string> serverIds;
    std::vector<std::string> hosts;
    VrResult refusal = VrResult(VrError::eNoError);

private:
    vrint32 _serviceId;
    std::shared_ptr<sockets::jinet::ISslConnectorFactory> _inner;
};

enum PlanFactories { eRealAndFake, eFakeOnly, eNoFactory };

inline sockets::jscheduler::IPV4 ipv4Of(const char* text) {
    sockets::jscheduler::IPV4 out = 0;
    inet_pton(AF_INET, text, &out);
    return out;
}

inline sockets::jscheduler::IPV6 noIpv6() {
    sockets::jscheduler::IPV6 out;
    memset(&out, 0, sizeof(out));
    return out;
}

// A configuration with the chosen TLS factories (recording), and a plan towards server.example
// (10.0.0.5) port 443 with an HTTP proxy proxy.example (10.0.0.9) port 8080, an address key,
// selection flags (resolve by name, fall back, IPv6) and recording submitters.
struct PlanRig {
    explicit PlanRig(PlanFactories factories = eRealAndFake, bool withPingSubmitter = true) {
        using namespace sockets::jinet;
        real = std::make_shared<RecordingSslFactory>(JInetServiceId::eSslConnectorFactory);
        fake = std::make_shared<RecordingSslFactory>(JInetServiceId::eFakeSslConnectorFactory);
        if (factories == eRealAndFake) {
            config.setSslConnectorFactory(real);
            config.setFakeSslConnectorFactory(fake);
        } else if (factories == eFakeOnly) {
            config.setFakeSslConnectorFactory(fake);
        }
        EXPECT_EQ(VrError::eNoError, sockets::jscheduler::JSocketConnectManager::create(manager).getCode());
        plan.target = std::make_shared<JAddress>(IAddressResolverPtr(), VrString("server.example"),
                                                 ipv4Of("10.0.0.5"), noIpv6());
        plan.addressKey = std::make_shared<VrMemBlock>("key-of-the-entry", 16);
        plan.spec = std::make_shared<JConnectionSpec>();
        plan.spec->targetPort = 443;
        plan.spec->proxy =
            ProxyAddress(JProxyType::eHttp, VrString("proxy.example"), ipv4Of("10.0.0.9"), noIpv6(), 8080);
        // Distinct from the proxy connect's fixed (false, ipv6, true).
        plan.resolveByName = true;
        plan.noFallback = false;
        plan.useIpv6 = true;
        plan.simpleSubmitter = std::make_shared<RecordingSubmitter>(&stages, "simple");
        if (withPingSubmitter) plan.pingSubmitter = std::make_shared<RecordingSubmitter>(&stages, "ping");
    }

    VrResult build(sockets::jinet::ISpecCompiler& compiler) {
        sockets::jinet::JPlanBuilder builder(&config, &plan);
        builder.setConnectManager(manager);
        return compiler.buildPlan(builder);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const SubmittedStage& s : stages) out.push_back(s.name);
        return out;
    }

    sockets::jinet::JInetConfig config;
    std::shared_ptr<RecordingSslFactory> real;
    std::shared_ptr<RecordingSslFactory> fake;
    std::shared_ptr<sockets::jscheduler::JSocketConnectManager> manager;
    sockets::jinet::JConnectPlan plan;
    std::vector<SubmittedStage> stages;
};

}  // namespace vrtest
