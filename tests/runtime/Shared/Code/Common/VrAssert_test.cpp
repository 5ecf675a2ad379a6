/*
 * Pins down the exact texts, levels and effects of the assertion macros. The VR_CHECK macros
 * return an error result without logging, VR_ASSERT logs and carries on, and VR_REQUIRE logs and
 * throws. Small guarded functions note the line of their own macro in globals, so the expected
 * locations follow when the code moves. LogCapture collects what was logged, and one test makes a
 * heap request fail to reach the fallback message.
 */
#include "VrAssert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <boost/exception/exception.hpp>

#include "VrFailingAllocTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrLog.h"
#include "VrLogInterfaces.h"

namespace {

using vrtest::LogCapture;

// Builds the location as the macros print it: file name in lower case, without a directory, then
// the line.
std::string here(int line) { return ", vrassert_test.cpp:" + std::to_string(line); }

// Guarded operations as a component writes them.
int g_checkLine = 0;
int g_stateLine = 0;
int g_bodyLine = 0;
VrResult setKey(const char* key, bool opened) {
    // The macro has to stay on the line right after this one, or the recorded number is wrong. The
    // same holds for the other __LINE__ + 1 assignments.
    g_checkLine = __LINE__ + 1;
    VR_CHECK_PARAM(key != NULL);
    g_stateLine = __LINE__ + 1;
    VR_CHECK_STATE(opened);
    return VrResult(VrError::eNoError);
}

// The size matters only if obtaining it succeeded: eNotImplemented with size 0 passes, eNoError
// with size 0 is refused.
VrResult sendBody(VrResultCode sizeResult, size_t bodySize) {
    g_bodyLine = __LINE__ + 1;
    VR_CHECK_PARAM(VR_FAILED(sizeResult) || (bodySize > 0));
    return VrResult(VrError::eNoError);
}

int g_requireLine = 0;
int requirePositive(int value) {
    g_requireLine = __LINE__ + 1;
    VR_REQUIRE(value > 0);
    return value;
}

TEST(VrAssert, ParameterChecks) {
    LogCapture capture;
    struct Case {
        const char* key;
        bool opened;
        VrResultCode code;
        std::string message;
    };
    // Has to run before the table is built, since the messages there use the recorded lines at
    // once. Both arguments must be valid, because a failed first check returns before g_stateLine
    // is set.
    VrResult warmUp = setKey("k", true);  // sets the line numbers
    EXPECT_EQ(VrError::eNoError, warmUp.getCode());
    const std::vector<Case> cases = {
        {"k", true, VrError::eNoError, ""},
        // The condition text is the expanded source: NULL is the compiler's null constant.
        {NULL, true, VrError::eBadParameter, "Parameter check \"key != __null\" failed at " + here(g_checkLine) + "."},
        {NULL, false, VrError::eBadParameter, "Parameter check \"key != __null\" failed at " + here(g_checkLine) + "."},
        {"k", false, VrError::eBadState, "Parameter check \"opened\" failed at " + here(g_stateLine) + "."},
    };
    for (const Case& c : cases) {
        VrResult r = setKey(c.key, c.opened);
        EXPECT_EQ(c.code, r.getCode());
        EXPECT_EQ(c.message, r.getMessage());
        EXPECT_EQ(0, r.getLevel());
    }

    EXPECT_EQ(VrError::eNoError, sendBody(VrError::eNoError, 1).getCode());
    EXPECT_EQ(VrError::eNoError, sendBody(VrError::eNotImplemented, 0).getCode());
    VrResult noBody = sendBody(VrError::eNoError, 0);
    EXPECT_EQ(VrError::eBadParameter, noBody.getCode());
    // VR_FAILED also appears in its expanded form, because the condition is turned into text after
    // macro expansion.
    EXPECT_EQ("Parameter check \"( ::_isVrResultError(sizeResult) ) || (bodySize > 0)\" failed at " + here(g_bodyLine) +
                  ".",
              noBody.getMessage());

    EXPECT_TRUE(capture.records().empty());  // a failed check is returned, never logged
}

TEST(VrAssert, AssertionTexts) {
    LogCapture capture;
    // Longer than the 510 characters of detail that are kept, so the cut shows.
    const std::string detail600(600, 'd');

    struct Expected {
        std::string message;
    };
    // Filled in the order of the calls, since the records are compared by index at the end.
    std::vector<Expected> expected;

    int line = __LINE__ + 1;
    VR_ASSERT(1 + 1 == 3);
    expected.push_back({"Assertion failure at " + here(line)});

    VR_ASSERT(true);  // holds: nothing logged

    line = __LINE__ + 1;
    VR_ASSERT_MSG(false, "count %d of %s", 3, "items");
    expected.push_back({"Assertion failure at " + here(line) + ". count 3 of items"});

    line = __LINE__ + 1;
    VR_ASSERT_MSG(false, "plain detail");
    expected.push_back({"Assertion failure at " + here(line) + ". plain detail"});

    line = __LINE__ + 1;
    VR_ASSERT_MSG(false, "%s", detail600.c_str());
    expected.push_back({"Assertion failure at " + here(line) + ". " + detail600.substr(0, 510)});

    VR_ASSERT_MSG(true, "never %d", 1);

    vrReportAssertionFailure(", direct.cpp:1");
    expected.push_back({"Assertion failure at , direct.cpp:1"});

    // The argument order is format, location, then the values for the format.
    vrReportAssertionFailure("%s", ", direct.cpp:2", detail600.c_str());
    expected.push_back({"Assertion failure at , direct.cpp:2. " + detail600.substr(0, 510)});

    // A caller's buffer of 16 bytes keeps 14 characters of detail: "value 12345 and more" becomes
    // "value 12345 an".
    char small[16];
    vrReportAssertionFailure(small, sizeof(small), "value %d and more", ", direct.cpp:3", 12345);
    expected.push_back({"Assertion failure at , direct.cpp:3. value 12345 an"});  // 14 characters

    // Without a buffer the function allocates one itself, and the cut is again at 510.
    vrReportAssertionFailure(NULL, 0, "%s", ", direct.cpp:4", detail600.c_str());
    expected.push_back({"Assertion failure at , direct.cpp:4. " + detail600.substr(0, 510)});

    // Stops the test on a different count, as the loop would otherwise index past the records.
    ASSERT_EQ(expected.size(), capture.records().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(6, capture.records()[i].level) << i;
        EXPECT_EQ("", capture.records()[i].function) << i;
        EXPECT_EQ("", capture.records()[i].component) << i;
        EXPECT_EQ(expected[i].message, capture.records()[i].message) << i;
    }
}

TEST(VrAssert, HeapBufferThatCannotBeHadIsReported) {
    LogCapture capture;
    // Makes the next non-throwing array allocation of 512 bytes fail. The number has to match the
    // size the function requests, otherwise the failure is not triggered and the variable keeps
    // its value.
    g_failNextNothrowArrayOfSize = 512;
    vrReportAssertionFailure(NULL, 0, "detail %d", ", direct.cpp:5", 1);
    EXPECT_EQ(0u, g_failNextNothrowArrayOfSize);  // the call did ask the heap
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_EQ(6, capture.records()[0].level);
    // The formatted detail is lost, but the location is still logged.
    EXPECT_EQ("Allocation failure for var arg parsing of assertion failure at , direct.cpp:5",
              capture.records()[0].message);
}

TEST(VrAssert, RequirementLogsThenThrows) {
    LogCapture capture;

    EXPECT_EQ(4, requirePositive(4));
    EXPECT_TRUE(capture.records().empty());

    bool caught = false;
    try {
        requirePositive(-1);
    } catch (const VrRequireException& e) {
        caught = true;
        // The line is written before the exception leaves the function.
        ASSERT_EQ(1u, capture.records().size());
        EXPECT_EQ(6, capture.records()[0].level);
        EXPECT_EQ("Assertion failure at " + here(g_requireLine), capture.records()[0].message);
        // Thrown through boost::throw_exception: the Boost exception information rides along.
        EXPECT_NE(nullptr, dynamic_cast<const boost::exception*>(&e));
    }
    EXPECT_TRUE(caught);

    // Zero is the largest integer that fails value > 0. The exception can be caught as
    // std::exception as well as by its own type.
    EXPECT_THROW(requirePositive(0), std::exception);
    EXPECT_THROW(requirePositive(0), VrRequireException);
}

}  // namespace
