/*
 * Checks the version and headers that the HTTP/1.1 policies write into a request. The tests
 * configure a policy through its setters, call apply() on a JHttpRequest and compare all headers
 * as one text, so their order counts too. Unconfigured, the plain policy adds only Host, while the
 * basic one also presets Connection, Accept and User-Agent.
 */
#include <gtest/gtest.h>
#include <string>
#include "JHttp11Policy.h"
#include "JHttpHeaderTestUtil.h"
#include "JHttpRequest.h"

using namespace sockets::jhttp;
using vrtest::headerText;

TEST(JHttp11Policy, PresetsOfTheSystemsUsers) {
    struct Case {
        const char* name;
        IHttpPolicy* policy;
        const char* headers;
    };
    JHttp11Policy https("up.example.com");
    https.setConnection("Keep-Alive");
    https.setUserAgent("Mozilla/4.0 (compatible)");
    JHttp11BasicPolicy connect("proxy:8080");
    // NULL and the empty string both clear a preset, so Accept and Connection are missing from the
    // expected text.
    connect.setAccept(NULL);
    connect.setConnection("");
    connect.setProxyConnection("Keep-Alive");
    JHttp11Policy upgrade("ws.example.com");
    upgrade.setConnection("Upgrade");
    JHttp11BasicPolicy script("wpad");
    JHttp11Policy bare("");
    Case cases[] = {
        {"https", &https, "Host=up.example.com;Connection=Keep-Alive;User-Agent=Mozilla/4.0 (compatible);"},
        {"connect", &connect, "Host=proxy:8080;Proxy-Connection=Keep-Alive;User-Agent=Mozilla/4.0 (compatible);"},
        {"upgrade", &upgrade, "Host=ws.example.com;Connection=Upgrade;"},
        {"script", &script, "Host=wpad;Connection=close;Accept=*/*;User-Agent=Mozilla/4.0 (compatible);"},
        {"bare", &bare, "Host=;"},
    };
    for (const auto& c : cases) {
        JHttpRequest request;
        c.policy->apply(request);
        EXPECT_TRUE(request.getVersion() == "HTTP/1.1") << c.name;
        EXPECT_EQ(c.headers, headerText(request.getHeaders())) << c.name;
    }
}

TEST(JHttp11Policy, ReplacesHostAndConnectionInPlaceKeepsCallersAgentAndAccept) {
    JHttpRequest request;
    // Starts from another version to show that apply() overwrites it.
    request.setVersion("HTTP/1.0");
    JHttpHeaderEditor ed(&request.getHeaders());
    ed.add("User-Agent", "X");
    ed.add("Host", "old");
    ed.add("accept", "");
    ed.add("connection", "a");
    // Names match regardless of case: the first connection header takes the value close and keeps
    // its spelling and place, and this second one is dropped.
    ed.add("Connection", "b");
    JHttp11BasicPolicy policy("new");
    policy.apply(request);
    EXPECT_TRUE(request.getVersion() == "HTTP/1.1");
    EXPECT_EQ("User-Agent=X;Host=new;accept=;connection=close;", headerText(request.getHeaders()));
}

TEST(JHttp11Policy, ClearedPresetAddsNothing) {
    JHttp11BasicPolicy policy("h");
    policy.setConnection(NULL);
    policy.setUserAgent("");
    policy.setAccept("text/html");
    JHttpRequest request;
    policy.apply(request);
    EXPECT_EQ("Host=h;Accept=text/html;", headerText(request.getHeaders()));
}
