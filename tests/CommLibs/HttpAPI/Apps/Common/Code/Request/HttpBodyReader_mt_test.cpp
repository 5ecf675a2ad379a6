// A caller's body reader is called on the stream retriever's thread while the scheduler thread
// (this test's thread) sends the request to nginx: one call at a time, never on the sending
// thread, every byte in order; and an exchange cancelled mid-body lets go of the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "HttpHostTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace vrtest;
using comm::http::HttpsCoordinatorFactory;

namespace {

class RetrieverThread : public ::testing::Test {
protected:
    std::shared_ptr<sockets::jscheduler::JSocket> connect() {
        return connectedSocket(loopbackAddress(AF_INET, nginx.port()), -1);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(nginx.port()); }

    TempDir dir;
    NginxServer nginx{dir};
};

}  // namespace

TEST_F(RetrieverThread, CallerReaderFeedsTheSendFromItsOwnThread) {
    const std::string data = patternBytes(3 * 1024 * 1024 + 11);
    for (bool knownSize : {true, false}) {
        auto reader = std::make_shared<StringBodyReader>(data, knownSize, 3000);
        auto socket = connect();
        ASSERT_TRUE(socket);
        HttpsCoordinatorFactory factory;
        factory.setSocket(socket);
        CollectingHost x(factory);
        const std::string uri = knownSize ? "/files/known.bin" : "/files/unknown.bin";
        ASSERT_TRUE(x.start("PUT", uri, host(), readerBody(reader)));
        ASSERT_TRUE(x.run(120000));
        EXPECT_TRUE(x.completed) << x.result.getMessage();
        EXPECT_EQ(201u, x.info.status) << nginx.errors();
        EXPECT_EQ(sha256Hex(data), sha256Hex(readFile(nginx.root() + uri))) << knownSize;
        EXPECT_FALSE(reader->overlapped.load());
        EXPECT_GT(reader->reads.load(), 1000);
        // getSize is asked on this thread when the body is built; every read on another.
        std::set<std::thread::id> threads = reader->threads();
        threads.erase(std::this_thread::get_id());
        EXPECT_GE(threads.size(), 1u);
    }
}

TEST_F(RetrieverThread, CancelledExchangeReleasesTheCallerReader) {
    const std::string data = patternBytes(64 * 1024 * 1024);
    auto reader = std::make_shared<StringBodyReader>(data, true, 4096);
    {
        auto socket = connect();
        ASSERT_TRUE(socket);
        HttpsCoordinatorFactory factory;
        factory.setSocket(socket);
        CollectingHost x(factory);
        ASSERT_TRUE(x.start("PUT", "/files/cancelled.bin", host(), readerBody(reader)));
        // Cancel while the retriever thread is still reading ahead.
        ASSERT_TRUE(runUntil(x.scheduler, [&]() { return reader->reads.load() > 100; }, 60000));
        x.coordinator->cancel();
        EXPECT_EQ(0, x.reports);
        socket->close();
    }
    // The body, its retriever and the adapter go with the exchange: soon only we hold the reader.
    // (A retriever released during one of its thread's passes ends on that thread.)
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader.use_count() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, reader.use_count());
    EXPECT_FALSE(reader->overlapped.load());
}
