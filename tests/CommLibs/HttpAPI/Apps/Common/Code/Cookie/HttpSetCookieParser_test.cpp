/*
 * Feeds Set-Cookie header values to HttpSetCookieParser and checks the result code, the start of
 * the error message and the cookie key and value that can be read from the parser afterwards. A
 * table runs each header through a parser of its own, built from a request host and a default
 * path. A second test reuses one parser to show that nothing carries over between calls. The
 * fixture pins the clock of HttpCookieManager, so an expiry computed from Max-Age can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "HttpSetCookieParser.h"

using namespace comm::http;

namespace {

// The expected expiries in the table are computed from this variable too, so it has to keep its
// value while the cases run.
vruint64 gNow = 1700000000;
vruint64 fixedClock() { return gNow; }

// The clock is set through a static call and so is shared by the whole process. TearDown passes
// NULL so that fixedClock does not stay installed for tests outside this fixture.
struct ParserFixture : ::testing::Test {
    void SetUp() override { HttpCookieManager::setClock(fixedClock); }
    void TearDown() override { HttpCookieManager::setClock(NULL); }
};

}  // namespace

TEST_F(ParserFixture, Cases) {
    // Rows that expect an error stop after the message. The defaults fill the remaining fields,
    // which are not compared for such rows.
    struct Case {
        const char* host;
        const char* header;
        VrResultCode code;
        const char* message;  // start of the message; NULL: not checked
        const char* name = "";
        const char* value = "";
        const char* domain = "";
        const char* path = "";
        // True when the domain was taken from the request host, false when a Domain attribute was
        // accepted, even one equal to the host.
        bool hostOnly = true;
        bool session = true;
        // Goes with session: a session cookie expects 0 here, while Max-Age=60 expects 1700000000
        // + 60 = 1700000060.
        vruint64 expires = 0;
        bool secure = false;
        bool httpOnly = false;
    };
    // A time long before the fixed clock. Such a cookie still parses without error and keeps its
    // old expiry.
    const vruint64 past = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    // Max-Age beats Expires whichever comes first. An unreadable Expires or a negative Max-Age
    // leaves a session cookie instead of failing, and a Path without a leading slash falls back to
    // "/req". An accepted Domain loses its leading dot and is lower-cased, so ".B.Xy" becomes
    // "b.xy".
    const Case cases[] = {
        {"a.b.xy", "a=b", VrError::eNoError, NULL, "a", "b", "a.b.xy", "/req", true, true, 0, false, false},
        {"a.b.xy", "a=b; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", VrError::eNoError, NULL, "a", "b",
         "a.b.xy", "/req", true, false, gNow + 60, false, false},
        {"a.b.xy", "a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60", VrError::eNoError, NULL, "a", "b",
         "a.b.xy", "/req", true, false, gNow + 60, false, false},
        {"a.b.xy", "a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT", VrError::eNoError, NULL, "a", "b", "a.b.xy",
         "/req", true, false, past, false, false},
        {"a.b.xy", "a=b; Expires=tomorrow", VrError::eNoError, NULL, "a", "b", "a.b.xy", "/req", true, true, 0,
         false, false},
        {"a.b.xy", "a=b; Max-Age=-1", VrError::eNoError, NULL, "a", "b", "a.b.xy", "/req", true, true, 0, false,
         false},
        {"a.b.xy", "a=b; Domain=.B.Xy", VrError::eNoError, NULL, "a", "b", "b.xy", "/req", false, true, 0, false,
         false},
        {"x.xy", "a=b; Domain=.B.Xy", VrError::eNoAccess, "Domain does not contain the request host"},
        {"w.co.uk", "a=b; Domain=co.uk", VrError::eNoAccess, "Can't set cookie for a public domain"},
        // Trailing dots go before any test: "com." is "com", the host "www.a.xy." is "www.a.xy".
        {"evil.com.", "a=b; Domain=com.", VrError::eNoAccess, "Can't set cookie for a public domain"},
        {"evil.com", "a=b; Domain=.com.", VrError::eNoAccess, "Can't set cookie for a public domain"},
        {"www.a.xy.", "a=b; Domain=A.xy.", VrError::eNoError, NULL, "a", "b", "a.xy", "/req", false, true, 0, false,
         false},
        {"www.a.xy.", "a=b", VrError::eNoError, NULL, "a", "b", "www.a.xy", "/req", true, true, 0, false, false},
        {"www.a.xy", "a=b; Domain=.", VrError::eNoAccess, "Domain does not contain the request host"},
        {"a.b.xy", "a=b; Domain=", VrError::eBadFormat, "Invalid Domain"},
        {"a.b.xy", "a=b; Path=docs", VrError::eNoError, NULL, "a", "b", "a.b.xy", "/req", true, true, 0, false,
         false},
        {"a.b.xy", "a=b; Path=/docs", VrError::eNoError, NULL, "a", "b", "a.b.xy", "/docs", true, true, 0, false,
         false},
        {"a.b.xy", " a = b c ;SECURE; HttpOnly ; foo=bar", VrError::eNoError, NULL, "a", "b c", "a.b.xy", "/req",
         true, true, 0, true, true},
        {"a.b.xy", "a=b=c", VrError::eNoError, NULL, "a", "b=c", "a.b.xy", "/req", true, true, 0, false, false},
        {"a.b.xy", "abc", VrError::eBadFormat, "Invalid name/value pair in cookie"},
        {"a.b.xy", "=b", VrError::eBadFormat, "Failed to parse Set-Cookie header"},
        {"a.b.xy", ";a=b", VrError::eBadFormat, "Malformed Set-Cookie header"},
        {"a.b.xy", "", VrError::eNotFound, "Empty Set-Cookie header"},
        // An address is matched only by itself.
        {"127.0.0.1", "a=b; Domain=0.0.1", VrError::eNoAccess, "Domain does not contain the request host"},
        {"127.0.0.1", "a=b; Domain=127.0.0.1", VrError::eNoError, NULL, "a", "b", "127.0.0.1", "/req", false,
         true, 0, false, false},
    };
    for (const Case& c : cases) {
        // All rows share the assertions below, so the trace adds the header to a failure to tell
        // which row it came from.
        SCOPED_TRACE(c.header);
        HttpSetCookieParser parser(c.host, "/req");
        VrResult r = parser.parse(c.header);
        EXPECT_EQ(r.getCode(), c.code) << r.getMessage();
        if (c.message) {
            // A position of 0 means the message begins with the expected text; further detail may
            // follow it.
            EXPECT_EQ(std::string(r.getMessage()).find(c.message), 0u) << r.getMessage();
        }
        if (c.code != VrError::eNoError) continue;
        EXPECT_STREQ(parser.getKey().name.c_str(), c.name);
        EXPECT_STREQ(parser.getValue().value.c_str(), c.value);
        EXPECT_STREQ(parser.getKey().domain.c_str(), c.domain);
        EXPECT_STREQ(parser.getKey().path.c_str(), c.path);
        EXPECT_EQ(parser.getKey().hostOnly, c.hostOnly);
        EXPECT_EQ(parser.getValue().session, c.session);
        EXPECT_EQ(parser.getValue().expires, c.expires);
        EXPECT_EQ(parser.getValue().secure, c.secure);
        EXPECT_EQ(parser.getValue().httpOnly, c.httpOnly);
    }
}

// The first header sets Secure, Domain and Max-Age, and the second sets none of them. Any of the
// three left over from the first call would show up in the checks on "b".
TEST_F(ParserFixture, EachParseStartsAfresh) {
    HttpSetCookieParser parser("H.example", "/");
    ASSERT_EQ(parser.parse("a=1; Secure; Domain=example; Max-Age=5").getCode(), VrError::eNoError);
    EXPECT_FALSE(parser.getKey().hostOnly);
    ASSERT_EQ(parser.parse("b=2").getCode(), VrError::eNoError);
    EXPECT_STREQ(parser.getKey().name.c_str(), "b");
    // Without a Domain attribute the domain is the request host again, lower-cased from
    // "H.example", and not the "example" of the first cookie.
    EXPECT_STREQ(parser.getKey().domain.c_str(), "h.example");
    EXPECT_TRUE(parser.getKey().hostOnly);
    EXPECT_TRUE(parser.getValue().session);
    EXPECT_FALSE(parser.getValue().secure);
}
