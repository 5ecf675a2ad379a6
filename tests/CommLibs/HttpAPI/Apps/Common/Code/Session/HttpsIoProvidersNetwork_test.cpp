// Exchanges and downloads started the way the client library starts them: a session from the
// provider, the "https" factory from the registry, a provider for the parsed URL's server, over
// the started network layer to nginx.
#include <gtest/gtest.h>

#include <fstream>

#include "HttpHostNetworkTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpSession.h"
#include "HttpSessionProvider.h"
#include "HttpSessionTestUtil.h"
#include "HttpsDownloadTestUtil.h"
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

// One session, the "https" factory and the parsed servers of https://localhost:<port>/.
class ProviderRig {
public:
    explicit ProviderRig(unsigned short port) {
        HttpSessionProvider::registerIoProviderFactory("https", std::make_shared<HttpsIoProviderFactory>());
        started = provider.createSession(0, session);
        VrString url, scheme, path;
        url.format("https://localhost:%d/", port);
        if (started.isError()) return;
        started = provider.parseAbsoluteUri(url, scheme, hostAndPort, servers, path);
        if (started.isError()) return;
        started = provider.getIoProviderFactory(scheme, factory);
    }
    HttpRequestInfo info(vruint32 method, const char* uri) const {
        HttpRequestInfo r;
        r.method = method;
        r.host = hostAndPort;
        r.uri = uri;
        return r;
    }

    HttpSessionProvider provider;
    IHttpSessionOpaquePtr session;
    VrString hostAndPort;
    HttpServerAddressLists servers;
    IHttpIoProviderFactoryPtr factory;
    VrResult started;
};

TEST(HttpsIoProvidersNetwork, DownloadProvidersWriteTheFileAndStreamTheBodyOnOneAgent) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::DownloadNginx server(*g_network);
    const std::string ten = vrtest::patternBytes(10 * 1024 * 1024 + 3);
    std::ofstream(server.nginx.root() + "/ten.bin", std::ios::binary) << ten;
    ProviderRig rig(server.nginx.port());
    ASSERT_EQ(2000, rig.started.getCode());

    IHttpFileDownloadProviderPtr files;
    IHttpPushStreamDownloadProviderPtr streams;
    ASSERT_EQ(2000, rig.factory->createFileDownloadProvider(rig.session, rig.servers, files).getCode());
    ASSERT_EQ(2000, rig.factory->createPushStreamDownloadProvider(rig.session, rig.servers, streams).getCode());
    auto fileShim = std::dynamic_pointer_cast<HttpsFileDownloadProvider>(files)->getAgentShim();
    auto streamShim = std::dynamic_pointer_cast<HttpsPushStreamDownloadProvider>(streams)->getAgentShim();
    EXPECT_EQ(fileShim->getAgent(), streamShim->getAgent());

    const std::string path = server.dir.file("ten.out");
    auto fileListener = std::make_shared<vrtest::RecordingFileListener>();
    IHttpFileDownloadPtr file;
    ASSERT_EQ(2000, files->createFileDownload(rig.info(0, "/ten.bin"), nullptr, 60000, true, VrString(path.c_str()),
                                              fileListener, file)
                        .getCode());
    ASSERT_TRUE(std::dynamic_pointer_cast<HttpsFileDownload>(file));
    auto streamListener = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr stream;
    ASSERT_EQ(2000,
              streams->createPushStreamDownload(rig.info(0, "/ten.bin"), nullptr, 60000, false, streamListener, stream)
                  .getCode());
    ASSERT_TRUE(std::dynamic_pointer_cast<HttpsPushStreamDownload>(stream));

    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return fileListener->calls.load() > 0; }, 60)) << server.nginx.errors();
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return streamListener->ends.load() > 0; }, 60)) << server.nginx.errors();
    EXPECT_EQ(std::vector<std::string>{"success"}, fileListener->seen()) << fileListener->result.getMessage();
    EXPECT_EQ(vrtest::sha256Hex(ten), vrtest::sha256Hex(vrtest::readFile(path)));
    EXPECT_EQ((std::vector<std::string>{"headers", "success"}), streamListener->seen());
    EXPECT_EQ(vrtest::sha256Hex(ten), vrtest::sha256Hex(streamListener->bytes()));

    // The checks hold for downloads too: refused, wrapped, nothing queued, nobody told.
    IHttpFileDownloadPtr refused;
    VrResult r = files->createFileDownload(rig.info(2, "/files/x"), nullptr, 1000, false, "unused", fileListener,
                                           refused);
    EXPECT_EQ(2005, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    EXPECT_FALSE(refused);
    IHttpPushStreamDownloadPtr refusedStream;
    r = streams->createPushStreamDownload(rig.info(7, "/ten.bin"), nullptr, 1000, false, streamListener,
                                          refusedStream);
    EXPECT_EQ(2005, r.getCode());
    EXPECT_FALSE(refusedStream);
    EXPECT_EQ(1, fileListener->calls.load());
    EXPECT_EQ(1, streamListener->ends.load());
}

// The handle's cancel reaches the request: a download cancelled while it streams tells nobody
// and gives its connection up before the whole body was sent.
TEST(HttpsIoProvidersNetwork, CancelThroughTheHandleStopsAStreamingDownload) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed";
    ASSERT_EQ(2000, g_network->started.getCode());
    vrtest::DownloadNginx server(*g_network);
    const size_t size = 64 * 1024 * 1024;
    std::ofstream(server.nginx.root() + "/big.bin", std::ios::binary) << vrtest::patternBytes(size);
    ProviderRig rig(server.nginx.port());
    ASSERT_EQ(2000, rig.started.getCode());
    IHttpPushStreamDownloadProviderPtr streams;
    ASSERT_EQ(2000, rig.factory->createPushStreamDownloadProvider(rig.session, rig.servers, streams).getCode());

    auto listener = std::make_shared<vrtest::RecordingPushListener>();
    IHttpPushStreamDownloadPtr stream;
    ASSERT_EQ(2000,
              streams->createPushStreamDownload(rig.info(0, "/big.bin"), nullptr, 60000, false, listener, stream)
                  .getCode());
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return listener->received.load() >= 1024 * 1024; }, 60))
        << server.nginx.errors();
    EXPECT_EQ(2000, stream->cancel().getCode());
    // nginx logs the request once the connection is gone.
    long long sent = -1;
    ASSERT_TRUE(vrthreadtest::waitUntil([&] { return (sent = server.bytesSent("/big.bin")) >= 0; }, 60))
        << server.bytesLog();
    EXPECT_LT(sent, static_cast<long long>(size));
    EXPECT_EQ(0, listener->ends.load());
    EXPECT_LT(listener->received.load(), size);
}

}  // namespace
