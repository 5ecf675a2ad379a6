// VrThread's last resorts: destroying a thread object whose thread still runs.
//
// These tests destroy running threads on purpose, the misuse the destructor's fallback exists
// for; the object's type changes under the running body while it is destroyed, which
// ThreadSanitizer rightly reports, so they stay out of the concurrency (ThreadSanitizer) run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "VrLog.h"
#include "VrLogTargets.h"
#include "VrTaskTestUtil.h"
#include "VrThread.h"
#include "VrThreadTestUtil.h"
#include "VrWorkerThread.h"

using namespace vrthreadtest;

namespace {

// Blocks without looking at its stop request (for ever, or until released); counts the
// unwinding of its stack.
class StubbornThread : public VrThread {
public:
    StubbornThread(const char* name, std::atomic<int>& unwound, bool refuseCancel,
                   std::atomic<bool>* release = NULL)
        : VrThread(name), _unwound(unwound), _refuseCancel(refuseCancel), _release(release) {}

    VrResult run() override {
        struct Witness {
            std::atomic<int>& counter;
            ~Witness() { ++counter; }
        } witness{_unwound};
        if (_refuseCancel) {
            int old;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        }
        started = true;
        if (_release != NULL) {
            while (!_release->load()) usleep(1000);
            return VrResult(VrError::eNoError);
        }
        blockUntilCancelled();
    }

    std::atomic<bool> started{false};

private:
    std::atomic<int>& _unwound;
    bool _refuseCancel;
    std::atomic<bool>* _release;
};

}  // namespace

TEST(VrThreadTerminationTest, DestroyingARunningThreadCancelsIt) {
    LogLines log;
    std::atomic<int> unwound{0};
    StubbornThread* thread = new StubbornThread("Abandoned", unwound, false);
    ASSERT_EQ(VrError::eNoError, thread->start().getCode());
    ASSERT_TRUE(waitUntil([&] { return thread->started.load(); }));
    delete thread;
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Abandoned\" is destroyed while still running."}));
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Abandoned\" is being terminated."}));
    EXPECT_EQ(1, unwound.load());
}

TEST(VrThreadTerminationTest, JoinElseTerminate2ReportsAThreadThatCannotBeCancelled) {
    LogLines log;
    std::atomic<int> unwound{0};
    std::atomic<bool> release{false};
    StubbornThread* thread = new StubbornThread("Deaf", unwound, true, &release);
    ASSERT_EQ(VrError::eNoError, thread->start().getCode());
    ASSERT_TRUE(waitUntil([&] { return thread->started.load(); }));

    VrResult result = thread->joinElseTerminate2(10, true, 50);
    EXPECT_EQ(VrError::eTimeout, result.getCode());
    EXPECT_TRUE(log.containsAll({"C: ", "Thread \"Deaf\" is being terminated."}));
    EXPECT_EQ(VrThread::eFinished, thread->getState());
    // Still running: not joined, and a second attempt fails the same way instead of hanging.
    EXPECT_EQ(VrError::eTimeout, thread->join(0, true).getCode());
    EXPECT_EQ(VrError::eTimeout, thread->joinElseTerminate2(10, true, 50).getCode());

    release = true;
    EXPECT_EQ(VrError::eNoError, thread->join(kBoundMs, true).getCode());
    EXPECT_EQ(1, unwound.load());
    delete thread;
    EXPECT_FALSE(log.contains("error terminating thread"));
}

TEST(VrThreadTerminationDeathTest, DestructorEndsTheProcessWhenTheThreadCannotBeTerminated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Destroyed while running, or after joinElseTerminate2 could not cancel it (state 3 with the
    // body still running): either way the process ends rather than waits for ever.
    for (bool triedBefore : {false, true}) {
        SCOPED_TRACE(triedBefore);
        EXPECT_EXIT(
            {
                std::atomic<int> unwound{0};
                StubbornThread* thread = new StubbornThread("Unkillable", unwound, true);
                thread->start();
                waitUntil([&] { return thread->started.load(); });
                if (triedBefore) thread->joinElseTerminate2(10, true, 10);
                delete thread;
            },
            testing::ExitedWithCode(1), "");
    }
}

TEST(VrThreadTerminationDeathTest, WorkerDestructorEndsTheProcessBeforeFreeingTheQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The task refuses cancellation, so its body outlives the destructor's cancel; freeing the
    // queue it returns to would be a use after free, so the worker's destructor ends the process
    // itself, before its members go.
    EXPECT_EXIT(
        {
            vrLogRemoveTarget();
            vrLogSetTarget(std::make_shared<VrLogTargetConsole>(), 0);
            std::atomic<bool> arrived{false};
            auto stuck = std::make_shared<FnTask>("Stuck", 1, [&](VrThread*) -> VrResult {
                int old;
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
                arrived = true;
                for (;;) usleep(1000);
            });
            VrWorkerThread* worker = new VrWorkerThread("Stuck worker");
            worker->execute(stuck);
            worker->start();
            waitUntil([&] { return arrived.load(); });
            delete worker;
            fprintf(stderr, "worker destructor returned\n");
        },
        testing::ExitedWithCode(1), "~VrWorkerThread\\(\\) error terminating thread \"Stuck worker\"");
}
