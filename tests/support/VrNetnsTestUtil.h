#pragma once
// Runs a test body in a forked child inside network and mount namespaces of its own, with a
// fresh sysfs mounted for it, so the body can make interfaces and routes that never leave it.
#include <functional>
#include <string>
#include <vector>

namespace vrtest {

struct NetnsOutcome {
    enum Kind { ePassed, eFailed, eSkipped } kind;
    std::string report;  // what the body said, or why it was skipped
};

// body(root, say) runs in the child: root is the sysfs folder of the interfaces
// ("<mount>/class/net"); say() adds to the report; its answer tells whether it passed. Skipped
// when the namespaces, the sysfs mount or a veth pair v0/v1 cannot be made.
NetnsOutcome runInNetworkNamespace(
    const std::function<bool(const std::string& root, const std::function<void(const std::string&)>& say)>& body);

// Runs a command (argv[0] looked up in PATH) with its output dropped; its exit status, -1 when it
// could not run.
int runQuiet(const std::vector<std::string>& argv);

}  // namespace vrtest

// In a test: runs body, skips with the reason or expects it to pass.
#define VR_RUN_IN_NETNS(...)                                                           \
    do {                                                                               \
        vrtest::NetnsOutcome _vr_outcome = vrtest::runInNetworkNamespace(__VA_ARGS__); \
        if (_vr_outcome.kind == vrtest::NetnsOutcome::eSkipped) GTEST_SKIP() << _vr_outcome.report; \
        EXPECT_EQ(vrtest::NetnsOutcome::ePassed, _vr_outcome.kind) << _vr_outcome.report; \
    } while (0)
