// The file body reader as the HTTP engine pulls it: from the stream retriever's thread while the
// request goes to nginx on the scheduler thread. A file that grows before or during the PUT still
// sends exactly its first size, and a cancel from another thread fails the request.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "HttpHostTestUtil.h"
#include "VrNginxTestUtil.h"
#include "ZelFileBodyReader.h"

using namespace vrtest;
using comm::http::HttpsCoordinatorFactory;

namespace {

// Gives each test its own nginx serving a temporary directory, so the body travels over a real
// loopback connection.
class FileBodyPut : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves nginx null, and gtest then does not run the test body that would use it.
        if (!haveNginx()) GTEST_SKIP() << "nginx not installed (scripts/install-deps.sh)";
        nginx.reset(new NginxServer(dir));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(nginx->port()); }
    std::shared_ptr<sockets::jscheduler::JSocket> connect() {
        return connectedSocket(loopbackAddress(AF_INET, nginx->port()), -1);
    }
    void append(const std::string& path, size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(n, 'G');
    }

    // Declared before nginx so that it is destroyed after it: the server goes away while its
    // directory still exists.
    TempDir dir;
    std::unique_ptr<NginxServer> nginx;
};

TEST_F(FileBodyPut, AFileThatGrowsSendsItsFirstSize) {
    const std::string data = patternBytes(2 * 1024 * 1024 + 7);
    const std::string path = dir.file("c.zip");
    std::ofstream(path, std::ios::binary) << data;
    for (bool duringPut : {false, true}) {
        SCOPED_TRACE(duringPut ? "grows during the PUT" : "grows before the PUT");
        // The previous pass appended to this file, so it is cut back to the original bytes before
        // a new reader measures it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        // The size is fixed when the reader is built, so the append below must come after this
        // line to count as growth.
        auto reader = std::make_shared<ZelFileBodyReader>(VrString(path.c_str()), 4096);
        if (!duringPut) append(path, 100000);
        auto socket = connect();
        ASSERT_TRUE(socket);
        HttpsCoordinatorFactory factory;
        factory.setSocket(socket);
        CollectingHost x(factory);
        ASSERT_TRUE(x.start("PUT", "/files/c.zip", host(), readerBody(reader), {{"Content-type", "application/zip"}}));
        if (duringPut) {
            // Ten percent is about 210 KB of the 2 MiB, so the append lands in mid-transfer. A
            // request that ends early also stops the wait, through reports.
            ASSERT_TRUE(runUntil(x.scheduler, [&]() { return reader->getProgress() >= 10 || x.reports > 0; }, 60000));
            append(path, 300000);
        }
        ASSERT_TRUE(x.run(120000));
        EXPECT_TRUE(x.completed) << x.result.getMessage();
        EXPECT_EQ(201u, x.info.status) << nginx->errors();
        EXPECT_EQ(sha256Hex(data), sha256Hex(readFile(nginx->root() + "/files/c.zip")));
        EXPECT_EQ(100, reader->getProgress());
        // nginx answers 201 only when a PUT creates the file. A leftover from the first pass would
        // turn the second answer into 204.
        std::remove((nginx->root() + "/files/c.zip").c_str());
    }
}

TEST_F(FileBodyPut, ACancelFromAnotherThreadFailsThePut) {
    const std::string path = dir.file("big.zip");
    // The file is large so that plenty is left to send when the cancel comes: one percent is only
    // about 670 KB of 64 MiB.
    std::ofstream(path, std::ios::binary) << patternBytes(64 * 1024 * 1024);
    auto reader = std::make_shared<ZelFileBodyReader>(VrString(path.c_str()), 4096);
    auto socket = connect();
    ASSERT_TRUE(socket);
    HttpsCoordinatorFactory factory;
    factory.setSocket(socket);
    CollectingHost x(factory);
    ASSERT_TRUE(x.start("PUT", "/files/big.zip", host(), readerBody(reader)));
    ASSERT_TRUE(runUntil(x.scheduler, [&]() { return reader->getProgress() >= 1 || x.reports > 0; }, 60000));
    std::thread canceller([&] { reader->cancel(); });
    // Joined before the scheduler runs on, so the cancel is in place for the rest of the request.
    canceller.join();
    ASSERT_TRUE(x.run(120000));
    EXPECT_FALSE(x.completed);
    EXPECT_TRUE(x.failed);
    // Less than 100 shows that the failure came from a body cut short, not from one already read
    // to its end.
    EXPECT_LT(reader->getProgress(), 100);
}

}  // namespace
