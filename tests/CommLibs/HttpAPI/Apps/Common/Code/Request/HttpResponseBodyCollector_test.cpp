// The in-memory response sink: read sizes and storage for announced, missing, empty and
// malformed lengths, first from a source that holds the bytes, then over a socket to the
// scripted fixture server with the coordinator factory's exchange in front.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "HttpHostTestUtil.h"
#include "JHttpHeaderTestUtil.h"
#include "JHttpUtil.h"

using namespace vrtest;
using comm::http::HttpResponseBodyCollector;
using comm::http::HttpResponseInfo;

namespace {

// An empty list gives an answer without Content-Length, which is the case where the collector has
// to find its room by growing.
HttpResponseInfo withHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
    HttpResponseInfo info;
    info.status = 200;
    info.headers = headerList(headers);
    return info;
}

// Built from pointer and size, so zero bytes inside a body do not cut the comparison short.
std::string bodyOf(const HttpResponseBodyCollector& c) {
    auto b = c.getBody();
    return std::string(reinterpret_cast<const char*>(b->getData()), b->getSize());
}

// Capacity is the memory held, as opposed to the bytes received. The cast is unchecked, so it
// relies on the collector keeping its body in a VrMemStore.
vruint64 capacityOf(const HttpResponseBodyCollector& c) {
    return std::static_pointer_cast<VrMemStore>(c.getBody())->getCapacity();
}

const vruint64 kMiB = 1048576;

}  // namespace

// Checks how much room is taken before, during and after reading. For 10000 bytes without a
// length: 4096 are asked and filled, the room doubles to 8192 and 4096 more are asked, it doubles
// to 16384 and 8192 are asked, of which 1808 arrive. finish then trims the store to 10000.
TEST(HttpResponseBodyCollector, ReadsAndStorageByAnnouncedLength) {
    const std::string tenThousand = patternBytes(10000);
    const std::string threeMiB = patternBytes(3 * kMiB + 5);
    struct Case {
        const char* name;
        bool head;
        HttpResponseInfo info;
        std::string arrived;
        std::string expected;
        // The sizes requested from the source, in order. For 3 MiB + 5 the third step would double
        // 2 MiB to 4 MiB, but the announced length caps it, leaving 1 MiB + 5 to ask for.
        std::vector<vruint64> asked;  // empty: not checked
        // Room taken before a byte is read: the announced length up to 1 MiB, 4096 when there is
        // none, and nothing for HEAD or length 0.
        vruint64 capacityAfterStart;
        // A body without a length is trimmed to its size, while the short TiB answer keeps its 1
        // MiB although only 10 bytes came.
        vruint64 capacityAfterFinish;
    } cases[] = {
        // Without a length the room doubles.
        {"no length, one piece", false, withHeaders({}), tenThousand, tenThousand, {4096, 4096, 8192}, 4096, 10000},
        {"length 0", false, withHeaders({{"Content-Length", "0"}}), "", "", {}, 0, 0},
        {"HEAD", true, withHeaders({{"Content-Length", "10"}}), "", "", {}, 0, 0},
        {"announced and sent", false, withHeaders({{"Content-Length", "10000"}}), tenThousand, tenThousand, {10000}, 10000,
         10000},
        // A claim of a TiB buys at most 1 MiB ahead of what came.
        {"a TiB announced, 10 bytes sent", false, withHeaders({{"Content-Length", "1099511627776"}}), "0123456789",
         "0123456789", {kMiB}, kMiB, kMiB},
        // Past the first MiB the room doubles, up to the announced length.
        {"3 MiB announced and sent", false, withHeaders({{"content-length", "3145733"}}), threeMiB, threeMiB,
         {kMiB, kMiB, kMiB + 5}, kMiB, 3 * kMiB + 5},
    };
    for (Case& c : cases) {
        HttpResponseBodyCollector collector;
        ArrivedBodyBytes source(c.arrived);
        ASSERT_EQ(VrError::eNoError, collector.start(c.head, c.info, &source).getCode()) << c.name;
        EXPECT_EQ(c.capacityAfterStart, capacityOf(collector)) << c.name;
        EXPECT_EQ(VrError::eNoError, collector.pull().getCode()) << c.name;
        EXPECT_EQ(VrError::eNoError, collector.pull().getCode()) << c.name;  // nothing new: nothing changes
        collector.finish();
        EXPECT_EQ(c.expected, bodyOf(collector)) << c.name;
        EXPECT_EQ(c.capacityAfterFinish, capacityOf(collector)) << c.name;
        // Compares only as many reads as the case lists, because the second pull can add more. If
        // fewer were made, the shortened list no longer matches and the check still fails.
        if (!c.asked.empty()) {
            std::vector<vruint64> first(source.asked.begin(),
                                        source.asked.begin() + std::min(source.asked.size(), c.asked.size()));
            EXPECT_EQ(c.asked, first) << c.name;
        }
        // What a read is given room for never exceeds what arrived before it, or the first MiB.
        vruint64 before = 0;
        // `before` adds up what was asked, not what was received. The two agree while reads are
        // filled, which holds until the source runs out.
        for (vruint64 asked : source.asked) {
            EXPECT_LE(asked, std::max(kMiB, before)) << c.name;
            before += asked;
        }
        // An answer without a body must not request even one byte, or a HEAD answer could wait for
        // data that will not come.
        if (c.expected.empty()) {
            for (vruint64 asked : source.asked) EXPECT_EQ(0u, asked) << c.name;
        }
    }
}

// The expected code is computed by the engine's own parser, so collector and engine can't drift
// apart. The two asserts keep the comparison from passing on a success or on eNotFound. The
// failure has to come from start, before a body byte is read.
TEST(HttpResponseBodyCollector, MalformedLengthFailsWithTheEnginesCode) {
    for (const char* value : {"abc", "-1", "99999999999999999999999"}) {
        HttpResponseInfo info = withHeaders({{"Content-Length", value}});
        vruint64 ignored = 0;
        VrResultCode engine = sockets::jhttp::JHttpUtil::getContentLength(&info.headers, ignored).getCode();
        ASSERT_GE(engine, 2001) << value;
        ASSERT_NE(VrError::eNotFound, engine) << value;
        HttpResponseBodyCollector collector;
        ArrivedBodyBytes source("x");
        EXPECT_EQ(engine, collector.start(false, info, &source).getCode()) << value;
    }
}

// The limit bounds the bytes received, and it is inclusive: 10000 pass and 10001 fail. Without a
// length the room goes 4096, 8192 and then 10000 instead of 16384; after that, one further byte is
// what decides between a complete body and one that is too long.
TEST(HttpResponseBodyCollector, BodyAboveTheLimitFailsWithNoMemory) {
    const vruint64 limit = 10000;
    struct Case {
        const char* name;
        HttpResponseInfo info;
        size_t sent;
        VrResultCode code;
    } cases[] = {
        {"no length, exactly the limit", withHeaders({}), 10000, VrError::eNoError},
        {"no length, one byte more", withHeaders({}), 10001, VrError::eNoMemory},
        {"no length, far more", withHeaders({}), 100000, VrError::eNoMemory},
        {"announced, exactly the limit", withHeaders({{"Content-Length", "10000"}}), 10000, VrError::eNoError},
        {"announced above the limit", withHeaders({{"Content-Length", "20000"}}), 20000, VrError::eNoMemory},
        // The claim alone fails nothing: a peer that ends early fails in the engine instead.
        {"announced above the limit, little sent", withHeaders({{"Content-Length", "20000"}}), 50, VrError::eNoError},
    };
    for (const Case& c : cases) {
        HttpResponseBodyCollector collector;
        // Has to come before start, which already takes storage and must keep even an announced
        // 20000 within the limit.
        collector.setMaxBodySize(limit);
        ArrivedBodyBytes source(patternBytes(c.sent));
        ASSERT_EQ(VrError::eNoError, collector.start(false, c.info, &source).getCode()) << c.name;
        EXPECT_LE(capacityOf(collector), limit) << c.name;
        VrResult r = collector.pull();
        EXPECT_EQ(c.code, r.getCode()) << c.name;
        // Checked after failures too: the byte that proves the excess must not enlarge the store.
        EXPECT_LE(capacityOf(collector), limit) << c.name;
        if (c.code == VrError::eNoError) {
            collector.finish();
            // patternBytes gives the same bytes for the same count, so the expected body can be
            // made anew here.
            EXPECT_EQ(patternBytes(c.sent), bodyOf(collector)) << c.name;
        } else {
            EXPECT_STREQ("Response body exceeds the limit of 10000 bytes", r.getMessage()) << c.name;
        }
    }
}

// The first ten reads fill 4096 * 2^9 bytes, which is 2 MiB. The eleventh asks for another 2 MiB
// and gets the remaining 1 MiB + 5. That short read ends the pull; a twelfth read would break the
// count.
TEST(HttpResponseBodyCollector, LongBodyWithoutLengthGrowsByDoubling) {
    const std::string data = patternBytes(3 * kMiB + 5);
    HttpResponseBodyCollector collector;
    EXPECT_EQ(64 * kMiB, collector.getMaxBodySize());
    ArrivedBodyBytes source(data);
    ASSERT_EQ(VrError::eNoError, collector.start(false, withHeaders({}), &source).getCode());
    EXPECT_EQ(VrError::eNoError, collector.pull().getCode());
    collector.finish();
    EXPECT_EQ(data, bodyOf(collector));
    // 4 KiB, then doubling: eleven reads rather than one per 4 KiB.
    EXPECT_EQ(11u, source.asked.size());
}

namespace {

// A body that never ends: every read gets all the room it asks for.
struct EndlessBytes : sockets::jhttp::IHttpBodyReader {
    // Reports each request as completely filled, so a pull gets no short read to stop on and ends
    // only when the collector itself refuses to go on.
    VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override {
        asked.push_back(size);
        memset(dest, 'x', size);
        got = size;
        return VrResult(VrError::eNoError);
    }
    std::vector<vruint64> asked;
};

}  // namespace

// An announced length grows the room by doubling too, not by a MiB at a time: a 100 MB answer
// reaches a 16 MiB limit after a handful of copies, not sixteen (the 64 MiB default after seven,
// not sixty-four).
TEST(HttpResponseBodyCollector, LongBodyWithLengthGrowsByDoublingToTheLimit) {
    HttpResponseBodyCollector collector;
    collector.setMaxBodySize(16 * kMiB);
    EndlessBytes source;
    // The announced 100000000 bytes exceed the limit of 16777216, yet start accepts them; the
    // failure is left to the pull.
    ASSERT_EQ(VrError::eNoError, collector.start(false, withHeaders({{"Content-Length", "100000000"}}), &source).getCode());
    VrResult r = collector.pull();
    EXPECT_EQ(VrError::eNoMemory, r.getCode()) << r.getMessage();
    // The first five reads add up to 1 + 1 + 2 + 4 + 8 = 16 MiB, the limit. The final read of a
    // single byte finds out whether the body goes on; it does, so the pull fails and the store
    // stays at 16 MiB.
    EXPECT_EQ((std::vector<vruint64>{kMiB, kMiB, 2 * kMiB, 4 * kMiB, 8 * kMiB, 1}), source.asked);
    EXPECT_EQ(16 * kMiB, capacityOf(collector));
}

// ---- over a socket, with the library's exchange in front ----

namespace {

// Ties a server that plays one response to a factory using its socket. The factory gets no socket
// if the server could not be set up, so tests assert server.ok() before starting an exchange.
struct FixtureExchange {
    explicit FixtureExchange(const std::string& response) : server({ScriptedResponse{{response}, {}}}) {
        if (server.ok()) factory.setSocket(server.socket);
    }
    HttpScriptServer server;
    comm::http::HttpsCoordinatorFactory factory;
};

}  // namespace

// The same length rules, now with headers and body coming through the engine. The HEAD answer
// announces 10 bytes and sends none, and must complete without waiting for them.
TEST(HttpResponseBodyCollector, WholeBodiesOverTheWire) {
    const std::string data = patternBytes(10000);
    struct Case {
        const char* name;
        const char* method;
        std::string response;
        std::string expected;
    } cases[] = {
        {"until close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data, data},
        {"announced", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + data, data},
        {"length 0", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        FixtureExchange x(c.response);
        ASSERT_TRUE(x.server.ok());
        CollectingHost host(x.factory);
        ASSERT_TRUE(host.start(c.method, "/body", "example.test"));
        // A true result means the exchange ended, not that it succeeded; `completed` and `failed`
        // tell which.
        ASSERT_TRUE(host.run()) << c.name;
        EXPECT_TRUE(host.completed) << c.name << " " << host.result.getMessage();
        EXPECT_EQ(200u, host.info.status) << c.name;
        EXPECT_EQ(c.expected, host.body()) << c.name;
        // No slack is left once the exchange has completed: the 10000 bytes read until close would
        // otherwise sit in a room of 16384.
        EXPECT_EQ(c.expected.size(), capacityOf(host.collector)) << c.name;
    }
}

// The announced 1099511627776 bytes are 1024^4, while ten arrive before the connection ends. The
// engine reports the early end as eHTTPError, the collector does not, and the ten bytes stay
// readable in the failed exchange.
TEST(HttpResponseBodyCollector, TebibyteClaimWithTenBytesFailsWithinOneMebibyte) {
    FixtureExchange x("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n0123456789");
    ASSERT_TRUE(x.server.ok());
    CollectingHost host(x.factory);
    ASSERT_TRUE(host.start("GET", "/huge", "example.test"));
    ASSERT_TRUE(host.run());
    EXPECT_TRUE(host.failed);
    EXPECT_EQ(VrNetworkError::eHTTPError, host.result.getCode()) << host.result.getMessage();
    EXPECT_EQ("0123456789", host.body());
    EXPECT_LE(capacityOf(host.collector), kMiB);
    // The bound also holds for the reads the engine makes below the collector, so the claim does
    // not turn into a huge request there either.
    for (vruint64 asked : host.engineReads().sizes) EXPECT_LE(asked, kMiB);
}

TEST(HttpResponseBodyCollector, MalformedLengthOverTheWireFailsTheExchange) {
    FixtureExchange x("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n0123456789");
    ASSERT_TRUE(x.server.ok());
    CollectingHost host(x.factory);
    ASSERT_TRUE(host.start("GET", "/bad", "example.test"));
    ASSERT_TRUE(host.run());
    EXPECT_TRUE(host.failed);
    EXPECT_FALSE(host.completed);
    // The expected code comes from parsing the same value directly, which shows that the exchange
    // hands the parser's error on unchanged.
    HttpResponseInfo info = withHeaders({{"Content-Length", "abc"}});
    vruint64 ignored = 0;
    EXPECT_EQ(sockets::jhttp::JHttpUtil::getContentLength(&info.headers, ignored).getCode(), host.result.getCode())
        << host.result.getMessage();
    // Ten bytes followed the headers on the wire, but none may be stored once the length is
    // refused.
    EXPECT_EQ("", host.body());
}

// A 100 MB answer with its length reaches the limit promptly (the bound is loose: it holds under
// the sanitizers on a busy machine; growing by a MiB at a time took many seconds).
TEST(HttpResponseBodyCollector, HundredMegabytesWithLengthStopAtTheLimitPromptly) {
    // The script holds a single piece of 65536 bytes; 1024 repeats of it make the 64 MiB at which
    // the collector stops, so the 100 MB need not exist in memory.
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", patternBytes(65536)},
                                              {}, false, true}});
    ASSERT_TRUE(server.ok());
    comm::http::HttpsCoordinatorFactory factory;
    factory.setSocket(server.socket);
    CollectingHost host(factory);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.start("GET", "/hundred", "example.test"));
    ASSERT_TRUE(host.run(120000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(host.failed);
    // The collector's own code has to reach the host, unlike the early end of the tebibyte answer,
    // which is the engine's eHTTPError.
    EXPECT_EQ(VrError::eNoMemory, host.result.getCode()) << host.result.getMessage();
    // The bytes up to the limit are kept after the failure, and the store holds not one byte more.
    EXPECT_EQ(64 * kMiB, host.body().size());
    EXPECT_EQ(64 * kMiB, capacityOf(host.collector));
    EXPECT_LT(seconds, 15.0);
}

TEST(HttpResponseBodyCollector, EndlessChunkedBodyStopsAtTheDefaultLimit) {
    // The chunk size is hexadecimal: 4000 is 16384, and it must match the bytes that follow or the
    // framing breaks. 4096 such chunks fill 64 MiB.
    std::string chunk = "4000\r\n" + patternBytes(16384) + "\r\n";
    HttpScriptServer server({ScriptedResponse{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk}, {}, false, true}});
    ASSERT_TRUE(server.ok());
    comm::http::HttpsCoordinatorFactory factory;
    factory.setSocket(server.socket);
    CollectingHost host(factory);
    ASSERT_TRUE(host.start("GET", "/endless", "example.test"));
    ASSERT_TRUE(host.run(120000));
    EXPECT_TRUE(host.failed);
    EXPECT_FALSE(host.completed);
    EXPECT_EQ(VrError::eNoMemory, host.result.getCode()) << host.result.getMessage();
    // Without a length the room starts at 4096 and reaches 64 MiB after 14 doublings, exactly the
    // default limit. No final chunk is scripted, so only the limit can end this body.
    EXPECT_EQ(64 * kMiB, host.body().size());
    EXPECT_EQ(64 * kMiB, capacityOf(host.collector));
}
