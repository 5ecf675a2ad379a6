/*
 * Races a cancel against the answers of three-step operation chains, 200 times over, and checks
 * that each chain ends with exactly one result. The main thread starts a chain and waits on its
 * callback, notifier threads deliver the answers, and one more thread per chain cancels after a
 * random delay. An answer launches the next operation from within a notifier task, and that
 * operation posts the next answer. The counts are checked only once the notifier is idle, so late
 * answers are included.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdio>
#include <random>
#include <thread>

#include "FileTransferOpSync.h"
#include "FileTransferOpTestUtil.h"

namespace {

using vrtest::TestChain;
using vrtest::TestOperation;
using vrtest::jsonOf;

// Answers arrive on threads of their own, as from the HTTP library's notify threads.
class Notifier {
public:
    explicit Notifier(int threads) {
        for (int i = 0; i < threads; ++i) _threads.emplace_back([this] { run(); });
    }
    // Queued tasks are still run before the threads are joined, since a worker leaves only when it
    // finds the queue empty.
    ~Notifier() {
        {
            // The flag changes under the mutex, so a worker that has just tested it cannot go to
            // sleep and miss the wake-up.
            std::lock_guard<std::mutex> hold(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        for (std::thread& t : _threads) t.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _tasks.push_back(std::move(task));
            ++_pending;
        }
        _wake.notify_one();
    }
    // True once every task posted so far has run.
    bool waitIdle(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> hold(_mutex);
        // Waits on _pending, not on an empty queue: a task that was taken out but is still running
        // counts too.
        return _idle.wait_for(hold, bound, [this] { return _pending == 0; });
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(_mutex);
                _wake.wait(hold, [this] { return _stop || !_tasks.empty(); });
                if (_tasks.empty()) return;
                task = std::move(_tasks.front());
                _tasks.pop_front();
            }
            // Run without the lock, because an answer can launch the next operation, which calls
            // post and takes the same mutex.
            task();
            // Releases what the task captured before the count drops, so an idle notifier holds no
            // references through finished tasks.
            task = nullptr;
            std::lock_guard<std::mutex> hold(_mutex);
            if (--_pending == 0) _idle.notify_all();
        }
    }
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    // Tasks queued or running. It rises in post and falls only after the task has run.
    int _pending = 0;
    std::deque<std::function<void()>> _tasks;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

// Counts results and notes whether any operation launched after the first of them.
class CheckingCallback : public FileTransferOpSync {
public:
    CheckingCallback() : FileTransferOpSync(60000) {}
    void onComplete(const VrString& output) override {
        ++results;
        // Set before the base class wakes the waiter, so a launch after that moment is sure to be
        // noticed.
        ended = true;
        FileTransferOpSync::onComplete(output);
    }
    void onFailure(const VrResult& failure) override {
        ++results;
        ended = true;
        FileTransferOpSync::onFailure(failure);
    }
    std::atomic<int> results{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> launchedAfterEnd{false};
};

TEST(FileTransferOpChainMtTest, ChainsCancelledAtRandomMomentsReportOneResultEach) {
    const int kChains = 200;
    // Declared before the vectors below, because the kept operations hold a reference to it and
    // must be destroyed first.
    Notifier notifier(3);
    // The fixed seed repeats the same delays in each run, though thread timing still varies.
    std::mt19937 random(46);
    std::vector<std::shared_ptr<CheckingCallback>> callbacks;
    std::vector<std::shared_ptr<TestOperation>> firsts;
    int completed = 0;
    int cancelled = 0;
    for (int i = 0; i < kChains; ++i) {
        auto chain = std::make_shared<TestChain>();
        auto callback = std::make_shared<CheckingCallback>();
        std::weak_ptr<CheckingCallback> weakCallback = callback;
        std::vector<std::shared_ptr<TestOperation>> ops;
        for (int k = 0; k < 3; ++k) {
            auto op = std::make_shared<TestOperation>(chain, "https://h/put/x?sig=s");
            op->onLaunch = [&notifier, weakCallback](TestOperation& self) {
                auto cb = weakCallback.lock();
                // A launch that finds the result already reported is a violation. It is only noted
                // here and checked at the end.
                if (cb && cb->ended) cb->launchedAfterEnd = true;
                std::weak_ptr<IRestCallback> chain = self.chain();
                // Answer even a cancelled call now and then, as a response already on its way.
                notifier.post([chain] {
                    if (auto c = chain.lock()) c->onSuccess(comm::http::HttpResponseInfo(), jsonOf("{\"n\":1}"));
                });
                return VrResult(VrError::eNoError);
            };
            chain->add(op);
            ops.push_back(op);
        }
        std::thread canceller;
        const unsigned spin = random() % 300000;
        // About one chain in four lets the canceller go before start, so a cancel can also arrive
        // first.
        const bool cancelOnStart = random() % 4 == 0;
        std::atomic<bool> go{false};
        canceller = std::thread([chain, spin, &go] {
            while (!go) std::this_thread::yield();
            // The volatile counter keeps the compiler from removing the empty loop.
            for (volatile unsigned n = 0; n < spin; ++n) {}
            chain->cancel();
        });
        if (cancelOnStart) go = true;
        chain->start(jsonOf("{}"), callback);
        go = true;
        VrResult result;
        VrString output;
        ASSERT_EQ(VrError::eNoError, callback->wait(result, output).getCode()) << "chain " << i;
        // The thread reads go, which belongs to this pass of the loop, so it has to finish before
        // the pass does.
        canceller.join();
        if (result.getCode() == VrError::eNoError) ++completed;
        else if (result.getCode() == VrError::eUserCanceled) ++cancelled;
        else ADD_FAILURE() << "chain " << i << " ended with " << result.getCode();
        callbacks.push_back(callback);
        firsts.push_back(ops[0]);
    }
    // Answers still queued run into their finished chains first.
    ASSERT_TRUE(notifier.waitIdle(std::chrono::seconds(60)));
    for (int i = 0; i < kChains; ++i) {
        // A second result would come from a late answer or from a cancel crossing the last one.
        EXPECT_EQ(1, callbacks[i]->results) << "chain " << i;
        EXPECT_FALSE(callbacks[i]->launchedAfterEnd) << "chain " << i;
        // The count is 0 when the cancel came before start, so only more than one launch is wrong.
        EXPECT_LE(firsts[i]->launches, 1) << "chain " << i;
    }
    EXPECT_EQ(kChains, completed + cancelled);
    std::printf("%d completed, %d cancelled\n", completed, cancelled);
}

}  // namespace
