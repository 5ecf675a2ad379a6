#pragma once
// Keeps a task alive while it waits in a pool, whoever else drops it, and runs it there.
#include <memory>
#include "VrTask.h"

namespace sockets {
namespace jscheduler {

class VrTaskAdapter : public VrTask {
public:
    explicit VrTaskAdapter(const std::shared_ptr<VrTask>& task);
    // A wrapped task that never ran (the pool stopped first) is finished as dropped, so that
    // nobody waits for it for ever.
    ~VrTaskAdapter() override;

    // Runs the wrapped task's work on this thread, keeps its result in it and sets its done
    // event; answers the result.
    VrResult execute(VrThread* thread) override;

    const std::shared_ptr<VrTask>& getTask() const { return _task; }

private:
    std::shared_ptr<VrTask> _task;
    bool _ran;
};

}  // namespace jscheduler
}  // namespace sockets
