/*
 * Table-driven checks of three URL helpers: one cuts a URL down to the part that may be logged,
 * one picks out its host, and one decides whether an address is acceptable as a service base.
 * Failed parsing shows as an empty host or as eBadParameter.
 */
#include <gtest/gtest.h>

#include "RestUrl.h"

namespace {

TEST(RestUrlTest, TheLoggedUrlHasNoQueryOrFragment) {
    const struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://localhost:8443/put/1-c.zip?sig=abc&x=1", "https://localhost:8443/put/1-c.zip"},
        {"https://h/fileupload/tenants/yem/public/path/endpoint-legacy?url",
         "https://h/fileupload/tenants/yem/public/path/endpoint-legacy"},
        {"https://h/a#frag?sig=1", "https://h/a"},
        {"https://h/a", "https://h/a"},
        {"?sig=only", ""},
        {"", ""},
    };
    // The URL goes into the message because every row fails on the same source line.
    for (const auto& c : cases) EXPECT_STREQ(c.logged, restUrlForLog(VrString(c.url)).c_str()) << c.url;
}

TEST(RestUrlTest, HostOfAnAbsoluteUrlOnly) {
    // The host comes back in lower case, without port, path or query.
    EXPECT_STREQ("localhost", restUrlHost(VrString("https://LocalHost:8443/put/x?sig=1")).c_str());
    // An IPv6 host loses its brackets.
    EXPECT_STREQ("::1", restUrlHost(VrString("https://[::1]:8443/x")).c_str());
    EXPECT_STREQ("files.example", restUrlHost(VrString("https://files.example")).c_str());
    EXPECT_STREQ("", restUrlHost(VrString("not a url")).c_str());
    EXPECT_STREQ("", restUrlHost(VrString("://h/x")).c_str());
    EXPECT_STREQ("", restUrlHost(VrString("")).c_str());
    // A port above 65535 spoils the whole URL, so even its readable host is not returned.
    EXPECT_STREQ("", restUrlHost(VrString("https://h:99999/x")).c_str());
}

TEST(RestUrlTest, BaseAddressesAreHttpsHostAndPortOnly) {
    const char* good[] = {"https://files.example", "https://localhost:8443", "https://127.0.0.1:1",
                          "https://[::1]:8443", "https://FILES.example"};
    for (const char* base : good)
        EXPECT_EQ(VrError::eNoError, checkServiceBaseAddress(VrString(base)).getCode()) << base;
    // A lone trailing slash is already too much, and so is a colon with no port. Port 0 is refused
    // although port 1 above passes.
    const char* bad[] = {"http://files.example", "https://", "https://files.example/",
                         "https://files.example/api", "https://files.example?x", "https://files.example#f",
                         "https://user@files.example", "https://files.example:", "https://files.example:0",
                         "https://files.example:99999", "files.example", "", "ftp://files.example",
                         "https://files example", "https://[::1", "HTTPS//files.example"};
    for (const char* base : bad)
        EXPECT_EQ(VrError::eBadParameter, checkServiceBaseAddress(VrString(base)).getCode()) << base;
}

}  // namespace
