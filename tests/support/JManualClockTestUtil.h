#pragma once
// Scheduler tests on a clock that moves only when the test says, and a stand-in stage (or
// parallel task) that logs its start and cancel calls and runs what the test set for them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "JScheduler.h"

namespace vrtest {

// What the manual clock answers, in ms; one per test executable.
inline vruint64 g_now = 0;
inline vruint64 manualClock() { return g_now; }

// A fixture whose scheduler reads the manual clock, set to `start` for each case.
class ManualClockTest : public ::testing::Test {
protected:
    explicit ManualClockTest(vruint64 start) {
        g_now = start;
        scheduler.setClockSource(manualClock);
    }
    // Moves the clock on and runs one scheduler pass without waiting.
    void advance(vruint64 ms) {
        g_now += ms;
        scheduler.runOnce(0);
    }
    sockets::jscheduler::JScheduler scheduler;
};

// Base is a step with start(IScheduler*) and cancel(): JStageBase or JParallelTaskBase.
template <class Base>
class LoggedStep : public Base {
public:
    LoggedStep(std::vector<std::string>* log, const std::string& name) : _log(log), _name(name) {}
    void start(sockets::jscheduler::IScheduler* scheduler) override {
        startedWith = scheduler;
        _log->push_back("start " + _name);
        if (onStart) onStart(*this);
    }
    void cancel() override {
        _log->push_back("cancel " + _name);
        if (onCancel) onCancel(*this);
    }
    std::function<void(LoggedStep&)> onStart;
    std::function<void(LoggedStep&)> onCancel;
    sockets::jscheduler::IScheduler* startedWith = NULL;

private:
    std::vector<std::string>* _log;
    std::string _name;
};

}  // namespace vrtest
