/*
 * Checks how HttpsRequestCookieHandler moves cookies between HTTP messages and a shared
 * HttpCookieManager. addCookies works out the host and path of a request and replaces its cookie
 * headers with what the jar holds for them; storeResponseCookies then files the Set-Cookie headers
 * of the response under that host and path. A handler therefore has to see the request before its
 * response. Handlers built on the same jar see each other's cookies, and one without a jar leaves
 * requests as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpsRequestCookieHandler.h"
#include "VrLogCaptureTestUtil.h"

using namespace comm::http;

namespace {

// Matches the exact spelling "Cookie" only, so a leftover "cookie" header would go unnoticed here.
// The login test counts all headers for that reason.
std::vector<std::string> cookieHeaders(const HttpRequestInfo& request) {
    std::vector<std::string> out;
    for (const auto& h : request.headers)
        if (std::string(h.first.c_str()) == "Cookie") out.push_back(h.second.c_str());
    return out;
}

HttpRequestInfo request(const char* host, const char* uri) {
    HttpRequestInfo r;
    r.host = host;
    r.uri = uri;
    return r;
}

// Takes a list of pairs, not a map, so that several Set-Cookie headers stay separate and in order.
HttpResponseInfo response(std::vector<std::pair<const char*, const char*>> headers) {
    HttpResponseInfo r;
    r.status = 200;
    for (auto& h : headers) r.headers.push_back(std::make_pair(VrString(h.first), VrString(h.second)));
    return r;
}

}  // namespace

// A colon inside brackets belongs to the address, so "[::1]" stays whole and only a port after the
// closing bracket is cut. An unclosed bracket comes back unchanged.
TEST(HttpsRequestCookieHandler, HostWithoutPort) {
    struct { const char* in; const char* out; } cases[] = {
        {"a.b:8443", "a.b"}, {"a.b", "a.b"}, {"[::1]:8443", "[::1]"}, {"[::1]", "[::1]"},
        {"127.0.0.1:80", "127.0.0.1"}, {"[::1", "[::1"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(HttpsRequestCookieHandler::hostWithoutPort(c.in).c_str(), c.out) << c.in;
}

TEST(HttpsRequestCookieHandler, StoresAndSends) {
    auto jar = std::make_shared<HttpCookieManager>();
    HttpsRequestCookieHandler first(jar, true);
    HttpRequestInfo login = request("www.example.org:8443", "/app/login?x=1");
    login.headers.push_back(std::make_pair(VrString("cookie"), VrString("old=1")));
    login.headers.push_back(std::make_pair(VrString("Accept"), VrString("*/*")));
    login.headers.push_back(std::make_pair(VrString("COOKIE"), VrString("old=2")));
    first.addCookies(login);
    // The caller's own cookies are gone; the jar had nothing to add.
    EXPECT_TRUE(cookieHeaders(login).empty());
    // The one header left is Accept; "cookie" and "COOKIE" were both removed, so the name is
    // matched without regard to case.
    ASSERT_EQ(login.headers.size(), 1u);
    EXPECT_STREQ(first.getCookieHost().c_str(), "www.example.org");
    // The query and the last segment are cut from "/app/login?x=1". The result is the path that
    // a=1 gets below, as it names none itself.
    EXPECT_STREQ(first.getCookiePath().c_str(), "/app");

    {
        vrtest::LogCapture log;
        first.storeResponseCookies(response({{"Set-Cookie", "a=1"},
                                             {"Set-Cookie", "broken"},
                                             {"set-cookie", "s=2; Secure; HttpOnly; Path=/"},
                                             {"Set-Cookie", "p=3; Domain=org"},
                                             {"X-Other", "z=9"}}));
        int level3 = 0;
        // The comparison adds 1 for each record of level 3.
        for (const auto& r : log.records()) level3 += r.level == 3;
        EXPECT_EQ(level3, 2);  // the malformed one and the public suffix
    }

    HttpsRequestCookieHandler second(jar, true);
    HttpRequestInfo next = request("www.example.org", "/app/page");
    // Only a=1 and s=2 reached the jar: "broken" and p=3 were refused, and X-Other is not a cookie
    // header.
    second.addCookies(next);
    // Path order: "/" before "/app".
    EXPECT_EQ(cookieHeaders(next), (std::vector<std::string>{"s=2; a=1"}));
    // Another host of the jar gets nothing; a port changes nothing.
    HttpRequestInfo other = request("example.org:443", "/app/x");
    second.addCookies(other);
    EXPECT_TRUE(cookieHeaders(other).empty());
}

TEST(HttpsRequestCookieHandler, Ipv6HostOnlyCookieStaysWithItsAddress) {
    auto jar = std::make_shared<HttpCookieManager>();
    HttpsRequestCookieHandler h(jar, true);
    HttpRequestInfo req = request("[::1]:8443", "/");
    h.addCookies(req);
    EXPECT_STREQ(h.getCookieHost().c_str(), "[::1]");
    h.storeResponseCookies(response({{"Set-Cookie", "v6=1"}}));
    HttpRequestInfo same = request("[::1]:9000", "/");
    // A fresh handler on the same jar finds the cookie although the port went from 8443 to 9000.
    HttpsRequestCookieHandler(jar, true).addCookies(same);
    EXPECT_EQ(cookieHeaders(same), (std::vector<std::string>{"v6=1"}));
    HttpRequestInfo other = request("[::2]:8443", "/");
    HttpsRequestCookieHandler(jar, true).addCookies(other);
    EXPECT_TRUE(cookieHeaders(other).empty());
}

// With a null jar the caller's own Cookie header survives, unlike in the login test, and no host
// is recorded. Storing a response must be harmless too.
TEST(HttpsRequestCookieHandler, WithoutJarChangesNothing) {
    HttpsRequestCookieHandler h(nullptr, true);
    HttpRequestInfo req = request("a.b", "/");
    req.headers.push_back(std::make_pair(VrString("Cookie"), VrString("keep=1")));
    h.addCookies(req);
    EXPECT_EQ(cookieHeaders(req), (std::vector<std::string>{"keep=1"}));
    h.storeResponseCookies(response({{"Set-Cookie", "a=1"}}));
    EXPECT_TRUE(h.getCookieHost().isEmpty() == VrStatus::eYes);
}
