#pragma once
// The plain exchange: reports the response once the headers are read.
#include "JHttpCoordinatorBase.h"

namespace sockets {
namespace jhttp {

class JSimpleHttpCoordinator : public JHttpCoordinatorBase {
public:
    explicit JSimpleHttpCoordinator(const jscheduler::JStageDirectorPtr& director) : JHttpCoordinatorBase(director) {}

    static VrResult create(std::shared_ptr<JSimpleHttpCoordinator>& out);

    void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) override;
    void onDirectorCompleted() override;
};

}  // namespace jhttp
}  // namespace sockets
