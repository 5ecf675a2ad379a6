/*
 * Checks the init guard and the store behind it by registering lambdas that append their names to
 * g_calls, so that the order of calls and an early stop show up as a plain vector comparison. Six
 * tests go through a guard typedef, whose construction, initResult() and scope end stand for
 * start, check and release. The other two drive a bare RuntimeInitializersStore, calling
 * initialize() and shutdown() by hand. The callbacks capture nothing and share state through
 * globals, so tests that compare g_calls clear it first.
 */
#include "VrRuntimeInit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VrAssert.h"
#include "VrSyncTestUtil.h"

namespace {

using vrrt::detail::RuntimeInitializersStore;
using vrsynctest::LogCapture;

// Each test instantiates the guard with its own tag: its own store, count and mutex.
std::vector<std::string> g_calls;

// Returns success so that a callback can record itself and succeed in one return statement.
// Callbacks that must fail call it for the record alone and then return their own error.
VrResult note(const char* what) {
    g_calls.push_back(what);
    return VrResult(VrError::eNoError);
}

// An empty tag that serves only as a template argument. A tag shared by two tests would hand the
// second one a store that has already run, and ReferenceAfterLastReleaseIsRefused shows that such
// a store turns new references away.
struct OrderRuntime {};
typedef vrrt::CRuntimeInitT<OrderRuntime, RuntimeInitializersStore> OrderInit;

TEST(VrRuntimeInit, RunsByPriorityStopsAtFirstFailureAndShutsDownInReverse) {
    g_calls.clear();
    // Registered 3a, 3b, 1: runs 1, 3a, 3b; 3a fails, so 3b never runs.
    OrderInit::registerInitializer(3, +[]() -> VrResult {
        note("init 3a");
        // Registered from inside the initialiser and before it fails, so this shutdown still runs
        // although 3a itself returned an error. It comes after the one from "init 1", which puts
        // it first in the reverse order.
        OrderInit::registerShutdown(+[]() -> VrResult { return note("shutdown 3a"); });
        return VrResult(VrError::eIOError, "disk gone");
    });
    OrderInit::registerInitializer(3, +[]() -> VrResult { return note("init 3b"); });
    OrderInit::registerInitializer(1, +[]() -> VrResult {
        note("init 1");
        OrderInit::registerShutdown(+[]() -> VrResult { return note("shutdown 1"); });
        return VrResult(VrError::eNoError);
    });
    {
        OrderInit first;
        VrResult result = first.initResult();
        EXPECT_EQ(VrError::eIOError, result.getCode());
        EXPECT_NE(std::string::npos, std::string(result.getMessage()).find("disk gone"));
        // Neither text replaces the other: "disk gone" comes from the callback, while "Error
        // returned" is added around it on the way to initResult().
        EXPECT_NE(std::string::npos, std::string(result.getMessage()).find("Error returned"));
        {
            // A further reference sees the same failure and runs nothing.
            OrderInit second;
            EXPECT_EQ(VrError::eIOError, second.initResult().getCode());
        }
        // Read while first is still alive. The end of second has already passed, so the missing
        // shutdown entries show that only the last release shuts down.
        EXPECT_EQ((std::vector<std::string>{"init 1", "init 3a"}), g_calls);
    }
    EXPECT_EQ((std::vector<std::string>{"init 1", "init 3a", "shutdown 3a", "shutdown 1"}), g_calls);
}

// Registered as 3a, 3b, 1; the failing one (if any) stops the run and its code is kept.
const char* g_failing = NULL;

// Fails the callback whose name equals g_failing. The name has to travel through a global because
// the unary plus turns each lambda into a function pointer, which cannot carry a capture. The
// comparison is by text, so two separate literals with the same letters match.
VrResult step(const char* what) {
    g_calls.push_back(what);
    if (g_failing != NULL && std::string(g_failing) == what) return VrResult(VrError::eNotFound, "%s failed", what);
    return VrResult(VrError::eNoError);
}

TEST(VrRuntimeInit, StoreRunsInPriorityOrderUpToTheFirstFailure) {
    struct Case {
        const char* failing;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {NULL, {"1", "3a", "3b"}},
        {"1", {"1"}},
        {"3a", {"1", "3a"}},
        {"3b", {"1", "3a", "3b"}},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        g_failing = c.failing;
        // A new store for each case, since one store accepts only a single initialize() and would
        // also keep the callbacks of the case before.
        RuntimeInitializersStore store;
        store.registerInitializer(3, +[]() -> VrResult { return step("3a"); });
        store.registerInitializer(3, +[]() -> VrResult { return step("3b"); });
        store.registerInitializer(1, +[]() -> VrResult { return step("1"); });
        store.initialize();
        EXPECT_EQ(c.calls, g_calls);
        VrResult result = store.initResult();
        if (c.failing == NULL) {
            EXPECT_EQ(VrError::eNoError, result.getCode());
        } else {
            EXPECT_EQ(VrError::eNotFound, result.getCode()) << c.failing;
            EXPECT_NE(std::string::npos, std::string(result.getMessage()).find(std::string(c.failing) + " failed"));
            // Asked again, the same failure: what never ran stays not run.
            EXPECT_EQ(VrError::eNotFound, store.initResult().getCode());
            EXPECT_EQ(c.calls, g_calls);
        }
    }
    // Leaves step() in its succeeding state for whatever runs later in the same process.
    g_failing = NULL;
}

struct NestedRuntime {};
typedef vrrt::CRuntimeInitT<NestedRuntime, RuntimeInitializersStore> NestedInit;

TEST(VrRuntimeInit, InitialiserMayRegisterFurtherInitialisers) {
    g_calls.clear();
    NestedInit::registerInitializer(5, +[]() -> VrResult { return note("init 5"); });
    // Priority 1 runs first and adds 2 and 9 while 5 is still waiting. The added 2 must overtake
    // 5, giving 1, 2, 5, 9, so the store has to choose its next callback after each call and
    // cannot walk a list fixed at the start.
    NestedInit::registerInitializer(1, +[]() -> VrResult {
        NestedInit::registerInitializer(2, +[]() -> VrResult { return note("init 2 (added)"); });
        NestedInit::registerInitializer(9, +[]() -> VrResult { return note("init 9 (added)"); });
        return note("init 1");
    });
    NestedInit init;
    EXPECT_EQ(VrError::eNoError, init.initResult().getCode());
    EXPECT_EQ((std::vector<std::string>{"init 1", "init 2 (added)", "init 5", "init 9 (added)"}), g_calls);
}

struct ShutdownRuntime {};
typedef vrrt::CRuntimeInitT<ShutdownRuntime, RuntimeInitializersStore> ShutdownInit;

TEST(VrRuntimeInit, FailingShutdownIsLoggedAndTheRestStillRun) {
    g_calls.clear();
    // Shutdown callbacks may be registered before any guard exists. A goes in first and B second,
    // so B runs first and its failure comes before A's turn.
    ShutdownInit::registerShutdown(+[]() -> VrResult { return note("shutdown A"); });
    ShutdownInit::registerShutdown(+[]() -> VrResult {
        note("shutdown B");
        return VrResult(VrError::eBusy, "B is busy");
    });
    // Must exist before the guard's scope closes, because the failure of B appears during that
    // release, when no caller is left to receive a result.
    LogCapture capture;
    {
        ShutdownInit init;
        EXPECT_EQ(VrError::eNoError, init.initResult().getCode());
    }
    EXPECT_EQ((std::vector<std::string>{"shutdown B", "shutdown A"}), g_calls);
    EXPECT_TRUE(capture.contains(2, "B is busy"));
}

struct RepeatRuntime {};
typedef vrrt::CRuntimeInitT<RepeatRuntime, RuntimeInitializersStore> RepeatInit;

TEST(VrRuntimeInit, ReferenceAfterLastReleaseIsRefused) {
    { RepeatInit first; EXPECT_EQ(VrError::eNoError, first.initResult().getCode()); }
    // The guard above was the last reference, so its release ended the only run this store allows.
    // The new guard can still be constructed, and the refusal is reported through initResult().
    RepeatInit again;
    VrResult result = again.initResult();
    EXPECT_EQ(VrError::eBadState, result.getCode());
    EXPECT_NE(std::string::npos, std::string(result.getMessage()).find("RuntimeInitializersStore already initialized"));
}

TEST(VrRuntimeInit, StoreRefusesInitialiseAfterShutdownOrTwice) {
    struct Case {
        bool shutdownFirst;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{true, "RuntimeInitializersStore already shutdown"},
                                          {false, "RuntimeInitializersStore already initialized"}}) {
        RuntimeInitializersStore store;
        if (c.shutdownFirst) {
            store.shutdown();
        } else {
            store.initialize();
        }
        // Neither a first initialize() nor a shutdown() without one counts as an error; it is the
        // next initialize() that gets refused, with a text that tells which of the two came
        // before.
        EXPECT_EQ(VrError::eNoError, store.initResult().getCode());
        store.initialize();
        VrResult result = store.initResult();
        EXPECT_EQ(VrError::eBadState, result.getCode()) << c.text;
        EXPECT_NE(std::string::npos, std::string(result.getMessage()).find(c.text)) << result.getMessage();
        // A shutdown clears the kept result.
        store.shutdown();
        EXPECT_EQ(VrError::eNoError, store.initResult().getCode());
    }
}

struct UncheckedRuntime {};
typedef vrrt::CRuntimeInitT<UncheckedRuntime, RuntimeInitializersStore> UncheckedInit;

TEST(VrRuntimeInit, DroppingUncheckedReferenceLogsReminder) {
    // Declared ahead of the guard so that it is listening when the guard is dropped without a call
    // to initResult().
    LogCapture capture;
    { UncheckedInit init; }
    EXPECT_TRUE(capture.contains(
        2, "Please call initResult() to check for failure, immediately after the CRuntimeInit constructor."));
}

struct ZeroRuntime {};
typedef vrrt::CRuntimeInitT<ZeroRuntime, RuntimeInitializersStore> ZeroInit;

TEST(VrRuntimeInit, PriorityZeroFailsTheRequirement) {
    LogCapture capture;
    EXPECT_THROW(ZeroInit::registerInitializer(0, +[]() -> VrResult { return VrResult(VrError::eNoError); }),
                 VrRequireException);
    // The exception and the log record are two separate effects of the failed requirement, so the
    // records are searched even though the throw has been seen.
    bool assertionLogged = false;
    for (const vrsynctest::LogRecord& r : capture.records())
        if (r.level == 6 && r.message.find("Assertion failure at") != std::string::npos) assertionLogged = true;
    EXPECT_TRUE(assertionLogged);
}

}  // namespace
