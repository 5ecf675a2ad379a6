// Three scheduler threads take and give back the units of one semaphore through locks, in a
// loop: never more holders than units, and every unit back at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "JAsyncSemaphore.h"
#include "JScheduler.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;

namespace {

std::atomic<int> g_holders{0};
std::atomic<int> g_maxHolders{0};

// Holds its unit for one loop step, then releases and asks again, rounds times.
class Worker : public ISemaphoreListener {
public:
    Worker(const JAsyncSemaphorePtr& semaphore, int rounds) : _semaphore(semaphore), _rounds(rounds) {}

    void run() {
        JScheduler scheduler;
        _lock = std::make_shared<JAsyncSemaphoreLock>(_semaphore, this);
        _lock->acquire(&scheduler);
        // Bounded, so that a lost unit fails the test instead of hanging it.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (_done < _rounds && std::chrono::steady_clock::now() < limit) {
            scheduler.runOnce(5);
            if (_lock->isHeld()) {
                --g_holders;
                _lock->release();
                if (++_done < _rounds) _lock->acquire(&scheduler);
            }
        }
        _lock.reset();
    }
    int done() const { return _done; }
    void onSemaphoreAcquired() override {
        int now = ++g_holders;
        int seen = g_maxHolders.load();
        while (now > seen && !g_maxHolders.compare_exchange_weak(seen, now)) {
        }
    }

private:
    JAsyncSemaphorePtr _semaphore;
    JAsyncSemaphoreLockPtr _lock;
    int _rounds;
    int _done = 0;
};

}  // namespace

TEST(JAsyncSemaphoreMt, ThreeSchedulersShareTwoUnits) {
    auto semaphore = std::make_shared<JAsyncSemaphore>(2);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back(new Worker(semaphore, 300));
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    for (auto& t : threads) t.join();
    for (auto& w : workers) EXPECT_EQ(300, w->done());
    EXPECT_EQ(2u, semaphore->getCount());
    EXPECT_EQ(0u, semaphore->getWaiterCount());
    EXPECT_EQ(0, g_holders.load());
    EXPECT_LE(g_maxHolders.load(), 2);
    EXPECT_GE(g_maxHolders.load(), 1);
}

// Waiting locks withdrawn from their own threads while other threads hand units on.
TEST(JAsyncSemaphoreMt, WithdrawalsRacingHandOversLoseNoUnit) {
    auto semaphore = std::make_shared<JAsyncSemaphore>(1);
    auto body = [&](int seed) {
        JScheduler scheduler;
        class Quiet : public ISemaphoreListener {
        public:
            void onSemaphoreAcquired() override {}
        } owner;
        for (int i = 0; i < 400; ++i) {
            auto lock = std::make_shared<JAsyncSemaphoreLock>(semaphore, &owner);
            lock->acquire(&scheduler);
            for (int s = 0; s < (i + seed) % 3; ++s) scheduler.runOnce(0);
            lock.reset();  // withdraws, revokes an unrun grant or returns a held unit
        }
        for (int s = 0; s < 3; ++s) scheduler.runOnce(0);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(body, i);
    for (auto& t : threads) t.join();
    EXPECT_EQ(1u, semaphore->getCount());
    EXPECT_EQ(0u, semaphore->getWaiterCount());
}
