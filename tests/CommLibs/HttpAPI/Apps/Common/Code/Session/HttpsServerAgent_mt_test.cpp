// Three application threads queue and cancel while the agent's scheduler thread dispatches to
// scripted connections that finish on its own cue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HttpPoolTestUtil.h"
#include "HttpsServerAgent.h"

using namespace comm::http;
using sockets::jscheduler::IScheduler;
using vrtest::CountingRequest;

// Checks that no request is lost or started twice when queueing, cancelling and dispatching
// overlap. The counts are compared only after the threads have joined and the queues are empty.
TEST(HttpsServerAgentMt, EnqueuesAndCancelsFromThreeThreadsWhileTheSchedulerDispatches) {
    vrtest::SchedulerThread thread{"http", true};
    ASSERT_TRUE(thread.ok);
    auto factory = std::make_shared<vrtest::ScriptedHostFactory>();
    // Connections come up without a cue, so the test only has to finish requests.
    factory->mode = vrtest::ScriptedHost::eConnectAtOnce;
    auto agent = std::make_shared<HttpsServerAgent>(nullptr, nullptr, thread.id, factory);
    ASSERT_EQ(2000, agent->start().getCode());

    const int kPerThread = 200;
    // The outer vectors have their full size before the threads start, and each thread appends
    // only to its own inner ones. That is why they need no lock.
    std::vector<std::vector<std::shared_ptr<CountingRequest>>> requests(3);
    std::vector<std::vector<bool>> cancelled(3);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto r = std::make_shared<CountingRequest>();
                requests[t].push_back(r);
                cancelled[t].push_back(false);
                // Of 200 requests 67 are downloads (0, 3, up to 198) and 133 are exchanges.
                if (i % 3 == 0)
                    agent->enqueueDownload(r);
                else
                    agent->enqueueExchange(r);
                // Cancels 50 of each thread's 200 right after queueing. By then the request may be
                // waiting, running or already finished.
                if (i % 4 == 1) {
                    agent->cancelRequest(r.get());
                    cancelled[t][i] = true;
                }
            }
            finished.fetch_add(1);
        });
    }
    // The scheduler's side: connections finish their requests while the queues fill.
    auto releaseAll = [&](IScheduler*) {
        // The count is read anew on each turn, because a release can hand out the next request and
        // change the pool.
        for (size_t id = 1; id <= factory->count(); ++id) {
            auto h = factory->host(id);
            if (h->request) h->release();
        }
    };
    while (finished.load() < 3) ASSERT_TRUE(thread.run(releaseAll));
    for (auto& t : threads) t.join();
    ASSERT_TRUE(thread.waitFor([&](IScheduler* s) {
        releaseAll(s);
        return agent->getExchangeQueueLength() == 0 && agent->getDownloadQueueLength() == 0;
    }));
    // Empty queues mean that the last requests were handed to hosts, not that they are finished;
    // this round finishes them.
    ASSERT_TRUE(thread.run(releaseAll));

    int started = 0;
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto& r = requests[t][i];
            // A cancelled request may have started or not, but no request starts twice. One that
            // was not cancelled must have started.
            EXPECT_LE(r->starts.load(), 1);
            if (!cancelled[t][i]) {
                EXPECT_EQ(1, r->starts.load());
            }
            started += r->starts.load();
        }
    }
    // 600 requests less the 150 cancelled ones: at least 450 must have started.
    EXPECT_GE(started, 3 * kPerThread * 3 / 4);
    ASSERT_TRUE(thread.run([&](IScheduler*) {
        // Counts the hosts ever made, so the same two connections, at most, carried all the
        // requests.
        EXPECT_LE(factory->count(), 2u);
        agent->shutdown();
    }));
}
