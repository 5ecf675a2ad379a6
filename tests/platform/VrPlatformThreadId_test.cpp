#include "VrPlatformThreadId.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

TEST(VrPlatformThreadId, MainThreadCarriesTheProcessId)
{
    // gtest runs the tests on the main thread, whose kernel id is the process id.
    EXPECT_EQ(static_cast<uint32_t>(getpid()), vrPlatformGetCurrentThreadId());
    EXPECT_EQ(vrPlatformGetCurrentThreadId(), vrPlatformGetCurrentThreadId());
}

TEST(VrPlatformThreadId, OtherThreadHasItsOwnIdInThisProcess)
{
    uint32_t other = 0;
    bool listed = false;
    std::thread t([&] {
        other = vrPlatformGetCurrentThreadId();
        struct stat st;
        listed = stat(("/proc/self/task/" + std::to_string(other)).c_str(), &st) == 0;
    });
    t.join();
    EXPECT_NE(0u, other);
    EXPECT_NE(vrPlatformGetCurrentThreadId(), other);
    EXPECT_TRUE(listed);
}

}  // namespace
