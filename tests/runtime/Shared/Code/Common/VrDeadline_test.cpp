/*
 * Checks VrDeadline's three states, its expiry boundary and its arithmetic across the 32-bit clock
 * wrap. Most tests pass in a shared ManualClock and move its time by hand, so nothing sleeps. The
 * wrap test goes through VrTime instead, with ClockSeam pointing the millisecond source at
 * g_bootMs for the length of the test.
 */
#include "VrDeadline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "VrTime.h"

namespace {

// A clock the test moves by hand.
class ManualClock : public IDeadlineTimeProvider {
public:
    explicit ManualClock(vruint32 start) : time(start) {}
    vruint32 now() override { return time; }
    vruint32 time;
};

// Process-wide source behind VrTime::getMillisecondsSinceBoot for the seam test.
vruint32 g_bootMs = 0;
vruint32 readBootMs() { return g_bootMs; }

// Scope guard for the process-wide time source. The destructor resets it to NULL on every way out
// of the test, so the manual source is not left installed for later tests.
class ClockSeam {
public:
    ClockSeam() { VrTime::setMillisecondsSinceBootSource(&readBootMs); }
    ~ClockSeam() { VrTime::setMillisecondsSinceBootSource(NULL); }
};

TEST(VrDeadline, StatesOfTheConstructors) {
    struct Case {
        bool useDefault;
        vrint32 timeout;
        VrDeadline::State state;
        bool expired;
        vruint32 remaining;
    };
    const std::vector<Case> cases = {
        {true, 0, VrDeadline::eDue, true, 0},
        {false, 0, VrDeadline::eDue, true, 0},
        {false, -1, VrDeadline::eInfinite, false, 0xFFFFFFFFu},
        {false, -12345, VrDeadline::eInfinite, false, 0xFFFFFFFFu},
        {false, 250, VrDeadline::eFinite, false, 250},
    };
    for (const Case& c : cases) {
        auto clock = std::make_shared<ManualClock>(1000);
        // The default constructor takes no clock. The finite case starts at 1000 with a timeout of
        // 250, leaving 250 until the clock moves.
        VrDeadline d = c.useDefault ? VrDeadline() : VrDeadline(c.timeout, clock);
        EXPECT_EQ(c.state, d.getState()) << c.timeout;
        EXPECT_EQ(c.expired, d.isExpired()) << c.timeout;
        EXPECT_EQ(c.remaining, d.getRemaining()) << c.timeout;
        // Due and infinite deadlines both report 0xFFFFFFFF as due time, so that value alone
        // cannot tell them apart; the state does.
        if (c.state != VrDeadline::eFinite) {
            EXPECT_EQ(0xFFFFFFFFu, d.getDueTime());
        }
    }
}

TEST(VrDeadline, ExpiresExactlyWhenTheClockReachesTheDueTime) {
    auto clock = std::make_shared<ManualClock>(5000);
    VrDeadline d(100, clock);
    EXPECT_EQ(5100u, d.getDueTime());
    clock->time = 5099;
    EXPECT_FALSE(d.isExpired());
    EXPECT_EQ(1u, d.getRemaining());
    clock->time = 5100;
    EXPECT_TRUE(d.isExpired());
    EXPECT_EQ(0u, d.getRemaining());
    clock->time = 6000;
    EXPECT_TRUE(d.isExpired());
    EXPECT_EQ(0u, d.getRemaining());
}

TEST(VrDeadline, SetChangesStateOnAnExistingDeadline) {
    auto clock = std::make_shared<ManualClock>(10);
    VrDeadline d(-1, clock);
    // The timeout counts from the clock's value at the call: 10 + 40 gives 50.
    d.set(40);
    EXPECT_EQ(VrDeadline::eFinite, d.getState());
    EXPECT_EQ(50u, d.getDueTime());
    d.set(0);
    EXPECT_TRUE(d.isExpired());
    d.set(-1);
    EXPECT_FALSE(d.isExpired());
    EXPECT_EQ(0xFFFFFFFFu, d.getRemaining());
}

// The 32-bit millisecond count wraps after about 49.7 days; the comparison must not.
TEST(VrDeadline, ComparisonsHoldAcrossTheClockWrap) {
    ClockSeam seam;
    // The start is 0xFFFFFF00; adding 512 overflows 32 bits and leaves a due time of 256,
    // numerically below the current time.
    g_bootMs = 0xFFFFFFFFu - 255;  // 256 ms before the wrap
    VrDeadline d(512);             // through the real provider, fed by the seam
    EXPECT_EQ(256u, d.getDueTime());
    EXPECT_EQ(512u, d.getRemaining());

    g_bootMs = 0xFFFFFFFFu;  // one millisecond before the wrap
    EXPECT_FALSE(d.isExpired());
    // Modulo 2^32, 256 - 0xFFFFFFFF is 257: one millisecond to the wrap and 256 after it.
    EXPECT_EQ(257u, d.getRemaining());

    g_bootMs = 0;  // the wrap itself
    EXPECT_FALSE(d.isExpired());
    EXPECT_EQ(256u, d.getRemaining());

    g_bootMs = 255;
    EXPECT_FALSE(d.isExpired());
    EXPECT_EQ(1u, d.getRemaining());

    g_bootMs = 256;
    EXPECT_TRUE(d.isExpired());
    EXPECT_EQ(0u, d.getRemaining());

    // Long past the due time, 256 - 10000 wraps to a huge unsigned value, which must still count
    // as expired.
    g_bootMs = 10000;
    EXPECT_TRUE(d.isExpired());
}

TEST(VrDeadline, CopiesShareTheClock) {
    auto clock = std::make_shared<ManualClock>(0);
    VrDeadline d(10, clock);
    VrDeadline copy = d;
    // The clock moves only after the copy was made, so the copy has to read the same clock object
    // to expire.
    clock->time = 10;
    EXPECT_TRUE(copy.isExpired());
}

}  // namespace
