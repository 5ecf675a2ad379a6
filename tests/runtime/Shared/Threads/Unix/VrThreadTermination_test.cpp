// VrThread's last resorts: destroying a thread object whose thread still runs.
//
// These tests destroy running threads on purpose, the misuse the destructor's fallback exists
// for; the object's type changes under the running body while it is destroyed, which
// ThreadSanitizer rightly reports, so they stay out of the concurrency (ThreadSanitizer) run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "VrThread.h"
#include "VrThreadTestUtil.h"

using namespace vrthreadtest;

namespace {

// Blocks for ever without looking at its stop request; counts the unwinding of its stack.
class StubbornThread : public VrThread {
public:
    StubbornThread(const char* name, std::atomic<int>& unwound, bool refuseCancel)
        : VrThread(name), _unwound(unwound), _refuseCancel(refuseCancel) {}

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
        blockUntilCancelled();
    }

    std::atomic<bool> started{false};

private:
    std::atomic<int>& _unwound;
    bool _refuseCancel;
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

TEST(VrThreadTerminationDeathTest, DestructorEndsTheProcessWhenTheThreadCannotBeTerminated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> unwound{0};
            StubbornThread* thread = new StubbornThread("Unkillable", unwound, true);
            thread->start();
            waitUntil([&] { return thread->started.load(); });
            delete thread;
        },
        testing::ExitedWithCode(1), "");
}
