/*
 * Runs an exchange coordinator as a stage and turns its callbacks into the stage's completed,
 * failed or timed out report. A response goes to the response listener first and to the stage's
 * report second, and a cancelled stage makes no such report.
 */
#include "JSimpleHttpPreDataStage.h"

#include <new>

namespace sockets {
namespace jhttp {

JHttpPreDataStageBase::JHttpPreDataStageBase(const std::shared_ptr<JHttpCoordinatorBase>& coordinator)
    : _coordinator(coordinator), _responseListener(NULL), _cancelled(false) {}

JHttpPreDataStageBase::~JHttpPreDataStageBase() {}

void JHttpPreDataStageBase::start(jscheduler::IScheduler* scheduler) {
    _cancelled = false;
    reportStarted();
    _coordinator->start(scheduler, getRemainingTime());
}

// The flag is set first, so that a callback made from inside the coordinator's cancel is not
// reported.
void JHttpPreDataStageBase::cancel() {
    _cancelled = true;
    _coordinator->cancel();
}

void JHttpPreDataStageBase::onHttpResponse(const JHttpResponse& response) {
    // Keeps the stage alive if the listener or the report drops its last owner. The flag is read
    // after the listener, which may itself have cancelled.
    std::shared_ptr<JHttpPreDataStageBase> keep = shared_from_this();
    if (_responseListener != NULL) _responseListener->onResponse(response);
    if (!_cancelled) reportCompleted();
}

void JHttpPreDataStageBase::onHttpFailed(const VrResult& result, const JHttpResponse& response) {
    std::shared_ptr<JHttpPreDataStageBase> keep = shared_from_this();
    if (_responseListener != NULL) _responseListener->onResponse(response);
    if (!_cancelled) reportFailed(result);
}

void JHttpPreDataStageBase::onHttpTimedOut() {
    std::shared_ptr<JHttpPreDataStageBase> keep = shared_from_this();
    if (!_cancelled) reportTimedOut();
}

VrResult JSimpleHttpPreDataStage::create(std::shared_ptr<JSimpleHttpPreDataStage>& out) {
    std::shared_ptr<JSimpleHttpCoordinator> coordinator;
    VrResult r = JSimpleHttpCoordinator::create(coordinator);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<JSimpleHttpPreDataStage> stage(new (std::nothrow) JSimpleHttpPreDataStage(coordinator));
    if (!stage) return VR_RESULT_NEW(VrError::eNoMemory);
    // The coordinator gets a plain pointer, since the stage already owns the coordinator.
    coordinator->setListener(static_cast<IHttpListener*>(stage.get()));
    out = stage;
    return VrResult(VrError::eNoError);
}

}  // namespace jhttp
}  // namespace sockets
