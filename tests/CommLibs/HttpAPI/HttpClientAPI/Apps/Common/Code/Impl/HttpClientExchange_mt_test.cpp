// Cancels and handle drops racing the completions of client exchanges (some through a
// redirect) on one client session to nginx: no listener call once cancel has returned, at most
// one call per exchange, exactly one for those left alone.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

// Notes a call that comes after the test's cancel had returned.
class RaceListener : public IHttpExchangeListener {
public:
    VrResult handleSuccess(const HttpResponseInfo&, const VrMemBlock&) override { return note(); }
    VrResult handleFailure(const VrResult&) override { return note(); }
    VrResult note() {
        if (cancelReturned.load()) late.fetch_add(1);
        calls.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
};

TEST(HttpClientExchangeRace, CancelsRacingCompletionsNeverCallAfterCancelReturned) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::TempDir dir;
    vrtest::NginxOptions options;
    options.serverDirectives = "location = /r302 { return 302 /a.txt; }";
    vrtest::NginxServer nginx(dir, g_network->cert(), g_network->key(), options);
    std::ofstream(nginx.root() + "/a.txt") << "race";
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);

    const int kRounds = 120;
    std::mt19937 random(12345);
    std::vector<std::shared_ptr<RaceListener>> listeners;
    std::vector<IHttpExchangePtr> handles;
    std::vector<int> kinds;  // 0 left alone, 1 cancelled, 2 handle dropped
    for (int i = 0; i < kRounds; ++i) {
        auto listener = std::make_shared<RaceListener>();
        HttpRequestInfo info;
        info.uri = ("https://localhost:" + std::to_string(nginx.port()) + (i % 2 ? "/r302" : "/a.txt")).c_str();
        IHttpExchangePtr exchange;
        ASSERT_EQ(2000, client->createExchange(info, NULL, 60000, false, true, NULL, listener, exchange).getCode());
        const int kind = i % 3;
        const int delayUs = static_cast<int>(random() % 3000);
        if (kind == 1) {
            std::thread canceller([exchange, listener, delayUs] {
                std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
                exchange->cancel();
                listener->cancelReturned.store(true);
            });
            canceller.join();
        } else if (kind == 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            exchange.reset();
        }
        listeners.push_back(listener);
        handles.push_back(exchange);
        kinds.push_back(kind);
    }
    for (int i = 0; i < kRounds; ++i) {
        if (kinds[i] != 0) continue;
        ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listeners[i]->calls.load() == 1; }, 120)) << i;
    }
    // Reports run in order on "Notify": once a last exchange is heard, the others have been.
    auto last = std::make_shared<RaceListener>();
    HttpRequestInfo info;
    info.uri = ("https://localhost:" + std::to_string(nginx.port()) + "/a.txt").c_str();
    IHttpExchangePtr barrier;
    ASSERT_EQ(2000, client->createExchange(info, NULL, 60000, false, true, NULL, last, barrier).getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return last->calls.load() == 1; }, 120));

    int cancelledHeard = 0;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, listeners[i]->late.load());
        EXPECT_LE(listeners[i]->calls.load(), 1);
        if (kinds[i] == 0) {
            EXPECT_EQ(1, listeners[i]->calls.load());
        } else if (kinds[i] == 1) {
            cancelledHeard += listeners[i]->calls.load();
        }
    }
    // Cancels may all have come late on a loaded machine; the count is only reported.
    std::printf("cancelled exchanges that finished before their cancel: %d of %d\n", cancelledHeard, kRounds / 3);
    handles.clear();
    barrier.reset();
    client.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
}

}  // namespace
