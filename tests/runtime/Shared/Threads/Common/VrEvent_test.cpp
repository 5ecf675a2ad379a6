/*
 * Checks the parts of VrEvent and VrCondition that one thread can observe: how permits are set,
 * taken and given back, how registered names are claimed, how deadlines are computed, and what a
 * timed condition wait does to its mutex. Events are driven without a second thread, so a wait
 * that is meant to succeed follows a set, and one that is meant to fail mostly uses a time-out of
 * 0. Cases that apply to both reset modes loop over them, with a new event for each mode.
 */
#include "VrEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VrCondition.h"
#include "VrSyncTestUtil.h"

namespace {

using vrsynctest::kBoundMs;

// Sets on an auto-reset event don't add up: the second set finds the event already signalled and
// changes nothing, so two sets still satisfy a single wait.
TEST(VrEvent, AutoResetSetTwiceWithoutWaiterReleasesOneWait) {
    VrEvent event("auto");
    EXPECT_FALSE(event.isManualReset());
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    EXPECT_EQ(VrError::eNoError, event.wait(kBoundMs).getCode());
    // A time-out of 0 makes this a pure check, so the test doesn't stall while proving that no
    // second permit exists.
    VrResult second = event.wait(0);
    EXPECT_EQ(VrError::eTimeout, second.getCode());
}

TEST(VrEvent, WaitZeroOnUnsetEventGivesWrappedTimeout) {
    for (vrint32 mode : {VrEvent::eAutoReset, VrEvent::eManualReset}) {
        VrEvent event("unset", mode);
        VrResult r = event.wait(0);
        EXPECT_EQ(VrError::eTimeout, r.getCode());
        std::string message = r.getMessage();
        // Position 0 means the message starts with this prefix, not merely that it contains it.
        // The next check wants the source file of the wait named in the text, followed by a colon.
        EXPECT_EQ(0u, message.find("Error returned at ")) << message;
        EXPECT_NE(std::string::npos, message.find("vreventunix.cpp:")) << message;
        // Nothing was consumed or left behind by the time-out.
        EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
    }
}

TEST(VrEvent, ManualResetStaysSignaled) {
    VrEvent event("manual", VrEvent::eManualReset);
    EXPECT_TRUE(event.isManualReset());
    EXPECT_EQ(VrStatus::eNo, event.tryWait().getCode());
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    // Repeated rounds show that neither a successful tryWait nor a wait clears a manual-reset
    // event, and that release, called with the event already set, still answers eYes.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(VrStatus::eYes, event.tryWait().getCode());
        EXPECT_EQ(VrError::eNoError, event.wait(0).getCode());
        EXPECT_EQ(VrStatus::eYes, event.release().getCode());
    }
}

// isSet is called twice in a row because a version that took the permit would answer true once and
// then false in auto-reset mode.
TEST(VrEvent, IsSetLooksWithoutTaking) {
    for (vrint32 mode : {VrEvent::eAutoReset, VrEvent::eManualReset}) {
        VrEvent event("peek", mode);
        EXPECT_FALSE(event.isSet());
        ASSERT_EQ(VrError::eNoError, event.set().getCode());
        EXPECT_TRUE(event.isSet());
        EXPECT_TRUE(event.isSet());
        EXPECT_EQ(VrStatus::eYes, event.tryWait().getCode());
        // The tryWait above is what separates the modes: it used up the auto-reset permit, so
        // isSet is now false there, while the manual-reset event is still set.
        EXPECT_EQ(mode == VrEvent::eManualReset, event.isSet());
    }
}

TEST(VrEvent, AutoResetTryWaitAndReleaseMovePermits) {
    VrEvent event("auto");
    EXPECT_EQ(VrStatus::eNo, event.tryAcquire().getCode());
    ASSERT_EQ(VrError::eNoError, event.set().getCode());
    EXPECT_EQ(VrStatus::eYes, event.tryAcquire().getCode());
    EXPECT_EQ(VrStatus::eNo, event.tryAcquire().getCode());
    // Wait-all gives back what it took.
    EXPECT_EQ(VrStatus::eYes, event.release().getCode());
    // Exactly one permit came back from the release: this take succeeds and the next one finds
    // nothing.
    EXPECT_EQ(VrStatus::eYes, event.tryAcquire().getCode());
    EXPECT_EQ(VrStatus::eNo, event.tryAcquire().getCode());
}

TEST(VrEvent, RegisteredNamesAreUnique) {
    vrsynctest::LogCapture capture;
    // The owner lives on the heap so that the test can end its life at a chosen point, with
    // reset() below, and see the name become free.
    std::unique_ptr<VrEvent> first(new VrEvent("shared name", VrEvent::eAutoReset, true));
    EXPECT_EQ(VrError::eNoError, first->getConstructionResult().getCode());
    EXPECT_TRUE(VrEvent::isNameRegistered("shared name"));
    {
        // The duplicate sits in an inner scope so that its destructor runs while the owner still
        // exists. The check after the block then proves that a failed registration doesn't remove
        // the owner's entry.
        VrEvent second("shared name", VrEvent::eAutoReset, true);
        EXPECT_EQ(VrError::eExists, second.getConstructionResult().getCode());
        // Still a working event.
        ASSERT_EQ(VrError::eNoError, second.set().getCode());
        EXPECT_EQ(VrError::eNoError, second.wait(kBoundMs).getCode());
        // Unregistered events may carry any name.
        VrEvent third("shared name");
        EXPECT_EQ(VrError::eNoError, third.getConstructionResult().getCode());
    }
    bool logged = false;
    // The clash must also leave a trace in the log: a record of level 3 that mentions the name.
    // Only the name is searched for, so the rest of the wording may change.
    for (const vrsynctest::LogRecord& r : capture.records())
        if (r.level == 3 && r.message.find("shared name") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
    // The name outlives neither event that did not own it nor the owner.
    EXPECT_TRUE(VrEvent::isNameRegistered("shared name"));
    first.reset();
    EXPECT_FALSE(VrEvent::isNameRegistered("shared name"));
    // A freed name can be claimed again, so registration depends on the owner being alive and not
    // on the name ever having been used.
    VrEvent again("shared name", VrEvent::eAutoReset, true);
    EXPECT_EQ(VrError::eNoError, again.getConstructionResult().getCode());

    VrEvent empty("", VrEvent::eAutoReset, true);
    EXPECT_EQ(VrError::eNoError, empty.getConstructionResult().getCode());
    EXPECT_FALSE(VrEvent::isNameRegistered(""));
}

TEST(VrCondition, AbsoluteTimeCarriesIntoSeconds) {
    struct Case {
        time_t seconds;
        suseconds_t micros;
        vruint32 ms;
        time_t wantSeconds;
        long wantNanos;
    };
    // Each row gives a start time, a wait in milliseconds and the expected sum. In the first,
    // 1000.9 s plus 1500 ms is 1002.4 s, so the fractions overflow into an extra second. In the
    // third, 999999 us plus 1 ms carries and leaves 999000 ns. The last uses 4294967294 ms, which
    // is 4294967 s and 294 ms; added to 500 ms that gives 794 ms with no carry, and it fails if
    // the arithmetic wraps at 32 bits.
    const std::vector<Case> cases = {
        {1000, 900000, 1500, 1002, 400000000},
        {1000, 0, 0, 1000, 0},
        {1000, 999999, 1, 1001, 999000},
        {5, 500000, 0xFFFFFFFEu, 5 + 4294967, 500000000 + 294000000},
    };
    for (const Case& c : cases) {
        timeval now;
        now.tv_sec = c.seconds;
        now.tv_usec = c.micros;
        timespec out;
        absoluteTimeFrom(now, c.ms, &out);
        EXPECT_EQ(c.wantSeconds, out.tv_sec) << c.ms;
        EXPECT_EQ(c.wantNanos, out.tv_nsec) << c.ms;
    }
    timeval before;
    gettimeofday(&before, NULL);
    timespec out;
    absoluteTimeFromNow(1500, &out);
    // 1500 ms moves the time on by at least one full second whatever fraction the clock was at, so
    // only this lower bound is checked. The nanoseconds must be below one second, because timed
    // pthread waits reject a larger value.
    EXPECT_GE(out.tv_sec, before.tv_sec + 1);
    EXPECT_LT(out.tv_nsec, 1000000000L);
}

TEST(VrCondition, TimedWaitRunsOutAndKeepsTheMutex) {
    VrCondition condition;
    ASSERT_TRUE(condition.isInitialized());
    VrMutex mutex("condition mutex");
    ASSERT_EQ(VrError::eNoError, mutex.lock());
    // Nobody signals this condition, so both waits must run out, one at once and one after a real
    // sleep. The owner check that follows shows that the mutex is taken again even when a wait
    // ends by time-out.
    EXPECT_EQ(VrError::eTimeout, condition.wait(mutex, 0).getCode());
    EXPECT_EQ(VrError::eTimeout, condition.wait(mutex, 15).getCode());
    EXPECT_TRUE(pthread_equal(pthread_self(), mutex.getOwner()));
    // Held twice, the wait could never release it: refused instead of hanging.
    ASSERT_EQ(VrError::eNoError, mutex.lock());
    EXPECT_EQ(VrError::eBadState, condition.wait(mutex, kBoundMs).getCode());
    // Two unlocks succeed, so the refused wait left both holds in place.
    EXPECT_EQ(VrError::eNoError, mutex.unlock());
    EXPECT_EQ(VrError::eNoError, mutex.unlock());
    // Without holding the mutex the wait fails at once.
    EXPECT_EQ(VrError::eSomeError, condition.wait(mutex, kBoundMs).getCode());
    EXPECT_EQ(VrError::eNoError, condition.signal().getCode());
    EXPECT_EQ(VrError::eNoError, condition.broadcast().getCode());
}

}  // namespace

namespace {

// Timed waits are measured on the monotonic clock, which a step of the wall clock leaves alone.
TEST(VrCondition, MonotonicInstantsFollowTheMonotonicClock) {
    timespec before, later;
    clock_gettime(CLOCK_MONOTONIC, &before);
    vrMonotonicTimeFromNow(2500, &later);
    // The nanosecond part may be negative and then lowers the seconds part. From 10.8 s to 13.3 s
    // it gives 3 * 1000 - 500 = 2500.
    long long deltaMs = (static_cast<long long>(later.tv_sec) - before.tv_sec) * 1000 +
                        (later.tv_nsec - before.tv_nsec) / 1000000;
    EXPECT_GE(deltaMs, 2500);
    // The upper bound leaves a second of slack for a slow machine between the two clock readings.
    EXPECT_LT(deltaMs, 2500 + 1000);
    EXPECT_LT(later.tv_nsec, 1000000000L);
}

}  // namespace
