/*
 * Carries a stage's reports up to its host and an interceptor's start and cancel down to its inner
 * stage. The host is held weakly and locked for each call, so it stays alive while it runs and a
 * vanished host makes reports do nothing. An interceptor owns its inner stage and is that stage's
 * host.
 */
#include "JStage.h"

namespace sockets {
namespace jscheduler {

void JStageBase::reportStarted() {
    std::shared_ptr<IStageHost> host = _host.lock();
    if (host) host->onStageStarted();
}

void JStageBase::reportCompleted() {
    std::shared_ptr<IStageHost> host = _host.lock();
    if (host) host->onStageCompleted();
}

void JStageBase::reportFailed(const VrResult& result) {
    // A copy: the caller's result may live in an object the report frees.
    VrResult copy(result);
    std::shared_ptr<IStageHost> host = _host.lock();
    if (host) host->onStageFailed(copy);
}

void JStageBase::reportTimedOut() {
    std::shared_ptr<IStageHost> host = _host.lock();
    if (host) host->onStageTimedOut();
}

vruint32 JStageBase::getRemainingTime() {
    std::shared_ptr<IStageHost> host = _host.lock();
    return host ? host->getRemainingTime() : 0;
}

void JStageBase::getStageProgress(vruint32& index, vruint32& count) {
    std::shared_ptr<IStageHost> host = _host.lock();
    if (host) host->getStageProgress(index, count);
}

void JStageInterceptorBase::start(IScheduler* scheduler) {
    // The local copy keeps the inner stage alive if a report from inside start leads to setStage
    // replacing it.
    std::shared_ptr<JStageBase> stage = _stage;
    if (stage) stage->start(scheduler);
}

void JStageInterceptorBase::cancel() {
    std::shared_ptr<JStageBase> stage = _stage;
    if (stage) stage->cancel();
}

void JStageInterceptorBase::setStage(const std::shared_ptr<JStageBase>& stage) {
    // Taken before _stage changes, so an exception here leaves the earlier stage in place. The
    // inner stage stores this pointer weakly, which avoids an ownership cycle.
    std::shared_ptr<IStageHost> self(shared_from_this(), static_cast<IStageHost*>(this));
    _stage = stage;
    if (_stage) _stage->setHost(self);
}

}  // namespace jscheduler
}  // namespace sockets
