#pragma once
// Runs one listener's callbacks on a thread pool one after another, in posting order: tasks go
// into a composite task that runs on the pool; a new composite starts once the last has closed.
#include <memory>

#include "VrDynamicThreadPool.h"
#include "VrMutex.h"
#include "VrTask.h"

class VrThreadPoolCompositeExtension {
public:
    explicit VrThreadPoolCompositeExtension(const std::shared_ptr<VrDynamicThreadPool>& pool);

    // 2000 once queued; 2021 without a pool; 2004 when no composite can be made; 2020 when a
    // new composite refuses the task; a pool failure wrapped.
    VrResult execute(const std::shared_ptr<VrTask>& task);

private:
    VrMutex _mutex;
    std::shared_ptr<VrDynamicThreadPool> _pool;
    std::weak_ptr<VrCompositeTask> _running;
};
