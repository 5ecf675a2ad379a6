// Detection statistics: two providers' threads record proxies at once and nothing is lost.
#include <gtest/gtest.h>

#include <thread>

#include "JConnectionSpec.h"

using sockets::jinet::DetectionStatistics;

// Both tests work against the one shared DetectionStatistics object, which may already hold counts
// and bits when a test begins. The counter is therefore compared with a value taken beforehand,
// and the source bits are checked through a mask.
TEST(DetectionStatisticsMt, TwoThreadsRecordingEndExact) {
    DetectionStatistics& statistics = DetectionStatistics::instance();
    EXPECT_EQ(&statistics, &DetectionStatistics::instance());
    const vruint32 socksBefore = statistics.getSocksCount();
    const int kRounds = 100000;
    // Called with 4096 this records 4096 and 8192, with 1024 it records 1024 and 2048, which gives
    // the four bits of the final mask.
    auto record = [&statistics, kRounds](vruint32 bit) {
        for (int i = 0; i < kRounds; ++i) {
            statistics.recordSocksProxy(bit);
            statistics.recordProxy(bit << 1);
        }
    };
    std::thread first(record, 4096u);
    std::thread second(record, 1024u);
    first.join();
    second.join();
    EXPECT_EQ(socksBefore + 2u * kRounds, statistics.getSocksCount());
    EXPECT_EQ(4096u | 8192u | 1024u | 2048u, statistics.getSourceBits() & (4096u | 8192u | 1024u | 2048u));
}

TEST(DetectionStatisticsMt, ProxyBitsWithoutCounting) {
    DetectionStatistics& statistics = DetectionStatistics::instance();
    const vruint32 socksBefore = statistics.getSocksCount();
    statistics.recordProxy(4);
    EXPECT_EQ(socksBefore, statistics.getSocksCount());
    EXPECT_EQ(4u, statistics.getSourceBits() & 4u);
}
