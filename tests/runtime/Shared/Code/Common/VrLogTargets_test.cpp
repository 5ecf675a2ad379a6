/*
 * Checks that both console targets end each text with a newline, write nothing for a null line and
 * do not treat the text as a printf format.
 */
#include "VrLogTargets.h"

#include <gtest/gtest.h>

namespace {

TEST(LogTargets, ConsoleWritesLinesToStandardError)
{
    VrLogTargetConsole console;
    testing::internal::CaptureStderr();
    console.write("first");
    console.write(NULL);
    console.write("second %s");
    EXPECT_EQ("first\nsecond %s\n", testing::internal::GetCapturedStderr());
}

TEST(LogTargets, StdOutWritesLinesToStandardOutput)
{
    VrLogTargetStdOut out;
    testing::internal::CaptureStdout();
    out.write("first");
    out.write(NULL);
    out.write("second %d");
    // Empties the stdio buffer before the captured output is read.
    fflush(stdout);
    EXPECT_EQ("first\nsecond %d\n", testing::internal::GetCapturedStdout());
}

}  // namespace
