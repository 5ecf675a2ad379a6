/*
 * Checks two parsers that split an address into host and port but follow different rules.
 * JHttpUrlParser lowers the case of scheme and host, fills in a missing scheme or port, and can
 * write the URL back as text. JProxyUrlParser takes just a host and a port, demands the port,
 * forgives blanks and keeps the case of the host. Both take their text in the constructor and are
 * then asked for isValid and the parts, and both accept ports from 1 to 65534.
 */
#include <gtest/gtest.h>
#include "JHttpUrl.h"

using namespace sockets::jhttp;

TEST(JHttpUrlParser, Table) {
    struct Case {
        const char* url;
        bool valid;
        const char* scheme;
        const char* host;
        unsigned port;
        const char* path;
        const char* fragment;
        // The port is left out when it is the default of http or https, so 443 is written for http
        // and 80 for https. A scheme such as ftp gets port 80 too, but there it is written out:
        // "h:80". IPv6 hosts get back the brackets that getHost leaves off.
        const char* hostAndPort;
        const char* pathAndFragment;
        const char* text;
    } cases[] = {
        {"HTTPS://Host1:8443/a//b?x=1#frag", true, "https", "host1", 8443, "a//b?x=1", "frag", "host1:8443",
         "/a//b?x=1#frag", "https://host1:8443/a//b?x=1#frag"},
        {"host/x", true, "http", "host", 80, "x", "", "host", "/x", "http://host/x"},
        {"http://[::1]:8080/", true, "http", "::1", 8080, "", "", "[::1]:8080", "/", "http://[::1]:8080/"},
        {"https://[FE80::1]/p", true, "https", "fe80::1", 443, "p", "", "[fe80::1]", "/p", "https://[fe80::1]/p"},
        {"http://h", true, "http", "h", 80, "", "", "h", "/", "http://h/"},
        {"http://h:443", true, "http", "h", 443, "", "", "h:443", "/", "http://h:443/"},
        {"https://h:80/", true, "https", "h", 80, "", "", "h:80", "/", "https://h:80/"},
        {"http://h:65534/", true, "http", "h", 65534, "", "", "h:65534", "/", "http://h:65534/"},
        {"http://h///", true, "http", "h", 80, "//", "", "h", "///", "http://h///"},
        {"ftp://h/f", true, "ftp", "h", 80, "f", "", "h:80", "/f", "ftp://h:80/f"},
        // The authority ends at a query or a fragment.
        {"https://h?x=1", true, "https", "h", 443, "?x=1", "", "h", "/?x=1", "https://h/?x=1"},
        {"https://h#top", true, "https", "h", 443, "", "top", "h", "/#top", "https://h/#top"},
        {"http://h:81?q", true, "http", "h", 81, "?q", "", "h:81", "/?q", "http://h:81/?q"},
        {"http://[::1]?q", true, "http", "::1", 80, "?q", "", "[::1]", "/?q", "http://[::1]/?q"},
        {"http://h:0/", false, "", "", 0, "", "", "", "", ""},
        {"http://h:65535/", false, "", "", 0, "", "", "", "", ""},
        {"http://h:8080x/", false, "", "", 0, "", "", "", "", ""},
        {"http://h:/", false, "", "", 0, "", "", "", "", ""},
        {"http://h:-80/", false, "", "", 0, "", "", "", "", ""},
        {"http://h: 80/", false, "", "", 0, "", "", "", "", ""},
        {"http://h:99999999999999999999/", false, "", "", 0, "", "", "", "", ""},
        {"http://[::1]x/", false, "", "", 0, "", "", "", "", ""},
        {"http://[::1/x", false, "", "", 0, "", "", "", "", ""},
        {"http://[a/b]/", false, "", "", 0, "", "", "", "", ""},
        {"http://[host]/", false, "", "", 0, "", "", "", "", ""},
        // No host, or userinfo in front of it: refused.
        {"https:///path", false, "", "", 0, "", "", "", "", ""},
        {"http://:8080/", false, "", "", 0, "", "", "", "", ""},
        {"", false, "", "", 0, "", "", "", "", ""},
        {"https://a@b/", false, "", "", 0, "", "", "", "", ""},
        {"https://user:pw@host:8443/x", false, "", "", 0, "", "", "", "", ""},
        {"http://h/a@b", true, "http", "h", 80, "a@b", "", "h", "/a@b", "http://h/a@b"},
        {"http://[::ffff:1.2.3.4]:8/", true, "http", "::ffff:1.2.3.4", 8, "", "", "[::ffff:1.2.3.4]:8", "/",
         "http://[::ffff:1.2.3.4]:8/"},
    };
    for (const auto& c : cases) {
        JHttpUrlParser u(c.url);
        EXPECT_EQ(c.valid, u.isValid()) << c.url;
        EXPECT_EQ(c.valid ? VrError::eNoError : VrError::eBadFormat, u.validate().getCode()) << c.url;
        if (c.valid) {
            EXPECT_TRUE(u.getScheme() == c.scheme) << c.url;
            EXPECT_TRUE(u.getHost() == c.host) << c.url << " " << u.getHost().c_str();
            EXPECT_EQ(c.port, u.getPort()) << c.url;
            EXPECT_TRUE(u.getPath() == c.path) << c.url << " " << u.getPath().c_str();
            EXPECT_TRUE(u.getFragment() == c.fragment) << c.url;
        }
        // Checked for refused URLs too: these must give empty strings, not the parts read before
        // the mistake was found.
        EXPECT_TRUE(u.getHostAndPort() == c.hostAndPort) << c.url << " " << u.getHostAndPort().c_str();
        EXPECT_TRUE(u.getPathAndFragment() == c.pathAndFragment) << c.url;
        EXPECT_TRUE(u.toString() == c.text) << c.url << " " << u.toString().c_str();
        if (c.valid) {
            // What toString writes parses back to the same URL.
            JHttpUrlParser again(u.toString());
            EXPECT_TRUE(again.isValid()) << c.url;
            EXPECT_TRUE(again.toString() == u.toString()) << c.url;
        }
    }
}

// The last colon separates the port, so "fe80::1:3128" works without brackets and gives the host
// "fe80::1". Blanks, tabs and line ends are dropped around host and port and inside brackets, and
// what is left of the host must not be empty, so "[ ]:8" fails.
TEST(JProxyUrlParser, Table) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        unsigned port;
    } cases[] = {
        {" proxy:8080 ", true, "proxy", 8080},
        {"Proxy.Example:3128", true, "Proxy.Example", 3128},
        {"[fe80::1]:3128", true, "fe80::1", 3128},
        {"[ fe80::1 ]:3128", true, "fe80::1", 3128},
        {"fe80::1:3128", true, "fe80::1", 3128},
        {"\tproxy\r\n:\t8080\n", true, "proxy", 8080},
        {"proxy", false, "", 0},
        {"[]:8", false, "", 0},
        {"[ ]:8", false, "", 0},
        {":8080", false, "", 0},
        {"  :8080", false, "", 0},
        {"proxy:", false, "", 0},
        {"proxy:0", false, "", 0},
        {"proxy:65535", false, "", 0},
        {"proxy:65534", true, "proxy", 65534},
        {"proxy:80x", false, "", 0},
        {"proxy:-1", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        JProxyUrlParser p(c.text);
        EXPECT_EQ(c.valid, p.isValid()) << c.text;
        // Unlike in the URL table, host and port are compared for refused texts as well, so a
        // failed parse must leave an empty host and port 0, even for "proxy:80x", where the host
        // alone was fine.
        EXPECT_TRUE(p.getHost() == c.host) << c.text << "|" << p.getHost().c_str();
        EXPECT_EQ(c.port, p.getPort()) << c.text;
        // The scheme is empty for accepted and refused texts alike.
        EXPECT_TRUE(p.getScheme() == "") << c.text;
    }
}
