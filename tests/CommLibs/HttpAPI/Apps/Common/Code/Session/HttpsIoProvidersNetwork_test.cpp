// Exchanges started the way the client library starts them: a session from the provider, the
// "https" factory from the registry, a provider for the parsed URL's server, over the started
// network layer to nginx.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSession.h"
#include "HttpSessionProvider.h"
#include "HttpSessionTestUtil.h"
#include "HttpsIoProviders.h"
#include "VrNginxTestUtil.h"

using namespace comm::http;

vrtest::NetworkLayer* g_network = vrtest::NetworkLayer::registerOnce(true);

namespace {

bool heard(const std::shared_ptr<vrtest::RecordingExchangeListener>& l, int count) {
    return vrthreadtest::waitUntil([&] { return l->count() >= count; }, 60);
}

TEST(HttpsIoProvidersNetwork, GetAndHeadThroughOneSessionThenNoSessionThreadIsLeft) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::TempDir dir;
    vrtest::NginxServer nginx(dir, g_network->cert(), g_network->key());
    std::ofstream(nginx.root() + "/a.txt") << "provider";

    HttpSessionProvider::registerIoProviderFactory("https", std::make_shared<HttpsIoProviderFactory>());
    HttpSessionProvider provider;
    IHttpSessionOpaquePtr session;
    ASSERT_EQ(2000, provider.createSession(0, session).getCode());

    VrString url;
    url.format("https://localhost:%d/a.txt", nginx.port());
    VrString scheme, hostAndPort, path;
    HttpServerAddressLists servers;
    ASSERT_EQ(2000, provider.parseAbsoluteUri(url, scheme, hostAndPort, servers, path).getCode());
    IHttpIoProviderFactoryPtr factory;
    ASSERT_EQ(2000, provider.getIoProviderFactory(scheme, factory).getCode());
    IHttpExchangeProviderPtr exchanges;
    ASSERT_EQ(2000, factory->createExchangeProvider(session, servers, exchanges).getCode());

    auto listener = std::make_shared<vrtest::RecordingExchangeListener>();
    HttpRequestInfo get;
    get.host = hostAndPort;
    get.uri = path;
    IHttpExchangePtr first, second;
    ASSERT_EQ(2000, exchanges->createExchange(get, nullptr, 60000, true, listener, first).getCode());
    ASSERT_TRUE(heard(listener, 1)) << nginx.errors();
    EXPECT_EQ(200u, listener->success(0).status);
    EXPECT_EQ("provider", listener->body(0));

    HttpRequestInfo head = get;
    head.method = 4;
    ASSERT_EQ(2000, exchanges->createExchange(head, nullptr, 60000, false, listener, second).getCode());
    ASSERT_TRUE(heard(listener, 2)) << nginx.errors();
    EXPECT_EQ(200u, listener->success(1).status);
    EXPECT_EQ("", listener->body(1));

    first.reset();
    second.reset();
    exchanges.reset();
    session.reset();
    EXPECT_TRUE(vrthreadtest::waitUntil([] { return !vrtest::hasThread("http1"); }));
}

}  // namespace
