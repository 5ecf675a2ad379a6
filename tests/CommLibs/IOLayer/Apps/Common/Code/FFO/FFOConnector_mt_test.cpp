// The FFO connector under concurrent enqueues: eight threads queue 100 requests each against a
// server that answers at once; every request reaches its listener exactly once, on the
// connector thread.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FFOConnector.h"
#include "FFOTestUtil.h"

using comm::io::ffo::CFFOConnector;
using vrtest::FFOEntry;

namespace {
// Checks that concurrent enqueues on one connector lose, repeat or reorder nothing. Eight threads
// share the connector, the provider and one listener, and put their number and a counter into each
// request's name. Once 800 calls are in, the names alone show whether the requests are complete
// and in order for each thread.
vrtest::FFONetwork* g_network = vrtest::FFONetwork::registerOnce();
}

TEST(FFOConnectorMt, EightThreadsEnqueueOneHundredEach) {
    ASSERT_EQ(2000, g_network->started.getCode());
    auto server = g_network->server({FFOEntry::accepting("21")});
    ASSERT_TRUE(server->started());
    auto provider = g_network->provider(server->host());
    ASSERT_TRUE(provider);
    const int kThreads = 8, kEach = 100;
    CFFOConnector connector;
    auto listener = std::make_shared<vrtest::RecordingFFOListener>(&connector, false);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference and stays valid, since the threads are joined within this scope.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(2000, connector.enqueue(name.c_str(), server->address().c_str(), provider, listener).getCode());
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(listener->waitFor(kThreads * kEach, 120000)) << listener->count();
    // Leaves time for a surplus call, which the exact count below would then catch.
    VrThread::sleep(50);
    auto calls = listener->calls();
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), calls.size());
    std::set<std::string> names;
    // For each thread, the number its next request must carry. Requests of different threads may
    // mix freely.
    std::vector<int> next(kThreads, 0);
    for (const vrtest::FFOConnectCall& call : calls) {
        EXPECT_TRUE(call.connected) << call.message;
        EXPECT_EQ(21, call.cookie);
        EXPECT_TRUE(call.onConnectorThread);
        names.insert(call.name);
        // Each thread's requests run in the order it queued them.
        const int t = std::stoi(call.name.substr(1));
        // If thread 3 has had 17 calls, numbers 0 to 16, the next must be "t3-17". A lost,
        // repeated or overtaken request breaks the match.
        EXPECT_EQ("t" + std::to_string(t) + "-" + std::to_string(next[t]), call.name);
        ++next[t];
    }
    // A set drops duplicates, so 800 entries from 800 calls mean 800 different requests.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), names.size());
}
