// Threads whose OS thread cannot be created: the failure is kept and reported, never thrown, and
// pools go on (and stop) without such workers.
//
// pthread_create is replaced in this executable by one that fails on demand and otherwise hands
// over to the system's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "VrDynamicThreadPool.h"
#include "VrTaskTestUtil.h"
#include "VrThread.h"

using namespace vrthreadtest;

namespace {

// Holds the error the replacement pthread_create returns; 0 lets calls through to the system. It
// is atomic because pthread_create may be called from any thread of the process.
std::atomic<int> g_createError{0};

// Makes pthread_create fail with an error for its lifetime.
class FailingCreation {
public:
    explicit FailingCreation(int error) { g_createError = error; }
    // Resets to 0, not to the previous value, so these scopes must not be nested: the inner one
    // would end the outer one's failure early.
    ~FailingCreation() { g_createError = 0; }
};

class IdleThread : public VrThread {
public:
    explicit IdleThread(const char* name) : VrThread(name) {}
    VrResult run() override { return waitForStop(kVrWaitInfinite); }
};

}  // namespace

// A definition in the executable comes before the system library's in symbol lookup, so VrThread's
// calls land here. The C linkage keeps the name unmangled, without which it would not match.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                              void* argument) {
    int error = g_createError.load();
    // Pthread functions return their error instead of setting errno, and *thread stays unwritten
    // as after a real failure.
    if (error != 0) return error;
    typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT looks past this executable; calling pthread_create by name would recurse into this
    // function.
    static CreateFunction s_real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return s_real(thread, attributes, entry, argument);
}

TEST(VrThreadCreateFailureTest, FailureIsKeptAndReportedByStartAndJoin) {
    struct Case {
        int error;
        const char* reason;
    };
    // EAGAIN and EINVAL each have their own reason text, while EPERM stands for errors that get
    // the general one.
    for (const Case& c : {Case{EAGAIN, " (too many threads)"}, Case{EINVAL, " (invalid parameter)"},
                          Case{EPERM, " (unexpected value)"}}) {
        SCOPED_TRACE(c.error);
        LogLines log;
        IdleThread* thread;
        {
            // Only the construction runs under the failure. By the time of start() thread creation
            // works again, so the errors below can only come from what the object kept.
            FailingCreation failing(c.error);
            thread = new IdleThread("Doomed");
        }
        EXPECT_TRUE(log.containsAll({"C: ", "pthread_create failed and returned error code: " +
                                                std::to_string(c.error) + c.reason}));

        VrResult started = thread->start();
        EXPECT_EQ(VrError::eBadHandle, started.getCode());
        EXPECT_NE(std::string::npos, std::string(started.getMessage()).find("Method \"pthread_create\" returned CRT error"));
        EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Doomed\" handle is not valid."}));

        EXPECT_EQ(VrError::eBadHandle, thread->join(kBoundMs, true).getCode());
        EXPECT_TRUE(log.containsAll({"C: ", "Join to thread \"Doomed\" called on NULL thread."}));
        EXPECT_EQ(VrError::eBadHandle, thread->joinElseTerminate2(10, true, 10).getCode());
        EXPECT_EQ(VrStatus::eNo, thread->isRunning().getCode());

        // Nothing to terminate: the destructor neither waits nor ends the process.
        delete thread;
        EXPECT_FALSE(log.contains("error terminating thread"));
    }
}

TEST(VrThreadCreateFailureTest, PoolStopsAtOnceWithWorkersThatNeverStarted) {
    LogLines log;
    std::shared_ptr<FnTask> task = std::make_shared<FnTask>("Stranded", 1);
    {
        VrDynamicThreadPool* pool;
        {
            FailingCreation failing(EAGAIN);
            pool = new VrDynamicThreadPool("Broken", 1, 2, 30);
            EXPECT_TRUE(log.contains("Can't start thread"));
            // Creation still fails here, so a worker added for this task could not run it either.
            // The task is accepted all the same and stays queued.
            ASSERT_EQ(VrError::eNoError, pool->execute(task).getCode());
        }
        EXPECT_EQ(VrError::eNoError, pool->stop().getCode());
        EXPECT_TRUE(log.contains("Failed joining a worker thread"));
        delete pool;
    }
    // Stopping completes the stranded task as cancelled, so nobody waits for it for ever, and its
    // body is never run.
    EXPECT_TRUE(task->isDone());
    EXPECT_EQ(0, task->runs.load());
    EXPECT_EQ(VrThreadError::eCanceled, task->getResult().getCode());
}

TEST(VrThreadCreateFailureTest, OnDemandSlotWhoseWorkerFailedIsReused) {
    VrDynamicThreadPool pool("Retry", 0, 1, 30);
    auto first = std::make_shared<FnTask>("First", 1);
    {
        FailingCreation failing(EAGAIN);
        ASSERT_EQ(VrError::eNoError, pool.execute(first).getCode());
    }
    // The failed worker is not counted, but the task it was meant for stays in the queue.
    EXPECT_EQ(0u, pool.getWorkerCount());
    EXPECT_EQ(1u, pool.getQueueLength());

    // The next task replaces the failed worker; the new one takes both tasks.
    auto second = std::make_shared<FnTask>("Second", 2);
    ASSERT_EQ(VrError::eNoError, pool.execute(second).getCode());
    EXPECT_EQ(VrError::eNoError, first->waitDone(kBoundMs).getCode());
    EXPECT_EQ(VrError::eNoError, second->waitDone(kBoundMs).getCode());
    // One run each: the first task was neither lost with the failed worker nor run twice.
    EXPECT_EQ(1, first->runs.load());
    EXPECT_EQ(1, second->runs.load());
    EXPECT_EQ(VrError::eNoError, pool.stop().getCode());
}
