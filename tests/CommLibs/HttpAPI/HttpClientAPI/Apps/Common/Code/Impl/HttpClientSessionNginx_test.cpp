// Client sessions from the client-session provider over sessions of the session provider, to
// nginx through the started network layer: what the uploader's REST calls do.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& l, int count) {
    return vrthreadtest::waitUntil([&] { return l->count() >= count; }, 60);
}

class HttpClientSessionNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        nginx.reset(new vrtest::NginxServer(dir, g_network->cert(), g_network->key()));
        std::ofstream(nginx->root() + "/a.txt") << "client";
    }
    std::string url(const std::string& path) {
        return "https://localhost:" + std::to_string(nginx->port()) + path;
    }
    HttpRequestInfo request(vruint32 method, const std::string& path) {
        HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = url(path).c_str();
        return info;
    }

    vrtest::TempDir dir;
    std::unique_ptr<vrtest::NginxServer> nginx;
};

TEST_F(HttpClientSessionNginx, GetAndMemoryPostOnOneSession) {
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();

    IHttpExchangePtr get;
    ASSERT_EQ(2000, client->createExchange(request(0, "/a.txt"), NULL, 60000, false, true, NULL, listener, get).getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx->errors();
    ASSERT_EQ(1u, listener->calls.load());
    EXPECT_EQ(200u, listener->success(0).status);
    EXPECT_EQ("client", listener->body(0));

    IHttpBodyUploadPtr body;
    ASSERT_EQ(2000, client->createMemoryBody(vrtest::memBlock("posted bytes"), body).getCode());
    IHttpExchangePtr post;
    ASSERT_EQ(2000, client->createExchange(request(1, "/sink"), body, 60000, false, true, NULL, listener, post).getCode());
    ASSERT_TRUE(heard(listener, 2)) << nginx->errors();
    EXPECT_EQ(204u, listener->success(1).status);

    std::string log = nginx->accessLog();
    EXPECT_NE(std::string::npos, log.find("GET /a.txt 200")) << log;
    EXPECT_NE(std::string::npos, log.find("POST /sink 204")) << log;

    get.reset();
    post.reset();
    client.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
}

}  // namespace
