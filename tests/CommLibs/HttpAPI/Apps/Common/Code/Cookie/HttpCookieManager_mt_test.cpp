#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HttpSetCookieParser.h"

using namespace comm::http;

// One thread stores and replaces cookies as responses would while another reads the header and
// purges, as a caller asking for the session's cookies would.
TEST(HttpCookieManagerMt, ReadersBesideWriters) {
    auto jar = std::make_shared<HttpCookieManager>();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            HttpSetCookieParser parser("www.example.org", "/");
            VrString header;
            header.format("c%d=%d; Max-Age=%d; Path=/p%d", i % 50, i, i % 3, i % 4);
            ASSERT_EQ(parser.parse(header).getCode(), VrError::eNoError);
            ASSERT_EQ(jar->setCookie(parser.getKey(), parser.getValue(), true).getCode(), VrError::eNoError);
        }
        stop = true;
    });
    int reads = 0;
    while (!stop) {
        VrString out;
        ASSERT_EQ(jar->getCookieHeader("www.example.org", "/p1/x", true, true, out).getCode(), VrError::eNoError);
        if (++reads % 16 == 0) jar->purgeExpired();
    }
    writer.join();
    VrString out;
    ASSERT_EQ(jar->getCookieHeader("www.example.org", "/p3", true, true, out).getCode(), VrError::eNoError);
    bool found = out.find("c49=2999") != VrString::npos;
    EXPECT_TRUE(found) << out.c_str();
}
