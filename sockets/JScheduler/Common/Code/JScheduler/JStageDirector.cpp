/*
 * Walks a list of stages with one iterator, _current, which is both the position and the running
 * flag: at the list's end the director is idle. start puts it on the first stage, a completion
 * report moves it on by one, and cancel, failure or time-out put it back on the end. Methods that
 * call a stage or the listener first take a shared pointer to the director, so a callback that
 * drops the last outside owner cannot destroy it in mid-call.
 */
#include "JStageDirector.h"

namespace sockets {
namespace jscheduler {

// Reads _stages, so _stages must stay declared before _current in the class.
JStageDirector::JStageDirector() : _current(_stages.end()) {}

JStageDirector::~JStageDirector() {
    _current = _stages.end();
    _stages.clear();
    _listener.reset();
}

void JStageDirector::addStage(const std::shared_ptr<JStageBase>& stage) {
    std::shared_ptr<IStageHost> host(shared_from_this(), static_cast<IStageHost*>(this));
    if (!stage) return;
    stage->setHost(host);
    _stages.push_back(stage);
}

void JStageDirector::clearStages() {
    _stages.clear();
    // Clearing the list invalidates an iterator on any of its elements, while the end stays valid.
    _current = _stages.end();
}

// Hands back the stage that was running and leaves cancelling it to the caller; null means there
// was no run to end.
std::shared_ptr<JStageBase> JStageDirector::_stopRun() {
    std::shared_ptr<JStageBase> stage;
    if (_current != _stages.end()) stage = *_current;
    _current = _stages.end();
    return stage;
}

void JStageDirector::start(IScheduler* scheduler, vruint32 timeoutMs) {
    std::shared_ptr<JStageDirector> self = shared_from_this();
    std::shared_ptr<JStageBase> previous = _stopRun();
    if (previous) previous->cancel();

    // Must come before startTimeout, which adds its task to _scheduler.
    _scheduler = scheduler;
    _deadline.set(static_cast<vrint32>(timeoutMs));
    startTimeout(timeoutMs);
    if (_stages.empty()) {
        stopTimeout();
        std::shared_ptr<IStageDirectorListener> listener = _listener.lock();
        if (listener) listener->onDirectorCompleted();
        return;
    }
    // Set before the stage starts: a stage that completes inside start would otherwise find the
    // director idle and its report would be lost.
    _current = _stages.begin();
    std::shared_ptr<JStageBase> first = *_current;
    first->start(scheduler);
}

void JStageDirector::cancel() {
    std::shared_ptr<JStageDirector> self = shared_from_this();
    std::shared_ptr<JStageBase> stage = _stopRun();
    if (!stage) return;
    stopTimeout();
    stage->cancel();
    std::shared_ptr<IStageDirectorListener> listener = _listener.lock();
    if (listener) listener->onDirectorCancelled();
}

void JStageDirector::handleTimeout() {
    std::shared_ptr<JStageDirector> self = shared_from_this();
    std::shared_ptr<JStageBase> stage = _stopRun();
    if (!stage) return;
    stage->cancel();
    std::shared_ptr<IStageDirectorListener> listener = _listener.lock();
    if (listener) listener->onDirectorTimedOut();
}

void JStageDirector::onStageStarted() {}

void JStageDirector::onStageCompleted() {
    if (_current == _stages.end()) return;
    std::shared_ptr<JStageDirector> self = shared_from_this();
    // Stepping past the last stage lands on the end, so the listener finds the director idle and
    // may start it again.
    ++_current;
    if (_current != _stages.end()) {
        std::shared_ptr<JStageBase> next = *_current;
        next->start(_scheduler);
        return;
    }
    stopTimeout();
    std::shared_ptr<IStageDirectorListener> listener = _listener.lock();
    if (listener) listener->onDirectorCompleted();
}

void JStageDirector::onStageFailed(const VrResult& result) {
    if (_current == _stages.end()) return;
    std::shared_ptr<JStageDirector> self = shared_from_this();
    // The caller's result may not outlast what the listener does, such as clearing the stages, so
    // a copy is passed on.
    VrResult copy(result);
    _current = _stages.end();
    stopTimeout();
    std::shared_ptr<IStageDirectorListener> listener = _listener.lock();
    if (listener) listener->onDirectorFailed(copy);
}

void JStageDirector::onStageTimedOut() { handleTimeout(); }

vruint32 JStageDirector::getRemainingTime() {
    if (_deadline.getState() == VrDeadline::eDue) return 0;
    return _deadline.getRemaining();
}

void JStageDirector::getStageProgress(vruint32& index, vruint32& count) {
    vruint32 position = 0;
    // List iterators cannot be subtracted, so the steps are counted. With three stages and the
    // second running this gives index 1 of 3; when idle, index equals count.
    for (StageList::iterator it = _stages.begin(); it != _current && it != _stages.end(); ++it) ++position;
    index = position;
    count = static_cast<vruint32>(_stages.size());
}

}  // namespace jscheduler
}  // namespace sockets
