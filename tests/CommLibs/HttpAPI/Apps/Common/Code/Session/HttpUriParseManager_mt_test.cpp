// Three threads hand parses to one manager while its scheduler runs them and the "Notify" thread
// delivers: every listener hears exactly once and the manager ends empty.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HttpPoolTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "HttpUriParser.h"

using namespace comm::http;

// Puts concurrent calls of parse on one manager under load and checks each result against the
// request that caused it. Every parse has its own listener, so a lost, repeated or swapped outcome
// shows up at its index. Results are read only after the callers have been joined and both manager
// counts are zero.
TEST(HttpUriParseManagerMt, ThreeThreadsHandInWhileParsesRunAndDeliver) {
    vrtest::SchedulerThread thread("uriparse");
    ASSERT_TRUE(thread.ok);
    auto manager = std::make_shared<HttpUriParseManager>(thread.id);
    const int kPerThread = 150;
    // Sized in advance so that each thread appends only to its own inner list and needs no lock.
    std::vector<std::vector<std::shared_ptr<vrtest::UriOutcomeListener>>> listeners(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // The index is copied because the loop goes on changing t.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto l = std::make_shared<vrtest::UriOutcomeListener>();
                listeners[t].push_back(l);
                // Every fifth parse fails, at i = 4, 9 and so on, which makes 30 of the 150.
                std::string uri = (i % 5 == 4) ? "ftp://h/" : "https://h" + std::to_string(t) + "/" + std::to_string(i);
                manager->parse(std::make_shared<HttpUriParser>(uri.c_str(), l));
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return manager->getPendingCount() == 0 && manager->getActiveCount() == 0; },
                                        60));
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const auto& l = listeners[t][i];
            ASSERT_EQ(1, l->calls.load()) << t << " " << i;
            if (i % 5 == 4)
                EXPECT_EQ("Unknown protocol", l->heard());
            else
                EXPECT_EQ("h" + std::to_string(t) + "/" + std::to_string(i), l->heard());
        }
    }
}
