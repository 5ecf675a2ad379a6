// The TLS socket filter against real peers on loopback: openssl s_server for bulk data both ways
// and a peer that stops reading, the Python TLS fixture for records cut where the tests need
// them (behind the last handshake message, split in two, close-notify followed by junk).
// The handshake runs through the TLS stage on a connect manager that holds the socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "JSocketConnectManager.h"
#include "JSocketFilterSSL.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrOpensslServerTestUtil.h"

using namespace sockets::jscheduler;
using sockets::jinet::JSocketFilterSSL;
using sockets::jinet::JSslConnectorStage;

namespace {

std::string pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>('0' + (x >> 16) % 64);
    }
    return out;
}

class JSocketFilterSSLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new vrtest::MintedCert(vrtest::mintRootCa("Filter Root", vrtest::CertKeyType::eRsa2048));
        vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        leaf = new vrtest::MintedCert(vrtest::mintLeaf(spec, *root));
    }
    static void TearDownTestSuite() {
        delete root;
        delete leaf;
    }

    void SetUp() override {
        // Nothing but the test's own root is trusted.
        vrtest::writePemFile(dir.file("os.pem"), {root});
        osFile.reset(new vrtest::ScopedEnv("SSL_CERT_FILE", dir.file("os.pem")));
        vrtest::writeServerFiles(dir, *leaf, {}, "server");
        manager = vrtest::bareConnManager(*root);
    }

    // The TLS stage over a manager that already holds the connected socket.
    VrResult handshake(const std::shared_ptr<JSocket>& socket) {
        std::shared_ptr<linksec::IConnection> connection;
        VrResult created = manager->createConnection(VrMemBlock(), VrString("localhost"), connection);
        if (created.isError()) return created;
        auto holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage = std::make_shared<JSslConnectorStage>(connection);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
        return run->run(scheduler);
    }

    std::unique_ptr<vrtest::OpensslServer> sServer() {
        return std::unique_ptr<vrtest::OpensslServer>(new vrtest::OpensslServer(
            dir, {"-quiet", "-tls1_2", "-cert", dir.file("server.crt"), "-key", dir.file("server.key")}));
    }
    // Once the server answers connects (a first probe connection waits for that).
    std::shared_ptr<JSocket> connectTo(const vrtest::OpensslServer& server) {
        int probe = server.connect();
        if (probe < 0) return NULL;
        ::close(probe);
        return vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, server.port()), -1);
    }

    static vrtest::MintedCert* root;
    static vrtest::MintedCert* leaf;
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::ScopedEnv> osFile;
    std::shared_ptr<linksec::stream::IBareConnMgr> manager;
    JScheduler scheduler;
    std::shared_ptr<JSslConnectorStage> stage;
    std::shared_ptr<vrtest::DirectorRun> run;
};

vrtest::MintedCert* JSocketFilterSSLTest::root = NULL;
vrtest::MintedCert* JSocketFilterSSLTest::leaf = NULL;

}  // namespace

TEST_F(JSocketFilterSSLTest, OneMebibyteEachWayWithOpensslServer) {
    std::unique_ptr<vrtest::OpensslServer> server = sServer();
    auto socket = connectTo(*server);
    ASSERT_TRUE(socket);
    VrResult r = handshake(socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << server->errors();

    const std::string up = pattern(1 << 20, 1);
    r = vrtest::writeAll(*socket, up);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    ASSERT_TRUE(server->waitForOutput(up.size(), 30000));
    EXPECT_TRUE(server->output() == up);

    const std::string down = pattern(1 << 20, 2);
    ASSERT_TRUE(server->writeStdin(down));
    std::string got;
    r = vrtest::readUpTo(*socket, got, down.size());
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(down.size(), got.size());
    EXPECT_TRUE(got == down);
}

TEST_F(JSocketFilterSSLTest, PeerThatStopsReading) {
    std::unique_ptr<vrtest::OpensslServer> server = sServer();
    auto socket = connectTo(*server);
    ASSERT_TRUE(socket);
    socket->setOption(JSocket::eOptionSendBuffer, 16384);
    VrResult r = handshake(socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage() << server->errors();

    ASSERT_EQ(0, kill(server->pid(), SIGSTOP));
    // Write until the kernel takes no more: the records of that write stay pending.
    const std::string block = pattern(32768, 3);
    std::string sent;
    bool pending = false;
    for (int i = 0; i < 4096 && !pending; ++i) {
        size_t written = 0;
        r = socket->write(reinterpret_cast<const uint8_t*>(block.data()), block.size(), written);
        if (r.getCode() == VrError::eTimeout) {
            EXPECT_EQ(0u, written);
            pending = true;
            break;
        }
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        ASSERT_EQ(block.size(), written);
        sent += block;
        pending = socket->flush().getCode() != VrNetworkStatus::eFlushAll;
    }
    ASSERT_TRUE(pending);
    // A write while records are pending answers 2024 with nothing written.
    size_t written = 99;
    r = socket->write(reinterpret_cast<const uint8_t*>("more"), 4, written);
    EXPECT_EQ(VrError::eTimeout, r.getCode());
    EXPECT_EQ(0u, written);
    EXPECT_NE(VrNetworkStatus::eFlushAll, socket->flush().getCode());

    ASSERT_EQ(0, kill(server->pid(), SIGCONT));
    r = vrtest::writeAll(*socket, "tail");
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    sent += "tail";
    // Every byte arrives once, in order.
    ASSERT_TRUE(server->waitForOutput(sent.size(), 30000));
    EXPECT_EQ(sent.size(), server->output().size());
    EXPECT_TRUE(server->output() == sent);
}

TEST_F(JSocketFilterSSLTest, RecordBehindTheLastHandshakeMessageIsReadIntact) {
    vrtest::TlsFixtureServer server("record-after-finished", dir.file("server.crt"), dir.file("server.key"));
    ASSERT_TRUE(server.ok());
    VrResult r = handshake(server.socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();

    const std::string first = "first record: " + std::string(200, 'R');
    std::string got;
    r = vrtest::readUpTo(*server.socket, got, first.size());
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(first, got);

    // Later records go the usual way.
    ASSERT_EQ(VrError::eNoError, vrtest::writeAll(*server.socket, "echo me").getCode());
    got.clear();
    r = vrtest::readUpTo(*server.socket, got, 7);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("echo me", got);
}

TEST_F(JSocketFilterSSLTest, RecordAndCloseNotifyBehindTheLastHandshakeMessage) {
    vrtest::TlsFixtureServer server("record-and-close", dir.file("server.crt"), dir.file("server.key"));
    ASSERT_TRUE(server.ok());
    VrResult r = handshake(server.socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();

    // The record in small reads, then the end the close-notify gave, also on later reads.
    const std::string first = "first record: " + std::string(200, 'R');
    std::string got;
    uint8_t buffer[64];
    for (int i = 0; i < 100 && got.size() < first.size(); ++i) {
        size_t n = 0;
        r = server.socket->read(buffer, sizeof(buffer), n);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        got.append(reinterpret_cast<char*>(buffer), n);
    }
    EXPECT_EQ(first, got);
    for (int i = 0; i < 2; ++i) {
        size_t n = 99;
        r = server.socket->read(buffer, sizeof(buffer), n);
        EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
        EXPECT_EQ(0u, n);
    }
}

namespace {

class ReadableListener : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) override {
        if (mask & ISocketEvent::eReadable) ++readable;
    }
    int readable = 0;
};

}  // namespace

// The server keeps the connection open after its close-notify: only the filter knows of the end,
// and an asynchronous reader must still hear of it rather than wait out its time-out.
TEST_F(JSocketFilterSSLTest, CloseNotifyBehindTheLastHandshakeMessageReachesAnAsyncReader) {
    struct Case {
        const char* mode;
        std::string first;
    };
    const Case cases[] = {{"close-after-finished", ""}, {"record-and-close", "first record: " + std::string(200, 'R')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        vrtest::TlsFixtureServer server(c.mode, dir.file("server.crt"), dir.file("server.key"));
        ASSERT_TRUE(server.ok());
        VrResult r = handshake(server.socket);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();

        uint8_t buffer[512];
        std::string got;
        auto listener = std::make_shared<ReadableListener>();
        for (int i = 0; i < 100; ++i) {
            listener->readable = 0;
            ASSERT_EQ(VrError::eNoError, server.socket->monitor(&scheduler, ISocketEvent::eReadable, listener).getCode());
            ASSERT_TRUE(vrtest::runUntil(scheduler, [&]() { return listener->readable > 0; }, 10000));
            size_t n = 0;
            r = server.socket->read(buffer, 64, n);
            got.append(reinterpret_cast<char*>(buffer), n);
            if (r.getCode() != VrError::eNoError) break;
        }
        server.socket->monitor(&scheduler, 0, std::weak_ptr<ISocketEvent>());
        EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
        EXPECT_EQ(c.first, got);
    }
}

TEST_F(JSocketFilterSSLTest, PartialRecordReads2024) {
    vrtest::TlsFixtureServer server("split-record", dir.file("server.crt"), dir.file("server.key"));
    ASSERT_TRUE(server.ok());
    VrResult r = handshake(server.socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();

    // The first 3 bytes of the record are there: nothing to hand out yet.
    ASSERT_EQ(VrError::eNoError, vrtest::writeAll(*server.socket, "ready").getCode());
    ASSERT_TRUE(vrtest::waitDescriptor(server.socket->getDescriptor(), POLLIN, 10000));
    uint8_t buffer[64];
    size_t got = 99;
    r = server.socket->read(buffer, sizeof(buffer), got);
    EXPECT_EQ(VrError::eTimeout, r.getCode());
    EXPECT_EQ(0u, got);

    ASSERT_EQ(VrError::eNoError, vrtest::writeAll(*server.socket, "go").getCode());
    std::string text;
    r = vrtest::readUpTo(*server.socket, text, 5);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("hello", text);
}

TEST_F(JSocketFilterSSLTest, InputLeftUnreadByTheConnectionFails2020) {
    vrtest::TlsFixtureServer server("close-then-junk", dir.file("server.crt"), dir.file("server.key"));
    ASSERT_TRUE(server.ok());
    VrResult r = handshake(server.socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();

    vrtest::LogCapture capture;
    ASSERT_EQ(VrError::eNoError, vrtest::writeAll(*server.socket, "ping").getCode());
    // The close-notify ends the connection's input; the junk behind it stays unread.
    std::string text;
    r = vrtest::readUpTo(*server.socket, text, 1);
    EXPECT_EQ(VrError::eUnexpected, r.getCode()) << r.getMessage();
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(capture.has(3, "LinkSec process failed to consume all data"));
}

TEST_F(JSocketFilterSSLTest, PendingInputIsProcessedAtConstruction) {
    // A connection that never completed its handshake refuses process: the pending bytes are
    // records, never handed to readers as they are.
    std::shared_ptr<linksec::IConnection> connection;
    ASSERT_EQ(VrError::eNoError, manager->createConnection(VrMemBlock(), VrString("localhost"), connection).getCode());
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const char raw[] = "\x17\x03\x03\x00\x05hello";
    VrMemBlock pending(raw, sizeof(raw) - 1);
    VrMemReader reader(pending);
    auto filter = std::make_shared<JSocketFilterSSL>(connection, reader);
    pair.socket->pushFilter(filter);
    uint8_t buffer[64];
    size_t got = 99;
    VrResult r = pair.socket->read(buffer, sizeof(buffer), got);
    // The connection's own failure, not the 2020 of input left over.
    EXPECT_EQ(VrError::ePreconditionFailed, r.getCode()) << r.getMessage();
    EXPECT_EQ(0u, got);

    // No pending bytes: the filter reads from below as usual (nothing there yet).
    VrMemBlock none;
    VrMemReader empty(none);
    vrtest::SocketPair other;
    ASSERT_TRUE(other.ok());
    other.socket->pushFilter(std::make_shared<JSocketFilterSSL>(connection, empty));
    r = other.socket->read(buffer, sizeof(buffer), got);
    EXPECT_EQ(VrError::eTimeout, r.getCode()) << r.getMessage();
}
