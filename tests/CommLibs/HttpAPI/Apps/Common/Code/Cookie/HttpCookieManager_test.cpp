#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "HttpCookieManager.h"

using namespace comm::http;

namespace {

vruint64 gNow = 1700000000;
vruint64 fixedClock() { return gNow; }

struct ClockFixture : ::testing::Test {
    void SetUp() override {
        gNow = 1700000000;
        HttpCookieManager::setClock(fixedClock);
    }
    void TearDown() override { HttpCookieManager::setClock(NULL); }
};

HttpCookieKey key(const char* domain, const char* path, const char* name, bool hostOnly = false) {
    HttpCookieKey k;
    k.domain = domain;
    k.path = path;
    k.name = name;
    k.hostOnly = hostOnly;
    return k;
}

HttpCookieValue value(const char* v, bool session = true, vruint64 expires = 0) {
    HttpCookieValue c;
    c.value = v;
    c.session = session;
    c.expires = expires;
    return c;
}

std::string header(HttpCookieManager& jar, const char* host, const char* path, bool httpOnly = true,
                   bool secure = true) {
    VrString h;
    VrResult r = jar.getCookieHeader(host, path, httpOnly, secure, h);
    EXPECT_EQ(r.getCode(), VrError::eNoError);
    return h.c_str();
}

}  // namespace

TEST(HttpCookieMatch, DomainPathAndDefaultPath) {
    struct { const char* domain; const char* host; bool match; } domains[] = {
        {"b.c", "a.b.c", true},       {"b.c", "ab.c", false},        {"b.c", "b.c", true},
        {"a.b.c", "b.c", false},      {"c", "a.b.c", true},          {"", "a", false},
        // Addresses match only themselves.
        {"0.0.1", "10.0.0.1", false}, {"0.0.1", "192.0.0.1", false}, {"10.0.0.1", "10.0.0.1", true},
        {"1", "[::1]", false},        {"[::1]", "[::1]", true},      {"0:1", "::0:1", false},
    };
    for (const auto& c : domains)
        EXPECT_EQ(isDomainMatch(c.domain, c.host), c.match) << c.domain << " / " << c.host;

    struct { const char* cookie; const char* request; bool match; } paths[] = {
        {"/docs", "/docs/web", true}, {"/docs", "/docsweb", false}, {"/docs/", "/docs/web", false},
        {"/", "/anything", true},     {"/docs", "/docs", true},     {"/docs/web", "/docs", false},
    };
    for (const auto& c : paths) EXPECT_EQ(isPathMatch(c.cookie, c.request), c.match) << c.cookie << " / " << c.request;

    struct { const char* uri; const char* path; } defaults[] = {
        {"/a/b/c?x=/y", "/a/b"}, {"/a", "/"}, {"a/b", "/"}, {"", "/"}, {"/a/b/", "/a/b"}, {"/?q=/x/y", "/"},
    };
    for (const auto& c : defaults) EXPECT_STREQ(getDefaultPath(c.uri).c_str(), c.path) << c.uri;
}

TEST_F(ClockFixture, PublicSuffixesAreRefusedExactly) {
    HttpCookieManager jar;
    VrResult r = jar.setCookie(key("com", "/", "a"), value("1"), true);
    EXPECT_EQ(r.getCode(), VrError::eNoAccess);
    EXPECT_STREQ(r.getMessage(), "Can't set cookie for a public domain");
    r = jar.setCookie(key("CO.UK", "/", "a"), value("1"), true);
    EXPECT_EQ(r.getCode(), VrError::eNoAccess);
    EXPECT_EQ(jar.setCookie(key("example.com", "/", "a"), value("1"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(jar.setCookie(key("x.co.uk", "/", "b"), value("2"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "www.example.com", "/"), "a=1");
    EXPECT_EQ(header(jar, "x.co.uk", "/"), "b=2");
    EXPECT_TRUE(isPublicSuffix("co.uk"));
    EXPECT_FALSE(isPublicSuffix("x.co.uk"));
}

TEST_F(ClockFixture, HeaderOrderAndFlags) {
    HttpCookieManager jar;
    HttpCookieValue secure = value("s");
    secure.secure = true;
    HttpCookieValue only = value("h");
    only.httpOnly = true;
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "b"), value("2"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "a"), value("1"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "s"), secure, true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "h"), only, true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "a.b.c", "/"), "a=1; b=2; h=h; s=s");
    EXPECT_EQ(header(jar, "a.b.c", "/", true, false), "a=1; b=2; h=h");
    EXPECT_EQ(header(jar, "a.b.c", "/", false, true), "a=1; b=2; s=s");
    // The host is matched without regard to case; an empty jar answer is an empty text.
    EXPECT_EQ(header(jar, "A.B.C", "/", false, false), "a=1; b=2");
    EXPECT_EQ(header(jar, "other.c", "/"), "");
    // Appends to what the caller already has.
    VrString h("x=0");
    EXPECT_EQ(jar.getCookieHeader("a.b.c", "/", false, false, h).getCode(), VrError::eNoError);
    EXPECT_STREQ(h.c_str(), "x=0; a=1; b=2");
}

TEST_F(ClockFixture, HostOnlyAgainstDomainCookies) {
    HttpCookieManager jar;
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "host", true), value("1"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("a.b.c", "/", "dom", false), value("2"), true).getCode(), VrError::eNoError);
    // Host-only cookies come first.
    EXPECT_EQ(header(jar, "a.b.c", "/"), "host=1; dom=2");
    EXPECT_EQ(header(jar, "x.a.b.c", "/"), "dom=2");
    EXPECT_EQ(header(jar, "b.c", "/"), "");
}

TEST_F(ClockFixture, PathsSelectCookies) {
    HttpCookieManager jar;
    ASSERT_EQ(jar.setCookie(key("h", "/docs", "d"), value("1"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("h", "/", "r"), value("2"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "h", "/docs/web"), "r=2; d=1");
    EXPECT_EQ(header(jar, "h", "/docsweb"), "r=2");
}

TEST_F(ClockFixture, ExpiryReplacementAndPurge) {
    HttpCookieManager jar;
    ASSERT_EQ(jar.setCookie(key("h", "/", "a"), value("1", false, gNow + 10), true).getCode(), VrError::eNoError);
    ASSERT_EQ(jar.setCookie(key("h", "/", "b"), value("2"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "h", "/"), "a=1; b=2");
    // A replacement whose expiry lies in the past removes the cookie.
    ASSERT_EQ(jar.setCookie(key("h", "/", "b"), value("x", false, gNow - 1), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "h", "/"), "a=1");
    // An expired cookie is never stored.
    ASSERT_EQ(jar.setCookie(key("h", "/", "c"), value("3", false, gNow - 1), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "h", "/"), "a=1");
    gNow += 11;
    EXPECT_EQ(header(jar, "h", "/"), "");
    jar.purgeExpired();
    EXPECT_EQ(header(jar, "h", "/"), "");
}

TEST_F(ClockFixture, HttpOnlyFromNonHttpSource) {
    HttpCookieManager jar;
    HttpCookieValue only = value("1");
    only.httpOnly = true;
    VrResult r = jar.setCookie(key("h", "/", "a"), only, false);
    EXPECT_EQ(r.getCode(), VrError::eNoAccess);
    EXPECT_STREQ(r.getMessage(), "Can't set HttpOnly cookie from non-HTTP source");
    ASSERT_EQ(jar.setCookie(key("h", "/", "a"), only, true).getCode(), VrError::eNoError);
    r = jar.setCookie(key("h", "/", "a"), value("2"), false);
    EXPECT_EQ(r.getCode(), VrError::eNoAccess);
    EXPECT_STREQ(r.getMessage(), "Can't replace HttpOnly cookie from non-HTTP source");
    EXPECT_EQ(header(jar, "h", "/"), "a=1");
    // From HTTP the replacement goes through.
    ASSERT_EQ(jar.setCookie(key("h", "/", "a"), value("3"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(jar, "h", "/"), "a=3");
}

namespace {

// The public-suffix list Debian ships, and its test rows.
const char kPslDat[] = "/usr/share/publicsuffix/public_suffix_list.dat";
const char kPslTests[] = "/usr/share/doc/publicsuffix/examples/test_psl.txt";

std::vector<std::string> ourSuffixes() {
    // Every entry must be refused; collected by probing the names the list could hold is not
    // possible, so the test keeps its own copy of the expected entries.
    return {"at", "au", "com.au", "net.au", "be", "biz", "br", "com.br", "ca", "ch", "cn", "com.cn",
            "net.cn", "com", "cn.com", "cz", "de", "dk", "es", "com.es", "eu", "fi", "fr", "gr", "hk",
            "com.hk", "hu", "ie", "il", "co.il", "in", "co.in", "info", "is", "it", "jp", "kr", "co.kr",
            "lt", "lu", "lv", "mobi", "ms", "mx", "com.mx", "my", "com.my", "name", "ne", "net", "nl", "no",
            "nz", "co.nz", "net.nz", "org.nz", "org", "ph", "com.ph", "pl", "pt", "com.pt", "ro", "ru",
            "se", "sg", "com.sg", "sk", "tc", "th", "co.th", "tv", "tw", "com.tw", "uk", "co.uk",
            "org.uk", "us", "vg", "vn", "com.vn", "za", "co.za"};
}

}  // namespace

TEST(HttpPublicSuffix, AgreesWithDebiansList) {
    std::ifstream dat(kPslDat), rows(kPslTests);
    if (!dat || !rows) GTEST_SKIP() << "Debian's publicsuffix package is not installed";
    std::set<std::string> rules;
    for (std::string line; std::getline(dat, line);) {
        if (line.empty() || line.compare(0, 2, "//") == 0) continue;
        size_t end = line.find_first_of(" \t\r");
        rules.insert(line.substr(0, end));
    }
    std::vector<std::string> ours = ourSuffixes();
    ASSERT_EQ(ours.size(), 83u);
    for (const std::string& s : ours) {
        EXPECT_TRUE(isPublicSuffix(s.c_str())) << s;
        // A rule of the real list, or a bare top-level label (public by its default rule).
        EXPECT_TRUE(rules.count(s) || s.find('.') == std::string::npos) << s;
        EXPECT_FALSE(isPublicSuffix(("x." + s).c_str())) << s;
    }

    // checkPublicSuffix('domain', 'registrable' | null): null means no cookie may be set for it.
    std::regex row(R"(^checkPublicSuffix\((null|'([^']*)'),\s*(null|'([^']*)')\);)");
    int agree = 0;
    std::vector<std::string> letThrough;
    for (std::string line; std::getline(rows, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row) || m[1] == "null") continue;
        std::string domain = m[2];
        for (char& c : domain) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        bool realRefuses = m[3] == "null";
        bool weRefuse = isPublicSuffix(domain.c_str());
        if (weRefuse == realRefuses) ++agree;
        else if (!weRefuse) letThrough.push_back(domain);
        else ADD_FAILURE() << "refused, but the real list allows a cookie for " << domain;
    }
    EXPECT_GT(agree, 50);
    std::string line = "public suffixes: " + std::to_string(agree) + " rows agree; let through by the short list:";
    for (const std::string& d : letThrough) line += " " + d;
    std::printf("%s\n", line.c_str());
}
