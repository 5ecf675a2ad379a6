/*
 * Follows single records through the logger, then tests the parts below it: thread text, the
 * growing formatter and the thread-specific slots. LoggerTest installs a capturing target and
 * listener, so a record can be checked both as separate fields at the listener and as a finished
 * line at the target. Lines are compared exactly, which relies on the fixed clock and the thread
 * name "T" set by the fixture. The formatter and slot tests call their functions directly and need
 * no logger state. Failures are told apart by their numeric result codes.
 */
#include "VrLogger.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "VrLog.h"
#include "VrLogTestUtil.h"
#include "VrPlatformThreadId.h"

using vrlogtest::CaptureListener;
using vrlogtest::CaptureTarget;

namespace {

const std::string TS = vrlogtest::kFixedStamp;

// A wide character that has no multibyte form in any locale makes vsnprintf fail whatever the size.
const wchar_t kUnconvertible[] = {L'a', static_cast<wchar_t>(0x110000), 0};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first: with a target or listener still installed, the calls below would
        // return 2009.
        vrlogtest::resetLogger();
        target = std::make_shared<CaptureTarget>();
        listener = std::make_shared<CaptureListener>();
        ASSERT_EQ(2000, vrLogSetTarget(target, 0));
        ASSERT_EQ(2000, vrLogSetListener(listener));
        // A fixed name keeps the thread id, which changes from run to run, out of the expected
        // lines.
        vrLogSetThreadName("T", false);
    }
    void TearDown() override { vrlogtest::resetLogger(); }

    std::shared_ptr<CaptureTarget> target;
    std::shared_ptr<CaptureListener> listener;
};

TEST_F(LoggerTest, WritesOneLinePerRecord)
{
    vrLogSetAppName("zelupload.exe");
    vrLogSetThreadName("main", false);
    vrLog(3, NULL, "WexCrypto", "value %d of %s", 7, "x");
    vrLog(1, "void f()", NULL, "second");
    std::vector<std::string> lines = target->lines();
    ASSERT_EQ(2u, lines.size());
    // A null function leaves out the "f - " part and a null component leaves out the braces, as
    // the next line shows for the component.
    EXPECT_EQ(TS + " E: [zelupload.exe] <main> {WexCrypto} value 7 of x", lines[0]);
    EXPECT_EQ(TS + " i: [zelupload.exe] <main> void f() - second", lines[1]);
}

TEST_F(LoggerTest, EmptyOrNullFormatReachesNothing)
{
    // Taken as a starting point so that the check below counts only what this test adds.
    size_t buffered = VrLogger::getInstance().getBuffer()->getCount();
    vrLog(1, NULL, NULL, "%s", "");  // an empty message is still a record
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // An empty format is dropped before it reaches listener, buffer or target, unlike an empty
    // result of "%s".
    vrLog(1, NULL, NULL, "");
    vrLog(1, NULL, NULL, NULL);
#pragma GCC diagnostic pop
    EXPECT_EQ(1u, listener->records().size());
    EXPECT_EQ(buffered + 1, VrLogger::getInstance().getBuffer()->getCount());
    EXPECT_EQ(1u, target->lines().size());
}

// The two cuts are separate. The listener gets 65533 characters of the message, while the target's
// 65533 include the 35 characters of the head, so only 65498 of the message remain in the line.
TEST_F(LoggerTest, LongMessageIsCutAt65533AndLineAt65533)
{
    std::string big(70000, 'm');
    vrLog(2, NULL, NULL, "%s", big.c_str());
    std::vector<VrLogData> records = listener->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(65533u, records[0].message.getLength());
    EXPECT_EQ(std::string(65533, 'm'), records[0].message.c_str());
    std::vector<std::string> lines = target->lines();
    ASSERT_EQ(1u, lines.size());
    const std::string head = TS + " W: <T> ";
    ASSERT_EQ(65533u, lines[0].size());
    EXPECT_EQ(head + std::string(65533 - head.size(), 'm'), lines[0]);
}

TEST_F(LoggerTest, UnconvertibleArgumentStillWritesItsLine)
{
    // Under the C locale no character beyond ASCII has a multibyte form.
    ASSERT_STREQ("C", setlocale(LC_CTYPE, NULL));
    const wchar_t accented[] = {L'\u00e9', 0};
    const std::string big(70000, 'm');
    // The message ends where the conversion fails, so " after" is missing in each case. The last
    // case fills the message limit with its prefix alone.
    struct {
        const char* name;
        std::string prefix;
        const wchar_t* wide;
        std::string message;
    } cases[] = {
        {"non-ASCII in the C locale", "before ", accented, "before "},
        {"beyond Unicode", "beyond ", kUnconvertible, "beyond "},
        {"long text first", big, kUnconvertible, std::string(65533, 'm')},
    };
    for (const auto& c : cases) {
        // Target and listener are shared by the cases, so each case counts from what the earlier
        // ones left.
        const size_t seen = listener->records().size();
        vrLog(2, NULL, NULL, "%s%ls after", c.prefix.c_str(), c.wide);
        std::vector<VrLogData> records = listener->records();
        ASSERT_EQ(seen + 1, records.size()) << c.name;
        EXPECT_EQ(c.message, records.back().message.c_str()) << c.name;
        std::vector<std::string> lines = target->lines();
        ASSERT_EQ(seen + 1, lines.size()) << c.name;
        EXPECT_EQ((TS + " W: <T> " + c.message).substr(0, 65533), lines.back()) << c.name;
    }
}

// The level filter guards only the target: the listener receives all four records, including the
// two that are not written.
TEST_F(LoggerTest, DebugAndLevel4AreRecordedButNotWrittenUntilAllowed)
{
    vrLog(0, NULL, NULL, "debug off");
    vrLog(4, NULL, NULL, "level four");
    vrLogSetDebugEnabled(true);
    vrLog(0, NULL, NULL, "debug on");
    // A negative level has no letter, so the thread part follows the stamp directly.
    vrLog(-1, NULL, NULL, "no letter");
    std::vector<std::string> lines = target->lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(TS + " d: <T> debug on", lines[0]);
    EXPECT_EQ(TS + " <T> no letter", lines[1]);
    std::vector<VrLogData> records = listener->records();
    ASSERT_EQ(4u, records.size());
    EXPECT_STREQ("debug off", records[0].message.c_str());
    EXPECT_STREQ(vrlogtest::kFixedStamp, records[0].timeStamp.c_str());
    EXPECT_EQ(4, records[1].level);
}

struct RepeatCase {
    // Counts all equal records, the first included, so a notice names one fewer.
    int repeats;
    std::vector<std::string> lines;
};

class Repeats : public LoggerTest, public ::testing::WithParamInterface<RepeatCase> {};

// Built from TS, so it has to stay below it: objects of one source file are initialised in the
// order of their definitions.
const std::string kA = TS + " E: <T> {C} f - same";
const std::string kOther = TS + " i: <T> other";
std::string notice(int n)
{
    // The notice keeps level, component and function of the repeated record and quotes its message
    // on a second line.
    return TS + " E: <T> {C} f - The last log message in this thread was repeated " + std::to_string(n) +
           " time(s)\n\t\"same\"";
}

// The first record is written at once and the rest are held until "other" breaks the run. A single
// held record is written out as itself, since a notice would be no shorter; from two on a notice
// takes their place. Four equal records thus give one line and a notice of 3.
TEST_P(Repeats, CollapsedThenReported)
{
    const RepeatCase& c = GetParam();
    for (int i = 0; i < c.repeats; ++i) vrLog(3, "f", "C", "same");
    vrLog(1, NULL, NULL, "other");
    EXPECT_EQ(c.lines, target->lines());
}

INSTANTIATE_TEST_SUITE_P(Counts, Repeats,
                         ::testing::Values(RepeatCase{1, {kA, kOther}}, RepeatCase{2, {kA, kA, kOther}},
                                           RepeatCase{3, {kA, notice(2), kOther}},
                                           RepeatCase{4, {kA, notice(3), kOther}},
                                           RepeatCase{10, {kA, notice(9), kOther}}));

// Each call changes one thing against the call before it: level, function, component, message and
// at last the application name. Six lines mean that none was held back.
TEST_F(LoggerTest, AnyDifferingFieldBreaksARun)
{
    vrLog(3, "f", "C", "same");
    vrLog(2, "f", "C", "same");
    vrLog(2, "g", "C", "same");
    vrLog(2, "g", "D", "same");
    vrLog(2, "g", "D", "same!");
    vrLogSetAppName("app");
    vrLog(2, "g", "D", "same!");
    EXPECT_EQ(6u, target->lines().size());
}

TEST_F(LoggerTest, FirstRecordIsNeverTakenForARepeat)
{
    // A record with level -1 and every text empty looks like an empty start state.
    vrLogSetThreadTextEnabled(false);
    vrLogClearThreadName();
    // Passes "%s" with an empty text because an empty format would be dropped and would test
    // nothing.
    vrLog(-1, NULL, NULL, "%s", "");
    // With all parts empty the line is the stamp and the blank behind it.
    EXPECT_EQ(std::vector<std::string>{TS + " "}, target->lines());
}

TEST_F(LoggerTest, RenamingFlushesThePendingNoticeUnderTheOldName)
{
    vrLog(3, "f", "C", "same");
    vrLog(3, "f", "C", "same");
    vrLog(3, "f", "C", "same");
    // Two repeats are pending here. They are reported before the name changes, since the notice
    // would otherwise carry "U" for records logged by "T".
    vrLogSetThreadName("U", false);
    vrLog(3, "f", "C", "same");
    std::vector<std::string> expected = {kA, notice(2), TS + " E: <U> {C} f - same"};
    EXPECT_EQ(expected, target->lines());

    // Leaves one repeat pending, which clearing the name writes out as the record itself, still
    // under "U".
    vrLog(3, "f", "C", "same");
    vrLogClearThreadName();
    expected.push_back(TS + " E: <U> {C} f - same");
    EXPECT_EQ(expected, target->lines());
}

TEST_F(LoggerTest, DisabledCollapserLetsEveryRecordThrough)
{
    VrLogCollapser& collapser = *VrLogger::getInstance().getCollapser();
    // The setting belongs to the process; the reset in TearDown switches it on again.
    collapser.setEnabled(false);
    EXPECT_EQ(2019, collapser.collapse(3, NULL, NULL, NULL, NULL, "x"));
    VrLogCollapserData data;
    // A count that would call for a notice, so the 2019 below comes from the disabled state and
    // not from having nothing to report.
    data.repeatCount = 3;
    EXPECT_EQ(2019, collapser.emitRepeatNotice(&data));
    for (int i = 0; i < 3; ++i) vrLog(3, "f", "C", "same");
    EXPECT_EQ((std::vector<std::string>{kA, kA, kA}), target->lines());
}

TEST_F(LoggerTest, CollapserEdges)
{
    VrLogCollapser& collapser = *VrLogger::getInstance().getCollapser();
    EXPECT_EQ(2005, collapser.emitRepeatNotice(NULL));
    EXPECT_EQ(2007, collapser.flushThread());  // nothing stored for this thread
    VrLogCollapserData one;
    // A count of 1 is accepted but needs no notice, so the call succeeds and the target stays
    // empty.
    one.repeatCount = 1;
    one.message.assign("m");
    EXPECT_EQ(2000, collapser.emitRepeatNotice(&one));
    EXPECT_TRUE(target->lines().empty());
    vrLog(3, "f", "C", "same");
    // Flushing takes the stored run away, so the second call finds nothing and returns 2007, as it
    // did before the first record.
    EXPECT_EQ(2000, collapser.flushThread());
    EXPECT_EQ(2007, collapser.flushThread());
}

TEST_F(LoggerTest, SecondTargetIsRefusedAndFirstStays)
{
    auto second = std::make_shared<CaptureTarget>();
    EXPECT_EQ(2009, vrLogSetTarget(second, 2));
    // The empty pointer gives 2005 even though a target is installed, so the argument is checked
    // before the slot.
    EXPECT_EQ(2005, vrLogSetTarget(std::shared_ptr<ILogTarget>(), 2));
    EXPECT_EQ(2009, vrLogSetListener(std::make_shared<CaptureListener>()));
    EXPECT_EQ(2005, vrLogSetListener(std::shared_ptr<ILogListener>()));
    vrLog(1, NULL, NULL, "to the first");
    EXPECT_EQ(1u, target->lines().size());
    EXPECT_TRUE(second->lines().empty());

    EXPECT_EQ(2000, vrLogRemoveTarget());
    // Removing when nothing is installed also succeeds, so callers need not track whether a target
    // is there.
    EXPECT_EQ(2000, vrLogRemoveTarget());
    vrLog(1, NULL, NULL, "to nobody");
    EXPECT_EQ(1u, target->lines().size());
    // With 0 as second argument nothing is replayed: "to nobody" was logged in between, yet the
    // second target ends up with one line.
    EXPECT_EQ(2000, vrLogSetTarget(second, 0));
    vrLog(1, NULL, NULL, "to the second");
    EXPECT_EQ(1u, second->lines().size());
}

TEST_F(LoggerTest, AppNameSettings)
{
    vrLogSetAppName("zelupload.exe");
    EXPECT_STREQ("zelupload.exe", vrLogGetAppName());
    // One character over the limit of 65534: the name is refused as a whole and the old one stays,
    // rather than being cut.
    std::string tooLong(65535, 'n');
    vrLogSetAppName(tooLong.c_str());
    EXPECT_STREQ("zelupload.exe", vrLogGetAppName());
    std::string longest(65534, 'n');
    vrLogSetAppName(longest.c_str());
    EXPECT_EQ(longest, vrLogGetAppName());
    vrLogSetAppName(NULL);
    EXPECT_STREQ("", vrLogGetAppName());
}

TEST_F(LoggerTest, FormatterIsAvailable)
{
    std::shared_ptr<ILogFormatter> formatter;
    ASSERT_EQ(2000, vrLogGetFormatter(formatter));
    ASSERT_TRUE(formatter);
    VrBoundedString stamp;
    EXPECT_EQ(2000, formatter->getTimeStamp(stamp));
    EXPECT_STREQ(vrlogtest::kFixedStamp, stamp.c_str());
}

TEST_F(LoggerTest, LogDataFillsItselfFromTheLogger)
{
    vrLogSetAppName("app");
    VrLogData data;
    EXPECT_EQ(-1, data.level);
    // Reads the application name, the current time and the name of the calling thread, so it has
    // to run on the thread the record is about.
    data.fillCurrent();
    EXPECT_STREQ("app", data.appName.c_str());
    EXPECT_STREQ("T", data.threadText.c_str());
    EXPECT_STREQ(vrlogtest::kFixedStamp, data.timeStamp.c_str());
}

// ---- thread text ----

// The calling thread's id as "%04X" (upper) or "%x" (lower).
std::string hexId(bool upperPadded)
{
    char text[32];
    // For an id of 0x1a3 the results are "01A3" and "1a3". The id is that of the calling thread,
    // so the function must run on the thread under test.
    unsigned id = static_cast<unsigned>(vrPlatformGetCurrentThreadId());
    if (upperPadded)
        snprintf(text, sizeof(text), "%04X", id);
    else
        snprintf(text, sizeof(text), "%x", id);
    return text;
}

TEST_F(LoggerTest, ThreadTextFromNameOrId)
{
    // A name with an appended id uses the padded upper-case form, while a thread without a name
    // shows the plain lower-case one. An empty name counts as no name. Parentheses in a name are
    // kept as they are.
    struct {
        const char* name;
        bool appendId;
        std::string expected;
    } cases[] = {
        {"main", false, "main"},
        {"W(X)", false, "W(X)"},
        {"W(3)(task)(7)", false, "W(3)(task)(7)"},
        {"worker", true, "worker_" + hexId(true)},
        {"W(X)", true, "W(X)_" + hexId(true)},
        {"", false, hexId(false)},
    };
    // The cases run on one thread, so each name also has to replace the one before it completely.
    for (const auto& c : cases) {
        vrLogSetThreadName(c.name, c.appendId);
        VrBoundedString text;
        vrLogGetThreadText(text);
        EXPECT_EQ(c.expected, text.c_str()) << c.name;
    }

    vrLogSetThreadName("worker", true);
    VrBoundedString text;
    vrLogGetThreadText(text);
    // Checks the shape without hexId, so a mistake shared by both sides would still show.
    EXPECT_TRUE(vrlogtest::isNameWithId(text.c_str(), "worker")) << text.c_str();

    vrLogSetThreadName(NULL, false);  // ignored
    vrLogGetThreadText(text);
    EXPECT_TRUE(vrlogtest::isNameWithId(text.c_str(), "worker")) << text.c_str();

    vrLogClearThreadName();
    vrLogGetThreadText(text);
    EXPECT_EQ(hexId(false), text.c_str());
    EXPECT_TRUE(vrlogtest::isHex(text.c_str(), false));
}

TEST_F(LoggerTest, UnnamedThreadsShowTheirOwnIds)
{
    std::string mine;
    {
        VrBoundedString text;
        vrLogClearThreadName();
        vrLogGetThreadText(text);
        mine = text.c_str();
    }
    std::string other, expected;
    std::thread t([&] {
        VrBoundedString text;
        vrLogGetThreadText(text);
        other = text.c_str();
        // Computed on the second thread because hexId reads the id of its caller; the join below
        // makes both strings readable here.
        expected = hexId(false);
    });
    t.join();
    EXPECT_EQ(expected, other);
    // The main thread is alive throughout, so its id cannot have been given to the second thread.
    EXPECT_NE(mine, other);
}

// ---- growing formatter ----

class RecordingBuffer : public vrrt::str::internal::CWriteableBuffer<char> {
public:
    // With failFrom at 0 no size is refused; otherwise requests of that size and above return
    // NULL.
    explicit RecordingBuffer(size_t failFrom = 0) : _failFrom(failFrom) {}
    ~RecordingBuffer() override { delete[] data; }
    char* get(size_t size) override
    {
        // The old array goes before the new one is made, so its text is lost and the formatter has
        // to write everything again after growing.
        delete[] data;
        data = NULL;
        // Noted before the refusal below, so sizes also lists the request that failed.
        sizes.push_back(size);
        if (size == 0 || (_failFrom && size >= _failFrom)) return NULL;
        data = new char[size];
        data[0] = '\0';
        return data;
    }
    void commit(size_t length) override { committed = length; }

    std::vector<size_t> sizes;
    char* data = NULL;
    // None of the tests expects this start value, so a commit that never happened shows up.
    size_t committed = 12345;

private:
    size_t _failFrom;
};

// 4 and 5 are the positions of the format and of its first argument, which lets the compiler check
// the calls.
VrResultCode formatInto(RecordingBuffer& buffer, size_t initial, size_t max, const char* format, ...)
    VR_PRINTF_FORMAT(4, 5);
VrResultCode formatInto(RecordingBuffer& buffer, size_t initial, size_t max, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is kept in a variable because va_end has to run before the function returns.
    VrResultCode rc = vrFormatToBuffer(buffer, initial, max, format, args);
    va_end(args);
    return rc;
}

TEST(FormatToBuffer, GrowsAndTruncates)
{
    // A text needs one place more than its length: 15 characters fit into 16, while 16 characters
    // cause a second request for 17. A text beyond max is cut to max - 1 and gives 1006, so 100
    // characters with max 50 leave 49. An initial size above max is lowered to max. When the
    // buffer refuses, the result is 2004 and the committed length is 0.
    struct {
        size_t initial, max, textLength, failFrom;
        VrResultCode rc;
        size_t committed;
        std::vector<size_t> sizes;
    } cases[] = {
        {16, 1000, 10, 0, 2000, 10, {16}},
        {16, 1000, 15, 0, 2000, 15, {16}},
        {16, 1000, 16, 0, 2000, 16, {16, 17}},
        {16, 1000, 100, 0, 2000, 100, {16, 101}},
        {16, 50, 100, 0, 1006, 49, {16, 50}},
        {50, 50, 100, 0, 1006, 49, {50}},
        {100, 50, 100, 0, 1006, 49, {50}},
        {256, 65534, 70000, 0, 1006, 65533, {256, 65534}},
        {16, 1000, 100, 101, 2004, 0, {16, 101}},
        {16, 1000, 10, 16, 2004, 0, {16}},
    };
    for (const auto& c : cases) {
        std::string text(c.textLength, 'z');
        RecordingBuffer buffer(c.failFrom);
        EXPECT_EQ(c.rc, formatInto(buffer, c.initial, c.max, "%s", text.c_str())) << c.textLength;
        EXPECT_EQ(c.sizes, buffer.sizes) << c.textLength;
        EXPECT_EQ(c.committed, buffer.committed) << c.textLength;
        // Stays NULL in the cases where the last request was refused, which leaves no text to
        // compare.
        if (buffer.data) {
            EXPECT_EQ(c.committed, strlen(buffer.data));
            EXPECT_EQ(text.substr(0, c.committed), buffer.data);
        }
    }
}

TEST(FormatToBuffer, RefusesBadSizes)
{
    RecordingBuffer buffer;
    EXPECT_EQ(2005, formatInto(buffer, 0, 10, "x"));
    EXPECT_EQ(2005, formatInto(buffer, 10, 0, "x"));
    // Bad sizes are turned down before the buffer is asked for memory.
    EXPECT_TRUE(buffer.sizes.empty());
}

TEST(FormatToBuffer, EncodingErrorKeepsTheTextBeforeIt)
{
    // The array doubles up to the cap; the text is what was written before the failed conversion.
    const std::string p300(300, 'p'), p2000(2000, 'p');
    // A failed conversion makes vsnprintf return a negative value instead of the length needed, so
    // the size can only be doubled: 16, 32 and so on to 512, then the cap of 1000 instead of 1024.
    // At the cap the text in front of the failure is kept, cut to 999 characters if it is longer.
    // Starting at the cap leaves a single attempt.
    struct {
        size_t initial, max;
        std::string prefix;
        std::string text;
        std::vector<size_t> sizes;
    } cases[] = {
        {16, 1024, "head ", "head ", {16, 32, 64, 128, 256, 512, 1024}},
        {16, 1000, p300, p300, {16, 32, 64, 128, 256, 512, 1000}},
        {16, 1000, p2000, p2000.substr(0, 999), {16, 32, 64, 128, 256, 512, 1000}},
        {50, 50, "", "", {50}},
    };
    for (const auto& c : cases) {
        RecordingBuffer buffer;
        EXPECT_EQ(1006, formatInto(buffer, c.initial, c.max, "%s%ls tail", c.prefix.c_str(), kUnconvertible))
            << c.prefix.size();
        EXPECT_EQ(c.sizes, buffer.sizes) << c.prefix.size();
        EXPECT_EQ(c.text.size(), buffer.committed) << c.prefix.size();
        ASSERT_TRUE(buffer.data);
        EXPECT_EQ(c.text, buffer.data) << c.prefix.size();
    }
}

TEST(FormatToBuffer, EncodingErrorWithoutCapFailsAtOnce)
{
    RecordingBuffer buffer;
    // A maximum above INT_MAX sets no limit at which doubling could stop, so the first failure
    // ends the call after one request, with an empty text committed.
    EXPECT_EQ(2017, formatInto(buffer, 16, static_cast<size_t>(INT_MAX) + 1, "x%ls", kUnconvertible));
    EXPECT_EQ(std::vector<size_t>{16}, buffer.sizes);
    EXPECT_EQ(0u, buffer.committed);

    char* out = NULL;
    EXPECT_EQ(2017, vrFormatAlloc(&out, 16, "x%ls", kUnconvertible));
    // The pointer stays NULL on failure, so there is nothing to free.
    EXPECT_EQ(NULL, out);
}

TEST(FormatAlloc, HandsOutAWholeText)
{
    char* out = NULL;
    std::string big(100000, 'q');
    // Needs far more than the 8 characters to start with, and there is no cap here, so the text
    // comes back uncut.
    ASSERT_EQ(2000, vrFormatAlloc(&out, 8, "<%s>", big.c_str()));
    ASSERT_TRUE(out);
    EXPECT_EQ("<" + big + ">", out);
    // out still points to the first text. A pointer that is not NULL is refused, which keeps that
    // text from being overwritten and leaked.
    EXPECT_EQ(2005, vrFormatAlloc(&out, 8, "again"));
    // The caller owns the text and frees it with delete[].
    delete[] out;
    out = NULL;
    ASSERT_EQ(2000, vrFormatAlloc(&out, 65534, "%s_%04X", "w", 0x1a3u));
    EXPECT_STREQ("w_01A3", out);
    delete[] out;
    EXPECT_EQ(2005, vrFormatAlloc(NULL, 8, "x"));
}

// ---- thread-specific slots ----

TEST(TlsSlots, SetGetTake)
{
    pthread_key_t key;
    ASSERT_EQ(2000, vrTlsAlloc(&key));
    // Starts as something other than NULL so that the check below proves the failed read cleared
    // it.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_EQ(2007, vrTlsGetValue(key, value));
    EXPECT_EQ(NULL, value);
    int x = 0;
    EXPECT_EQ(2000, vrTlsSetValue(key, &x));
    EXPECT_EQ(2000, vrTlsGetValue(key, value));
    EXPECT_EQ(&x, value);
    // Taking returns the value and empties the slot, which is why the next take and the next read
    // both give 2007.
    EXPECT_EQ(2000, vrTlsTakeValue(key, value));
    EXPECT_EQ(&x, value);
    EXPECT_EQ(2007, vrTlsTakeValue(key, value));
    EXPECT_EQ(2007, vrTlsGetValue(key, value));
    EXPECT_EQ(2000, vrTlsFree(key));
    EXPECT_EQ(2005, vrTlsAlloc(NULL));
}

TEST(TlsSlots, BadKeysAndExhaustion)
{
    // Keys the system never hands out: setting is EINVAL, deleting any error.
    const pthread_key_t bad = static_cast<pthread_key_t>(PTHREAD_KEYS_MAX + 5);
    int x = 0;
    void* value = &x;
    EXPECT_EQ(2008, vrTlsSetValue(bad, &x));
    EXPECT_EQ(2001, vrTlsFree(bad));
    // Reading cannot tell a bad key from an empty slot, so both give 2007, while setting and
    // freeing report an error.
    EXPECT_EQ(2007, vrTlsGetValue(bad, value));
    EXPECT_EQ(2007, vrTlsTakeValue(bad, value));

    // Running out of keys (EAGAIN) is an error other than ENOMEM.
    std::vector<pthread_key_t> keys;
    pthread_key_t key;
    VrResultCode rc = VrError::eNoError;
    while (keys.size() <= PTHREAD_KEYS_MAX && (rc = vrTlsAlloc(&key)) == VrError::eNoError) keys.push_back(key);
    EXPECT_EQ(2001, rc);
    // Keys are a limited resource of the whole process, so they are given back for the code that
    // runs afterwards.
    for (pthread_key_t k : keys) EXPECT_EQ(2000, vrTlsFree(k));
}

// A global because the slot destructor receives nothing but the stored pointer.
int g_destroyed = 0;
void countDestroy(void* p)
{
    // Adds instead of assigning, so a second call for the same value would give 10 and not 5.
    g_destroyed += *static_cast<int*>(p);
}

TEST(TlsSlots, DestructorRunsAtThreadExit)
{
    pthread_key_t key;
    ASSERT_EQ(2000, vrTlsAlloc(&key, countDestroy));
    int value = 5;
    // The stored pointer refers to a local of the test, which outlives the thread because of the
    // join. The destructor has run by the time join returns.
    std::thread t([&] { vrTlsSetValue(key, &value); });
    t.join();
    EXPECT_EQ(5, g_destroyed);
    // Freed only after the thread has ended, because a deleted key no longer has its destructor
    // called.
    EXPECT_EQ(2000, vrTlsFree(key));
}

}  // namespace
