// The connection-spec store and the broker under several threads: acquirers on two scheduler
// threads each answered once on their own thread while another thread stores, providers dropped
// on their threads while the answer is on its way, and threads asking the broker at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "JConnSpecProviders.h"
#include "JScheduler.h"
#include "JSpecBrokerTestUtil.h"
#include "JSpecProviderBroker.h"
#include "JSpecStoreTestUtil.h"

using namespace sockets::jinet;
using sockets::jscheduler::JScheduler;

namespace {

// waitFor only yields until another thread has made its condition true, for at most ten seconds,
// so a hang ends as a failed check. Threads that own a scheduler use pumpUntil instead, since
// their answers arrive only while that scheduler runs. In the first test two such threads acquire
// specs while the main thread stores one, and in the second four threads meet at a barrier and ask
// one broker together.
bool waitFor(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(JConnectionSpecStoreMt, AcquirersOnTwoSchedulersWhileAnotherThreadStores) {
    // The worker threads count their failures here, and the main thread checks the sum once after
    // the last round.
    std::atomic<int> wrong{0};
    for (int round = 0; round < 40; ++round) {
        auto store = std::make_shared<JConnectionSpecStore>();
        std::atomic<int> registered{0};
        std::atomic<bool> stored{false};
        // Each side owns its scheduler, providers and listeners and shares only the store and the
        // atomics. One side per round drops its second provider early: side 0 in even rounds, side
        // 1 in odd ones.
        auto body = [&](int side) {
            JScheduler scheduler;
            const std::thread::id me = std::this_thread::get_id();
            IConnectionSpecProviderPtr provider = JConnSpecProviderJediCachedCreator(false).createProvider();
            provider->setSpecStore(store.get());
            provider->setPorts({443});
            vrtest::RecordingSpecListener kept, dropped;
            provider->acquireSpec(&scheduler, &kept);
            IConnectionSpecProviderPtr second = JConnSpecProviderUdpFakeCreator().createProvider();
            second->setSpecStore(store.get());
            second->setPorts({8200});
            second->acquireSpec(&scheduler, &dropped);
            // Counted after both acquisitions, so the main thread stores only once all four
            // requests have been made.
            ++registered;
            // One side drops its second provider while the store may be publishing.
            if ((round + side) % 2 == 0) second.reset();
            // Waiting for stored as well keeps this side running until storeSpec has returned on
            // the main thread, even if its answer came earlier.
            if (!vrtest::pumpUntil(scheduler, [&] { return stored.load() && kept.count() >= 1; })) ++wrong;
            if (second) {
                if (!vrtest::pumpUntil(scheduler, [&] { return dropped.count() >= 1; })) ++wrong;
            }
            // Remaining tasks get the chance to run before the checks, so an answer wrongly sent
            // to a dropped provider's listener would be noticed.
            vrtest::pumpUntil(scheduler, [&] { return scheduler.getTriggeredTaskCount() == 0; });
            if (kept.lines() != std::vector<std::string>{"spec 1/1/443"}) ++wrong;
            // A side that kept its second provider expects the UDP copy on port 8200, and a side
            // that dropped it expects silence.
            if (second ? dropped.lines() != std::vector<std::string>{"spec 2/1/8200"} : dropped.count() != 0) ++wrong;
            for (std::thread::id id : kept.threads())
                if (id != me) ++wrong;
            for (std::thread::id id : dropped.threads())
                if (id != me) ++wrong;
            // The provider was declared before the listeners and would outlive them, so it is
            // released here while they still exist.
            provider.reset();
            second.reset();
        };
        std::thread a(body, 0), b(body, 1);
        ASSERT_TRUE(waitFor([&] { return registered.load() == 2; }));
        store->storeSpec(vrtest::makeSpec(1, 1, 443));
        stored = true;
        a.join();
        b.join();
        // With both threads joined, nothing waiting or published may be left over, whichever way
        // the drop and the store interleaved.
        EXPECT_EQ(0u, store->getPendingCount());
        EXPECT_EQ(0u, store->getPublishedCount());
    }
    EXPECT_EQ(0, wrong.load());
}

TEST(JConnectionSpecStoreMt, ThreadsAskingTheBrokerAtOnceShareOneProvider) {
    vrtest::SpecStoreEnv env;
    JSpecProviderBroker broker;
    auto https = std::make_shared<vrtest::RecordingCreator>(106);
    auto direct = std::make_shared<vrtest::RecordingCreator>(107);
    broker.addCreator(106, https);
    broker.addCreator(107, direct);
    broker.setConfig(&env.config);
    broker.setSpecStore(env.store.get());
    const int kThreads = 4;
    std::vector<IConnectionSpecProviderPtr> got(kThreads);
    std::vector<bool> shared(kThreads, false);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Each thread waits until all four have arrived, so that the broker calls fall as
            // close together as possible.
            waitFor([&] { return ready.load() == kThreads; });
            bool s = false;
            IConnectionSpecProviderPtr p;
            if (broker.getHttpsProvider({}, {443}, p, s) == VrError::eNoError) {
                got[i] = p;
                shared[i] = s;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Service 106 satisfies the request, so its creator runs once for all threads and the one for
    // 107 is not used.
    EXPECT_EQ(1, https->created.load());
    EXPECT_EQ(0, direct->created.load());
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(got[0], got[i]);
        EXPECT_TRUE(shared[i]);
    }
    // Four null pointers would pass the equality checks above, and this rules that out.
    ASSERT_TRUE(got[0]);
}
