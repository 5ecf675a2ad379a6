#pragma once
// Blocking work that leaves the scheduler thread and comes back: executeBlocking runs on the
// scheduler's inter-thread pool, keeps its result in the runtime task and sets the trigger event;
// the scheduler then runs executeTask (the completion) on its own thread, which reads the result
// with getResult(). The event orders the pool thread's write of the result before the read.
#include <memory>
#include "JTriggeredTaskBase.h"
#include "VrNoncopyable.h"
#include "VrTask.h"

namespace sockets {
namespace jscheduler {

class JInterThreadTask : public VrTask, public JTriggeredTaskBase, private VrNoncopyable {
public:
    // Runtime task "JInterThreadTask" (id 0), manual-reset event "JInterThreadTaskTrigger".
    JInterThreadTask();
    ~JInterThreadTask() override;

    // Pool thread: runs executeBlocking, keeps its result (an exception becomes 2020), sets the
    // trigger event and answers a copy of the result.
    VrResult execute(VrThread* thread) override;
    // The blocking work, on a pool thread.
    virtual VrResult executeBlocking() = 0;

    // For a scheduler that cannot hand the task to its pool: the task's result becomes the
    // failure and the trigger event is set, so the completion still runs and reports it.
    void finishWithFailure(const VrResult& failure);

private:
    void _setTrigger();
};

typedef std::shared_ptr<JInterThreadTask> JInterThreadTaskPtr;

}  // namespace jscheduler
}  // namespace sockets
