/*
 * Checks how log records written before a target exists are kept and replayed once one is
 * installed. The ReplayTest cases go through the global logger: vrLog fills its buffer, and the
 * mode given to vrLogSetTarget decides whether the records are replayed and whether buffering goes
 * on. The LogBuffer cases drive a VrLogBuffer of their own, without the logger. Records are stored
 * as separate fields and become text only at replay, so the settings at that moment decide how
 * they look.
 */
#include "VrLogBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VrLog.h"
#include "VrLogFormatter.h"
#include "VrLogTestUtil.h"

using vrlogtest::CaptureListener;
using vrlogtest::CaptureTarget;

namespace {

const std::string TS = vrlogtest::kFixedStamp;

// The logger is shared by the whole process, so it is reset before and after each test; otherwise
// records, settings or a target could leak from one test into the next.
class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vrlogtest::resetLogger();
        // The expected lines contain <main>, so the thread name has to be set before anything is
        // logged.
        vrLogSetThreadName("main", false);
    }
    void TearDown() override { vrlogtest::resetLogger(); }

    static std::string line(int i) { return TS + " i: <main> record " + std::to_string(i); }
    static VrLogBuffer& buffer() { return *VrLogger::getInstance().getBuffer(); }
};

TEST_F(ReplayTest, Mode2ReplaysTheFirst100ThenStopsBuffering)
{
    // One record more than the buffer holds: record 100 is the one dropped, because the earliest
    // records are kept.
    for (int i = 0; i < 101; ++i) vrLog(1, NULL, NULL, "record %d", i);
    EXPECT_EQ(100u, buffer().getCount());

    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 2));
    // Logged after installation, so it reaches the target directly and must come after the
    // replayed ones.
    vrLog(1, NULL, NULL, "record %d", 200);

    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(line(i));
    expected.push_back(line(200));
    EXPECT_EQ(expected, target->lines());
    EXPECT_EQ(0u, buffer().getCount());
    EXPECT_FALSE(buffer().isEnabled());

    // Buffering is off for the rest of the run: a later target gets no replay.
    vrLogRemoveTarget();
    vrLog(1, NULL, NULL, "record %d", 300);
    auto later = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(later, 2));
    EXPECT_TRUE(later->lines().empty());
}

TEST_F(ReplayTest, Mode1ReplaysAndKeepsBuffering)
{
    for (int i = 0; i < 3; ++i) vrLog(1, NULL, NULL, "record %d", i);
    auto first = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(first, 1));
    EXPECT_EQ((std::vector<std::string>{line(0), line(1), line(2)}), first->lines());
    EXPECT_TRUE(buffer().isEnabled());

    vrLog(1, NULL, NULL, "record %d", 3);
    // With mode 1 a live record goes to the target and also into the buffer, so the next target
    // sees all four.
    EXPECT_EQ(4u, buffer().getCount());
    vrLogRemoveTarget();
    auto second = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(second, 1));
    EXPECT_EQ((std::vector<std::string>{line(0), line(1), line(2), line(3)}), second->lines());
}

TEST_F(ReplayTest, OtherModesReplayNothing)
{
    vrLog(1, NULL, NULL, "record %d", 0);
    for (vrint32 mode : {0, 3, -1}) {
        auto target = std::make_shared<CaptureTarget>();
        ASSERT_EQ(2000, vrLogSetTarget(target, mode));
        EXPECT_TRUE(target->lines().empty()) << mode;
        vrLogRemoveTarget();
    }
    EXPECT_EQ(1u, buffer().getCount());
}

TEST_F(ReplayTest, EmptyBufferStaysOnAfterMode2)
{
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 2));
    // With no records to replay, mode 2 leaves buffering on, unlike the case with a full buffer.
    EXPECT_TRUE(buffer().isEnabled());
}

TEST_F(ReplayTest, ReplayUsesTheSettingsInForceAtInstallation)
{
    vrLog(0, NULL, NULL, "early debug");
    vrLog(4, NULL, NULL, "level four");
    vrLog(2, NULL, NULL, "warning");
    // Debug is switched on only after the debug record was logged, yet that record appears in the
    // replay. The level 4 record does not, and thread names are gone from both lines.
    vrLogSetDebugEnabled(true);
    vrLogSetThreadTextEnabled(false);
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 2));
    EXPECT_EQ((std::vector<std::string>{TS + " d: early debug", TS + " W: warning"}), target->lines());
}

TEST_F(ReplayTest, DebugRecordStaysHiddenWhenDebugIsOffAtInstallation)
{
    vrLog(0, NULL, NULL, "early debug");
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 2));
    EXPECT_TRUE(target->lines().empty());
    // Nothing was printed, but the buffer held a record, so mode 2 still switches buffering off.
    EXPECT_FALSE(buffer().isEnabled());
}

TEST(LogBuffer, KeepsFirstRecordsAndReplaysToAListener)
{
    VrLogBuffer b;
    for (int i = 0; i < 150; ++i) b.onLog(1, "ts", "app", "t", NULL, NULL, std::to_string(i).c_str());
    EXPECT_EQ(100u, b.getCount());

    // Without a listener the call does nothing, even though the second argument asks for the
    // buffer to be emptied.
    b.replay(std::shared_ptr<ILogListener>(), true);
    EXPECT_EQ(100u, b.getCount());

    auto listener = std::make_shared<CaptureListener>();
    b.replay(listener, false);
    EXPECT_EQ(100u, b.getCount());
    b.replay(listener, true);
    std::vector<VrLogData> records = listener->records();
    // Two replays of 100 records each: the first kept the buffer, the second emptied and disabled
    // it.
    ASSERT_EQ(200u, records.size());
    EXPECT_STREQ("0", records[0].message.c_str());
    EXPECT_STREQ("99", records[99].message.c_str());
    // The function was passed as NULL and comes back as an empty string.
    EXPECT_STREQ("", records[0].function.c_str());
    EXPECT_EQ(0u, b.getCount());
    EXPECT_FALSE(b.isEnabled());
    b.onLog(1, "ts", NULL, NULL, NULL, NULL, "after");
    EXPECT_EQ(0u, b.getCount());
}

TEST(LogBuffer, ClearDisablesAndTargetReplayNeedsBothParts)
{
    VrLogBuffer b;
    b.onLog(1, "ts", NULL, NULL, NULL, NULL, "m");
    auto target = std::make_shared<CaptureTarget>();
    // With either the target or the formatter missing, nothing is replayed and the record stays,
    // despite the request to empty the buffer.
    b.replay(target, std::shared_ptr<ILogFormatter>(), true);
    b.replay(std::shared_ptr<ILogTarget>(), std::make_shared<VrLogFormatter>(), true);
    EXPECT_EQ(1u, b.getCount());
    EXPECT_TRUE(target->lines().empty());

    b.clear();
    EXPECT_EQ(0u, b.getCount());
    EXPECT_FALSE(b.isEnabled());
    b.onLog(1, "ts", NULL, NULL, NULL, NULL, "m");
    EXPECT_EQ(0u, b.getCount());
    // Clearing also switches buffering off, so records are dropped until it is enabled again.
    b.setEnabled(true);
    b.onLog(1, "ts", NULL, NULL, NULL, NULL, "m");
    EXPECT_EQ(1u, b.getCount());
}

}  // namespace
