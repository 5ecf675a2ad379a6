#include "VrLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <regex>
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

class LoggerMtTest : public ::testing::Test {
protected:
    void SetUp() override { vrlogtest::resetLogger(); }
    void TearDown() override { vrlogtest::resetLogger(); }
};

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

TEST_F(LoggerMtTest, TargetAndListenerChangeWhileOthersLog)
{
    std::atomic<bool> stop(false);
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&, t] {
            vrLogSetThreadName("L", true);
            for (int i = 0; !stop; ++i) vrLog(i % 4, "f", "C", "thread %d record %d", t, i);
            vrLogClearThreadName();
        });
    }
    for (int round = 0; round < 300; ++round) {
        auto target = std::make_shared<CaptureTarget>();
        vrLogSetTarget(target, round % 3);
        vrLogSetListener(std::make_shared<CaptureListener>());
        vrLogSetAppName(round % 2 ? "app" : NULL);
        vrLogSetDebugEnabled(round % 2 == 0);
        vrLogRemoveListener();
        vrLogRemoveTarget();
    }
    stop = true;
    for (auto& t : loggers) t.join();
}

// Holds the first record of one thread inside the listener call, between buffering and writing.
class GateListener : public ILogListener {
public:
    void onLog(vrint32, const char*, const char*, const char*, const char*, const char*, const char* message) override
    {
        if (strcmp(message, "held") != 0) return;
        entered.set_value();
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
    gate->release.set_value();
    logger.join();

    EXPECT_EQ(std::vector<std::string>{TS + " i: <B> held"}, target->lines());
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
            std::string padding(100 + t * 50, 'a' + t);
            for (int i = 0; i < kLines; ++i) vrLog(2, NULL, "C", "%d %s", i, padding.c_str());
            vrLogClearThreadName();
        });
    }
    for (auto& t : threads) t.join();
    vrLogRemoveTarget();

    std::string bytes = vrtest::readFile(path);
    ASSERT_EQ("\xEF\xBB\xBF", bytes.substr(0, 3));
    std::istringstream in(bytes.substr(3));
    std::string line;
    std::regex form(TS + " W: <T([0-9])> \\{C\\} ([0-9]+) ([a-z]+)");
    std::map<int, int> next;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
        int t = std::stoi(m[1]);
        EXPECT_EQ(next[t]++, std::stoi(m[2]));
        EXPECT_EQ(std::string(100 + t * 50, 'a' + t), m[3].str());
        ++count;
    }
    EXPECT_EQ(kThreads * kLines, count);
}

TEST_F(LoggerMtTest, ThreadsThatNeverClearTheirNamesLeaveNothingBehind)
{
    // Threads not started through the runtime end with a name and a pending run; the slots free both
    // (the leak checker of the sanitizer build would report them otherwise).
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            vrLogSetThreadName("foreign", true);
            for (int i = 0; i < 5; ++i) vrLog(1, NULL, NULL, "repeat");
        });
    }
    for (auto& t : threads) t.join();
    VrBoundedString text;
    vrLogGetThreadText(text);
    EXPECT_TRUE(std::regex_match(text.c_str(), std::regex("[0-9a-f]+")));
}

}  // namespace
