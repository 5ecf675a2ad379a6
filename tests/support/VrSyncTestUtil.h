#pragma once
// Helpers of the synchronisation tests: the shared log capture, and a bounded spin
// for conditions another thread brings about.
#include <sched.h>

#include <chrono>
#include <functional>

#include "VrLogCaptureTestUtil.h"

namespace vrsynctest {

using vrtest::LogCapture;
using vrtest::LogRecord;

// Spins (yielding) until done() holds or 10 s have passed; answers done().
inline bool waitUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        sched_yield();
    }
    return true;
}

// Upper bound of every wait in these tests: long enough never to fire on a sound build.
const vruint32 kBoundMs = 10000;

}  // namespace vrsynctest
