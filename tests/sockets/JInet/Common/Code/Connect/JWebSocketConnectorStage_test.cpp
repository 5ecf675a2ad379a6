// The WebSocket upgrade stage: the RFC 6455 key vector with a fixed generator; the handshake with
// Debian's python3-websockets, plain and over the TLS stage, with the server's first frame read
// through the pushed filter; and scripted answers for every refusal, the request's own bytes,
// an exchange failure and cancel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JHttpExchangeTestUtil.h"
#include "JSocketConnectManager.h"
#include "JSocketTestPeer.h"
#include "JSslConnectorFactory.h"
#include "JSslConnectorStage.h"
#include "JSslStageTestUtil.h"
#include "JWebSocketConnectorStage.h"
#include "JWebSocketFilter.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"

using namespace sockets::jscheduler;
using sockets::jhttp::THttpHeaderList;
using sockets::jinet::IWebSocketHandshakeAdvisoryListener;
using sockets::jinet::JSslConnectorFactory;
using sockets::jinet::JSslConnectorStage;
using sockets::jinet::JWebSocketConnectorStage;

namespace {

// Base64 of the sixteen bytes FixedRng hands out. The accept value below is derived from this key,
// so the nonce, the key and the accept value can only be changed together.
const char* const kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Always the nonce of RFC 6455 section 1.3.
class FixedRng : public wexcrypto::IRng {
public:
    // Sixteen bytes is the one count it grants: "the sample nonce" has exactly that length. A
    // stage asking for a longer or shorter nonce gets eBadParameter and its handshake test fails,
    // so the nonce size is pinned here too.
    VrResult randomBytes(size_t count, VrMemWriter& out) override {
        std::string nonce = "the sample nonce";
        if (count != nonce.size()) return VrResult(VrError::eBadParameter);
        return VrResult(out.write(nonce.data(), nonce.size()));
    }
    // The other draws are refused, so a key built from any of them would surface as an error
    // instead of as an unexpected value on the wire.
    VrResult randomBigInt(size_t, std::shared_ptr<wexcrypto::IBigInt>&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt8(uint8_t&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt16(uint16_t&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt32(uint32_t&) override { return VrResult(VrError::eNotImplemented); }
    VrResult randomUInt64(uint64_t&) override { return VrResult(VrError::eNotImplemented); }
};

class FailingRng : public FixedRng {
public:
    // Replaces only the draw that makes the key. The text "no entropy" is looked for in the
    // stage's final message, to show that the cause survives the wrapping.
    VrResult randomBytes(size_t, VrMemWriter&) override { return VrResult(VrError::eSomeError, "no entropy"); }
};

// Stands in for the WebSocket transport's filter: passes every byte through.
class PassThroughFilter : public JSocketFilter {
public:
    // Data, counts and result codes come from _next unchanged. That is what lets a test read raw
    // frame bytes from the socket after the stage has pushed a filter on it.
    VrResult write(const uint8_t* data, size_t length, size_t& written) override { return _next->write(data, length, written); }
    VrResult read(uint8_t* buffer, size_t length, size_t& got) override { return _next->read(buffer, length, got); }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }
};

class HeadersSeen : public IWebSocketHandshakeAdvisoryListener {
public:
    // Counts as well as stores: a refused handshake must still call this once and a cancelled one
    // not at all, which the list alone could not tell from an answer without headers.
    void onHandshakeHeaders(const THttpHeaderList& headers) override {
        ++calls;
        last = headers;
    }
    int calls = 0;
    THttpHeaderList last;
};

// python3-websockets on loopback (TLS with cert and key), `socket` connected to it.
class WebSocketServer : public vrtest::PieceServerProcess {
public:
    // The argument goes onto the command line as it stands: nothing for a plain server, or the
    // certificate path, a blank and the key path for TLS.
    explicit WebSocketServer(const std::string& tls = "") {
        // Debian's interpreter: the package lives there, whatever python3 comes first on PATH.
        launchCommand("/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_server.py " + tls);
    }
};

// Gives the outermost text of a wrapped error, which stands last after a newline and a tab. For
// "cause\n\twrapper" the result is "wrapper"; a message without that separator comes back whole.
std::string lastLine(const std::string& text) {
    size_t at = text.rfind("\n\t");
    return at == std::string::npos ? text : text.substr(at + 2);
}

// Each header in extra must bring its own CRLF, because the final CRLF here is the blank line that
// ends the block. With extra empty that blank line follows the accept header directly. The default
// accept value fits the key made from FixedRng, so a plain response101("") is a sound answer.
std::string response101(const std::string& extra, const std::string& accept = kSampleAccept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n" + extra + "\r\n";
}

class JWebSocketConnectorStageTest : public ::testing::Test {
protected:
    // A stage (fixed key, pass-through filter) over a manager holding socket, in a director.
    void prepare(const std::shared_ptr<JSocket>& socket, const char* protocol = "",
                 const THttpHeaderList& extra = THttpHeaderList()) {
        // A failed ASSERT leaves only this helper, not the calling test, so run may still be null
        // afterwards; scripted() checks for that.
        ASSERT_TRUE(socket);
        // A new listener for each call, so that the count starts at zero for every row of a table
        // test.
        seen = std::make_shared<HeadersSeen>();
        // The true and false passed here come back as the two arguments of the filter maker;
        // PythonWebSocketsServerPlain checks that they arrive in this order.
        VrResult made = JWebSocketConnectorStage::create(VrString("example.test"), VrString("/chat"), VrString(protocol),
                                                         extra, true, false, seen, stage);
        ASSERT_EQ(VrError::eNoError, made.getCode()) << made.getMessage();
        // Without the fixed generator the key would differ on each run and the scripted answers,
        // which carry kSampleAccept, would be refused.
        stage->setRng(std::make_shared<FixedRng>());
        // Keeps a second reference in filter, so a test can see whether the stage got as far as
        // asking for one. Neither this lambda nor prepare() clears an earlier filter; a test that
        // needs a clean start must do so itself.
        stage->setFilterMaker([this](bool messageMode, bool second, std::shared_ptr<JSocketFilter>& out) {
            flags = std::make_pair(messageMode, second);
            out = filter = std::make_shared<PassThroughFilter>();
            return VrResult(VrError::eNoError);
        });
        // The stage is given the manager and not the socket. The TLS test hands this same manager
        // to a second stage so that both work on one connection.
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
    }
    VrResult scripted(const std::string& response, const char* protocol = "",
                      const THttpHeaderList& extra = THttpHeaderList()) {
        server.reset(new vrtest::HttpScriptServer({{{response}, {}}}));
        EXPECT_TRUE(server->ok());
        prepare(server->socket, protocol, extra);
        // When prepare() gave up before making a run, the result is a code that no caller expects,
        // so the test fails instead of dereferencing null.
        return run ? run->run(scheduler, 20000) : VrResult(VrError::eUnexpected);
    }

    // The answer written by the test itself on a socket pair, once the request has come.
    VrResult answered(const std::string& response, const THttpHeaderList& extra = THttpHeaderList()) {
        pair.reset(new vrtest::SocketPair());
        EXPECT_TRUE(pair->ok());
        // Table rows share the fixture, so the filter of an accepted row would still be set when a
        // later refused row expects none.
        filter.reset();
        prepare(pair->socket, "", extra);
        // Only started, not run to its end: the answer has to be written by this same thread
        // between the request and the result.
        run->director->start(&scheduler, 20000);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The descriptor is polled with a zero timeout and the scheduler gets the waiting time. A
        // blocking wait here would never end early, because the stage can only send its request
        // from within runOnce().
        while (!vrtest::waitDescriptor(pair->far, POLLIN, 0) && std::chrono::steady_clock::now() < until)
            scheduler.runOnce(5);
        EXPECT_TRUE(vrtest::sendAll(pair->far, response));
        return run->wait(scheduler, 10000);
    }

    // Declared first and therefore destroyed last: the run and the stage were started on this
    // scheduler by address and must be gone before it.
    JScheduler scheduler;
    std::unique_ptr<vrtest::SocketPair> pair;
    std::unique_ptr<vrtest::HttpScriptServer> server;
    std::shared_ptr<HeadersSeen> seen;
    std::shared_ptr<JWebSocketConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
    // Null until a filter maker of these tests has been called, so it doubles as the sign that the
    // handshake was accepted.
    std::shared_ptr<PassThroughFilter> filter;
    std::pair<bool, bool> flags;
};

}  // namespace

TEST(JWebSocketKey, SampleNonceOfRfc6455) {
    FixedRng rng;
    VrString key, accept;
    // makeKey yields both the key to send and the accept value to expect for it, so the derivation
    // can be checked without a socket or a stage.
    ASSERT_EQ(VrError::eNoError, JWebSocketConnectorStage::makeKey(rng, key, accept).getCode());
    EXPECT_STREQ(kSampleKey, key.c_str());
    EXPECT_STREQ(kSampleAccept, accept.c_str());
}

TEST_F(JWebSocketConnectorStageTest, PythonWebSocketsServerPlain) {
    WebSocketServer ws;
    ASSERT_TRUE(ws.ok());
    prepare(ws.socket, "chat");
    EXPECT_EQ(64u, stage->getStageFlags());
    VrResult r = run->run(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_TRUE(filter);
    EXPECT_EQ(std::make_pair(true, false), flags);
    EXPECT_EQ(1, seen->calls);
    // Once the stage has finished, nothing of the exchange may stay registered with the
    // scheduler's monitor; a leftover entry would keep watching a socket that now belongs to the
    // frames.
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    // The server's first frame, read through the pushed filter: FIN text, 5 bytes, "hello".
    std::string frame;
    // Seven is two header bytes plus five of payload. Frames from a server are not masked, so the
    // text can be compared as it arrives.
    r = vrtest::readUpTo(*ws.socket, frame, 7);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    // The escape \x05 ends at the "h" because that is no hex digit. A payload starting with a to f
    // would be drawn into the escape and would need a split literal.
    EXPECT_EQ(std::string("\x81\x05hello"), frame);
}

TEST_F(JWebSocketConnectorStageTest, PythonWebSocketsServerOverTls) {
    vrtest::MintedCert root = vrtest::mintRootCa("WebSocket Root", vrtest::CertKeyType::eRsa2048);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::TempDir dir;
    vrtest::writeServerFiles(dir, vrtest::mintLeaf(spec, root), {}, "server");
    vrtest::writePemFile(dir.file("os.pem"), {&root});
    // The two variables point the default trust store at the minted root alone: the file holds
    // just that certificate, and nothing is written at the directory path. They are set before the
    // connector is made, so that the store is not loaded from the machine's own settings.
    vrtest::ScopedEnv osFile("SSL_CERT_FILE", dir.file("os.pem"));
    vrtest::ScopedEnv osDir("SSL_CERT_DIR", dir.file("none"));

    WebSocketServer ws(dir.file("server.crt") + " " + dir.file("server.key"));
    ASSERT_TRUE(ws.ok());
    prepare(ws.socket, "chat");
    JSslConnectorFactory factory(vrtest::bareConnManager(root));
    std::shared_ptr<JSslConnectorStage> ssl;
    // This name has to match the certificate minted for "localhost". The WebSocket stage keeps
    // "example.test" as its host, so the TLS name and the Host header are independent here.
    ASSERT_EQ(VrError::eNoError, factory.createConnector(VrMemBlock(), VrString("localhost"), ssl).getCode());
    ssl->setConnectManager(holder);
    // prepare() has already put the WebSocket stage in the director. The list is rebuilt so that
    // TLS comes first; in the other order the upgrade request would reach the server unencrypted,
    // before any TLS handshake.
    run->director->clearStages();
    run->director->addStage(ssl);
    run->director->addStage(stage);
    VrResult r = run->run(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::string frame;
    r = vrtest::readUpTo(*ws.socket, frame, 7);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ(std::string("\x81\x05hello"), frame);
}

TEST_F(JWebSocketConnectorStageTest, RequestBytesAndAFrameInTheSameSegment) {
    // The frame "hi" follows the blank line directly, so the read that completes the headers may
    // take its bytes too; they must still reach the later reader. The answer also shows what is
    // tolerated: "Upgrade" as one item of a Connection list, and "WebSocket" in mixed case.
    server.reset(new vrtest::HttpScriptServer(
        {{{"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
           "Sec-WebSocket-Accept: " + std::string(kSampleAccept) + "\r\n\r\n\x81\x02hi"},
          {}}},
        false));
    ASSERT_TRUE(server->ok());
    // The lower-case "upgrade: h2c" collides with the handshake's own header. The request below
    // shows the result: name and place are kept, the value becomes "websocket", and no second
    // Upgrade line is added.
    THttpHeaderList extra = {{"Origin", "https://example.test"}, {"upgrade", "h2c"}, {"X-Trace", "7"}};
    prepare(server->socket, "chat", extra);
    VrResult r = run->run(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    std::string frame;
    r = vrtest::readUpTo(*server->socket, frame, 4);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_EQ("\x81\x02hi", frame);
    EXPECT_EQ(1, seen->calls);
    // Connection, Upgrade and Sec-WebSocket-Accept; neither the status line nor the frame bytes
    // count as headers.
    EXPECT_EQ(3u, seen->last.size());

    // Extra headers first, in order, the Upgrade among them replaced; then the handshake's own.
    EXPECT_EQ("GET /chat HTTP/1.1\r\n"
              "Origin: https://example.test\r\n"
              "upgrade: websocket\r\n"
              "X-Trace: 7\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Host: example.test\r\n"
              "Connection: Upgrade\r\n\r\n",
              server->requests());
}

TEST_F(JWebSocketConnectorStageTest, RefusedAnswers) {
    struct Case {
        const char* name;
        std::string response;
        const char* protocol;
        // Compared as the whole message, so it also tells which check refused the answer.
        const char* text;
    };
    // Apart from the first, each row spoils one point of an otherwise sound answer. The 200 row
    // lacks the upgrade headers as well, yet its text names the status, so the status is judged
    // first. The row with the accept value in capitals shows that this comparison minds case, as
    // base64 requires.
    const std::vector<Case> cases = {
        {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Seen: yes\r\n\r\n", "",
         "Received status code 200 during WebSocket handshake"},
        {"no upgrade token",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
         "Sec-WebSocket-Accept: " + std::string(kSampleAccept) + "\r\n\r\n",
         "", "Response does not have Connection header with Upgrade option during WebSocket handshake"},
        {"websocket2",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket2\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + std::string(kSampleAccept) + "\r\n\r\n",
         "", "Response does not provide an Upgrade header to WebSocket protocol during WebSocket handshake"},
        {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "",
         "Received no response nonce during WebSocket handshake"},
        {"accept in other case", response101("", "S3PPLMBITXAQ9KYGZZHZRBK+XOO="), "",
         "Received invalid response nonce during WebSocket handshake"},
        {"other protocol", response101("Sec-WebSocket-Protocol: superchat\r\n"), "chat",
         "Received unexpected WebSocket protocol response during WebSocket handshake"},
        {"protocol not asked", response101("Sec-WebSocket-Protocol: chat\r\n"), "",
         "Received unexpected WebSocket protocol response during WebSocket handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrResult r = scripted(c.response, c.protocol);
        EXPECT_EQ(VrError::eBadProtocol, r.getCode());
        EXPECT_STREQ(c.text, r.getMessage());
        // The listener hears the headers even when the answer is refused, so it is told before or
        // regardless of the verdict.
        EXPECT_EQ(1, seen->calls);
        // scripted() does not clear the filter, so this holds only while no earlier row was
        // accepted; after one wrong acceptance the following rows fail here too.
        EXPECT_FALSE(filter);
        EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    }
}

TEST_F(JWebSocketConnectorStageTest, StatusTwoHundredStillHandsOverTheHeaders) {
    VrResult r = scripted("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Seen: yes\r\n\r\n");
    EXPECT_EQ(VrError::eBadProtocol, r.getCode());
    ASSERT_EQ(1, seen->calls);
    bool found = false;
    // Name and value are compared exactly, so the list has to keep the spelling the server used.
    for (const auto& h : seen->last) found = found || (h.first == "X-Seen" && h.second == "yes");
    EXPECT_TRUE(found);
}

TEST_F(JWebSocketConnectorStageTest, AcceptedProtocolAnswers) {
    struct Case {
        const char* name;
        std::string extra;
    };
    // A server may leave the protocol header out even when one was asked for. When it does answer,
    // the blanks and the tab around "chat" are dropped before comparing. A protocol of another
    // name is refused in RefusedAnswers.
    const std::vector<Case> cases = {
        {"asked, unanswered", ""},
        {"asked, answered with blanks", "Sec-WebSocket-Protocol:  chat \t\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrResult r = scripted(response101(c.extra), "chat");
        EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
        EXPECT_TRUE(filter);
    }
}

TEST_F(JWebSocketConnectorStageTest, ExchangeFailureAndFailedFilter) {
    // The server closes without an answer.
    VrResult r = scripted("");
    // A broken exchange is reported as a network error, while an answer that arrives and is
    // refused gives eBadProtocol; callers can tell the two apart by the code.
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    EXPECT_NE(std::string::npos, lastLine(r.getMessage()).find("Failed WebSocket handshake, code=")) << r.getMessage();

    // A sound answer, but the filter cannot be made: its code, wrapped.
    server.reset(new vrtest::HttpScriptServer({{{response101("")}, {}}}));
    prepare(server->socket);
    // Set after prepare(), which installs a working maker of its own, and before the run that asks
    // for it. scripted() leaves no room between those two steps, which is why the server is set up
    // by hand here.
    stage->setFilterMaker([](bool, bool, std::shared_ptr<JSocketFilter>&) { return VrResult(VrError::eNoMemory, "no room"); });
    r = run->run(scheduler, 20000);
    // The maker's own code comes through, though its text gets wrapped.
    EXPECT_EQ(VrError::eNoMemory, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error occurred")) << r.getMessage();

    // No maker of this stage and none installed for the process: no silent plain socket.
    JWebSocketConnectorStage::setDefaultFilterMaker(sockets::jinet::JWebSocketFilterMaker());
    server.reset(new vrtest::HttpScriptServer({{{response101("")}, {}}}));
    prepare(server->socket);
    stage->setFilterMaker(sockets::jinet::JWebSocketFilterMaker());
    r = run->run(scheduler, 20000);
    EXPECT_EQ(VrError::ePreconditionFailed, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("No WebSocket transport installed")) << r.getMessage();

    // The process-wide maker serves every stage without one of its own.
    JWebSocketConnectorStage::setDefaultFilterMaker([this](bool, bool, std::shared_ptr<JSocketFilter>& out) {
        out = filter = std::make_shared<PassThroughFilter>();
        return VrResult(VrError::eNoError);
    });
    server.reset(new vrtest::HttpScriptServer({{{response101("")}, {}}}));
    prepare(server->socket);
    // Clears the fixture's filter so that the check after the run can only be met by the
    // process-wide maker.
    filter.reset();
    stage->setFilterMaker(sockets::jinet::JWebSocketFilterMaker());
    r = run->run(scheduler, 20000);
    // Put back straight after the run and before any check, so the transport's own maker is in
    // place again whatever the checks find.
    JWebSocketConnectorStage::setDefaultFilterMaker(&sockets::jinet::JWebSocketFilter::create);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    EXPECT_TRUE(filter);

    // Out of the box the stage pushes the WebSocket transport's own filter.
    server.reset(new vrtest::HttpScriptServer({{{response101("")}, {}}}));
    prepare(server->socket);
    stage->setFilterMaker(sockets::jinet::JWebSocketFilterMaker());
    r = run->run(scheduler, 20000);
    EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
}

TEST_F(JWebSocketConnectorStageTest, KeyFailureIsAConstructionFailure) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    // Replaces the generator of an already created stage, so the failure shows that the key is
    // drawn when the stage runs and not in create().
    stage->setRng(std::make_shared<FailingRng>());
    VrResult r = run->run(scheduler, 20000);
    EXPECT_EQ(VrNetworkError::eConnectError, r.getCode());
    // The stage's own text must be the last line, after the generator's failure that caused it.
    EXPECT_EQ("Failed to construct WebSocket HTTP request, code=2001", lastLine(r.getMessage()));
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("no entropy"));
}

TEST_F(JWebSocketConnectorStageTest, CancelWhileWaitingForTheAnswer) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    run->director->start(&scheduler, 20000);
    // Run until the request has reached the far side.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!vrtest::waitDescriptor(pair.far, POLLIN, 0) && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
    // The loop above also ends when its ten seconds are over; this makes sure the request really
    // went out, so that the cancel hits a stage waiting for its answer.
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 0));
    stage->cancel();
    // Checked before any further scheduler pass: cancel() itself has to take the socket out of the
    // monitor.
    EXPECT_EQ(0u, scheduler.getMonitor().getActiveCount());
    // The near socket is still held by pair, so this write succeeds and the late answer really
    // arrives at a stage that must ignore it.
    ASSERT_TRUE(vrtest::sendAll(pair.far, response101("")));
    for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
    // A cancelled stage stays silent: neither success nor failure is reported to the director.
    EXPECT_EQ(0, run->reports);
    EXPECT_EQ(0, seen->calls);
    EXPECT_FALSE(filter);
}

TEST_F(JWebSocketConnectorStageTest, ReleasedWhileWaitingForTheAnswer) {
    vrtest::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    prepare(pair.socket);
    run->director->start(&scheduler, 20000);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!vrtest::waitDescriptor(pair.far, POLLIN, 0) && std::chrono::steady_clock::now() < until) scheduler.runOnce(5);
    ASSERT_TRUE(vrtest::waitDescriptor(pair.far, POLLIN, 0));
    // The plan lets go of everything mid-exchange; the answer then finds no one.
    std::weak_ptr<JWebSocketConnectorStage> gone = stage;
    run.reset();
    stage.reset();
    holder.reset();
    EXPECT_TRUE(gone.expired());
    ASSERT_TRUE(vrtest::sendAll(pair.far, response101("")));
    for (int i = 0; i < 20; ++i) scheduler.runOnce(5);
    EXPECT_EQ(0, seen->calls);
    EXPECT_FALSE(filter);
}

// RFC 6455 section 4.1: values are read without the blanks around them, and an extension the
// request did not offer fails the handshake (the frames would mean something else).
TEST_F(JWebSocketConnectorStageTest, ValuesWithBlanksAndExtensions) {
    const std::string accept = kSampleAccept;
    struct Case {
        const char* name;
        std::string response;
        THttpHeaderList extra;
        const char* text;  // nullptr: accepted
    };
    // Two extensions in one header value, the first with a parameter, so the offer must be split
    // at the comma and cut at the semicolon before names are compared.
    const THttpHeaderList offered = {{"Sec-WebSocket-Extensions", "x-test; level=1, x-other"}};
    // Blanks are dropped only at the ends of a value: "s3pPLMBiTx aQ9k..." with one inside stays
    // wrong. An answer naming x-test and x-unknown fails as a whole although x-test was offered,
    // while "X-Test" matches "x-test" since case does not count. An empty extension header names
    // nothing and passes.
    const std::vector<Case> cases = {
        {"accept then a blank",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + " \r\n\r\n",
         {}, nullptr},
        {"accept between tabs",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept:\t" + accept + "\t\r\n\r\n",
         {}, nullptr},
        {"upgrade between blanks",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade:  WebSocket \t\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n",
         {}, nullptr},
        {"accept with a blank inside", response101("", accept.substr(0, 10) + " " + accept.substr(10)), {},
         "Received invalid response nonce during WebSocket handshake"},
        {"extension not offered", response101("Sec-WebSocket-Extensions: permessage-deflate\r\n"), {},
         "Received unexpected WebSocket extension response during WebSocket handshake"},
        {"one of two not offered", response101("Sec-WebSocket-Extensions: x-test, x-unknown; a=b\r\n"), offered,
         "Received unexpected WebSocket extension response during WebSocket handshake"},
        {"offered, with parameters", response101("Sec-WebSocket-Extensions: X-Test; level=1\r\n"), offered, nullptr},
        {"empty extension header", response101("Sec-WebSocket-Extensions: \r\n"), {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // answered() clears the filter first, so in each row both the presence and the absence of
        // a filter belong to that row alone.
        VrResult r = answered(c.response, c.extra);
        if (c.text == nullptr) {
            EXPECT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
            EXPECT_TRUE(filter);
        } else {
            EXPECT_EQ(VrError::eBadProtocol, r.getCode());
            EXPECT_STREQ(c.text, r.getMessage());
            EXPECT_FALSE(filter);
        }
    }
}

// The Host value names the port unless it is the scheme's default.
TEST_F(JWebSocketConnectorStageTest, HostCarriesAPortThatIsNotTheDefault) {
    struct Case {
        const char* host;
        vruint16 port;
        bool secure;
        const char* value;
    };
    // Secure makes 443 the default and plain makes it 80: port 80 is dropped for a plain host but
    // written as "example.test:80" for a secure one. Port 0 adds nothing. A host that already
    // names a port keeps it, so "example.test:9000" ignores 8443. A bare "::1" gets brackets
    // first, giving "[::1]:8080", as its colons would otherwise run into the port.
    const std::vector<Case> cases = {
        {"example.test", 0, true, "example.test"},          {"example.test", 443, true, "example.test"},
        {"example.test", 80, false, "example.test"},        {"example.test", 80, true, "example.test:80"},
        {"example.test", 443, false, "example.test:443"},   {"example.test", 8443, true, "example.test:8443"},
        {"example.test:9000", 8443, true, "example.test:9000"}, {"::1", 8080, false, "[::1]:8080"},
        {"[::1]", 8080, false, "[::1]:8080"},               {"[::1]:81", 8080, false, "[::1]:81"},
    };
    for (const Case& c : cases) {
        // The value can be asked for without a socket, a listener or a run.
        std::shared_ptr<JWebSocketConnectorStage> s;
        ASSERT_EQ(VrError::eNoError, JWebSocketConnectorStage::create(VrString(c.host), VrString("/"), VrString(""),
                                                                      THttpHeaderList(), true, false, nullptr, s)
                                         .getCode());
        s->setServerPort(c.port, c.secure);
        EXPECT_STREQ(c.value, s->getHostValue().c_str()) << c.host << " " << c.port << " " << c.secure;
    }
    // And on the wire.
    vrtest::SocketPair wire;
    ASSERT_TRUE(wire.ok());
    prepare(wire.socket);
    stage->setServerPort(8443, true);
    run->director->start(&scheduler, 20000);
    std::string request;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        scheduler.runOnce(5);
        char buffer[4096];
        // Must not block, because the scheduler that sends the request runs on this thread. A
        // result of zero or less adds nothing and the loop tries again until the time limit.
        const ssize_t n = ::recv(wire.far, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) request.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_NE(std::string::npos, request.find("\r\nHost: example.test:8443\r\n")) << request;
    // No answer will come, so the exchange is ended here, while the local socket pair still
    // exists.
    stage->cancel();
}
