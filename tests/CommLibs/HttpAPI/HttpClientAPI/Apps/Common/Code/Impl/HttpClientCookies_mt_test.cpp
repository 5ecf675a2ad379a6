// The cookie jar read on the caller's thread while responses store cookies into it on the
// session's thread: every read sees whole cookies, and never fewer than before.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "HttpClientTestUtil.h"
#include "HttpCookieManager.h"
#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrThreadTestUtil.h"

using namespace comm::http;
using namespace comm::httpclient;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

// "c1=c1; c7=c7" -> {c1, c7}; false for anything that is not such a list.
bool namesOf(const std::string& header, std::set<std::string>& names) {
    names.clear();
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find("; ", at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        size_t eq = pair.find('=');
        if (eq == std::string::npos || pair.substr(0, eq) != pair.substr(eq + 1)) return false;
        if (!names.insert(pair.substr(0, eq)).second) return false;
        at = end + 2;
    }
    return true;
}

TEST(HttpClientCookies, JarReadWhileResponsesStoreCookies) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::TempDir dir;
    vrtest::NginxOptions options;
    options.serverDirectives = "location = /set { add_header Set-Cookie \"$arg_n=$arg_n\"; return 200 \"set\"; }";
    vrtest::NginxServer nginx(dir, g_network->cert(), g_network->key(), options);
    IHttpClientSessionPtr client = vrtest::makeClientSession();
    ASSERT_TRUE(client);

    // As many as the jar keeps for one domain: more would evict the least recently used.
    const int kCookies = static_cast<int>(HttpCookieManager::kMaxCookiesPerDomain);
    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    std::vector<IHttpExchangePtr> exchanges(kCookies);
    for (int i = 0; i < kCookies; ++i) {
        HttpRequestInfo info;
        info.host = "localhost";
        info.uri = ("https://localhost:" + std::to_string(nginx.port()) + "/set?n=c" + std::to_string(i)).c_str();
        ASSERT_EQ(2000, client->createExchange(info, NULL, 60000, true, false, NULL, listener, exchanges[i]).getCode());
    }

    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::set<std::string> names;
    bool allHeard = false;
    for (;;) {
        allHeard = listener->count() >= kCookies;
        VrString header;
        ASSERT_EQ(2000, client->getCookies("localhost", "/", true, true, header).getCode());
        ASSERT_TRUE(namesOf(header.c_str(), names)) << header.c_str();
        ASSERT_GE(names.size(), seen);
        seen = names.size();
        if (allHeard) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "responses did not arrive";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(static_cast<size_t>(kCookies), seen) << nginx.errors();
    EXPECT_EQ(0u, listener->failureCount());
    client->shutdown();
}

}  // namespace
