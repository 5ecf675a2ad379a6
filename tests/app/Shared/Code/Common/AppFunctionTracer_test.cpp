// Entry and exit lines of a traced function, and the bound on their text.
#include <gtest/gtest.h>

#include <string>

#include "AppFunctionTracer.h"
#include "VrLogCaptureTestUtil.h"

namespace {

TEST(AppFunctionTracer, LogsEntryThenExitWithTheSameBoundedText) {
    std::string longText(2000, 'a');
    vrtest::LogCapture log;
    {
        AppFunctionTracer trace("f(%d)", 7);
        EXPECT_TRUE(log.has(1, ">>> f(7)"));
        EXPECT_FALSE(log.has(1, "<<< f(7)"));
        AppFunctionTracer bounded("%s", longText.c_str());
    }
    EXPECT_TRUE(log.has(1, "<<< f(7)"));
    EXPECT_TRUE(log.has(1, ">>> " + longText.substr(0, 1023)));
    EXPECT_TRUE(log.has(1, "<<< " + longText.substr(0, 1023)));
    std::vector<std::string> lines = log.messages(1);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("<<< f(7)", lines.back());
}

}  // namespace
