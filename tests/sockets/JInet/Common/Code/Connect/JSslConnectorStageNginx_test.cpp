// "TCP connect" and "SSL" on one connect manager against nginx (TLS 1.2, a chain minted here),
// then an HTTP exchange over the TLS-filtered socket: a 10 MiB file arrives with the same
// SHA-256 over 127.0.0.1 and ::1, and nginx closing after its answer ends the next read with
// 2014.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "JDirectConnectorStage.h"
#include "JHttp11Policy.h"
#include "JHttpExchangeTestUtil.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"
#include "JSocketCreator.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorFactory.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"

using namespace sockets::jscheduler;
using namespace sockets::jinet;
using namespace sockets::jhttp;

// Mints a root, an intermediate and a leaf for localhost, starts one nginx with them, and runs the
// same exchange once per loopback family. In each round a fresh connect manager is shared by two
// stages of one director: the direct stage opens the socket, the TLS stage then shakes hands over
// it, and the HTTP exchange uses the socket the manager holds. The TLS factory, nginx and the file
// are common to both rounds. The stages must be added in this order, since the handshake needs a
// connected socket.
TEST(JSslConnectorStageNginx, TenMebibytesOverTheTlsChannel) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Nginx Root", vrtest::CertKeyType::eRsa2048);
    vrtest::MintedCert mid = vrtest::mintIntermediateCa("Nginx Intermediate", root);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::MintedCert leaf = vrtest::mintLeaf(spec, mid);
    // The intermediate goes out with the leaf because the client is given only the root; without
    // it no path from leaf to root could be built.
    vrtest::writeServerFiles(dir, leaf, {&mid}, "server");
    vrtest::writePemFile(dir.file("os.pem"), {&root});
    vrtest::ScopedEnv osFile("SSL_CERT_FILE", dir.file("os.pem"));

    const bool ipv6 = vrtest::haveLoopback(AF_INET6);
    vrtest::NginxOptions options;
    options.listenIpv6 = ipv6;
    vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"), options);
    const std::string data = vrtest::patternBytes(10 * 1024 * 1024);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx is asked for it. At most 16384 bytes fit in a TLS record, so the 10485760
    // bytes need at least 640 records.
    std::ofstream(nginx.root() + "/ten.bin", std::ios::binary) << data;
    JSslConnectorFactory factory(vrtest::bareConnManager(root));

    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        if (family == AF_INET6 && !ipv6) continue;  // IPv6 off here
        JScheduler scheduler;
        IPV4 ip4 = 0;
        IPV6 ip6;
        // Only the address of this round's family is filled in below; the other one stays zero.
        memset(&ip6, 0, sizeof(ip6));
        if (family == AF_INET)
            inet_pton(AF_INET, "127.0.0.1", &ip4);
        else
            inet_pton(AF_INET6, "::1", &ip6);
        std::shared_ptr<JSocketConnectManager> manager;
        ASSERT_EQ(VrError::eNoError, JSocketConnectManager::create(manager).getCode());
        manager->setSocketCreator(std::make_shared<JTcpSocketCreator>(false));
        auto direct = std::make_shared<JDirectConnectorStage>(false, family == AF_INET6, false);
        direct->setTarget(std::make_shared<JAddress>(IAddressResolverPtr(), VrString(""), ip4, ip6), nginx.port());
        direct->setConnectManager(manager);
        std::shared_ptr<JSslConnectorStage> tls;
        // The socket goes to a literal address, so the name to check the certificate against is
        // given here and has to match the leaf.
        ASSERT_EQ(VrError::eNoError, factory.createConnector(VrMemBlock(), VrString("localhost"), tls).getCode());
        tls->setConnectManager(manager);
        auto run = vrtest::DirectorRun::create();
        run->director->addStage(direct);
        run->director->addStage(tls);
        VrResult r = run->run(scheduler);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << nginx.errors();
        EXPECT_EQ(17u, manager->getFlags());

        vrtest::AsyncConsumer consumer;
        vrtest::getOverChannel(scheduler, manager, "localhost", "/ten.bin", consumer, true);
        ASSERT_TRUE(consumer.done());
        EXPECT_TRUE(consumer.completed) << consumer.result.getMessage();
        EXPECT_EQ(200u, consumer.status);
        EXPECT_EQ(data.size(), consumer.body.size());
        // Comparing digests keeps a mismatch from printing 10 MiB; the size check before it tells
        // a short body from a corrupted one.
        EXPECT_EQ(vrtest::sha256Hex(data), vrtest::sha256Hex(consumer.body));

        // nginx closes after its answer: the next read ends with 2014, nothing after the last byte.
        std::string rest;
        r = vrtest::readUpTo(*manager->getSocket(), rest, 1, 10000);
        EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
        EXPECT_TRUE(rest.empty());
    }
}
