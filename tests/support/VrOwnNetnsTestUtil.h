#pragma once
// Puts the whole test process into a network namespace of its own with its loopback up, so a
// test may take fixed ports (443, 80) on any 127.0.0.0/8 address without meeting other tests
// running on the machine. Call it from a static initialiser of the test file, before any thread
// exists: threads and child processes started later inherit the namespace; threads that already
// run would not. Needs root (or CAP_SYS_ADMIN); otherwise nothing changes and the outcome says
// why.
#include <string>

namespace vrtest {

struct OwnNetnsOutcome {
    bool entered = false;
    std::string why;  // why not, when not entered
};

// The first call moves the process; later calls answer its outcome.
const OwnNetnsOutcome& enterOwnNetworkNamespace();

}  // namespace vrtest

// In a test: skips with the reason when the process has no namespace of its own.
#define VR_REQUIRE_OWN_NETNS()                                                               \
    do {                                                                                     \
        const vrtest::OwnNetnsOutcome& _vr_netns = vrtest::enterOwnNetworkNamespace();       \
        if (!_vr_netns.entered) GTEST_SKIP() << "no network namespace of its own: " << _vr_netns.why; \
    } while (0)
