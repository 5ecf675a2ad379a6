#pragma once
// Request hosts of the HTTP client library over the connection library's HTTPS provider: the
// network layer started once per test process on a temporary configuration store, with TLS
// servers' certificates minted for it, and one host on a scheduler the test runs, whose manager's
// reports are recorded.
//
//   NetworkLayer* g_network = NetworkLayer::registerOnce();          // a test file's global
//   NginxServer nginx(dir, g_network->cert(), g_network->key());
//   HostRig rig(nginx.port());  rig.connect();  auto heard = rig.exchange(0, "/a.txt");
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpHostTestUtil.h"
#include "HttpRequestTestUtil.h"
#include "HttpsExchangeRequest.h"
#include "HttpsRequestHost.h"
#include "InetAPI_Config.h"
#include "JConnSpecProviders.h"
#include "JInetConfig.h"
#include "JInetInterface.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "VrCertMintTestUtil.h"
#include "VrClearEntry.h"
#include "VrPreferences.h"

namespace vrtest {

// The network layer as the uploader starts it, once for the process, on a configuration store in
// a temporary folder; every server here speaks TLS 1.2 with a "localhost" leaf (or one for
// another name, or "loopback" for both "localhost" and "127.0.0.1") from a CA minted here and
// trusted through SSL_CERT_FILE.
class NetworkLayer : public ::testing::Environment {
public:
    void SetUp() override {
        dir.reset(new TempDir());
        root = mintRootCa("Host Test Root", CertKeyType::eRsa2048);
        for (const char* name : {"localhost", "otherhost"}) {
            CertSpec spec = CertSpec::server(name);
            spec.keyType = CertKeyType::eRsa2048;
            MintedCert leaf = mintLeaf(spec, root);
            writeServerFiles(*dir, leaf, {}, name);
        }
        // "loopback": one leaf for "localhost" and for 127.0.0.1, for redirects between them. An
        // address literal is checked against the product's domain suffix, not the address.
        CertSpec both = CertSpec::server("localhost");
        both.keyType = CertKeyType::eRsa2048;
        both.dnsNames.push_back("loopback.brandell.com");
        writeServerFiles(*dir, mintLeaf(both, root), {}, "loopback");
        writePemFile(dir->file("ca.pem"), {&root});
        caFile.reset(new ScopedEnv("SSL_CERT_FILE", dir->file("ca.pem")));
        vrplatform::Preferences::shared().setRoots(dir->file("user"), dir->file("system"));
        InetAPI::setSslLibraryInit(1);
        InetAPI::InetConfig config;
        config.regPath = "Software/BrandellInc/QuorvaneHostTest";
        if (linkMonitorOff) switchLinkMonitorOff(config.regPath);
        if (directRoute) {
            // Taken before the start-up installs service 106, which then keeps this one.
            sockets::jinet::JInetInterface::initialize();
            sockets::jinet::JInetInterface::createSession(0, std::make_shared<DirectRouteCreator>());
        }
        started = InetAPI::initializeWithConfig(config, VrQueryString());
    }
    void TearDown() override {
        InetAPI::shutdown();
        vrplatform::Preferences::shared().setRoots("", "");
        caFile.reset();
        dir.reset();
    }
    // Registered with GoogleTest (which owns it) by a test file's global.
    // linkMonitorOff: the stored switch "DisableLinkMonitor" is set before the start, so that
    // requests do not wait for a link on a machine without a default route.
    // directRoute: connections go direct without detection, whose own connection to the target
    // would take a scripted server's first connection.
    static NetworkLayer* registerOnce(bool linkMonitorOff = false, bool directRoute = false) {
        NetworkLayer* layer = new NetworkLayer();
        layer->linkMonitorOff = linkMonitorOff;
        layer->directRoute = directRoute;
        return static_cast<NetworkLayer*>(::testing::AddGlobalTestEnvironment(layer));
    }
    std::string cert(const char* name = "localhost") const { return dir->file(std::string(name) + ".crt"); }
    // A further leaf from the layer's root for these names, as cert(base) and key(base).
    void mintLeafFor(const char* base, const std::vector<std::string>& names) const {
        CertSpec spec = CertSpec::server(names.front());
        spec.dnsNames = names;
        spec.keyType = CertKeyType::eRsa2048;  // as the other leaves: the servers offer RSA suites
        writeServerFiles(*dir, mintLeaf(spec, root), {}, base);
    }
    std::string key(const char* name = "localhost") const { return dir->file(std::string(name) + ".key"); }

    std::unique_ptr<TempDir> dir;
    MintedCert root;
    std::unique_ptr<ScopedEnv> caFile;
    VrResult started;
    bool linkMonitorOff = false;
    bool directRoute = false;

    // Service 106 making the direct provider in place of the detection-based one.
    struct DirectRouteCreator : sockets::jinet::JConnSpecProviderHttpsDirectCreator {
        vrint32 getServiceId() override { return sockets::jinet::JInetServiceId::eSpecProviderHttps; }
    };

    // Written where the started layer's link monitor reads it (the product's node, user scope).
    static void switchLinkMonitorOff(const VrString& regPath) {
        sockets::jinet::JInetConfig config;
        config.setPersistentStorage(std::make_shared<sockets::jinet::JInetPersistentRegistryStorage>());
        config.setProductConfig(
            std::make_shared<sockets::jinet::JInetProductConfig>(1u, 1u, regPath, VrString(""), VrString(""), false, false));
        auto node = config.getStorageNodes().openLinkMonitorNode();
        ASSERT_TRUE(node);
        ASSERT_EQ(2000, node->setInt32("DisableLinkMonitor", 1).getCode());
    }
};

// The connection library's provider for "localhost" and the port, counting the connects asked.
struct CountingProvider : sockets::jinet::IHttpsSocketProvider {
    explicit CountingProvider(uint16_t port) {
        result = sockets::jinet::JInetInterface::createHttpsSocketProvider(0, {""}, {"localhost"}, {port}, inner);
    }
    VrResultCode connectToServer(sockets::jscheduler::IScheduler* scheduler, vruint32 timeoutMs,
                                 const sockets::jinet::ISocketConnectListenerPtr& listener,
                                 sockets::jinet::ISocketConnectorPtr& out, vrint32 index) override {
        ++connects;
        return inner->connectToServer(scheduler, timeoutMs, listener, out, index);
    }
    VrResultCode result;
    sockets::jinet::IHttpsSocketProviderPtr inner;
    int connects = 0;
};

// One host on a scheduler the test runs, with its manager's reports.
class HostRig {
public:
    explicit HostRig(uint16_t port) : provider(std::make_shared<CountingProvider>(port)) {}

    // Until the host reports its connect; false unless it connected.
    bool connect() {
        EXPECT_TRUE(InetAPI::isStarted());
        EXPECT_EQ(2000, provider->result);
        if (!provider->inner) return false;
        comm::http::IHttpsManagedHostPtr made;
        if (comm::http::HttpsManagedHostFactory().createHost(&scheduler, manager, made).isError()) return false;
        host = std::dynamic_pointer_cast<comm::http::HttpsRequestHost>(made);
        host->connect(provider);
        if (!runUntil(scheduler, [this]() { return !manager->reports.empty(); }, 60000)) return false;
        if (manager->last() != "connected") return false;
        host->park();
        return true;
    }

    // Runs one exchange to its end: the listener heard it (or it was cancelled) and the host
    // reported back. A released host is parked again, as its manager does.
    std::shared_ptr<RecordingExchangeListener> exchange(
        vruint32 method, const std::string& uri,
        const std::shared_ptr<comm::http::IHttpBodyUploadInternal>& body = NULL, vruint32 timeoutMs = 30000,
        bool cancelAtOnce = false) {
        auto listener = std::make_shared<RecordingExchangeListener>();
        comm::http::HttpRequestInfo info;
        info.method = method;
        info.host = "localhost";
        info.uri = uri.c_str();
        request = std::make_shared<comm::http::HttpsExchangeRequest>(info, body, timeoutMs, nullptr, listener);
        const size_t before = manager->reports.size();
        host->unpark();
        host->assignRequest(request);
        if (cancelAtOnce) request->cancel();
        bool ended = runUntil(scheduler, [&]() {
            return manager->reports.size() > before && (cancelAtOnce || listener->count() > 0);
        }, 120000);
        EXPECT_TRUE(ended) << uri;
        if (manager->last() == "released") host->park();
        return listener;
    }

    sockets::jscheduler::JScheduler scheduler;
    std::shared_ptr<RecordingHostListener> manager = std::make_shared<RecordingHostListener>();
    std::shared_ptr<CountingProvider> provider;
    std::shared_ptr<comm::http::HttpsRequestHost> host;
    std::shared_ptr<comm::http::HttpsExchangeRequest> request;
};

}  // namespace vrtest
