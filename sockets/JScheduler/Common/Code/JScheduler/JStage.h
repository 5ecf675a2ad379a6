#pragma once
// Stages: the steps of a multi-step asynchronous job. A stage starts on the scheduler thread,
// works through socket events and timers, and reports exactly once to its host: completed,
// failed with a result, or timed out (possibly from inside its own start). After cancel it
// reports nothing more and releases its sockets and timers.
#include <memory>
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;

class IStage {
public:
    virtual ~IStage() {}
    virtual void start(IScheduler* scheduler) = 0;
    virtual void cancel() = 0;
};

// What a stage reports to.
class IStageHost {
public:
    virtual ~IStageHost() {}
    virtual void onStageStarted() = 0;
    virtual void onStageCompleted() = 0;
    virtual void onStageFailed(const VrResult& result) = 0;
    // The stage gave up on its own time limit.
    virtual void onStageTimedOut() = 0;
    // Milliseconds left for the whole job.
    virtual vruint32 getRemainingTime() = 0;
    virtual void getStageProgress(vruint32& index, vruint32& count) = 0;
};

class JStageBase : public IStage {
public:
    JStageBase() {}
    ~JStageBase() override {}

    // Each report locks the host and calls it; without a live host it does nothing.
    virtual void reportStarted();
    virtual void reportCompleted();
    virtual void reportFailed(const VrResult& result);
    virtual void reportTimedOut();

    void setHost(const std::weak_ptr<IStageHost>& host) { _host = host; }
    // The host's answer; 0 without a host.
    vruint32 getRemainingTime();
    // The host's answer; the outputs are left alone without a host.
    void getStageProgress(vruint32& index, vruint32& count);

private:
    std::weak_ptr<IStageHost> _host;
};

typedef std::shared_ptr<JStageBase> JStageBasePtr;

// Wraps an inner stage and is its host: start and cancel go to the inner stage, and the inner
// stage's questions about time and position go on to this stage's own host. What the inner
// stage's reports mean is the subclass's decision (it reports through its own report calls).
class JStageInterceptorBase : public JStageBase,
                              public IStageHost,
                              public std::enable_shared_from_this<JStageInterceptorBase> {
public:
    void start(IScheduler* scheduler) override;
    void cancel() override;

    vruint32 getRemainingTime() override { return JStageBase::getRemainingTime(); }
    void getStageProgress(vruint32& index, vruint32& count) override { JStageBase::getStageProgress(index, count); }

    // Keeps the stage and becomes its host. This object must already be owned by a shared
    // pointer (std::bad_weak_ptr otherwise).
    void setStage(const std::shared_ptr<JStageBase>& stage);
    const std::shared_ptr<JStageBase>& getStage() const { return _stage; }

private:
    std::shared_ptr<JStageBase> _stage;
};

}  // namespace jscheduler
}  // namespace sockets
