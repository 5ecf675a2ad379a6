// The TLS stage and its factory against the Python TLS fixture and scripted plain peers on
// loopback: failures with their codes and texts, a server flight longer than one read, readiness
// without the readable bit, cancel mid-handshake, and no socket monitoring left behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JInetConfig.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorFactory.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using namespace sockets::jscheduler;
using sockets::jinet::ISslConnectorFactory;
using sockets::jinet::JSslConnectorFactory;
using sockets::jinet::JSslConnectorStage;

namespace {

// Drives a TLS stage through a director of its own and checks the outcome, the message and the
// number of sockets still monitored. Most tests get the stage from the factory and run it to its
// end with handshake(), against a server started by serve(). The readiness and cancel tests call
// prepare() and start the director themselves, so that they can act on a socket pair while the
// handshake is still open. The last test puts a fake connection under the stage to reach a state a
// real TLS library does not produce.
vrtest::CertSpec rsaLeaf(const std::string& host) {
    vrtest::CertSpec spec = vrtest::CertSpec::server(host);
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    return spec;
}

// Messages can carry several lines joined by a newline and a tab, the innermost cause last. The
// text after the last such pair is returned, so "a\n\tb" gives "b"; text without the pair comes
// back whole.
std::string lastLine(const std::string& text) {
    size_t at = text.rfind("\n\t");
    return at == std::string::npos ? text : text.substr(at + 2);
}

// The two root certificates are made once for the suite, which spares each test the RSA key
// generation. Everything else is built anew for each test.
class JSslConnectorStageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new vrtest::MintedCert(vrtest::mintRootCa("Stage Root", vrtest::CertKeyType::eRsa2048));
        other = new vrtest::MintedCert(vrtest::mintRootCa("Other Root", vrtest::CertKeyType::eRsa2048));
    }
    static void TearDownTestSuite() {
        delete root;
        delete other;
    }

    void SetUp() override {
        vrtest::writePemFile(dir.file("os.pem"), {root});
        osFile.reset(new vrtest::ScopedEnv("SSL_CERT_FILE", dir.file("os.pem")));
        // This directory name is never created, so a CA directory of the machine cannot add
        // trusted roots next to the one in os.pem.
        osDir.reset(new vrtest::ScopedEnv("SSL_CERT_DIR", dir.file("none")));
        factory = std::make_shared<JSslConnectorFactory>(vrtest::bareConnManager(*root));
    }

    // The fixture in mode, serving leaf (and chain); the stage made by the factory.
    std::unique_ptr<vrtest::TlsFixtureServer> serve(const std::string& mode, const vrtest::MintedCert& leaf,
                                                    const std::vector<const vrtest::MintedCert*>& chain = {}) {
        // The file names are fixed, so a second call in one test overwrites the certificate and
        // key of the first.
        vrtest::writeServerFiles(dir, leaf, chain, "server");
        std::unique_ptr<vrtest::TlsFixtureServer> server(
            new vrtest::TlsFixtureServer(mode, dir.file("server.crt"), dir.file("server.key")));
        // A gtest ASSERT needs a function returning void, so a server that did not start is only
        // recorded here and the pointer is still returned.
        EXPECT_TRUE(server->ok());
        return server;
    }

    // The factory's stage over a manager holding socket, in a director of its own (not started).
    void prepare(const std::shared_ptr<JSocket>& socket, ISslConnectorFactory& maker) {
        VrResult made = maker.createConnector(VrMemBlock(), VrString("localhost"), stage);
        ASSERT_EQ(VrError::eNoError, made.getCode()) << made.getMessage();
        ASSERT_TRUE(stage);
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        // The stage finds its socket through the manager, so this has to happen before the
        // director starts.
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
    }
    VrResult handshake(const std::shared_ptr<JSocket>& socket) {
        prepare(socket, *factory);
        // An ASSERT that fails in prepare() leaves only prepare(), not the test. A run that was
        // never made is turned into an error here instead of being dereferenced.
        if (!run) return VrResult(VrError::eUnexpected);
        return run->run(scheduler);
    }

    static vrtest::MintedCert* root;
    static vrtest::MintedCert* other;
    // Members are destroyed in reverse order, so the directory outlives the environment entries
    // and the factory that refer to its files.
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::ScopedEnv> osFile;
    std::unique_ptr<vrtest::ScopedEnv> osDir;
    std::shared_ptr<JSslConnectorFactory> factory;
    // Declared ahead of the stage, the holder and the run, so the scheduler is still alive when
    // they are destroyed.
    JScheduler scheduler;
    std::shared_ptr<JSslConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
};

vrtest::MintedCert* JSslConnectorStageTest::root = NULL;
vrtest::MintedCert* JSslConnectorStageTest::other = NULL;

}  // namespace

TEST_F(JSslConnectorStageTest, FactoryMakesStagesOverNewConnections) {
    EXPECT_EQ(122, factory->getServiceId());
    std::shared_ptr<JSslConnectorStage> a, b;
    ASSERT_EQ(VrError::eNoError, factory->createConnector(VrMemBlock(), VrString("localhost"), a).getCode());
    ASSERT_EQ(VrError::eNoError, factory->createConnector(VrMemBlock(), VrString("localhost"), b).getCode());
    ASSERT_TRUE(a && b);
    // Each stage needs a TLS connection of its own, because handshake state cannot be shared
    // between two sockets.
    EXPECT_NE(a->getConnection(), b->getConnection());
    EXPECT_EQ(16u, a->getStageFlags());
    // The configuration keeps it in its TLS connector slot.
    sockets::jinet::JInetConfig config;
    EXPECT_EQ(VrError::eNoError, config.setSslConnectorFactory(factory));
    EXPECT_EQ(factory, config.getSslConnectorFactory());

    // Without a connection manager: a failure, and out is left alone.
    JSslConnectorFactory none(NULL);
    // The output starts out holding a real stage, so both clearing and replacing it on failure
    // would show in the last check.
    std::shared_ptr<JSslConnectorStage> kept = a;
    VrResult r = none.createConnector(VrMemBlock(), VrString("localhost"), kept);
    EXPECT_EQ(VrError::eNotInitialized, r.getCode());
    EXPECT_EQ(a, kept);
}

TEST_F(JSslConnectorStageTest, CompletesAndLeavesNoMonitoring) {
    std::unique_ptr<vrtest::TlsFixtureServer> server = serve("record-after-finished", vrtest::mintLeaf(rsaLeaf("localhost"), *root));
    VrResult r = handshake(server->socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    // The director has to report exactly once; a second report after success would make this 2.
    EXPECT_EQ(1, run->reports);
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}

TEST_F(JSslConnectorStageTest, ServerClosingMidHandshake) {
    std::unique_ptr<vrtest::TlsFixtureServer> server = serve("close-in-handshake", vrtest::mintLeaf(rsaLeaf("localhost"), *root));
    VrResult r = handshake(server->socket);
    EXPECT_EQ(VrNetworkError::eSSLError, r.getCode()) << r.getMessage();
    // The outer code says that TLS failed, while the last line of the message keeps the socket's
    // reason: 2014, the end of the stream.
    EXPECT_EQ("Failed to read SSL response, code=2014", lastLine(r.getMessage()));
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}

TEST_F(JSslConnectorStageTest, CertificateFailuresKeepTheTlsCode) {
    struct Case {
        const char* name;
        vrtest::MintedCert leaf;
        bool trustOther;
    };
    std::vector<Case> cases = {
        {"untrusted", vrtest::mintLeaf(rsaLeaf("localhost"), *root), true},
        {"expired", vrtest::mintLeaf(rsaLeaf("localhost").expired(), *root), false},
        {"misnamed", vrtest::mintLeaf(rsaLeaf("elsewhere.test"), *root), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trustOther) {
            vrtest::writePemFile(dir.file("os.pem"), {other});
            factory = std::make_shared<JSslConnectorFactory>(vrtest::bareConnManager(*other));
        }
        std::unique_ptr<vrtest::TlsFixtureServer> server = serve("record-after-finished", c.leaf);
        VrResult r = handshake(server->socket);
        EXPECT_EQ(VrSecurityError::eBadCertificate, r.getCode()) << r.getMessage();
        // The read-failure text belongs to a socket that ended or broke. Finding it here would
        // mean that the stage had hidden the certificate error behind a read error.
        EXPECT_EQ(std::string::npos, std::string(r.getMessage()).find("Failed to read SSL response"));
        EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    }
}

TEST_F(JSslConnectorStageTest, PlainTextInPlaceOfServerHello) {
    std::unique_ptr<vrtest::TlsFixtureServer> server = serve("plain-garbage", vrtest::mintLeaf(rsaLeaf("localhost"), *root));
    VrResult r = handshake(server->socket);
    // The TLS layer's failure, not a read failure of the stage.
    EXPECT_EQ(VrError::eSomeError, r.getCode()) << r.getMessage();
    EXPECT_EQ(std::string::npos, std::string(r.getMessage()).find("Failed to read SSL response")) << r.getMessage();
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
}

TEST_F(JSslConnectorStageTest, ServerFlightLongerThanOneRead) {
    std::vector<vrtest::MintedCert> cas;
    cas.push_back(*root);
    // Each intermediate is signed by the one before it, so cas ends up as the root at index 0 and
    // the intermediates at 1 to 5.
    for (int i = 0; i < 5; ++i) cas.push_back(vrtest::mintIntermediateCa("Stage Intermediate " + std::to_string(i), cas.back()));
    std::vector<const vrtest::MintedCert*> chain;
    // Pointers are taken only now that cas has stopped growing, since a reallocation would leave
    // them dangling. The order is 5, 4, 3, 2, 1: the leaf's issuer first, each next one signing
    // the one before, and the root left out. Stopping at 1 also keeps the unsigned index from
    // wrapping below zero.
    for (size_t i = cas.size() - 1; i >= 1; --i) chain.push_back(&cas[i]);
    vrtest::MintedCert leaf = vrtest::mintLeaf(rsaLeaf("localhost"), cas.back());
    size_t flight = leaf.der().size();
    for (const vrtest::MintedCert* c : chain) flight += c->der().size();
    // Guards the premise of the test. Only the DER bytes of the certificates are counted, so with
    // the message headers the real flight is longer still.
    ASSERT_GT(flight, 4096u);

    std::unique_ptr<vrtest::TlsFixtureServer> server = serve("record-after-finished", leaf, chain);
    VrResult r = handshake(server->socket);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::string got;
    // The text "first record: " is 14 bytes long. Reading it from the socket after the handshake
    // shows that application data following the handshake is still there for the next reader and
    // was not swallowed by the stage.
    r = vrtest::readUpTo(*server->socket, got, 14);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("first record: ", got);
}

TEST_F(JSslConnectorStageTest, ReadinessWithoutTheReadableBitDoesNothing) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, *factory);
    // Only starts the run; unlike handshake(), it does not wait for the end, so the test can step
    // in while the stage waits for the server.
    run->director->start(&scheduler, 20000);
    // The ClientHello went out; the peer answers with bytes the handshake cannot take.
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 5000));
    ASSERT_TRUE(vrtest::sendAll(pair.far, "not a server hello"));
    // The bytes must have arrived before the event is sent by hand, otherwise a stage that wrongly
    // read on any event could find nothing and pass.
    ASSERT_TRUE(vrtest::waitDescriptor(pair.socket->getDescriptor(), POLLIN, 5000));
    ISocketEvent* events = (ISocketEvent*)stage.get();
    // Called directly instead of through the scheduler, so the test picks the bits. Data is
    // waiting, and its first byte is "n" where a TLS handshake record starts with 0x16, so reading
    // it now would end the run with a failure.
    events->handleSocketEvent(pair.socket, ISocketEvent::eWritable | ISocketEvent::eException);
    EXPECT_EQ(vrtest::DirectorRun::eRunning, run->outcome);
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());
    // The readable event reads them and fails.
    run->wait(scheduler, 10000);
    EXPECT_EQ(vrtest::DirectorRun::eFailed, run->outcome);
}

TEST_F(JSslConnectorStageTest, CancelMidHandshakeReportsNothing) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket, *factory);
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 5000));
    // Shows that the stage really was waiting on the socket, so that the zero after the cancel
    // means something.
    EXPECT_EQ(1u, scheduler.getMonitor().getActiveCount());
    stage->cancel();
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    // Bytes that arrive now start no step, and nothing is reported.
    ASSERT_TRUE(vrtest::sendAll(pair.far, "late bytes"));
    // Gives the scheduler 20 turns in which a leftover registration could deliver the bytes to the
    // stage.
    for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
    // The cancel goes to the stage alone, so the director hears nothing and its run stays open.
    EXPECT_EQ(vrtest::DirectorRun::eRunning, run->outcome);
    EXPECT_EQ(0, run->reports);
    size_t got = 0;
    uint8_t buffer[16];
    EXPECT_EQ(VrError::eNoError, pair.socket->read(buffer, sizeof(buffer), got).getCode());
    // All 10 bytes of "late bytes" are still in the socket: the stage read none of them, and the
    // cancel did not close the socket.
    EXPECT_EQ(10u, got);
}

namespace {

// A connection whose handshake asks for more while taking only part of its input, which a
// sound TLS library never does: the stage must not lose those bytes silently.
class HalfReadingConnection : public linksec::IConnection {
public:
    VrResultCode protect(VrMemReader&, VrMemWriter&) override { return VrError::eNotImplemented; }
    VrResultCode process(VrMemReader&, VrMemWriter&) override { return VrError::eNotImplemented; }
    // The first call ignores its input, writes a 5-byte hello and asks for more, which makes the
    // stage send and then wait. Later calls take half of what they are given and again ask for
    // more: of the 12 bytes in "server bytes", 6 are skipped and 6 stay unread.
    VrResult handshake(VrMemReader& input, VrMemWriter& output) override {
        if (!helloSent) {
            helloSent = true;
            output.write("hello", 5);
            return VrResult(VrError::eIncomplete);
        }
        input.skip(input.getRemaining() / 2);
        return VrResult(VrError::eIncomplete);
    }
    VrResult shutdown(VrMemWriter&) override { return VrResult(VrError::eNoError); }
    VrResult isPeerVerified(bool& out) override {
        out = false;
        return VrResult(VrError::eNoError);
    }
    VrResult isSessionReused() override { return VrResult(VrStatus::eNo); }
    VrResult getProtocolVersion(vruint32& out) override {
        out = 0;
        return VrResult(VrError::eNoError);
    }
    vruint32 getMode() override { return 2; }
    bool helloSent = false;
};

}  // namespace

TEST_F(JSslConnectorStageTest, InputLeftUnreadByAnIncompleteStepFails2020) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    vrtest::LogCapture capture;
    // Built directly rather than by the factory, because this is where the fake connection can be
    // passed in.
    auto stageOver = std::make_shared<JSslConnectorStage>(std::make_shared<HalfReadingConnection>());
    auto manager = std::make_shared<JSocketSimpleManager>();
    manager->setSocket(pair.socket);
    stageOver->setConnectManager(manager);
    run = vrtest::DirectorRun::create();
    run->director->addStage(stageOver);
    run->director->start(&scheduler, 20000);
    ASSERT_TRUE(vrtest::sendAll(pair.far, "server bytes"));
    VrResult r = run->wait(scheduler, 10000);
    EXPECT_EQ(VrError::eUnexpected, r.getCode());
    EXPECT_STREQ("Unexpected data left unread after incomplete SSL handshake", r.getMessage());
    EXPECT_TRUE(capture.has(3, "JSslConnectorStage: Unexpected data left unread after incomplete SSL handshake"));
    // Only the first 5 bytes are compared, which shows that the first step's output reached the
    // peer before the run failed.
    EXPECT_EQ("hello", vrtest::receiveUntilClosed(pair.far, 200).substr(0, 5));
}
