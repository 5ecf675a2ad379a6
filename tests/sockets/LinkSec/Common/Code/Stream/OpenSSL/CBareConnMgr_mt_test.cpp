// Several threads handshaking on one manager at once against nginx, each then fetching a page
// over its own connection: the shared context, the verify callback and the manager's mutex under
// parallel use.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CBareConnMgr.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrTlsPumpTestUtil.h"

using linksec::IConnection;
using linksec::stream::IBareConnMgr;

TEST(CBareConnMgrMtTest, ParallelHandshakesOnOneManager) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed (scripts/install-deps.sh)";
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Mt Root", vrtest::CertKeyType::eRsa2048);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::MintedCert leaf = vrtest::mintLeaf(spec, root);
    vrtest::writeServerFiles(dir, leaf, {}, "server");
    // The file holds only the root that signed the server's certificate. It is what the managers
    // find as the system store through SSL_CERT_FILE.
    vrtest::writePemFile(dir.file("os.pem"), {&root});
    // Half the threads are trusted through the CA block, half through the "system" store.
    vrtest::ScopedEnv osFile("SSL_CERT_FILE", dir.file("os.pem"));
    vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"));
    {
        std::ofstream out(nginx.root() + "/page.txt");
        out << "parallel page";
    }

    std::shared_ptr<IBareConnMgr> manager = vrtest::bareConnManager(root);
    ASSERT_TRUE(manager);
    // This CA signed nothing that the server shows. A manager built on it can accept the server
    // only through the system store, so a success there proves that path.
    vrtest::MintedCert other = vrtest::mintRootCa("Mt Other");
    std::shared_ptr<IBareConnMgr> systemOnly = vrtest::bareConnManager(other);
    ASSERT_TRUE(systemOnly);

    const int kThreads = 8;
    const int kRounds = 4;
    // The threads add to these counters without a lock, hence the atomics. They are read only
    // after the joins.
    std::atomic<int> handshakes(0);
    std::atomic<int> pages(0);
    std::atomic<int> rejected(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is taken by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                IBareConnMgr& mgr = (t % 2 == 0) ? *manager : *systemOnly;
                // Every fourth connection names a host the certificate does not hold.
                const char* host = (t + round) % 4 == 3 ? "wrong.example" : "localhost";
                std::shared_ptr<IConnection> connection;
                // A failure here raises no counter. It still shows, because the sums at the end
                // then fall short.
                if (mgr.createConnection(VrMemBlock(), VrString(host), connection).getCode() != VrError::eNoError)
                    continue;
                vrtest::TlsPump pump(*connection, nginx.connect());
                VrResult result = pump.handshake();
                if (result.getCode() == VrSecurityError::eBadCertificate) {
                    ++rejected;
                    continue;
                }
                if (result.getCode() != VrError::eNoError) continue;
                ++handshakes;
                // "Connection: close" makes the server end the stream after the page, so the
                // receive below has an end to run to.
                if (pump.send("GET /page.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n") !=
                    VrError::eNoError)
                    continue;
                std::string response;
                pump.receive(response, (size_t)-1, 30000);
                // The blank line in the pattern ties the text to the start of the body, not to
                // some header.
                if (response.find("\r\n\r\nparallel page") != std::string::npos) ++pages;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // In four rounds in a row, t + round leaves the remainder 3 exactly once: thread 0 in round 3,
    // thread 1 in round 2. That makes 8 of the 32 connections rejected and 24 accepted. kRounds
    // has to stay a multiple of 4 for these sums to hold.
    EXPECT_EQ(kThreads * kRounds / 4, rejected.load());
    EXPECT_EQ(kThreads * kRounds * 3 / 4, handshakes.load()) << nginx.errors();
    EXPECT_EQ(handshakes.load(), pages.load());
}
