// Whole exchanges through the asynchronous data coordinator against nginx on loopback: large
// downloads and uploads, bodiless answers, chunked answers and a kept connection.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include "JHttpExchangeHarness.h"
#include "VrNginxTestUtil.h"

using namespace vrtest;

namespace {

// Runs whole HTTP exchanges against an nginx that each case starts in its own temporary directory.
// A case puts files under the server's root or picks a URI, opens a socket with connect(),
// describes the request with request(), and passes both to an AsyncExchange, where start() must
// come before run(). Afterwards the exchange's consumer holds status, body and result, and
// header() reads the answer's headers. The case owns the socket, so one connection can serve two
// exchanges.
class NginxTest : public ::testing::Test {
protected:
    std::shared_ptr<JSocket> connect() { return connectedSocket(loopbackAddress(AF_INET, nginx.port()), -1); }
    RequestSpec request(const std::string& method, const std::string& uri) {
        RequestSpec spec;
        spec.method = method;
        spec.uri = uri;
        spec.host = "127.0.0.1:" + std::to_string(nginx.port());
        return spec;
    }
    // Declared before nginx because members are built in order and destroyed in reverse: the
    // directory exists before the server uses it and outlives it.
    TempDir dir;
    NginxServer nginx{dir};  // throws (the case fails) when nginx does not come up
};

// A missing header and an empty one both come back as "", so callers can compare directly.
std::string header(const JHttpResponse& response, const char* name) {
    VrString value;
    if (!JHttpHeaderInterpreter(&response.getHeaders()).getValue(name, value)) return "";
    return value.c_str();
}

}  // namespace

TEST_F(NginxTest, TenMebibyteDownloadArrivesWhole) {
    const std::string data = patternBytes(10 * 1024 * 1024);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before it is requested.
    std::ofstream(nginx.root() + "/big.bin", std::ios::binary) << data;
    auto socket = connect();
    ASSERT_TRUE(socket);
    AsyncExchange x;
    ASSERT_TRUE(x.start(socket, request("GET", "/big.bin")));
    ASSERT_TRUE(x.run(60000));
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    EXPECT_EQ(200u, x.consumer.status);
    EXPECT_EQ(data.size(), x.consumer.body.size());
    // Comparing digests keeps a mismatch from printing ten mebibytes twice.
    EXPECT_EQ(sha256Hex(data), sha256Hex(x.consumer.body));
}

TEST_F(NginxTest, HeadAndNoContentHaveNoBody) {
    std::ofstream(nginx.root() + "/small.txt") << "small file";
    struct Case {
        const char* method;
        const char* uri;
        vruint32 status;
    } cases[] = {{"HEAD", "/small.txt", 200}, {"GET", "/nocontent", 204}};
    for (const Case& c : cases) {
        auto socket = connect();
        ASSERT_TRUE(socket);
        AsyncExchange x;
        ASSERT_TRUE(x.start(socket, request(c.method, c.uri)));
        ASSERT_TRUE(x.run());
        EXPECT_TRUE(x.consumer.completed) << c.method << " " << x.consumer.result.getMessage();
        EXPECT_EQ(c.status, x.consumer.status);
        EXPECT_EQ("", x.consumer.body);
        if (c.status == 200) {
            // "small file" is 10 bytes; HEAD announces that length although no body follows, so
            // the client must not wait for one.
            EXPECT_EQ("10", header(x.coordinator->getResponse(), "Content-Length"));
        }
    }
}

TEST_F(NginxTest, ChunkedAnswerIsDecoded) {
    auto socket = connect();
    ASSERT_TRUE(socket);
    AsyncExchange x;
    x.consumer.readSize = 1000;
    ASSERT_TRUE(x.start(socket, request("GET", "/chunked")));
    ASSERT_TRUE(x.run());
    EXPECT_TRUE(x.consumer.completed) << x.consumer.result.getMessage();
    EXPECT_EQ("chunked", header(x.coordinator->getResponse(), "Transfer-Encoding"));
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "0123456789abcdef";
    // 5000 x 16 + 4 = 80,004 bytes without any chunk framing, not a multiple of the read size
    // 1000.
    EXPECT_EQ(expected + "end\n", x.consumer.body);
}

TEST_F(NginxTest, TwoExchangesOnOneKeptSocketEndingIn304) {
    std::ofstream(nginx.root() + "/tag.txt") << "tagged";
    auto socket = connect();
    ASSERT_TRUE(socket);
    std::string etag;
    {
        AsyncExchange x;
        ASSERT_TRUE(x.start(socket, request("GET", "/tag.txt")));
        ASSERT_TRUE(x.run());
        ASSERT_TRUE(x.consumer.completed);
        EXPECT_EQ("tagged", x.consumer.body);
        etag = header(x.coordinator->getResponse(), "ETag");
        ASSERT_FALSE(etag.empty());
        // The response still holds the same socket, which the second exchange then reuses.
        EXPECT_EQ(socket, x.coordinator->getResponse().getSocket());
    }
    AsyncExchange y;
    RequestSpec spec = request("GET", "/tag.txt");
    // Sending back the current ETag makes the server answer 304 without a body.
    spec.headers.push_back(std::make_pair("If-None-Match", etag));
    ASSERT_TRUE(y.start(socket, spec));
    ASSERT_TRUE(y.run());
    EXPECT_TRUE(y.consumer.completed) << y.consumer.result.getMessage();
    EXPECT_EQ(304u, y.consumer.status);
    EXPECT_EQ("", y.consumer.body);
}

TEST_F(NginxTest, PutOfTenMebibytesOfKnownAndUnknownSize) {
    // 10,485,883 bytes are 160 pieces of 65,536 and a last one of 123.
    const std::string data = patternBytes(10 * 1024 * 1024 + 123);
    for (bool known : {true, false}) {
        auto socket = connect();
        ASSERT_TRUE(socket);
        AsyncExchange x;
        // Separate names make both rounds create a file, hence 201 each time; replacing a file
        // would give 204.
        RequestSpec spec = request("PUT", known ? "/files/known.bin" : "/files/unknown.bin");
        spec.body = std::make_shared<TestBodyReader>(data, 65536, known);
        ASSERT_TRUE(x.start(socket, spec));
        ASSERT_TRUE(x.run(60000));
        EXPECT_TRUE(x.consumer.completed) << known << " " << x.consumer.result.getMessage();
        EXPECT_EQ(201u, x.consumer.status) << nginx.errors();
        std::string stored = readFile(nginx.root() + (known ? "/files/known.bin" : "/files/unknown.bin"));
        EXPECT_EQ(sha256Hex(data), sha256Hex(stored)) << known;
    }
}
