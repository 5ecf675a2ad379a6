// Client downloads with their threads at work together: an outside bandwidth manager grants from
// its own thread, chunks reach the caller on the download's writer thread, and the caller
// cancels from a thread of its own. nginx (TLS 1.2, chain minted here) serves through the
// started network layer.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "HttpBandwidthTestUtil.h"
#include "HttpClientTestUtil.h"
#include "HttpsDownloadTestUtil.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

const size_t kMiB = 1024 * 1024;

class HttpClientDownloadMt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        server.reset(new vrtest::DownloadNginx(*g_network));
        client = vrtest::makeClientSession(true, &session);
        ASSERT_TRUE(client);
    }
    HttpRequestInfo request(const std::string& path) {
        HttpRequestInfo info;
        info.host = "localhost";
        info.uri = ("https://localhost:" + std::to_string(server->nginx.port()) + path).c_str();
        return info;
    }

    std::unique_ptr<vrtest::DownloadNginx> server;
    IHttpSessionOpaquePtr session;
    IHttpClientSessionPtr client;
};

// Each grant is a total since the connection's throttle opened: the chunks never run ahead of
// what has been granted, and the download goes on as grants come in.
TEST_F(HttpClientDownloadMt, GrantsOnTheManagersThreadChunksOnTheWritersCancelOnTheCallers) {
    const size_t size = 64 * kMiB;
    std::ofstream(server->nginx.root() + "/big.bin", std::ios::binary) << vrtest::patternBytes(size);
    std::ofstream(server->nginx.root() + "/small.bin") << "small";
    auto manager = std::make_shared<vrtest::TestBandwidthManager>();
    ASSERT_EQ(2000, session->enableBandwidthManagement(manager, 0, 0, 0).getCode());

    // A first download opens the connection and its two registrations; the connection stays.
    auto first = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr firstHandle;
    ASSERT_EQ(2000,
              client->createPushStreamDownload(request("/small.bin"), NULL, 60000, false, true, NULL, first, firstHandle)
                  .getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return first->ends.load() == 1; }, 60)) << server->nginx.errors();
    ASSERT_EQ((std::vector<std::string>{"headers", "success"}), first->seen());
    ASSERT_EQ(2u, manager->registrations().size());
    const size_t kRead = 1;
    ASSERT_EQ(1u, manager->registrations()[kRead].request.direction);

    // 1 MiB of reading granted (8,389 kbit/s is a little more) before the big download asks.
    vruint32 grantedKbps = 8389;
    manager->grant(kRead, grantedKbps);
    manager->flush();

    auto listener = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr handle;
    ASSERT_EQ(2000,
              client->createPushStreamDownload(request("/big.bin"), NULL, 60000, false, true, NULL, listener, handle)
                  .getCode());
    for (int step = 1; step <= 6; ++step) {
        const size_t granted = static_cast<size_t>(grantedKbps) * 125;
        // Half of what is granted arrives; never more than all of it.
        ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->received.load() >= granted / 2; }, 60))
            << "step " << step << ": " << listener->received.load() << " of " << granted;
        EXPECT_LE(listener->received.load(), granted);
        grantedKbps += 8389;
        manager->grant(kRead, grantedKbps);
    }

    std::atomic<bool> cancelled{false};
    std::thread caller([&] {
        EXPECT_EQ(2000, handle->cancel().getCode());
        cancelled.store(true);
    });
    caller.join();
    size_t atCancel = listener->received.load();
    EXPECT_LE(atCancel, static_cast<size_t>(grantedKbps) * 125);
    manager->flush();
    for (VrResultCode code : manager->grantResults()) EXPECT_EQ(2000, code);

    // The connection is given up before the file went out, and its registrations go back.
    long long sent = -1;
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return (sent = server->bytesSent("/big.bin")) >= 0; }, 60))
        << server->bytesLog();
    EXPECT_LT(sent, static_cast<long long>(size));
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return manager->live().empty(); }, 60));
    EXPECT_EQ(atCancel, listener->received.load());
    EXPECT_EQ(0, listener->ends.load());
    EXPECT_EQ(std::vector<std::string>{"headers"}, listener->seen());
    std::lock_guard<std::mutex> lock(listener->_mutex);
    ASSERT_FALSE(listener->dataThreads.empty());
    EXPECT_NE(listener->notifyThreads.at(0), listener->dataThreads[0]);
    EXPECT_NE(std::this_thread::get_id(), listener->dataThreads[0]);
}

// Cancels (and, every other round, a dropped handle) from a caller's thread race the chunks and
// the end of short downloads: each download reports its end at most once, and nothing at all
// once cancel has returned.
TEST_F(HttpClientDownloadMt, CancelsRacingChunksAndTheEndReportNothingAfterTheyReturn) {
    std::ofstream(server->nginx.root() + "/part.bin", std::ios::binary) << vrtest::patternBytes(256 * 1024);
    const int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto listener = std::make_shared<vrtest::RecordingPushListener>();
        IHttpPushStreamDownloadPtr handle;
        ASSERT_EQ(2000,
                  client->createPushStreamDownload(request("/part.bin"), NULL, 60000, false, true, NULL, listener, handle)
                      .getCode());
        // From no chunk at all up to the whole body before the cancel.
        const size_t threshold = static_cast<size_t>(round % 8) * 32 * 1024;
        const bool dropped = round % 2 == 1;
        std::atomic<int> endsAtCancel{-1};
        std::atomic<size_t> bytesAtCancel{0};
        std::thread caller([&] {
            vrthreadtest::waitUntil([&] { return listener->received.load() >= threshold || listener->ends.load() > 0; },
                                    60);
            if (dropped) {
                handle.reset();
                return;
            }
            EXPECT_EQ(2000, handle->cancel().getCode());
            endsAtCancel.store(listener->ends.load());
            bytesAtCancel.store(listener->received.load());
        });
        caller.join();
        // A later download on the same session shows the earlier reports have all been made.
        auto later = std::make_shared<vrtest::RecordingPushListener>();
        IHttpPushStreamDownloadPtr laterHandle;
        ASSERT_EQ(2000, client->createPushStreamDownload(request("/part.bin"), NULL, 60000, false, true, NULL, later,
                                                         laterHandle)
                            .getCode());
        ASSERT_TRUE(vrthreadtest::waitUntil([&] { return later->ends.load() > 0; }, 60)) << server->nginx.errors();
        EXPECT_LE(listener->ends.load(), 1);
        if (dropped) continue;
        EXPECT_EQ(endsAtCancel.load(), listener->ends.load());
        EXPECT_EQ(bytesAtCancel.load(), listener->received.load());
    }
}

}  // namespace
