// Cookies through a client session that asks for them, against nginx over TLS 1.2: /login sets
// them, /echo answers the Cookie header it was sent.
#include <gtest/gtest.h>

#include "HttpClientTestUtil.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

const char kCookieLocations[] =
    "location = /login { add_header Set-Cookie \"a=1\"; add_header Set-Cookie \"junk\"; "
    "add_header Set-Cookie \"s=2; Secure; HttpOnly\"; add_header Set-Cookie \"m=3; Max-Age=1\"; return 200 \"in\"; }\n"
    "    location = /echo { return 200 \"$http_cookie\"; }";

class HttpClientCookiesNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(2000, g_network->started.getCode());
        vrtest::NginxOptions options;
        options.serverDirectives = kCookieLocations;
        // One leaf for "localhost" and 127.0.0.1.
        nginx.reset(new vrtest::NginxServer(dir, g_network->cert("loopback"), g_network->key("loopback"), options));
        client = vrtest::makeClientSession();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) client->shutdown();
    }

    // GET of the path on the host with cookies; the body, or "failed".
    std::string get(const std::string& host, const std::string& path) {
        HttpRequestInfo info;
        info.host = host.c_str();
        info.uri = ("https://" + host + ":" + std::to_string(nginx->port()) + path).c_str();
        auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
        IHttpExchangePtr exchange;
        VrResult r = client->createExchange(info, NULL, 60000, true, false, NULL, listener, exchange);
        if (r.isError()) return std::string("failed: ") + r.getMessage();
        if (!vrthreadtest::waitUntil([&] { return listener->count() > 0; }, 60)) return "no answer";
        if (listener->failureCount() != 0) return std::string("failed: ") + listener->failure().getMessage();
        if (listener->success().status != 200) return "status " + std::to_string(listener->success().status);
        return listener->body();
    }
    std::string jar(const char* host) {
        VrString header;
        VrResult r = client->getCookies(host, "/echo", true, true, header);
        if (r.isError()) return std::string("failed: ") + r.getMessage();
        return header.c_str();
    }

    vrtest::TempDir dir;
    std::unique_ptr<vrtest::NginxServer> nginx;
    IHttpClientSessionPtr client;
};

TEST_F(HttpClientCookiesNginx, LoginCookiesComeBackUntilTheyExpireAndOnlyToTheirHost) {
    {
        vrtest::LogCapture log;
        ASSERT_EQ("in", get("localhost", "/login")) << nginx->errors();
        bool refused = false;
        for (const vrtest::LogRecord& r : log.records())
            if (r.level == 3 && r.message.find("Invalid name/value pair in cookie") != std::string::npos) refused = true;
        EXPECT_TRUE(refused) << "the malformed cookie is logged and skipped";
    }
    EXPECT_EQ("a=1; m=3; s=2", get("localhost", "/echo"));
    EXPECT_EQ("a=1; m=3; s=2", jar("localhost"));
    // Without the secure channel or HTTP-only cookies, s goes.
    VrString noHttpOnly, insecure;
    ASSERT_EQ(2000, client->getCookies("localhost", "/echo", false, true, noHttpOnly).getCode());
    EXPECT_EQ("a=1; m=3", std::string(noHttpOnly.c_str()));
    ASSERT_EQ(2000, client->getCookies("localhost", "/echo", true, false, insecure).getCode());
    EXPECT_EQ("a=1; m=3", std::string(insecure.c_str()));

    // Max-Age=1: gone within a few seconds (the bound is only a failure bound).
    EXPECT_TRUE(vrthreadtest::waitUntil([&] { return jar("localhost") == "a=1; s=2"; }, 30)) << jar("localhost");
    EXPECT_EQ("a=1; s=2", get("localhost", "/echo"));

    // The same server by its address: the cookies of "localhost" stay behind.
    EXPECT_EQ("", get("127.0.0.1", "/echo"));
    EXPECT_EQ("", jar("127.0.0.1"));
    // And what the address sets stays with the address.
    EXPECT_EQ("in", get("127.0.0.1", "/login"));
    // m may have expired already if the machine stalled past its second.
    std::string fromAddress = get("127.0.0.1", "/echo");
    EXPECT_TRUE(fromAddress == "a=1; m=3; s=2" || fromAddress == "a=1; s=2") << fromAddress;
    EXPECT_EQ("a=1; s=2", get("localhost", "/echo"));
}

}  // namespace
