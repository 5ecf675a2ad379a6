/*
 * Checks that a FunctionTracer formats its text once and logs it at level 0, after ">>> " when
 * constructed and after "<<< " when destroyed.
 */
#include <gtest/gtest.h>

#include <string>

#include "FunctionTracer.h"
#include "VrLogCaptureTestUtil.h"

TEST(FunctionTracer, LogsEntryAndExitAtDebugLevel) {
    // The capture is created first and outlives the tracer, so it sees the exit line too.
    vrtest::LogCapture log;
    {
        FunctionTracer tracer("%s(%d)", "void demo", 7);
        ASSERT_STREQ("void demo(7)", tracer.getText());
        EXPECT_EQ(1u, log.lines().size());
    }
    auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0, lines[0].first);
    EXPECT_EQ(">>> void demo(7)", lines[0].second);
    EXPECT_EQ(0, lines[1].first);
    EXPECT_EQ("<<< void demo(7)", lines[1].second);
}

TEST(FunctionTracer, CutsTheTextTo1023Characters) {
    vrtest::LogCapture log;
    std::string longText(3000, 'x');
    {
        FunctionTracer tracer("%s", longText.c_str());
        // The limit covers the text alone; with its four-character prefix a log line reaches 1027.
        EXPECT_EQ(std::string(1023, 'x'), tracer.getText());
    }
    auto messages = log.messages(0);
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(">>> " + std::string(1023, 'x'), messages[0]);
    EXPECT_EQ("<<< " + std::string(1023, 'x'), messages[1]);
}
