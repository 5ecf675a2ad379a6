/*
 * Drives the process-wide logger from several threads at once, and with targets and listeners that
 * log while they are being called. A case installs a capturing object or a log file, lets threads
 * call vrLog, joins them and then looks at whole lines, which are predictable because the fixture
 * installs a fixed clock. Promises force one exact order where the order of lines is the point;
 * elsewhere the threads race and are checked for rules that hold in any order. Target, listener,
 * buffer and application name are shared by the process, so the fixture resets them before and
 * after each test.
 */
#include "VrLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VrLog.h"
#include "VrLogFile.h"
#include "VrLogTestUtil.h"
#include "VrTestSupport.h"

using vrlogtest::CaptureListener;
using vrlogtest::CaptureTarget;

namespace {

const std::string TS = vrlogtest::kFixedStamp;

// The reset clears the name of the calling thread only, so threads that a test names clear it
// themselves, except where leaving it set is what is tested.
class LoggerMtTest : public ::testing::Test {
protected:
    void SetUp() override { vrlogtest::resetLogger(); }
    void TearDown() override { vrlogtest::resetLogger(); }
};

// The first thread logs three equal records, then the second does, and only then do both break
// their runs. A thread writes the first record of a run at once and holds back two, so two plain
// lines come before any notice. With one state for the whole process the six records would form a
// single run: one line and a notice of 5 repeats.
TEST_F(LoggerMtTest, IdenticalRecordsOfTwoThreadsAreNotCollapsedTogether)
{
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 0));

    // Both threads carry the same name, so only the per-thread state tells their records apart.
    std::promise<void> firstRepeated, secondRepeated, firstDone;
    std::thread first([&] {
        vrLogSetThreadName("W", false);
        for (int i = 0; i < 3; ++i) vrLog(1, NULL, NULL, "same");
        firstRepeated.set_value();
        secondRepeated.get_future().wait();
        vrLog(1, NULL, NULL, "other");
        firstDone.set_value();
        // The run of one "other" has no repeats pending, so clearing the name adds no line.
        vrLogClearThreadName();
    });
    std::thread second([&] {
        vrLogSetThreadName("W", false);
        firstRepeated.get_future().wait();
        for (int i = 0; i < 3; ++i) vrLog(1, NULL, NULL, "same");
        secondRepeated.set_value();
        firstDone.get_future().wait();
        vrLog(1, NULL, NULL, "other");
        vrLogClearThreadName();
    });
    first.join();
    second.join();

    const std::string same = TS + " i: <W> same";
    const std::string notice =
        TS + " i: <W> The last log message in this thread was repeated 2 time(s)\n\t\"same\"";
    const std::string other = TS + " i: <W> other";
    EXPECT_EQ((std::vector<std::string>{same, same, notice, other, notice, other}), target->lines());
}

// Yields until done() holds; false after 10 s.
bool spinUntil(const std::function<bool()>& done)
{
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Target, listener, application name and debug switch change 300 times while four threads log
// without pause. No line is compared during the race; the captured lines are taken apart after the
// joins.
TEST_F(LoggerMtTest, TargetAndListenerChangeWhileOthersLog)
{
    const int kThreads = 4;
    std::atomic<bool> stop(false);
    std::atomic<int> named(0);
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> loggers;
    // Stops and joins the loggers however the test leaves.
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        // A failed ASSERT returns from the test early, and destroying a std::thread that is still
        // joinable ends the process. join is declared after loggers and stop, so it is destroyed
        // before them. On the normal path the threads are already joined and joinable() skips
        // them.
        ~Join()
        {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{stop, loggers};
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            vrLogSetThreadName("L", true);
            VrBoundedString text;
            vrLogGetThreadText(text);
            names[t] = text.c_str();
            ++named;
            // The number makes each record of a thread differ from the one before, so the
            // collapser finds no repeats. The levels run through 0 to 3, which matches the four
            // letters used in the check below.
            for (int i = 0; !stop; ++i) vrLog(i % 4, "f", "C", "thread %d record %d", t, i);
            vrLogClearThreadName();
        });
    }
    ASSERT_TRUE(spinUntil([&] { return named == kThreads; }));
    std::vector<std::shared_ptr<CaptureTarget>> targets;
    const std::shared_ptr<VrLogBuffer>& buffer = VrLogger::getInstance().getBuffer();
    for (int round = 0; round < 300; ++round) {
        // A fresh buffer each round, so every replay races records still on their way.
        buffer->clear();
        buffer->setEnabled(true);
        // Ten buffered records give a replay something to write while the loggers keep adding
        // more.
        ASSERT_TRUE(spinUntil([&] { return buffer->getCount() >= 10; }));
        auto target = std::make_shared<CaptureTarget>();
        targets.push_back(target);
        vrLogSetTarget(target, round % 3);
        vrLogSetListener(std::make_shared<CaptureListener>());
        // Alternating the name and the debug switch makes lines with and without "[app] ", and
        // with and without level 0, turn up during the race.
        vrLogSetAppName(round % 2 ? "app" : NULL);
        vrLogSetDebugEnabled(round % 2 == 0);
        // Let the loggers write to this target before it goes.
        ASSERT_TRUE(spinUntil([&] { return target->count() >= 3; }));
        vrLogRemoveListener();
        vrLogRemoveTarget();
    }
    stop = true;
    for (auto& t : loggers) t.join();

    // Every line is one whole record, and a target gets each record of a thread once, in the
    // order the thread logged them (replayed records come before those written directly).
    const char* const letters[] = {"d: ", "i: ", "W: ", "E: "};
    size_t total = 0;
    for (size_t round = 0; round < targets.size(); ++round) {
        // Starts at -1 so that record 0 passes the rising check.
        std::vector<int> last(kThreads, -1);
        for (const std::string& line : targets[round]->lines()) {
            ++total;
            int t = -1, i = -1;
            size_t at = line.rfind(" - thread ");
            ASSERT_NE(std::string::npos, at) << "round " << round << ": " << line;
            ASSERT_EQ(2, sscanf(line.c_str() + at, " - thread %d record %d", &t, &i)) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0) << line;
            // After the stamp come a blank, the level letter, a colon and a blank, so the
            // application part begins 4 characters behind it. Its presence is read from the line
            // itself, because the name changes while records are under way and both forms are
            // valid.
            const std::string app = line.compare(TS.size() + 4, 6, "[app] ") == 0 ? "[app] " : "";
            // Rebuilds the line from the two numbers it carries: record 5 of thread 2 has level 5
            // % 4 = 1, so it must start with "i: " and show names[2]. Pieces of two mixed records
            // could not pass.
            const std::string whole = TS + " " + letters[i % 4] + app + "<" + names[t] +
                                      "> {C} f - thread " + std::to_string(t) + " record " + std::to_string(i);
            ASSERT_EQ(whole, line) << "round " << round;
            // Only a strict rise is asked for, not consecutive numbers: level 0 records are left
            // out while debug is off, and others are logged while no target is installed.
            ASSERT_LT(last[t], i) << "round " << round << ": record written twice or out of order: " << line;
            last[t] = i;
        }
    }
    EXPECT_GE(total, 3 * targets.size());
}

// Holds the first record of one thread inside the listener call, between buffering and writing.
class GateListener : public ILogListener {
public:
    void onLog(vrint32, const char*, const char*, const char*, const char*, const char*, const char* message) override
    {
        if (strcmp(message, "held") != 0) return;
        // A promise takes a value once, so a second record with the text "held" would throw here.
        entered.set_value();
        // The limit lets the logging thread go on even if the test never releases it.
        release.get_future().wait_for(std::chrono::seconds(10));
    }
    std::promise<void> entered, release;
};

TEST_F(LoggerMtTest, RecordInFlightWhileTheTargetIsInstalledIsWrittenOnce)
{
    auto gate = std::make_shared<GateListener>();
    ASSERT_EQ(2000, vrLogSetListener(gate));
    std::future<void> entered = gate->entered.get_future();
    std::thread logger([] {
        vrLogSetThreadName("B", false);
        vrLog(1, NULL, NULL, "held");
        vrLogClearThreadName();
    });
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(10)));

    // The record is already buffered: the replay writes it, and the logging thread must not again.
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 2));
    // Only now can the logging thread reach its own write. The join makes sure a second copy, if
    // there were one, would be in the target before the lines are read.
    gate->release.set_value();
    logger.join();

    EXPECT_EQ(std::vector<std::string>{TS + " i: <B> held"}, target->lines());
}

// Runs body on a thread of its own; a logger that blocks itself fails the test instead of hanging it.
void runGuarded(const std::function<void()>& body)
{
    // The packaged task catches what the body throws and hands it to done.get() below, where it
    // surfaces on the test's own thread.
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the logger blocked itself";
        // abort() need not flush stdio, so the failure message is pushed out first. A blocked
        // thread cannot be joined, which leaves ending the process as the way out.
        fflush(stdout);
        std::abort();
    }
    t.join();
    done.get();
}

std::string lastWord(const char* text)
{
    // Gives "one" for a line ending in "early one"; a text without a blank comes back whole.
    const char* blank = strrchr(text, ' ');
    return blank ? blank + 1 : text;
}

// Logs about every line it is given, except the lines it caused.
class EchoTarget : public CaptureTarget {
public:
    void write(const char* line) override
    {
        // Stores the line before logging, so an echo comes after its cause. The base method has
        // released its mutex when it returns, so the nested call can enter it again.
        CaptureTarget::write(line);
        // Skipping lines that contain "echo " ends the recursion after one step.
        if (!strstr(line, "echo ")) vrLog(1, NULL, NULL, "echo %s", lastWord(line).c_str());
    }
};

TEST_F(LoggerMtTest, TargetThatLogsWhileItIsReplayedToDoesNotBlock)
{
    auto target = std::make_shared<EchoTarget>();
    runGuarded([&] {
        vrLogSetThreadName("I", false);
        vrLog(1, NULL, NULL, "early one");
        vrLog(1, NULL, NULL, "early two");
        // The replay writes "early one", whose echo is logged from inside write() and must appear
        // before "early two" is replayed.
        EXPECT_EQ(2000, vrLogSetTarget(target, 2));
        vrLog(1, NULL, NULL, "late three");
        vrLogClearThreadName();
    });
    const std::string head = TS + " i: <I> ";
    std::vector<std::string> expected;
    for (const char* m : {"early one", "echo one", "early two", "echo two", "late three", "echo three"})
        expected.push_back(head + m);
    EXPECT_EQ(expected, target->lines());
    EXPECT_EQ(0u, VrLogger::getInstance().getBuffer()->getCount());
}

// What the targets receive is not compared; the test asks that no thread blocks and that each
// installation returns 2000.
TEST_F(LoggerMtTest, TargetThatLogsIsInstalledWhileOthersLog)
{
    std::atomic<bool> stop(false);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) vrLog(1, NULL, NULL, "thread %d record %d", t, i);
        });
    }
    runGuarded([] {
        for (int round = 0; round < 100; ++round) {
            vrLog(1, NULL, NULL, "round %d", round);
            // Switched on again in each round so that the next installation starts with an active
            // buffer.
            VrLogger::getInstance().getBuffer()->setEnabled(true);
            EXPECT_EQ(2000, vrLogSetTarget(std::make_shared<EchoTarget>(), 1 + round % 2));
            vrLogRemoveTarget();
        }
    });
    stop = true;
    for (auto& t : loggers) t.join();
}

// Logs about every record it hears, except the records it caused.
class HeardListener : public CaptureListener {
public:
    void onLog(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
               const char* function, const char* component, const char* message) override
    {
        CaptureListener::onLog(level, timeStamp, appName, threadText, function, component, message);
        // The prefix test stops a record about a record from causing another one.
        if (strncmp(message, "heard ", 6) != 0) vrLog(2, NULL, NULL, "heard %s", message);
    }
};

TEST_F(LoggerMtTest, ListenerThatLogsDoesNotBlock)
{
    auto target = std::make_shared<CaptureTarget>();
    auto listener = std::make_shared<HeardListener>();
    runGuarded([&] {
        vrLogSetThreadName("L", false);
        // Logged before the listener is installed, so it reaches the target through the replay but
        // is not among the listener's records.
        vrLog(1, NULL, NULL, "before");
        ASSERT_EQ(2000, vrLogSetListener(listener));
        ASSERT_EQ(2000, vrLogSetTarget(target, 2));
        vrLog(1, NULL, NULL, "after");
        vrLogClearThreadName();
    });
    // The listener's record is complete before the record that caused it reaches the target.
    EXPECT_EQ((std::vector<std::string>{TS + " i: <L> before", TS + " W: <L> heard after", TS + " i: <L> after"}),
              target->lines());
    // The two are "after" and "heard after".
    EXPECT_EQ(2u, listener->records().size());
}

TEST_F(LoggerMtTest, LinesOfManyThreadsNeverInterleaveInTheFile)
{
    vrtest::TempDir dir;
    std::string path = dir.file("mt.log");
    auto file = std::make_shared<VrLogFile>();
    ASSERT_TRUE(file->create(path.c_str()));
    ASSERT_EQ(2000, vrLogSetTarget(file, 2));

    const int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string name = "T" + std::to_string(t);
            vrLogSetThreadName(name.c_str(), false);
            // Length and letter differ by thread, from 100 times 'a' to 250 times 'd', so a piece
            // of a foreign line would show in the comparison.
            std::string padding(100 + t * 50, 'a' + t);
            for (int i = 0; i < kLines; ++i) vrLog(2, NULL, "C", "%d %s", i, padding.c_str());
            vrLogClearThreadName();
        });
    }
    for (auto& t : threads) t.join();
    vrLogRemoveTarget();

    std::string bytes = vrtest::readFile(path);
    // The file begins with the UTF-8 byte order mark, which is cut off before the lines are split.
    ASSERT_EQ("\xEF\xBB\xBF", bytes.substr(0, 3));
    std::istringstream in(bytes.substr(3));
    std::string line;
    const std::string head = TS + " W: <T";
    // A missing entry starts at 0, so each thread's lines must count up from 0 without a gap.
    std::map<int, int> next;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_GT(line.size(), head.size());
        // Reads the single digit behind "<T", which limits kThreads to 10.
        int t = line[head.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
        std::string expected = head + std::to_string(t) + "> {C} " + std::to_string(next[t]++) + " " +
                               std::string(100 + t * 50, 'a' + t);
        ASSERT_EQ(expected, line);
        ++count;
    }
    EXPECT_EQ(kThreads * kLines, count);
}

// Each thread writes its first "repeat" and holds back four more. No notice follows when it ends
// without clearing its name, so eight threads leave eight lines.
TEST_F(LoggerMtTest, ThreadsThatNeverClearTheirNamesLeaveNothingBehind)
{
    // Threads not started through the runtime end with a name and a pending run; the slots free both
    // (the leak checker of the sanitizer build would report them otherwise) and write nothing.
    auto target = std::make_shared<CaptureTarget>();
    ASSERT_EQ(2000, vrLogSetTarget(target, 0));
    const int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            vrLogSetThreadName("foreign", true);
            for (int i = 0; i < 5; ++i) vrLog(1, NULL, NULL, "repeat");
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> lines = target->lines();
    ASSERT_EQ(static_cast<size_t>(kThreads), lines.size());
    const std::string head = TS + " i: <";
    const std::string tail = "> repeat";
    for (const std::string& line : lines) {
        // Guards the subtraction below: a shorter line would make the length of the name part wrap
        // around.
        ASSERT_GT(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(head, line.substr(0, head.size())) << line;
        EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << line;
        EXPECT_TRUE(vrlogtest::isNameWithId(line.substr(head.size(), line.size() - head.size() - tail.size()),
                                            "foreign"))
            << line;
    }
    // The names belonged to the ended threads, so the main thread still shows its bare id in
    // lower-case hexadecimal.
    VrBoundedString text;
    vrLogGetThreadText(text);
    EXPECT_TRUE(vrlogtest::isHex(text.c_str(), false));
}

}  // namespace
