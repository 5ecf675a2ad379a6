// The WebSocket transport end to end: the WebSocket socket provider that the library instance
// serves (service 115, installed by the network start-up) connects, its upgrade stage pushes the
// WebSocket filter, and the socket talks to Debian's python3-websockets
// (tools/websocket_server.py) in the modes the table asks for; the server records what it got.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "IJInetService.h"
#include "IJInetSocketProvider.h"
#include "InetAPI_Config.h"
#include "JConnectTestUtil.h"
#include "JHttpPieceServer.h"
#include "JInetInterface.h"
#include "JScheduler.h"
#include "JSocketConnectManager.h"
#include "JSslStageTestUtil.h"
#include "JWebSocketConnectorStage.h"
#include "JWebSocketTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrPreferences.h"

using namespace sockets::jinet;
using namespace sockets::jscheduler;

namespace {

// The WebSocket provider's plans end in TLS: one minted root and "localhost" leaf for the run.
struct Certs {
    Certs() : root(vrtest::mintRootCa("WebSocket Root", vrtest::CertKeyType::eRsa2048)) {
        vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        vrtest::writeServerFiles(dir, vrtest::mintLeaf(spec, root), {}, "server");
        vrtest::writePemFile(dir.file("ca.pem"), {&root});
    }
    static Certs& get() {
        static Certs certs;
        return certs;
    }
    vrtest::TempDir dir;
    vrtest::MintedCert root;
};

// The library instance as the uploader starts it, its trust the minted root (SSL_CERT_FILE), its
// settings in a temporary folder; started at the first provider asked for, shut down at the end.
class Instance : public ::testing::Environment {
public:
    static std::shared_ptr<IWebSocketSocketProviderCreator> creator() {
        if (!_started) {
            setenv("SSL_CERT_FILE", Certs::get().dir.file("ca.pem").c_str(), 1);
            vrplatform::Preferences::shared().setRoots(Certs::get().dir.path() + "/user",
                                                       Certs::get().dir.path() + "/system");
            InetAPI::InetConfig config;
            config.regPath = "Software/Vantrel/TestProduct";
            config.useSsl = true;
            InetAPI::initializeWithConfig(config, VrQueryString());
            _started = true;
        }
        return std::dynamic_pointer_cast<IWebSocketSocketProviderCreator>(
            JInetInterface::getService(0, JInetServiceId::eSocketProviderWebSocket));
    }
    void TearDown() override {
        if (!_started) return;
        InetAPI::shutdown();
        vrplatform::Preferences::shared().setRoots("", "");
        _started = false;
    }

private:
    static bool _started;
};
bool Instance::_started = false;
::testing::Environment* const kInstance = ::testing::AddGlobalTestEnvironment(new Instance);

class WsServer : public vrtest::PieceServerProcess {
public:
    // Over TLS for the provider; plain with `socket` connected to it for the stage alone.
    explicit WsServer(const std::string& mode, bool tls = true, const std::string& options = "") {
        std::string files;
        if (tls) files = " " + Certs::get().dir.file("server.crt") + " " + Certs::get().dir.file("server.key");
        launchCommand("/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_server.py --mode " + mode +
                          " --timeout 60 --record " + _dir.file("record") + options + files,
                      true, !tls);
    }
    bool started() const { return _port != 0; }
    // With several modes (comma-separated), client N (from 0) has its own record.
    std::string record(int client = -1) const {
        return vrtest::readFile(client < 0 ? _dir.file("record") : _dir.file("record") + "." + std::to_string(client));
    }
    // The record once its "close" line is there (5 s at most).
    std::string finalRecord(int client = -1) const {
        for (int i = 0; i < 500; ++i) {
            std::string r = record(client);
            if (r.find("close ") != std::string::npos) return r;
            usleep(10000);
        }
        return record(client);
    }
};

struct Client {
    Client(WsServer& server, bool messageMode, bool binary) {
        std::shared_ptr<IWebSocketSocketProviderCreator> creator = Instance::creator();
        if (!creator) return;
        code = creator->createWebSocketSocketProvider({"127.0.0.1"}, {"localhost"}, {server.port()},
                                                      VrString("localhost"), VrString("/"), VrString("chat"),
                                                      JInetInterface::THttpHeaderList(), messageMode, binary, provider);
        if (code != VrError::eNoError) return;
        auto outcome = std::make_shared<vrtest::SocketConnectOutcome>();
        ISocketConnectorPtr handle;
        if (provider->connectToServer(&scheduler, 20000, outcome, nullptr, handle, -1) != 2000) return;
        vrtest::runUntil(scheduler, [&] { return outcome->done(); }, 20000);
        code = outcome->code;
        socket = outcome->socket;
        if (socket) socket->monitor(&scheduler, 2, user);
    }
    bool ok() const { return socket != nullptr; }

    VrResult send(const std::string& message) {
        size_t written = 0;
        VrResult r = socket->write(reinterpret_cast<const uint8_t*>(message.data()), message.size(), written);
        return r;
    }
    // One read answer that is not 2024, running the scheduler meanwhile (5 s at most).
    VrResult read(std::string& out) {
        std::vector<uint8_t> buffer(1 << 21);
        size_t got = 0;
        VrResult r(VrError::eTimeout);
        for (int i = 0; i < 5000 && r.getCode() == VrError::eTimeout; ++i) {
            r = socket->read(buffer.data(), buffer.size(), got);
            if (r.getCode() == VrError::eTimeout) scheduler.runOnce(1);
        }
        out.assign(reinterpret_cast<const char*>(buffer.data()), got < buffer.size() ? got : buffer.size());
        return r;
    }

    JScheduler scheduler;
    IWebSocketSocketProviderPtr provider;
    std::shared_ptr<vrtest::RecordingSocketEvent> user = std::make_shared<vrtest::RecordingSocketEvent>();
    JSocketPtr socket;
    VrResultCode code = 0;
};

bool has(const VrResult& r, const std::string& text) { return std::string(r.getMessage()).find(text) != std::string::npos; }

std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 9));
    return s;
}

}  // namespace

TEST(JWebSocketTransport, EchoOfEverySizeAndCloseOnShutdown) {
    WsServer server("echo");
    ASSERT_TRUE(server.started());
    vrtest::LogCapture log;
    Client c(server, true, true);
    ASSERT_TRUE(c.ok()) << c.code << log.text();
    std::string expectedRecord;
    for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 1048576u}) {
        const std::string message = pattern(n);
        ASSERT_EQ(VrError::eNoError, c.send(message).getCode()) << n;
        std::string got;
        VrResult r = c.read(got);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << n << " " << r.getMessage();
        EXPECT_TRUE(got == message) << n;
        expectedRecord += "message " + std::to_string(n) + "\n";
    }
    c.socket->shutdown(SHUT_WR);
    std::string got;
    VrResult r = c.read(got);
    EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
    EXPECT_EQ(expectedRecord + "close 1000 1000 complete\n", server.finalRecord());
}

// The user's close right after a write the socket cannot take at once: the whole message, then
// the close frame, reach the server, whether the user keeps the socket or drops it at the close;
// the user hears of nothing after its close.
TEST(JWebSocketTransport, CloseAfterAWriteDeliversTheWrite) {
    WsServer server("raw:,raw:", true, " --max-size 16777216");
    ASSERT_TRUE(server.started());
    const std::string message = pattern(8 * 1024 * 1024);
    for (int client = 0; client < 2; ++client) {
        Client c(server, true, true);
        ASSERT_TRUE(c.ok()) << client;
        ASSERT_EQ(VrError::eNoError, c.send(message).getCode()) << client;
        const size_t events = c.user->masks.size();
        std::weak_ptr<JSocket> watch = c.socket;
        c.socket->close();
        if (client == 1) c.socket.reset();
        std::string record;
        for (int i = 0; i < 2000 && record.find("close ") == std::string::npos; ++i) {
            c.scheduler.runOnce(5);
            record = server.record(client);
        }
        EXPECT_EQ(0u, record.find("message 8388608\nclose 1000 ")) << client << ": " << record;
        EXPECT_EQ(events, c.user->masks.size()) << client;
        // Once the close frame has gone the socket closes, and a dropped one is released.
        for (int i = 0; i < 200 && !watch.expired() && client == 1; ++i) c.scheduler.runOnce(5);
        if (client == 1) {
            EXPECT_TRUE(watch.expired());
        }
    }
}

// The user's close while the server is still sending, with the socket dropped at the close: the
// close shuts our sending side and reads on until the server's end, so no reset reaches the
// server (closing on unread input would send one, and cost it what it had not read yet): every
// round the server gets the whole message and the close frame. A message the socket cannot take
// at once, and one it takes whole.
TEST(JWebSocketTransport, CloseWhileTheServerSendsLosesNothing) {
    const int kRounds = 5;
    const size_t sizes[] = {8 * 1024 * 1024, 1000};
    std::string modes;
    for (int i = 0; i < 2 * kRounds; ++i) modes += std::string(i == 0 ? "" : ",") + "chatter";
    WsServer server(modes, true, " --max-size 16777216");
    ASSERT_TRUE(server.started());
    for (int client = 0; client < 2 * kRounds; ++client) {
        const size_t size = sizes[client % 2];
        Client c(server, true, true);
        ASSERT_TRUE(c.ok()) << client;
        // The server's messages are arriving, unread.
        for (int i = 0; i < 2000 && c.user->masks.empty(); ++i) c.scheduler.runOnce(5);
        ASSERT_FALSE(c.user->masks.empty()) << client;
        ASSERT_EQ(VrError::eNoError, c.send(pattern(size)).getCode()) << client;
        const size_t events = c.user->masks.size();
        std::weak_ptr<JSocket> watch = c.socket;
        c.socket->close();
        c.socket.reset();
        std::string record;
        for (int i = 0; i < 3000 && record.find("close ") == std::string::npos; ++i) {
            c.scheduler.runOnce(5);
            record = server.record(client);
        }
        EXPECT_EQ("message " + std::to_string(size) + "\nclose 1000 1000 complete\n", record) << client;
        EXPECT_EQ(events, c.user->masks.size()) << client;
        // The server's end closes the socket, and the scheduler lets it go.
        for (int i = 0; i < 200 && !watch.expired(); ++i) c.scheduler.runOnce(5);
        EXPECT_TRUE(watch.expired()) << client;
    }
}

TEST(JWebSocketTransport, OverTheServersLimit) {
    WsServer server("echo");
    ASSERT_TRUE(server.started());
    Client c(server, true, true);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(VrError::eNoError, c.send(pattern(1048577)).getCode());
    std::string got;
    VrResult r = c.read(got);
    EXPECT_EQ(VrError::eEnd, r.getCode()) << r.getMessage();
    EXPECT_TRUE(has(r, "Socket closed because of (2033)")) << r.getMessage();
    EXPECT_TRUE(has(r, "WebSocket closed by peer with reason=1009")) << r.getMessage();
    // Python failed the connection and reads no more: it waits for the end of TCP, which the
    // user's close brings at once (else its close time-out of 10 s).
    c.socket->close();
    const std::string record = server.finalRecord();
    EXPECT_EQ("close 0 1009 incomplete\n", record.substr(record.rfind("close"))) << record;
}

TEST(JWebSocketTransport, FragmentedMessageWithAPingBetween) {
    WsServer server("fragmented");
    ASSERT_TRUE(server.started());
    Client c(server, true, true);
    ASSERT_TRUE(c.ok());
    std::string got;
    ASSERT_EQ(VrError::eNoError, c.read(got).getCode());
    EXPECT_EQ("onetwo", got);
    c.socket->shutdown(SHUT_RDWR);
    std::string record = server.finalRecord();
    EXPECT_EQ(0u, record.find("pong ok\n")) << record;
}

TEST(JWebSocketTransport, ServerViolationsAndTheCloseItRecords) {
    struct Case {
        const char* name;
        bool binary;
        std::string raw;  // after a first message "before"
        VrResultCode code;
        const char* text;
        const char* closeLine;  // the server's record of our close
    };
    const std::vector<Case> cases = {
        {"text in binary mode", true, "810174", 2017, "Textual data not supported", "close 1003 1003 complete"},
        {"C3 28", false, "8102c328", 2034, "not valid UTF-8", "close 1007 1007 complete"},
        {"ED A0 80", false, "8103eda080", 2034, "not valid UTF-8", "close 1007 1007 complete"},
        {"F4 90 80 80", false, "8104f4908080", 2034, "not valid UTF-8", "close 1007 1007 complete"},
        {"C0 AF", false, "8102c0af", 2034, "not valid UTF-8", "close 1007 1007 complete"},
        {"masked frame", true, "82810102030460", 2025, "received masked packet from the server", "close 1002 1002 complete"},
        {"RSV1", true, "c20161", 2025, "reserved bits set", "close 1002 1002 complete"},
        {"ping of 126", true, "897e007e" + std::string(252, '7'), 2025, "limited to 125 bytes of payload", "close 1002 1002 complete"},
        {"opcode 3", true, "8300", 2025, "invalid opcode [3]", "close 1002 1002 complete"},
        {"continuation without message", true, "800178", 2035, "Fragmented message not being defragmented", "close 1002 1002 complete"},
        {"second first fragment", true, "020178820179", 2035, "Fragmented message already being defragmented",
         "close 1002 1002 complete"},
    };
    // One server takes the cases' clients in turn: a python start costs a few hundred milliseconds.
    std::string modes;
    for (const Case& k : cases)
        modes += std::string(modes.empty() ? "" : ",") + "raw:" + (k.binary ? "82066265666f7265" : "81066265666f7265") + k.raw;
    WsServer server(modes);
    ASSERT_TRUE(server.started());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        Client c(server, true, k.binary);
        ASSERT_TRUE(c.ok()) << k.name;
        std::string got;
        ASSERT_EQ(VrError::eNoError, c.read(got).getCode()) << k.name;
        EXPECT_EQ("before", got) << k.name;
        VrResult r = c.read(got);
        EXPECT_EQ(k.code, r.getCode()) << k.name << ": " << r.getMessage();
        EXPECT_TRUE(has(r, k.text)) << k.name << ": " << r.getMessage();
        if (k.closeLine) {
            std::string record = server.finalRecord(static_cast<int>(i));
            EXPECT_NE(std::string::npos, record.find(k.closeLine)) << k.name << ": " << record;
        }
        c.socket->close();
    }
}

// A 3-byte character (U+20AC) cut over two fragments is one character, in both read modes.
TEST(JWebSocketTransport, CharacterCutOverFragmentsAccepted) {
    WsServer server("raw:0108707269636520e282" "8003ac2035,raw:0108707269636520e282" "8003ac2035");
    ASSERT_TRUE(server.started());
    for (bool messageMode : {true, false}) {
        Client c(server, messageMode, false);
        ASSERT_TRUE(c.ok()) << messageMode;
        std::string got, all;
        for (int i = 0; i < 3 && all.size() < 11; ++i) {
            VrResult r = c.read(got);
            ASSERT_EQ(VrError::eNoError, r.getCode()) << messageMode << " " << r.getMessage();
            all += got;
        }
        EXPECT_EQ("price \xe2\x82\xac 5", all) << messageMode;
        c.socket->shutdown(SHUT_RDWR);
        const int client = messageMode ? 0 : 1;
        EXPECT_NE(std::string::npos, server.finalRecord(client).find("close 1000 1000 complete")) << server.record(client);
    }
}

// The server's ping with the most payload a control frame carries is answered with its bytes.
TEST(JWebSocketTransport, ServerPingAnswered) {
    std::string payload;
    for (int i = 0; i < 125; ++i) payload += "a5";
    WsServer server("ping:" + payload);
    ASSERT_TRUE(server.started());
    Client c(server, true, true);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(VrError::eNoError, c.send("after").getCode());
    std::string got;
    ASSERT_EQ(VrError::eNoError, c.read(got).getCode());
    EXPECT_EQ("after", got);
    c.socket->shutdown(SHUT_RDWR);
    EXPECT_EQ("pong ok\nmessage 5\nclose 1000 1000 complete\n", server.finalRecord());
}

// Stream mode: the bytes come back whole across frames and reads.
TEST(JWebSocketTransport, StreamModeEcho) {
    WsServer server("echo");
    ASSERT_TRUE(server.started());
    Client c(server, false, true);
    ASSERT_TRUE(c.ok());
    const std::string message = pattern(1048576);
    ASSERT_EQ(VrError::eNoError, c.send(message).getCode());
    std::string got, all;
    while (all.size() < message.size()) {
        VrResult r = c.read(got);
        ASSERT_EQ(VrError::eNoError, r.getCode()) << all.size() << " " << r.getMessage();
        all += got;
    }
    EXPECT_TRUE(all == message);
    c.socket->shutdown(SHUT_WR);
    EXPECT_EQ(VrError::eEnd, c.read(got).getCode());
    EXPECT_EQ("message 1048576\nclose 1000 1000 complete\n", server.finalRecord());
}

TEST(JWebSocketTransport, ServerClosesWithItsCode) {
    struct Case {
        const char* mode;
        VrResultCode code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"close:1000", 2014, "reason=1000"},           {"close:1001", 2035, "reason=1001"},
        {"close:1008", 2022, "reason=1008"},           {"close:1011", 2020, "reason=1011"},
        {"close:4000", 2001, "unexpected reason=4000"}, {"close:short", 2001, "no close reason"},
    };
    std::string modes;
    for (const Case& k : cases) modes += std::string(modes.empty() ? "" : ",") + k.mode;
    WsServer server(modes);
    ASSERT_TRUE(server.started());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        Client c(server, true, true);
        ASSERT_TRUE(c.ok()) << k.mode;
        std::string got;
        VrResult r = c.read(got);
        EXPECT_EQ(VrError::eEnd, r.getCode()) << k.mode << ": " << r.getMessage();
        EXPECT_TRUE(has(r, "Socket closed because of (" + std::to_string(k.code) + ")")) << r.getMessage();
        EXPECT_TRUE(has(r, k.text)) << r.getMessage();
        if (std::string(k.mode) != "close:short") {
            std::string record = server.finalRecord(static_cast<int>(i));
            EXPECT_NE(std::string::npos, record.find("complete")) << k.mode << ": " << record;
            EXPECT_EQ(std::string::npos, record.find("incomplete")) << k.mode << ": " << record;
        }
    }
}

TEST(JWebSocketTransport, PlainEchoThroughTheUpgradeStage) {
    WsServer server("echo", false);
    ASSERT_TRUE(server.ok());
    JScheduler scheduler;
    std::shared_ptr<JWebSocketConnectorStage> stage;
    ASSERT_EQ(VrError::eNoError, JWebSocketConnectorStage::create(VrString("127.0.0.1"), VrString("/"), VrString("chat"),
                                                                  sockets::jhttp::THttpHeaderList(), true, true, nullptr,
                                                                  stage)
                                     .getCode());
    auto holder = std::make_shared<JSocketSimpleManager>();
    holder->setSocket(server.socket);
    stage->setConnectManager(holder);
    auto run = vrtest::DirectorRun::create();
    run->director->addStage(stage);
    VrResult r = run->run(scheduler, 20000);
    ASSERT_EQ(VrError::eNoError, r.getCode()) << r.getMessage();
    auto user = std::make_shared<vrtest::RecordingSocketEvent>();
    ASSERT_EQ(VrError::eNoError, server.socket->monitor(&scheduler, 2, user).getCode());
    std::vector<uint8_t> buffer(1 << 21);
    for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 1048576u}) {
        const std::string message = pattern(n);
        size_t written = 0;
        ASSERT_EQ(VrError::eNoError,
                  server.socket->write(reinterpret_cast<const uint8_t*>(message.data()), n, written).getCode());
        size_t got = 0;
        r = VrResult(VrError::eTimeout);
        for (int i = 0; i < 5000 && r.getCode() == VrError::eTimeout; ++i) {
            r = server.socket->read(buffer.data(), buffer.size(), got);
            if (r.getCode() == VrError::eTimeout) scheduler.runOnce(1);
        }
        ASSERT_EQ(VrError::eNoError, r.getCode()) << n << " " << r.getMessage();
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer.data()), got) == message) << n;
    }
    server.socket->shutdown(SHUT_WR);
    std::string record = server.finalRecord();
    EXPECT_NE(std::string::npos, record.find("message 1048576\nclose 1000 1000 complete")) << record;
}

namespace {

// Registers once and reads until 2024 on every readable event, keeping whole messages.
class DrainingReader : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32) override {
        std::vector<uint8_t> buffer(1 << 21);
        size_t got = 0;
        for (;;) {
            VrResult r = socket->read(buffer.data(), buffer.size(), got);
            if (r.getCode() != VrError::eNoError) break;
            messages.emplace_back(reinterpret_cast<const char*>(buffer.data()), got);
        }
    }
    std::vector<std::string> messages;
};

}  // namespace

// Over TLS the WebSocket read stops after a bounded number of socket reads while the TLS filter
// still holds the rest of a long message; the reader hears of it at once, not from the next
// keep-alive ping 30 s later.
TEST(JWebSocketTransport, EventDrivenReaderGetsAMebibyteOverTls) {
    WsServer server("echo");
    ASSERT_TRUE(server.started());
    Client c(server, true, true);
    ASSERT_TRUE(c.ok());
    auto reader = std::make_shared<DrainingReader>();
    ASSERT_EQ(VrError::eNoError, c.socket->monitor(&c.scheduler, 2, reader).getCode());
    const std::string message = pattern(1048576);
    ASSERT_EQ(VrError::eNoError, c.send(message).getCode());
    // Well before the 30 s ping: bounded at 10 s, on a loaded machine it takes well under one.
    vrtest::runUntil(c.scheduler, [&] { return !reader->messages.empty(); }, 10000);
    ASSERT_EQ(1u, reader->messages.size());
    EXPECT_TRUE(reader->messages[0] == message);
    c.socket->shutdown(SHUT_RDWR);
    EXPECT_EQ("message 1048576\nclose 1000 1000 complete\n", server.finalRecord());
}

namespace {

// tools/websocket_script_server.py: the server side of the Autobahn testsuite's client cases,
// one row each, and handshake variants; it judges every row by the case's rule and records it.
class ScriptServer : public vrtest::PieceServerProcess {
public:
    struct Row {
        std::string id;
        bool binary;
        bool clean;  // else the client is to fail the connection
    };

    explicit ScriptServer(bool tls) {
        std::string files;
        if (tls) files = " " + Certs::get().dir.file("server.crt") + " " + Certs::get().dir.file("server.key");
        launchCommand("/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_script_server.py --timeout 120 --record " +
                          _dir.file("record") + files,
                      false, false);
    }
    bool started() const { return _port != 0; }
    std::string record() const { return vrtest::readFile(_dir.file("record")); }

    static std::vector<Row> rows() {
        vrtest::TempDir dir;
        std::vector<Row> out;
        std::string command = "/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_script_server.py --list " + dir.file("list");
        if (std::system(command.c_str()) != 0) return out;
        std::istringstream lines(vrtest::readFile(dir.file("list")));
        std::string id, type, outcome;
        while (lines >> id >> type >> outcome) out.push_back({id, type == "binary", outcome == "clean"});
        return out;
    }
};

// The echo client of the Autobahn harness: registers once, reads until 2024 on every readable
// event, echoes each message in its own type, and stops at the first failed read. It closes
// after the server's close (2014); after any other failure the client has sent its own close
// frame and waits for the server's answer, so the socket is left to it: a close now would reset
// a connection the server may still be sending on and could take the close frame with it.
class EchoReader : public ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32) override {
        if (done) return;
        static std::vector<uint8_t> buffer(1048577);
        for (;;) {
            size_t got = 0;
            VrResult r = socket->read(buffer.data(), buffer.size(), got);
            if (r.getCode() == VrError::eTimeout) break;
            if (r.getCode() != VrError::eNoError) {
                finalCode = r.getCode();
                done = true;
                break;
            }
            pending.emplace_back(reinterpret_cast<const char*>(buffer.data()), got);
        }
        flush(*socket);
        if (done && finalCode == VrError::eEnd) socket->close();
    }
    // Echoes wait while the stream holds too much; the test's loop tries again.
    void flush(JSocket& socket) {
        while (!pending.empty() && !done) {
            size_t written = 0;
            VrResult r = socket.write(reinterpret_cast<const uint8_t*>(pending.front().data()), pending.front().size(),
                                      written);
            if (r.getCode() == VrError::eTimeout) return;
            pending.pop_front();
        }
    }
    std::deque<std::string> pending;
    bool done = false;
    VrResultCode finalCode = 0;
};

struct TableRun {
    ScriptServer::Row row;
    JSocketPtr socket;
    std::shared_ptr<EchoReader> reader = std::make_shared<EchoReader>();
    // TLS: through the provider; plain: the upgrade stage over a connected socket.
    IWebSocketSocketProviderPtr provider;
    std::shared_ptr<vrtest::SocketConnectOutcome> outcome;
    ISocketConnectorPtr handle;
    std::shared_ptr<JWebSocketConnectorStage> stage;
    std::shared_ptr<JSocketSimpleManager> holder;
    std::shared_ptr<vrtest::DirectorRun> run;
    bool started = false;
    bool registered = false;
    std::string failure;

    void start(JScheduler& scheduler, uint16_t port, bool tls) {
        started = true;
        const VrString path(("/case/" + row.id).c_str());
        if (tls) {
            std::shared_ptr<IWebSocketSocketProviderCreator> creator = Instance::creator();
            if (!creator) return void(failure = "no provider creator");
            VrResultCode code = creator->createWebSocketSocketProvider(
                {"127.0.0.1"}, {"localhost"}, {port}, VrString("localhost"), path, VrString("chat"),
                JInetInterface::THttpHeaderList(), true, row.binary, provider);
            if (code != VrError::eNoError) return void(failure = "provider " + std::to_string(code));
            outcome = std::make_shared<vrtest::SocketConnectOutcome>();
            if (provider->connectToServer(&scheduler, 20000, outcome, nullptr, handle, -1) != 2000)
                failure = "connect did not start";
            return;
        }
        socket = vrtest::connectedSocket(vrtest::loopbackAddress(AF_INET, port), -1, true);
        if (!socket) return void(failure = "no connection");
        VrResult made = JWebSocketConnectorStage::create(VrString("127.0.0.1"), path, VrString("chat"),
                                                         sockets::jhttp::THttpHeaderList(), true, row.binary, nullptr, stage);
        if (made.isError()) return void(failure = made.getMessage());
        holder = std::make_shared<JSocketSimpleManager>();
        holder->setSocket(socket);
        stage->setConnectManager(holder);
        run = vrtest::DirectorRun::create();
        run->director->addStage(stage);
        run->outcome = vrtest::DirectorRun::eRunning;
        run->director->start(&scheduler, 20000);
    }
    // Registers the reader once the upgrade is done; true while the row still runs.
    bool poll(JScheduler& scheduler) {
        if (!started || !failure.empty()) return false;
        if (!registered) {
            if (outcome) {
                if (!outcome->done()) return true;
                if (!outcome->socket) return void(failure = "connect " + std::to_string(outcome->code)), false;
                socket = outcome->socket;
            } else if (run) {
                if (run->outcome == vrtest::DirectorRun::eRunning) return true;
                if (run->outcome != vrtest::DirectorRun::eCompleted)
                    return void(failure = std::string("upgrade ") + run->result.getMessage()), false;
            }
            VrResult r = socket->monitor(&scheduler, 2, reader);
            if (r.isError()) return void(failure = r.getMessage()), false;
            registered = true;
        }
        reader->flush(*socket);
        return !reader->done;
    }
};

// Every Autobahn client case of sections 1 to 7, 9 (up to the 1 MiB message cap) and 10, run
// with the reader a socket's user has: registered once, reading until 2024. The server judges
// what the client sent; here the reader must end on the server's close for a clean row.
void runTable(bool tls) {
    const std::vector<ScriptServer::Row> rows = ScriptServer::rows();
    ASSERT_EQ(277u, rows.size());
    ScriptServer server(tls);
    ASSERT_TRUE(server.started());
    JScheduler scheduler;
    std::vector<TableRun> runs(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) runs[i].row = rows[i];
    const size_t kInFlight = 32;
    size_t next = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        size_t active = 0;
        for (TableRun& run : runs)
            if (run.poll(scheduler)) ++active;
        while (active < kInFlight && next < runs.size()) {
            runs[next++].start(scheduler, server.port(), tls);
            ++active;
        }
        if (active == 0 && next == runs.size()) break;
        scheduler.runOnce(5);
    }
    // The server writes its verdict once the client's end is in.
    std::map<std::string, std::string> verdicts;
    for (int i = 0; i < 500 && verdicts.size() < rows.size(); ++i) {
        verdicts.clear();
        std::istringstream lines(server.record());
        std::string line;
        while (std::getline(lines, line)) verdicts[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
        if (verdicts.size() < rows.size()) scheduler.runOnce(10);
    }
    size_t agreed = 0;
    for (TableRun& run : runs) {
        std::string why = run.failure;
        if (why.empty() && verdicts.count(run.row.id) == 0) why = "no verdict (reader done " + std::to_string(run.reader->done) + ")";
        if (why.empty() && verdicts[run.row.id] != "ok") why = verdicts[run.row.id];
        if (why.empty() && run.row.clean && run.reader->finalCode != VrError::eEnd)
            why = "reader ended with " + std::to_string(run.reader->finalCode) + ", not 2014";
        if (why.empty() && !run.row.clean && (run.reader->finalCode == 0 || run.reader->finalCode == VrError::eNoError))
            why = "reader met no failure";
        EXPECT_EQ("", why) << (tls ? "TLS " : "plain ") << run.row.id;
        if (why.empty()) ++agreed;
    }
    EXPECT_EQ(rows.size(), agreed);
}

}  // namespace

TEST(JWebSocketTransport, AutobahnClientCasesPlain) { runTable(false); }

TEST(JWebSocketTransport, AutobahnClientCasesOverTls) { runTable(true); }

// The opening handshake of RFC 6455 section 4.1 in variants, each answered by the same scripted
// server to python3-websockets' client and to ours (through the provider, over TLS): the two
// agree on every row, and both name the server's port in Host.
TEST(JWebSocketTransport, HandshakeVariantsBesidePythonsClient) {
    struct Case {
        const char* variant;
        bool accepted;  // what the RFC asks of a client
    };
    const std::vector<Case> cases = {
        {"sound", true},
        {"accept-then-blank", true},
        {"accept-between-tabs", true},
        {"upgrade-blanks-and-case", true},
        {"connection-list", true},
        {"protocol-between-blanks", true},
        {"accept-wrong", false},
        {"accept-other-case", false},
        {"accept-missing", false},
        {"upgrade-missing", false},
        {"upgrade-other", false},
        {"connection-missing", false},
        {"extension-deflate", false},
        {"extension-unknown", false},
        {"protocol-other", false},
    };
    ScriptServer server(true);
    ASSERT_TRUE(server.started());
    const std::string host = "localhost:" + std::to_string(server.port());

    // Ours, all at once.
    JScheduler scheduler;
    std::vector<IWebSocketSocketProviderPtr> providers(cases.size());
    std::vector<std::shared_ptr<vrtest::SocketConnectOutcome>> outcomes(cases.size());
    std::vector<ISocketConnectorPtr> handles(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::shared_ptr<IWebSocketSocketProviderCreator> creator = Instance::creator();
        ASSERT_TRUE(creator);
        ASSERT_EQ(VrError::eNoError, creator->createWebSocketSocketProvider(
                                         {"127.0.0.1"}, {"localhost"}, {server.port()}, VrString("localhost"),
                                         VrString((std::string("/hs/") + cases[i].variant).c_str()), VrString("chat"),
                                         JInetInterface::THttpHeaderList(), true, true, providers[i]));
        outcomes[i] = std::make_shared<vrtest::SocketConnectOutcome>();
        ASSERT_EQ(2000, providers[i]->connectToServer(&scheduler, 20000, outcomes[i], nullptr, handles[i], -1));
    }
    // A refused handshake ends its connect after the provider's own pause.
    vrtest::runUntil(scheduler, [&] {
        for (const auto& o : outcomes)
            if (!o->done()) return false;
        return true;
    }, 30000);
    std::string record = server.record();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string line = std::string("hs ") + cases[i].variant + " " + host + "\n";
        EXPECT_NE(std::string::npos, record.find(line)) << "ours " << cases[i].variant << ": " << record;
    }

    // python3-websockets' client, one variant after the other.
    std::string command = "/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_script_server.py --client wss://" + host +
                          "/hs/ " + Certs::get().dir.file("ca.pem");
    for (const Case& c : cases) command += std::string(" ") + c.variant;
    FILE* python = popen(command.c_str(), "r");
    ASSERT_TRUE(python != nullptr);
    std::map<std::string, bool> pythonSays;
    char line[256];
    while (fgets(line, sizeof(line), python) != nullptr) {
        std::istringstream fields(line);
        std::string variant, verdict;
        fields >> variant >> verdict;
        pythonSays[variant] = verdict == "ok";
    }
    pclose(python);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const bool ours = outcomes[i]->done() && outcomes[i]->code == VrError::eNoError && outcomes[i]->socket;
        ASSERT_EQ(1u, pythonSays.count(c.variant)) << c.variant;
        EXPECT_EQ(c.accepted, pythonSays[c.variant]) << "python " << c.variant;
        EXPECT_EQ(pythonSays[c.variant], ours) << c.variant << " code " << outcomes[i]->code;
        if (outcomes[i]->socket) outcomes[i]->socket->close();
    }
    record = server.record();
    for (const Case& c : cases) {
        const std::string line = std::string("hs ") + c.variant + " " + host + "\n";
        size_t first = record.find(line);
        EXPECT_NE(std::string::npos, first == std::string::npos ? first : record.find(line, first + 1))
            << "python " << c.variant << ": " << record;
    }
}

