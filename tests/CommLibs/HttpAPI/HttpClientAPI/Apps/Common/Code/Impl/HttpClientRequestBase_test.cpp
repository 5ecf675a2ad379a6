// The redirect rules of client requests without a server: the location check as a table, and
// what following does to the request (method, body, visited URLs, credentials) on a kind that
// only records its starts.
#include <gtest/gtest.h>

#include "HttpClientRequestBase.h"
#include "HttpClientTestUtil.h"
#include "HttpSessionTestUtil.h"
#include "JSchedulerInterface.h"

using namespace comm::http;
using namespace comm::httpclient;

namespace {

// Tests the redirect rules by handing made-up responses straight to the request class, with no
// traffic. The first test calls the static findRedirectTarget, which judges a response by itself.
// The others build a RecordingRequest, wait for its first start, pass a response to checkRedirect
// and look at the request afterwards. A followed redirect starts the request again in its own
// time, so tests must wait for the next count of starts, or for a parse failure, before they read
// the changed state.
HttpResponseInfo response(vruint32 status, const char* name = NULL, const char* value = NULL) {
    HttpResponseInfo r;
    r.status = status;
    // An unrelated field goes first, so the location has to be searched for by name. The named
    // field is last, and the table below relies on that when it reads headers.back().
    r.headers.push_back(std::make_pair(VrString("Server"), VrString("test")));
    if (name != NULL) r.headers.push_back(std::make_pair(VrString(name), VrString(value)));
    return r;
}

// There are three kinds of outcome. True with 2000 means follow; false with 2000 means the
// response is no redirect and is delivered as it is; false with another code means a redirect that
// must fail.
TEST(HttpClientRedirectTarget, Table) {
    struct Case {
        const char* name;
        HttpResponseInfo response;
        bool follow;
        VrResultCode code;
        const char* text;  // the failure's message, or the normalised URL
    };
    const Case cases[] = {
        {"301", response(301, "Location", "https://a.example/x"), true, 2000, "https://a.example/x"},
        {"302, name in lower case", response(302, "location", "https://a.example/x"), true, 2000, "https://a.example/x"},
        {"303, name in upper case", response(303, "LOCATION", "https://a.example/x"), true, 2000, "https://a.example/x"},
        {"307, scheme and host in lower case", response(307, "Location", "HTTPS://A.Example:8443/P?q#F"), true, 2000,
         "https://a.example:8443/P?q#F"},
        {"default port", response(302, "Location", "https://a.example:443/"), true, 2000, "https://a.example/"},
        {"IPv6 host", response(302, "Location", "https://[::1]:8443/up"), true, 2000, "https://[::1]:8443/up"},
        {"other scheme", response(302, "Location", "ftp://a.example/x"), true, 2000, "ftp://a.example:80/x"},
        {"200", response(200, "Location", "https://a.example/x"), false, 2000, ""},
        {"304", response(304, "Location", "https://a.example/x"), false, 2000, ""},
        {"308", response(308, "Location", "https://a.example/x"), false, 2000, ""},
        {"300", response(300, "Location", "https://a.example/x"), false, 2000, ""},
        {"no location", response(302), false, 2025, "Missing location for redirect"},
        {"Content-Location is none", response(301, "Content-Location", "https://a.example/"), false, 2025,
         "Missing location for redirect"},
        {"relative path", response(302, "Location", "/x"), false, 2017, "Redirect location not absolute URL"},
        {"relative name", response(302, "Location", "x.html"), false, 2017, "Redirect location not absolute URL"},
        {"URL in the query", response(302, "Location", "/a?u=https://b.example/"), false, 2017,
         "Redirect location not absolute URL"},
        {"network path", response(302, "Location", "//a.example/x"), false, 2017, "Redirect location not absolute URL"},
        {"empty host", response(307, "Location", "https:///x"), false, 2017, "Redirect location not absolute URL"},
        {"empty", response(302, "Location", ""), false, 2017, "Redirect location not absolute URL"},
        {"userinfo", response(302, "Location", "https://u@a.example/"), false, 2017, "Malformed redirect location URL"},
        {"bad port", response(302, "Location", "https://a.example:0/"), false, 2017, "Malformed redirect location URL"},
        {"port too big", response(302, "Location", "https://a.example:65536/"), false, 2017,
         "Malformed redirect location URL"},
        {"bad bracket", response(302, "Location", "https://[a.example]/"), false, 2017, "Malformed redirect location URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientRequestBase::RedirectTarget target;
        // Starting from an error proves that the call sets the result itself, also where it
        // reports 2000 for a response that is no redirect.
        VrResult result(VrError::eSomeError);
        EXPECT_EQ(c.follow, HttpClientRequestBase::findRedirectTarget(c.response, target, result));
        EXPECT_EQ(c.code, result.getCode());
        if (c.follow) {
            EXPECT_STREQ(c.text, target.url.c_str());
            // The target keeps two forms: url is normalised, location is the header value exactly
            // as received.
            EXPECT_STREQ(c.response.headers.back().second.c_str(), target.location.c_str());
        } else if (c.code != 2000) {
            EXPECT_STREQ(c.text, result.getMessage());
        }
    }
    // The first of two location fields counts.
    HttpResponseInfo two = response(302, "location", "https://first.example/");
    two.headers.push_back(std::make_pair(VrString("Location"), VrString("https://second.example/")));
    HttpClientRequestBase::RedirectTarget target;
    VrResult result;
    ASSERT_TRUE(HttpClientRequestBase::findRedirectTarget(two, target, result));
    EXPECT_STREQ("https://first.example/", target.url.c_str());
}

// A kind that records its starts instead of asking a provider.
class RecordingRequest : public HttpClientRequestBase, public std::enable_shared_from_this<RecordingRequest> {
public:
    using HttpClientRequestBase::HttpClientRequestBase;
    // The code is stored before the counter goes up, so a test that has seen failed reach 1 finds
    // the entry in failures.
    VrResult onUriParseFailed(const VrResult& failure) override {
        VrScopedLock lock(_mutex);
        failures.push_back(failure.getCode());
        failed.fetch_add(1);
        return VrResult(VrError::eNoError);
    }
    // Counting takes the place of asking a provider: the request stays as the rules left it, and
    // nothing ever answers it but the test.
    void startRequest() override { starts.fetch_add(1); }
    // shared_from_this needs an object already owned by a shared_ptr, so these requests must be
    // created with make_shared, as make() does.
    HttpClientRequestBasePtr getSelf() override { return shared_from_this(); }
    void cancel() { markCancelled(); }
    // The base class's list is read under its own mutex, because a restart may be working on the
    // request from another thread.
    size_t visitedCount() {
        VrScopedLock lock(_mutex);
        return _visitedUrls.size();
    }
    bool hasBody() {
        VrScopedLock lock(_mutex);
        return _body != NULL;
    }
    // Atomics, since the test thread polls these counters while the request may be running
    // elsewhere.
    std::atomic<int> starts{0};
    std::atomic<int> failed{0};
    std::vector<VrResultCode> failures;
};

class HttpClientRedirectRules : public ::testing::Test {
protected:
    // The scheduler is initialised before the session and the requests that run on it.
    // makeClientSession also hands out the inner session, which the recording requests are built
    // on directly; the client itself serves to create bodies.
    void SetUp() override {
        sockets::jscheduler::JSchedulerInterface::initialize();
        client = vrtest::makeClientSession(true, &session);
        ASSERT_TRUE(client);
    }
    std::shared_ptr<RecordingRequest> make(vruint32 method, const char* url, bool withBody, bool follow = true,
                                           const IHttpRedirectHandlerPtr& handler = NULL) {
        HttpRequestInfo info;
        info.method = method;
        // The rules go by the URL, not by this field: redirects within a.example keep their
        // credentials although the host given here is a different word.
        info.host = "anything";
        info.uri = url;
        // The credentials stand on either side of a neutral header, and the names vary in case. A
        // rule that removes too much, stops after the first hit or compares case exactly shows up
        // in the list of names left over.
        info.headers.push_back(std::make_pair(VrString("Authorization"), VrString("Basic dTpw")));
        info.headers.push_back(std::make_pair(VrString("X-Keep"), VrString("1")));
        info.headers.push_back(std::make_pair(VrString("COOKIE"), VrString("a=b")));
        if (withBody) {
            // The two framing headers describe the body, so they are there just when a body is.
            // The length 4 is that of "body".
            info.headers.push_back(std::make_pair(VrString("content-length"), VrString("4")));
            info.headers.push_back(std::make_pair(VrString("Transfer-Encoding"), VrString("chunked")));
        }
        IHttpBodyUploadPtr body;
        if (withBody) {
            EXPECT_EQ(2000, client->createMemoryBody(vrtest::memBlock("body"), body).getCode());
        }
        auto request = std::make_shared<RecordingRequest>(session, info, body, 1000, false, follow, handler);
        EXPECT_EQ(2000, request->start().getCode());
        // The first start is awaited here, so a test begins with starts at 1 and can take 2 as
        // proof of a followed redirect.
        EXPECT_TRUE(vrthreadtest::waitUntil([&] { return request->starts.load() == 1; }));
        return request;
    }
    // Names keep their order and spelling, so comparing the lists also shows that the remaining
    // headers were neither moved nor rewritten.
    static std::vector<std::string> headerNames(const HttpRequestInfo& info) {
        std::vector<std::string> out;
        for (const auto& h : info.headers) out.push_back(h.first.c_str());
        return out;
    }

    IHttpSessionOpaquePtr session;
    IHttpClientSessionPtr client;
};

TEST_F(HttpClientRedirectRules, FollowingChangesWhatTheRulesSay) {
    struct Case {
        const char* name;
        vruint32 method;
        bool body;
        vruint32 status;
        const char* location;
        vruint32 methodAfter;
        bool bodyAfter;
        size_t visitedAfter;
        std::vector<std::string> headersAfter;
    };
    // The three expected results: credentials kept and no framing headers, either because the body
    // was dropped or because there was none; everything kept along with the body; and credentials
    // removed for another host or port.
    const std::vector<std::string> all = {"Authorization", "X-Keep", "COOKIE"};
    const std::vector<std::string> framed = {"Authorization", "X-Keep", "COOKIE", "content-length",
                                             "Transfer-Encoding"};
    const std::vector<std::string> plain = {"X-Keep"};
    // 302 and 303 turn POST and PUT into GET here, but a HEAD stays a HEAD; 301 and 307 leave
    // method and body alone. The 301 row names A.EXAMPLE:443, which normalises to the starting
    // host and so keeps the credentials, while port 8443 on the same host loses them. Two URLs are
    // remembered in each row, the start and the new one.
    const Case cases[] = {
        {"302 turns a POST into a GET", 1, true, 302, "https://a.example/next", 0, false, 2, all},
        {"303 turns a PUT into a GET", 2, true, 303, "https://a.example/next", 0, false, 2, all},
        {"302 keeps a GET", 0, false, 302, "https://a.example/next", 0, false, 2, all},
        {"302 keeps a HEAD", 4, false, 302, "https://a.example/next", 4, false, 2, all},
        {"307 keeps a POST and its body", 1, true, 307, "https://a.example/next", 1, true, 2, framed},
        {"301 keeps a PUT", 2, true, 301, "https://A.EXAMPLE:443/next", 2, true, 2, framed},
        {"another host", 0, false, 302, "https://b.example/start", 0, false, 2, plain},
        {"another port", 0, false, 307, "https://a.example:8443/start", 0, false, 2, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = make(c.method, "https://a.example/start", c.body);
        VrResult result(VrError::eSomeError);
        ASSERT_TRUE(request->checkRedirect(response(c.status, "Location", c.location), result));
        EXPECT_EQ(2000, result.getCode());
        // True from checkRedirect says that the redirect was accepted. The request is read after
        // its second start, when the changes are complete.
        ASSERT_TRUE(vrthreadtest::waitUntil([&] { return request->starts.load() == 2; }));
        HttpRequestInfo after = request->getRequest();
        EXPECT_EQ(c.methodAfter, after.method);
        EXPECT_EQ(c.bodyAfter, request->hasBody());
        EXPECT_EQ(c.visitedAfter, request->visitedCount());
        EXPECT_EQ(c.headersAfter, headerNames(after));
        EXPECT_EQ(HttpClientRequestBase::normaliseUrl(c.location), request->getUrl());
    }
}

TEST_F(HttpClientRedirectRules, NotFollowed) {
    // These handlers answer with plain codes: 2001 refuses the redirect and 1001 approves it.
    auto no = std::make_shared<vrtest::RecordingRedirectHandler>(2001);
    auto yes = std::make_shared<vrtest::RecordingRedirectHandler>(1001);
    struct Case {
        const char* name;
        std::shared_ptr<RecordingRequest> request;
        HttpResponseInfo response;
        VrResultCode code;
    };
    auto cancelled = make(0, "https://a.example/start", false);
    // make() has already waited for the first start, so the cancel hits a running request and not
    // one that has yet to begin.
    cancelled->cancel();
    const Case cases[] = {
        {"followRedirects off", make(0, "https://a.example/start", false, false),
         response(302, "Location", "https://a.example/next"), 2000},
        {"handler refuses", make(0, "https://a.example/start", false, true, no),
         response(302, "Location", "https://a.example/next"), 2000},
        {"scheme change without handler", make(0, "https://a.example/start", false),
         response(302, "Location", "http://a.example/next"), 2000},
        {"back to the start", make(0, "https://A.example:443/start", false),
         response(302, "Location", "https://a.example/start"), 2034},
        {"cancelled", cancelled, response(302, "Location", "https://a.example/next"), 2000},
        {"missing location", make(0, "https://a.example/start", false), response(307), 2025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrResult result(VrError::eSomeError);
        EXPECT_FALSE(c.request->checkRedirect(c.response, result));
        EXPECT_EQ(c.code, result.getCode());
        // A redirect that is not followed leaves the request untouched: no second start, and still
        // the three headers it was made with.
        EXPECT_EQ(1, c.request->starts.load());
        EXPECT_EQ(3u, c.request->getRequest().headers.size());
    }
    // The refusing handler was asked exactly once, with the status and the target.
    ASSERT_EQ(1u, no->questions().size());
    EXPECT_EQ(302u, no->questions()[0].first);
    EXPECT_EQ("https://a.example/next", no->questions()[0].second);

    // With a handler that says yes, the scheme change is followed, and the new parse fails for
    // want of an "http" provider.
    auto approved = make(0, "https://a.example/start", false, true, yes);
    VrResult result;
    // Accepting the redirect and parsing its URL are separate steps. checkRedirect returns true
    // first, and the missing provider is reported later through onUriParseFailed, so the test
    // waits for failed instead of a second start.
    ASSERT_TRUE(approved->checkRedirect(response(301, "Location", "http://a.example/next"), result));
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return approved->failed.load() == 1; }));
    EXPECT_EQ(std::vector<VrResultCode>{2008}, approved->failures);
    EXPECT_EQ("http://a.example/next", yes->questions().at(0).second);
}

TEST_F(HttpClientRedirectRules, AChainForgetsItsUrlsOnlyWhenTheMethodChanges) {
    // The chain starts as a POST with a body, so that a 307 can keep the method and the following
    // 302 can change it.
    auto request = make(1, "https://a.example/1", true);
    VrResult result;
    // POST 307 -> 2, 302 -> GET 3 (visited: 2, 3), then back to 1 is allowed, then 3 is a loop.
    ASSERT_TRUE(request->checkRedirect(response(307, "Location", "https://a.example/2"), result));
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return request->starts.load() == 2; }));
    // The 307 kept the POST, so the list has grown from 1 to 1 and 2.
    EXPECT_EQ(2u, request->visitedCount());
    ASSERT_TRUE(request->checkRedirect(response(302, "Location", "https://a.example/3"), result));
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return request->starts.load() == 3; }));
    // Still two: the change to GET emptied the list down to 2, the URL being left, and then 3 was
    // added. Without the forgetting there would be three.
    EXPECT_EQ(2u, request->visitedCount());
    // URL 1 was visited as a POST, before the list was emptied, so going there as a GET is no
    // loop. The method stays GET this time and nothing is forgotten, which is why 3 is still known
    // in the next step.
    ASSERT_TRUE(request->checkRedirect(response(302, "Location", "https://a.example/1"), result));
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return request->starts.load() == 4; }));
    EXPECT_FALSE(request->checkRedirect(response(302, "Location", "https://a.example/3"), result));
    EXPECT_EQ(2034, result.getCode());
    EXPECT_STREQ("Redirect loop detected", result.getMessage());
}

}  // namespace
