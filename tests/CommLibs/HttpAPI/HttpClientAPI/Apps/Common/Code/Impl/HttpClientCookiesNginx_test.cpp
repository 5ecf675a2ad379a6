// Cookies through a client session that asks for them, against nginx over TLS 1.2: /login sets
// them, /echo answers the Cookie header it was sent. Hosts of other names (public suffixes, a
// flood) reach the same nginx through a name lookup of the test's own.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpClientTestUtil.h"
#include "HttpCookieManager.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "JDnsSeamTestUtil.h"
#include "JDnsUtil.h"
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
        // One leaf for "localhost" and 127.0.0.1.
        start("loopback", kCookieLocations);
    }
    void start(const char* leaf, const std::string& directives) {
        ASSERT_EQ(2000, g_network->started.getCode());
        vrtest::NginxOptions options;
        options.serverDirectives = directives;
        nginx.reset(new vrtest::NginxServer(dir, g_network->cert(leaf), g_network->key(leaf), options));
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
    std::string jar(const std::string& host) {
        VrString header;
        VrResult r = client->getCookies(host.c_str(), "/echo", true, true, header);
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

// Every name is the loopback address.
int loopbackLookup(const char*, const char*, const addrinfo*, addrinfo** result) {
    *result = vrtest::seamEntry(AF_INET, "127.0.0.1");
    return 0;
}

size_t cookiesIn(const std::string& header) {
    if (header.empty()) return 0;
    size_t n = 1;
    for (size_t at = 0; (at = header.find("; ", at)) != std::string::npos; at += 2) ++n;
    return n;
}

// The public suffixes of the table: a host under each sets a cookie for the suffix, a neighbour
// under it must not receive it.
const char* const kSuffixRows[] = {"io", "co", "dev", "gov.uk", "ac.uk", "github.io", "co.uk", "com", "org", "jp"};

std::string floodCookies(char kind, const char* attributes) {
    std::string out;
    const std::string value(140, 'v');
    for (int k = 0; k < 100; ++k)
        out += std::string("add_header Set-Cookie \"") + kind + "${arg_r}_" + std::to_string(10 + k) + "=" + value +
               attributes + "\"; ";
    return out;
}

class HttpClientCookiesNamedHosts : public HttpClientCookiesNginx {
protected:
    void SetUp() override {
        if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
        std::vector<std::string> names = {"shop.example.io", "www.example.io", "www.flood.test", "other.flood.test"};
        for (const char* suffix : kSuffixRows) {
            names.push_back(std::string("evil.") + suffix);
            names.push_back(std::string("victim.") + suffix);
        }
        g_network->mintLeafFor("named", names);
        sockets::jscheduler::JDnsUtil::setResolver(loopbackLookup, vrtest::seamRelease);
        // The flood's requests carry up to 8 KiB of cookies: nginx takes header lines of up to 16k.
        start("named", "large_client_header_buffers 4 16k;\n"
                       "    location = /set { add_header Set-Cookie \"p=1; Domain=$arg_d\"; return 200 \"set\"; }\n"
                       "    location = /echo { return 200 \"$http_cookie\"; }\n"
                       "    location = /flood { " + floodCookies('h', "") + "return 200 \"flood\"; }\n"
                       "    location = /floodd { " + floodCookies('d', "; Domain=flood.test") + "return 200 \"flood\"; }");
    }
    void TearDown() override {
        HttpClientCookiesNginx::TearDown();
        sockets::jscheduler::JDnsUtil::setResolver(NULL, NULL);
    }
};

TEST_F(HttpClientCookiesNamedHosts, NoCookieForAPublicSuffix) {
    if (!std::ifstream("/usr/share/publicsuffix/public_suffix_list.dafsa").good())
        GTEST_SKIP() << "Debian's publicsuffix package is not installed";
    for (const char* suffix : kSuffixRows) {
        SCOPED_TRACE(suffix);
        const std::string evil = std::string("evil.") + suffix, victim = std::string("victim.") + suffix;
        // With and without a trailing dot on the Domain attribute.
        ASSERT_EQ("set", get(evil, std::string("/set?d=") + suffix)) << nginx->errors();
        ASSERT_EQ("set", get(evil, std::string("/set?d=.") + suffix + "."));
        EXPECT_EQ("", get(victim, "/echo"));
        EXPECT_EQ("", jar(victim));
        EXPECT_EQ("", jar(evil));
    }
    // A site under a public suffix may share its cookies with its own hosts.
    ASSERT_EQ("set", get("shop.example.io", "/set?d=example.io."));
    EXPECT_EQ("p=1", get("www.example.io", "/echo"));
    EXPECT_EQ("p=1", jar("www.example.io."));
}

TEST_F(HttpClientCookiesNamedHosts, AFloodKeepsFiftyPerDomainAndTheHeaderWithinEightKiB) {
    // 20 answers of 100 host-only cookies, then 20 of 100 domain cookies for flood.test.
    for (int r = 10; r < 30; ++r) ASSERT_EQ("flood", get("www.flood.test", "/flood?r=" + std::to_string(r))) << nginx->errors();
    for (int r = 10; r < 30; ++r) ASSERT_EQ("flood", get("www.flood.test", "/floodd?r=" + std::to_string(r)));
    // A neighbour gets only the domain cookies: the newest 50.
    const std::string domainOnly = get("other.flood.test", "/echo");
    EXPECT_EQ(50u, cookiesIn(domainOnly)) << domainOnly.size();
    EXPECT_NE(std::string::npos, domainOnly.find("d29_109="));
    EXPECT_NE(std::string::npos, domainOnly.find("d29_60="));
    EXPECT_EQ(std::string::npos, domainOnly.find("d29_59="));
    EXPECT_EQ(std::string::npos, domainOnly.find("d28_"));
    // The flooded host matches 100 cookies (host-only and domain): what it sends stays within 8 KiB.
    const std::string both = get("www.flood.test", "/echo");
    EXPECT_LE(both.size(), comm::http::HttpCookieManager::kMaxCookieHeader);
    EXPECT_GT(both.size(), comm::http::HttpCookieManager::kMaxCookieHeader - 150);
    EXPECT_NE(std::string::npos, both.find("h29_109="));
}

}  // namespace
