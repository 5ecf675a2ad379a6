/*
 * Checks the text VrLogFormatter makes of a log record: which parts appear, in what order, and
 * what is cut when the line gets too long. Each layout case runs twice, from separate arguments
 * and from a VrLogData, and both must agree. Further tests pin the level letters, the
 * 65533-character limit and the time stamp, which is UTC less eight hours. Debug, thread text and
 * the clock are process-wide settings, so the fixtures put them back after each case.
 */
#include "VrLogFormatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "VrLog.h"
#include "VrLogData.h"

namespace {

struct LineCase {
    const char* name;
    vrint32 level;
    // These two are the global switches set before formatting, not arguments of the formatter.
    bool debug;
    bool threadText;
    const char* timeStamp;
    const char* appName;
    const char* thread;
    const char* function;
    const char* component;
    const char* message;
    VrResultCode rc;
    const char* line;
};

const char* const TS = "2021-06-01 04:05:06.789 PST";

// The order is stamp, level letter, [app], <thread>, {component}, function and message; a NULL or
// empty part goes together with its brackets or separator. Result 2013 comes with an empty line:
// for levels -2, 4 and 7, for debug records while debug is off, and when there is nothing at all
// to print. An empty message is no such case: level 3 with a stamp still gives "E: " and 2000.
const LineCase kLineCases[] = {
    {"worked_example", 3, false, true, TS, "zelupload.exe", "main", NULL, "WexCrypto", "M", 2000,
     "2021-06-01 04:05:06.789 PST E: [zelupload.exe] <main> {WexCrypto} M"},
    {"with_function", 3, false, true, TS, "zelupload.exe", "main", "F", "WexCrypto", "M", 2000,
     "2021-06-01 04:05:06.789 PST E: [zelupload.exe] <main> {WexCrypto} F - M"},
    {"message_only", 1, false, true, TS, NULL, NULL, NULL, NULL, "M", 2000, "2021-06-01 04:05:06.789 PST i: M"},
    {"empty_equals_null", 1, false, true, TS, "", "", "", "", "M", 2000, "2021-06-01 04:05:06.789 PST i: M"},
    {"warning", 2, false, true, TS, "a", "t", "f", "c", "M", 2000, "2021-06-01 04:05:06.789 PST W: [a] <t> {c} f - M"},
    {"level5", 5, false, true, TS, NULL, "t", NULL, NULL, "M", 2000, "2021-06-01 04:05:06.789 PST s: <t> M"},
    {"critical", 6, false, true, TS, NULL, NULL, NULL, NULL, "Assertion failure at x", 2000,
     "2021-06-01 04:05:06.789 PST C: Assertion failure at x"},
    {"no_letter", -1, false, true, TS, "a", "t", NULL, NULL, "M", 2000, "2021-06-01 04:05:06.789 PST [a] <t> M"},
    {"no_letter_no_stamp", -1, false, true, NULL, NULL, NULL, NULL, NULL, "M", 2000, "M"},
    {"nothing_at_all", -1, false, true, NULL, NULL, NULL, NULL, NULL, NULL, 2013, ""},
    {"no_stamp", 1, false, true, "", NULL, "t", NULL, NULL, "M", 2000, "i: <t> M"},
    {"debug_off", 0, false, true, TS, NULL, NULL, NULL, NULL, "M", 2013, ""},
    {"debug_on", 0, true, true, TS, "a", "t", NULL, NULL, "M", 2000, "2021-06-01 04:05:06.789 PST d: [a] <t> M"},
    {"thread_text_off", 1, false, false, TS, "a", "t", "f", "c", "M", 2000,
     "2021-06-01 04:05:06.789 PST i: [a] {c} f - M"},
    {"level4", 4, true, true, TS, NULL, NULL, NULL, NULL, "M", 2013, ""},
    {"level7", 7, true, true, TS, NULL, NULL, NULL, NULL, "M", 2013, ""},
    {"level_minus2", -2, true, true, TS, NULL, NULL, NULL, NULL, "M", 2013, ""},
    {"empty_message", 3, false, true, TS, NULL, NULL, NULL, NULL, "", 2000, "2021-06-01 04:05:06.789 PST E: "},
};

class LineLayout : public ::testing::TestWithParam<LineCase> {
protected:
    // Runs even when a case fails, so debug output and hidden thread names do not carry over into
    // later tests.
    void TearDown() override
    {
        vrLogSetDebugEnabled(false);
        vrLogSetThreadTextEnabled(true);
    }
};

TEST_P(LineLayout, FormatsExactly)
{
    const LineCase& c = GetParam();
    vrLogSetDebugEnabled(c.debug);
    vrLogSetThreadTextEnabled(c.threadText);
    VrLogFormatter formatter;
    // Old text in the output must be gone afterwards, also when the record is refused and the
    // expected line is empty.
    VrBoundedString out("stale text");
    EXPECT_EQ(c.rc, formatter.formatMessage(c.level, c.timeStamp, c.appName, c.thread, c.function, c.component,
                                            c.message, out));
    EXPECT_STREQ(c.line, out.c_str());

    // The same fields by way of a record; NULL fields must give the same line as when passed
    // directly.
    VrLogData record(c.level, c.timeStamp, c.appName, c.thread, c.function, c.component, c.message);
    VrBoundedString fromRecord;
    EXPECT_EQ(c.rc, formatter.formatRecord(record, fromRecord));
    EXPECT_STREQ(c.line, fromRecord.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, LineLayout, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(LevelPrefix, LettersAndRefusals)
{
    // Level -1 is accepted with an empty prefix, while -2 and 4 are refused with one. Only the
    // returned bool tells these apart.
    struct {
        vrint32 level;
        bool ok;
        const char* text;
    } cases[] = {{-2, false, ""}, {-1, true, ""},   {0, true, "d: "}, {1, true, "i: "}, {2, true, "W: "},
                 {3, true, "E: "}, {4, false, ""},  {5, true, "s: "}, {6, true, "C: "}, {7, false, ""},
                 {100, false, ""}, {-100, false, ""}};
    VrLogFormatter formatter;
    for (const auto& c : cases) {
        VrBoundedString out;
        EXPECT_EQ(c.ok, formatter.getLevelPrefix(c.level, out)) << c.level;
        EXPECT_STREQ(c.text, out.c_str()) << c.level;
    }
}

TEST(LineCap, LongMessageCutSoLineIsAtMost65533)
{
    VrLogFormatter formatter;
    std::string message(70000, 'x');
    VrBoundedString out;
    ASSERT_EQ(2000, formatter.formatMessage(3, TS, "app", "main", "f", "c", message.c_str(), out));
    // The head has 27 characters of stamp and 25 of level, app, thread, component and function.
    // That leaves 65533 - 52 = 65481 for the message, which alone is cut.
    const std::string head = std::string(TS) + " E: [app] <main> {c} f - ";
    ASSERT_EQ(65533u, out.getLength());
    EXPECT_EQ(head, std::string(out.c_str(), head.size()));
    EXPECT_EQ(std::string(65533 - head.size(), 'x'), std::string(out.c_str() + head.size()));
}

TEST(LineCap, MessageThatJustFitsIsKept)
{
    VrLogFormatter formatter;
    const std::string head = "i: ";
    // 3 + 65530 characters reach the limit exactly, so nothing may be lost.
    std::string message(65533 - head.size(), 'y');
    VrBoundedString out;
    ASSERT_EQ(2000, formatter.formatMessage(1, NULL, NULL, NULL, NULL, NULL, message.c_str(), out));
    EXPECT_EQ(head + message, out.c_str());
}

TEST(LineCap, FieldTooLongForTheLineIsLeftOutWhole)
{
    const std::string huge(70000, 'h');
    // One character over the limit for a whole line, so it could not fit even without its
    // brackets.
    const std::string longest(65534, 'l');
    const std::string head = std::string(TS) + " i: ";
    struct {
        const char* name;
        const char* appName;
        const char* thread;
        const char* function;
        const char* component;
        // What should remain between the level letter and the message. A part that does not fit is
        // dropped whole rather than cut, and shorter parts after it still go in.
        std::string kept;
    } cases[] = {
        {"app_name", longest.c_str(), "t", NULL, NULL, "<t> "},
        {"thread", NULL, longest.c_str(), "f", NULL, "f - "},
        {"component", "a", NULL, NULL, huge.c_str(), "[a] "},
        {"function", NULL, "t", huge.c_str(), "c", "<t> {c} "},
        {"all", longest.c_str(), longest.c_str(), huge.c_str(), huge.c_str(), ""},
    };
    VrLogFormatter formatter;
    for (const auto& c : cases) {
        VrBoundedString out;
        ASSERT_EQ(2000, formatter.formatMessage(1, TS, c.appName, c.thread, c.function, c.component, "M", out))
            << c.name;
        EXPECT_EQ(head + c.kept + "M", out.c_str()) << c.name;
    }

    // A part that fits exactly still goes in, and leaves no room for the message.
    const std::string fits(65533 - head.size() - 3, 'f');
    VrBoundedString out;
    ASSERT_EQ(2000, formatter.formatMessage(1, TS, NULL, NULL, fits.c_str(), NULL, "M", out));
    EXPECT_EQ(head + fits + " - ", out.c_str());
}

struct StampCase {
    const char* name;
    time_t seconds;
    suseconds_t micros;
    const char* text;
};

// The first case is 12:05:06 UTC and prints as 04:05:06, so June gets no daylight saving. The
// roll-back cases are 03:00 UTC on 1 March and 05:00 UTC on 1 January, which fall on the day
// before once eight hours are taken off. Microseconds are cut, not rounded: 999 gives .000 and
// 999999 gives .999.
const StampCase kStampCases[] = {
    {"worked_example", 1622549106, 789000, "2021-06-01 04:05:06.789 PST"},
    {"month_roll_back", 1614567600, 0, "2021-02-28 19:00:00.000 PST"},
    {"year_roll_back", 1641013200, 0, "2021-12-31 21:00:00.000 PST"},
    {"last_millisecond_of_year", 1640995199, 999999, "2021-12-31 15:59:59.999 PST"},
    {"leap_day", 1583049599, 999000, "2020-02-29 23:59:59.999 PST"},
    {"leap_day_start", 1709193600, 1000, "2024-02-29 00:00:00.001 PST"},
    {"epoch_plus_eight_hours", 28800, 0, "1970-01-01 00:00:00.000 PST"},
    {"microseconds_truncated", 1622549106, 999, "2021-06-01 04:05:06.000 PST"},
};

class TimeStamp : public ::testing::TestWithParam<StampCase> {
protected:
    // Static because the clock hook is a plain function that can carry no state of its own. It
    // must be filled in before the formatter asks for the time.
    static StampCase s_current;
    static void clock(struct timeval* now)
    {
        now->tv_sec = s_current.seconds;
        now->tv_usec = s_current.micros;
    }
    void TearDown() override { VrLogFormatter::setClock(NULL); }
};
StampCase TimeStamp::s_current;

TEST_P(TimeStamp, IsUtcLessEightHoursWhateverTheZone)
{
    const StampCase& c = GetParam();
    struct timeval tv = {c.seconds, c.micros};
    VrBoundedString direct;
    ASSERT_TRUE(VrLogFormatter::formatTimeStamp(tv, direct));
    EXPECT_STREQ(c.text, direct.c_str());

    // Through the clock seam, with a machine zone far from PST.
    s_current = c;
    VrLogFormatter::setClock(&TimeStamp::clock);
    const char* oldTz = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards oldTz is only
    // tested for NULL.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    // Makes the C library take up the new zone, so a stamp based on local time would come out
    // wrong here.
    tzset();
    VrLogFormatter formatter;
    VrBoundedString viaClock;
    EXPECT_EQ(2000, formatter.getTimeStamp(viaClock));
    EXPECT_STREQ(c.text, viaClock.c_str());
    // An unset TZ is not the same as an empty one, so the variable is removed again if it was not
    // there before.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeStamp, ::testing::ValuesIn(kStampCases),
                         [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

TEST(TimeStampClock, SystemClockGivesWellFormedStamp)
{
    VrLogFormatter::setClock(NULL);
    VrLogFormatter formatter;
    VrBoundedString out;
    ASSERT_EQ(2000, formatter.getTimeStamp(out));
    // 23 characters of date and time down to the millisecond, then the 4 of " PST". The digits
    // depend on the real clock and are not compared.
    ASSERT_EQ(27u, out.getLength());
    EXPECT_STREQ(" PST", out.c_str() + 23);
}

}  // namespace
