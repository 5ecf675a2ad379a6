// How quickly work handed to a scheduler thread runs: a post from another thread, and a timed
// task against its due time. The driver's loop time-out is 20 ms, as for the HTTP sessions, so
// figures well under that show the wake-up at work rather than the loop's pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "JSchedulerDriver.h"

using namespace sockets::jscheduler;

namespace {

typedef std::chrono::steady_clock Clock;

class StampTask : public ISchedulerTask {
public:
    StampTask() : ran("ran", VrEvent::eAutoReset) {}
    void executeTask(IScheduler*) override {
        at = Clock::now();
        ran.set();
    }
    Clock::time_point at;
    VrEvent ran;
};

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.counters["max_us"] = samples.back();
}

// Per iteration hand(driver, task) gives the task to a started driver and answers when it should
// start; the sample is how much later it did.
template <class Hand>
void startLatencyBench(benchmark::State& state, Hand hand) {
    JSchedulerDriver driver("bench", 20);
    if (driver.start().isError()) {
        state.SkipWithError("driver did not start");
        return;
    }
    auto task = std::make_shared<StampTask>();
    std::vector<double> samples;
    for (auto _ : state) {
        Clock::time_point due = hand(driver, task);
        task->ran.wait(kVrWaitInfinite);
        double us = microseconds(task->at - due);
        samples.push_back(us);
        state.SetIterationTime(std::max(us, 0.0) / 1e6);
    }
    driver.stop();
    driver.join();
    report(state, samples);
}

// From postTask on this thread to the start of the task on the driver's thread.
void BM_PostToRunLatency(benchmark::State& state) {
    startLatencyBench(state, [](JSchedulerDriver& driver, const std::shared_ptr<StampTask>& task) {
        Clock::time_point posted = Clock::now();
        driver.postTask(task, false);
        return posted;
    });
}
BENCHMARK(BM_PostToRunLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// How late a timed task runs after its due time (delay given in the argument, milliseconds).
void BM_TimedTaskLateness(benchmark::State& state) {
    const vruint32 delayMs = static_cast<vruint32>(state.range(0));
    startLatencyBench(state, [delayMs](JSchedulerDriver& driver, const std::shared_ptr<StampTask>& task) {
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
        driver.addTimedTask(task, delayMs);
        return due;
    });
}
BENCHMARK(BM_TimedTaskLateness)->Arg(5)->Arg(37)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
