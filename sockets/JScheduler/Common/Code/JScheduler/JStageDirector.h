#pragma once
// Runs an ordered list of stages one after another under one overall time-out and tells its
// listener how the run ended: completed, failed (with the failed stage's result), cancelled or
// timed out, exactly once per run. Always owned by a shared pointer; scheduler thread only.
//
// The director goes idle before it calls anything out (a stage's cancel, the next stage's start
// from a report, the listener), and ignores stage reports while idle, so a stage that reports
// during its cancel or after its single report cannot produce a second outcome.
#include <list>
#include <memory>
#include "JStage.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jscheduler {

class IStageDirectorListener {
public:
    virtual ~IStageDirectorListener() {}
    virtual void onDirectorCompleted() = 0;
    virtual void onDirectorFailed(const VrResult& result) = 0;
    virtual void onDirectorCancelled() = 0;
    virtual void onDirectorTimedOut() = 0;
};

class JStageDirector : public JTimeoutHelperT<JStageDirector>,
                       public IStageHost,
                       public std::enable_shared_from_this<JStageDirector> {
public:
    JStageDirector();
    ~JStageDirector() override;

    void setListener(const std::weak_ptr<IStageDirectorListener>& listener) { _listener = listener; }
    // Becomes the stage's host and appends it. Throws std::bad_weak_ptr when the director is not
    // owned by a shared pointer.
    void addStage(const std::shared_ptr<JStageBase>& stage);
    // For a director that is not running.
    void clearStages();

    // Arms the deadline and the time-out with timeoutMs and starts the first stage; with no
    // stages the listener hears completed from inside this call. A run still in progress is
    // cancelled first, without a report.
    void start(IScheduler* scheduler, vruint32 timeoutMs);
    // Cancels the running stage and reports cancelled; on an idle director it does nothing.
    void cancel();

    // The overall time-out fired, or the running stage gave up on its own limit.
    void handleTimeout() override;

    // IStageHost
    void onStageStarted() override;
    void onStageCompleted() override;
    void onStageFailed(const VrResult& result) override;
    void onStageTimedOut() override;
    vruint32 getRemainingTime() override;
    void getStageProgress(vruint32& index, vruint32& count) override;

    bool isRunning() const { return _current != _stages.end(); }
    size_t getStageCount() const { return _stages.size(); }

private:
    JStageDirector(const JStageDirector&) = delete;
    JStageDirector& operator=(const JStageDirector&) = delete;

    typedef std::list<std::shared_ptr<JStageBase>> StageList;

    // Ends the run: idle first, then (when asked) cancels the stage that ran.
    std::shared_ptr<JStageBase> _stopRun();

    std::weak_ptr<IStageDirectorListener> _listener;
    StageList _stages;
    StageList::iterator _current;
};

typedef std::shared_ptr<JStageDirector> JStageDirectorPtr;

}  // namespace jscheduler
}  // namespace sockets
