// cancel from the application's thread while a real exchange ends on the scheduler thread, 1,000
// rounds on one kept TLS connection to nginx: each exchange is heard at most once, never when its
// outcome was reached after cancel had returned, and the connection goes back every time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "HttpHostNetworkTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace vrtest;

NetworkLayer* g_network = NetworkLayer::registerOnce();

namespace {

// Notes whether cancel had returned when the exchange reached its outcome; the notification task
// is made in the same step, so a task made later must not exist.
class WatchedExchange : public comm::http::HttpsExchangeRequest {
public:
    WatchedExchange(const comm::http::HttpRequestInfo& info, const comm::http::IHttpExchangeListenerPtr& listener,
                    const std::atomic<bool>* cancelReturned)
        : HttpsExchangeRequest(info, nullptr, 30000, nullptr, listener), _cancelReturned(cancelReturned) {}
    void handleCompleted() override {
        endedAfterCancel = _cancelReturned->load();
        HttpsExchangeRequest::handleCompleted();
    }
    bool endedAfterCancel = false;

private:
    const std::atomic<bool>* _cancelReturned;
};

}  // namespace

TEST(HttpsRequestHostCancelMt, CancelRacingCompletion) {
    TempDir dir;
    NginxOptions options;
    // nginx closes after 1,000 requests by default.
    options.serverDirectives = "keepalive_requests 2000;";
    NginxServer nginx(dir, g_network->cert(), g_network->key(), options);
    std::ofstream(nginx.root() + "/a.txt") << "a";
    HostRig rig(nginx.port());
    ASSERT_TRUE(rig.connect());

    int heard = 0;
    for (int round = 0; round < 1000; ++round) {
        auto listener = std::make_shared<RecordingExchangeListener>();
        comm::http::HttpRequestInfo info;
        info.host = "localhost";
        info.uri = "/a.txt";
        std::atomic<bool> go{false}, cancelReturned{false};
        auto request = std::make_shared<WatchedExchange>(info, listener, &cancelReturned);
        const size_t before = rig.manager->reports.size();
        rig.host->unpark();
        rig.host->assignRequest(request);
        std::thread application([&]() {
            while (!go.load()) std::this_thread::yield();
            // Spread the cancels over the exchange's life.
            for (int spin = 0; spin < round % 50 * 20; ++spin) std::this_thread::yield();
            request->cancel();
            cancelReturned = true;
        });
        go = true;
        ASSERT_TRUE(runUntil(rig.scheduler, [&]() { return rig.manager->reports.size() > before; }, 30000)) << round;
        application.join();
        ASSERT_EQ("released", rig.manager->last()) << round;
        rig.host->park();
        // A task made before cancel still runs on "Notify"; wait for it without a sleep bound.
        if (!request->endedAfterCancel) {
            for (int i = 0; i < 2000 && listener->count() == 0 && !cancelReturned; ++i) rig.scheduler.runOnce(1);
        }
        ASSERT_LE(listener->count(), 1) << round;
        if (request->endedAfterCancel) {
            ASSERT_EQ(0, listener->count()) << round;
        }
        heard += listener->count();
    }
    EXPECT_EQ(1, rig.provider->connects);
    RecordProperty("heard", heard);
}
