#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "HttpCookieManager.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTestSupport.h"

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
        // One label more is no suffix ("x.se" would be one: a rule of the real list).
        EXPECT_FALSE(isPublicSuffix(("vantrel-test." + s).c_str())) << s;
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
    EXPECT_GT(agree, 70);
    // With the system's list only names public by its default rule get through (an unlisted
    // top-level name), or that are no names at all (a leading dot).
    for (const std::string& d : letThrough)
        EXPECT_TRUE(d[0] == '.' || (d.find('.') == std::string::npos && !rules.count(d))) << d;
    std::string line = "public suffixes: " + std::to_string(agree) + " rows agree; let through by the short list:";
    for (const std::string& d : letThrough) line += " " + d;
    std::printf("%s\n", line.c_str());
}

namespace {

const char kPslFile[] = "/usr/share/publicsuffix/public_suffix_list.dafsa";

bool haveSystemList() { return std::ifstream(kPslFile).good(); }

}  // namespace

// Public suffixes of the real world, through the jar: the system's list joins the built-in one,
// and a trailing dot changes nothing.
TEST_F(ClockFixture, SystemPublicSuffixesAreRefused) {
    if (!haveSystemList()) GTEST_SKIP() << "Debian's publicsuffix package is not installed";
    std::vector<std::string> refused = {"io", "co", "dev", "gov.uk", "ac.uk", "com.", "github.io", "CO.UK.",
                                        "io.", "."};
    for (const std::string& s : ourSuffixes()) refused.push_back(s);
    HttpCookieManager jar;
    for (const std::string& domain : refused) {
        SCOPED_TRACE(domain);
        for (bool hostOnly : {false, true}) {
            VrResult r = jar.setCookie(key(domain.c_str(), "/", "a", hostOnly), value("1"), true);
            EXPECT_EQ(r.getCode(), VrError::eNoAccess);
            EXPECT_STREQ(r.getMessage(), "Can't set cookie for a public domain");
        }
    }
    EXPECT_EQ(jar.cookieCount(), 0u);
    EXPECT_EQ(header(jar, "victim.io", "/"), "");

    // One label more is a site of its own; names no rule lists are not refused.
    struct { const char* domain; const char* host; } stored[] = {
        {"example.io", "www.example.io"}, {"agency.gov.uk", "www.agency.gov.uk"}, {"example.com.", "www.example.com"},
        {"user.github.io", "user.github.io"}, {"localhost", "localhost"}, {"intranet", "wiki.intranet"},
    };
    for (const auto& c : stored) {
        SCOPED_TRACE(c.domain);
        HttpCookieManager one;
        EXPECT_EQ(one.setCookie(key(c.domain, "/", "a"), value("1"), true).getCode(), VrError::eNoError);
        EXPECT_EQ(header(one, c.host, "/"), "a=1");
        // The host with a trailing dot is the same host.
        EXPECT_EQ(header(one, (std::string(c.host) + ".").c_str(), "/"), "a=1");
    }
}

TEST_F(ClockFixture, MissingSystemListLeavesTheBuiltInOneWithOneWarning) {
    vrtest::TempDir dir;
    HttpCookieManager::setSystemSuffixFile(dir.file("no-such-list.dafsa"));
    {
        vrtest::LogCapture log;
        HttpCookieManager jar;
        EXPECT_EQ(jar.setCookie(key("io", "/", "a"), value("1"), true).getCode(), VrError::eNoError);
        EXPECT_EQ(jar.setCookie(key("com.", "/", "a"), value("1"), true).getCode(), VrError::eNoAccess);
        EXPECT_FALSE(isPublicSuffix("gov.uk"));
        EXPECT_TRUE(isPublicSuffix("co.uk"));
        size_t warnings = 0;
        for (const std::string& m : log.messages(2))
            if (m.find("Public-suffix list " + dir.file("no-such-list.dafsa") + " could not be loaded") == 0) ++warnings;
        EXPECT_EQ(warnings, 1u) << log.text();
    }
    HttpCookieManager::setSystemSuffixFile("");
    if (haveSystemList()) {
        EXPECT_TRUE(isPublicSuffix("gov.uk"));
    }
}

// RFC 6265 section 6.1: 50 per domain, the least recently used first, expired ones before them.
TEST_F(ClockFixture, FiftyPerDomainLeastRecentlyUsedFirst) {
    HttpCookieManager jar;
    // A flood from one host: the newest 50 stay.
    for (int i = 0; i < 10000; ++i) {
        std::string name = "f" + std::to_string(i);
        ASSERT_EQ(jar.setCookie(key("flood.example", "/", name.c_str(), true), value("v"), true).getCode(),
                  VrError::eNoError);
    }
    EXPECT_EQ(jar.cookieCount(), HttpCookieManager::kMaxCookiesPerDomain);
    std::string sent = header(jar, "flood.example", "/");
    EXPECT_NE(sent.find("f9999=v"), std::string::npos);
    EXPECT_NE(sent.find("f9950=v"), std::string::npos);
    EXPECT_EQ(sent.find("f9949=v"), std::string::npos);

    // Host-only and domain cookies of one domain count together; a cookie sent is a cookie used.
    HttpCookieManager lru;
    ASSERT_EQ(lru.setCookie(key("a.example", "/keep", "kept", true), value("1"), true).getCode(), VrError::eNoError);
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(lru.setCookie(key("a.example", "/o", ("h" + std::to_string(i)).c_str(), true), value("1"), true).getCode(),
                  VrError::eNoError);
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(lru.setCookie(key("a.example", "/o", ("d" + std::to_string(i)).c_str()), value("1"), true).getCode(),
                  VrError::eNoError);
    ASSERT_EQ(lru.cookieCount(), 50u);
    EXPECT_EQ(header(lru, "a.example", "/keep"), "kept=1");  // used: now the newest
    // A replaced cookie is used too.
    ASSERT_EQ(lru.setCookie(key("a.example", "/o", "h0", true), value("2"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(lru.setCookie(key("a.example", "/o", "new1"), value("1"), true).getCode(), VrError::eNoError);
    ASSERT_EQ(lru.setCookie(key("a.example", "/o", "new2"), value("1"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(lru.cookieCount(), 50u);
    EXPECT_EQ(header(lru, "a.example", "/keep"), "kept=1");
    std::string all = header(lru, "a.example", "/o");
    EXPECT_NE(all.find("h0=2"), std::string::npos);
    EXPECT_EQ(all.find("h1=1"), std::string::npos);  // the two least recently used went
    EXPECT_EQ(all.find("h2=1"), std::string::npos);
    EXPECT_NE(all.find("h3=1"), std::string::npos);
    EXPECT_NE(all.find("new2=1"), std::string::npos);
    // Another domain is not touched by this one's limit.
    ASSERT_EQ(lru.setCookie(key("b.example", "/", "x"), value("1"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(lru.cookieCount(), 51u);

    // Expired cookies go before any live one.
    HttpCookieManager expiring;
    ASSERT_EQ(expiring.setCookie(key("e.example", "/", "soon"), value("1", false, gNow + 5), true).getCode(),
              VrError::eNoError);
    for (int i = 0; i < 49; ++i)
        ASSERT_EQ(expiring.setCookie(key("e.example", "/", ("l" + std::to_string(i)).c_str()), value("1"), true).getCode(),
                  VrError::eNoError);
    gNow += 10;
    ASSERT_EQ(expiring.setCookie(key("e.example", "/", "late"), value("1"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(expiring.cookieCount(), 50u);
    std::string live = header(expiring, "e.example", "/");
    EXPECT_NE(live.find("l0=1"), std::string::npos);
    EXPECT_NE(live.find("late=1"), std::string::npos);
}

size_t cookiesIn(const std::string& header) {
    if (header.empty()) return 0;
    size_t n = 1;
    for (size_t at = 0; (at = header.find("; ", at)) != std::string::npos; at += 2) ++n;
    return n;
}

TEST_F(ClockFixture, ThreeThousandInAllLeastRecentlyUsedFirst) {
    HttpCookieManager jar;
    for (int d = 0; d < 61; ++d) {
        std::string domain = "d" + std::to_string(d) + ".example";
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(jar.setCookie(key(domain.c_str(), "/", ("c" + std::to_string(i)).c_str()), value("1"), true).getCode(),
                      VrError::eNoError);
        if (d == 10) {
            EXPECT_EQ(cookiesIn(header(jar, "d0.example", "/")), 50u);  // d0 used again
        }
    }
    EXPECT_EQ(jar.cookieCount(), HttpCookieManager::kMaxCookies);
    EXPECT_EQ(cookiesIn(header(jar, "d0.example", "/")), 50u);
    EXPECT_EQ(header(jar, "d1.example", "/"), "");  // the least recently used domain went
    EXPECT_EQ(cookiesIn(header(jar, "d2.example", "/")), 50u);
    EXPECT_EQ(cookiesIn(header(jar, "d60.example", "/")), 50u);
    jar.purgeExpired();
    EXPECT_EQ(jar.cookieCount(), HttpCookieManager::kMaxCookies);
}

TEST_F(ClockFixture, CookieHeaderStaysWithinEightKiB) {
    HttpCookieManager jar;
    const std::string big(300, 'v');
    // 50 on each of three domains a request to a.b.c.example matches: about 45 KB of cookies.
    for (const char* domain : {"a.b.c.example", "b.c.example", "c.example"})
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(jar.setCookie(key(domain, "/", ("c" + std::to_string(i)).c_str()), value(big.c_str()), true).getCode(),
                      VrError::eNoError);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(jar.setCookie(key("a.b.c.example", "/", ("h" + std::to_string(i)).c_str(), true), value(big.c_str()), true)
                      .getCode(),
                  VrError::eNoError);
    vrtest::LogCapture log;
    std::string sent = header(jar, "a.b.c.example", "/");
    EXPECT_LE(sent.size(), HttpCookieManager::kMaxCookieHeader);
    EXPECT_GT(sent.size(), HttpCookieManager::kMaxCookieHeader - 400);
    EXPECT_TRUE(log.startsWith(2, "Cookie header for a.b.c.example reached 8192 bytes:")) << log.text();

    // A cookie too big for what is left is skipped; smaller ones after it still go.
    HttpCookieManager mixed;
    const std::string huge(8000, 'x');
    ASSERT_EQ(mixed.setCookie(key("m.example", "/", "a"), value(big.c_str()), true).getCode(), VrError::eNoError);
    ASSERT_EQ(mixed.setCookie(key("m.example", "/", "b"), value(huge.c_str()), true).getCode(), VrError::eNoError);
    ASSERT_EQ(mixed.setCookie(key("m.example", "/", "c"), value("3"), true).getCode(), VrError::eNoError);
    EXPECT_EQ(header(mixed, "m.example", "/"), "a=" + big + "; c=3");
    // What the caller already holds counts.
    VrString held(std::string(8190, 'y').c_str());
    ASSERT_EQ(mixed.getCookieHeader("m.example", "/", true, true, held).getCode(), VrError::eNoError);
    EXPECT_EQ(held.length(), 8190u);
}
