#pragma once
// Connection-plan tests: submitters that record the stages a plan builder hands over (and can
// pass them on to a stage director), and a TLS connector factory that records what it was asked
// for and can refuse.
#include <memory>
#include <string>
#include <vector>

#include "JPlanBuilder.h"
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

}  // namespace vrtest
