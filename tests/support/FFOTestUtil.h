#pragma once
// The fast fail-over transport's tests: tools/ffo_server.py as a scripted peer, the network layer
// started once per test process (providers of service 111 come from its session 0), and a
// listener that records what a connect request reported.
//
//   FFONetwork* g_network = FFONetwork::registerOnce();      // a test file's global
//   auto server = g_network->server({FFOEntry::accepting("77")});
//   auto provider = g_network->provider(server->host());
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FFOConnector.h"
#include "HttpHostNetworkTestUtil.h"
#include "IJInetSocketProvider.h"
#include "InetAPI_Config.h"
#include "JHttpPieceServer.h"
#include "JConnectionSpec.h"
#include "JConnectionSpecStore.h"
#include "JInetInterface.h"
#include "VrPreferences.h"
#include "VrTestSupport.h"
#include "VrThread.h"
#include "VrTime.h"

namespace vrtest {

// One connection's script for tools/ffo_server.py (see its notes).
struct FFOEntry {
    std::vector<std::string> answer;  // raw bytes of each piece
    std::vector<int> pausesMs;
    std::string trailing;
    std::string then = "open";
    // Further JSON members, written as they stand (",\"echo\": {...}").
    std::string extra;

    // The answer line (with CR LF) in one piece.
    static FFOEntry answering(const std::string& line, const std::string& then = "open") {
        FFOEntry e;
        e.answer.push_back(line + "\r\n");
        e.then = then;
        return e;
    }
    // "JEDI response=0&cookie=<cookie> HTTP/1.0".
    static FFOEntry accepting(const std::string& cookie = "1") {
        return answering("JEDI response=0&cookie=" + cookie + " HTTP/1.0");
    }
    // Never answers; holds the connection open.
    static FFOEntry silent() {
        FFOEntry e;
        e.then = "hold";
        return e;
    }

    std::string json() const {
        std::string out = "{\"answer\": [";
        for (size_t i = 0; i < answer.size(); ++i) out += std::string(i ? ", " : "") + "\"" + toHex(answer[i]) + "\"";
        out += "], \"pauses\": [";
        for (size_t i = 0; i < pausesMs.size(); ++i) out += (i ? ", " : "") + std::to_string(pausesMs[i]);
        out += "], \"trailing\": \"" + toHex(trailing) + "\", \"then\": \"" + then + "\"" + extra + "}";
        return out;
    }
};

// tools/ffo_server.py listening on host and port (0: a free one): connection n plays entries[n]
// (the last entry all later ones); ended by a datagram when the object dies.
class FFOServer : public PieceServerProcess {
public:
    explicit FFOServer(const std::vector<FFOEntry>& entries, const std::string& host = "127.0.0.1",
                       uint16_t port = 0)
        : _host(host) {
        std::string list;
        for (size_t i = 0; i < entries.size(); ++i) list += (i ? ", " : "") + entries[i].json();
        std::ofstream(_dir.file("script.json")) << "{\"record\": \"" << _dir.path() << "\", \"host\": \"" << host
                                                << "\", \"port\": " << port << ", \"connections\": [" << list << "]}";
        // The system's interpreter when there is one: a version manager's shim on PATH can take
        // seconds to start, and the tests start a server or two per case.
        const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        launchCommand(std::string("exec ") + python + " " VR_SOURCE_DIR "/tools/ffo_server.py " + _dir.file("script.json"),
                      true, false);
    }
    ~FFOServer() {
        if (_port == 0) return;
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(_port);
        inet_pton(AF_INET, _host.c_str(), &to.sin_addr);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        (void)::sendto(fd, "STOP", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ::close(fd);
    }
    bool started() const { return _port != 0; }
    const std::string& host() const { return _host; }
    // "host:port", as the tests name the server.
    std::string address() const { return _host + ":" + std::to_string(_port); }
    // The bytes connection n has sent so far.
    std::string recorded(int n) const { return readFile(_dir.file("conn-" + std::to_string(n) + ".bin")); }
    // Connections accepted so far.
    int accepted() const {
        int count = 0;
        DIR* dir = opendir(_dir.path().c_str());
        if (!dir) return 0;
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).compare(0, 5, "conn-") == 0) ++count;
        closedir(dir);
        return count;
    }

private:
    std::string _host;
};

// The network layer, once for the test process, on a temporary configuration store with the link
// monitor switched off. The FFO provider connects with the stored JEDI spec, whose one target
// port every FFO server of the process shares: a port held on 127.0.0.1 (where connections are
// refused), the servers on 127.0.0.2 and up.
class FFONetwork : public ::testing::Environment {
public:
    void SetUp() override {
        dir.reset(new TempDir());
        port.reset(new ReservedPort());
        vrplatform::Preferences::shared().setRoots(dir->file("user"), dir->file("system"));
        InetAPI::InetConfig config;
        config.regPath = "Software/BrandellInc/QuorvaneFFOTest";
        NetworkLayer::switchLinkMonitorOff(config.regPath);
        started = InetAPI::initializeWithConfig(config, VrQueryString());
        auto store = std::dynamic_pointer_cast<sockets::jinet::JConnectionSpecStore>(
            sockets::jinet::JInetInterface::getService(0, sockets::jinet::JInetServiceId::eConnSpecStore));
        ASSERT_TRUE(store);
        auto spec = std::make_shared<sockets::jinet::JConnectionSpec>();
        spec->protocol = sockets::jinet::JProtocolId::eJedi;
        spec->connectionType = sockets::jinet::JConnectionType::eDirect;
        spec->targetPort = port->port();
        spec->originalDetector = 3;
        store->storeSpec(spec);
    }
    void TearDown() override {
        InetAPI::shutdown();
        vrplatform::Preferences::shared().setRoots("", "");
        port.reset();
        dir.reset();
    }
    static FFONetwork* registerOnce() {
        return static_cast<FFONetwork*>(::testing::AddGlobalTestEnvironment(new FFONetwork()));
    }
    uint16_t serverPort() const { return port->port(); }
    // A server on the next loopback address, at the shared port.
    std::unique_ptr<FFOServer> server(const std::vector<FFOEntry>& entries) {
        std::string host = "127.0.0." + std::to_string(2 + (_hosts++ % 250));
        return std::unique_ptr<FFOServer>(new FFOServer(entries, host, port->port()));
    }
    // The FFO provider of session 0 for the host at the shared port ("127.0.0.1" refuses).
    sockets::jinet::ISimpleSocketProviderPtr provider(const std::string& host) {
        sockets::jinet::ISimpleSocketProviderPtr out;
        auto creator = std::dynamic_pointer_cast<sockets::jinet::ISimpleSocketProviderCreator>(
            sockets::jinet::JInetInterface::getService(0, sockets::jinet::JInetServiceId::eSocketProviderFfo));
        EXPECT_TRUE(creator);
        if (creator) {
            EXPECT_EQ(2000, creator->createSocketProvider(host.c_str(), "", {port->port()}, out));
        }
        return out;
    }
    std::string refusingAddress() const { return "127.0.0.1:" + std::to_string(port->port()); }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ReservedPort> port;
    VrResult started;

private:
    int _hosts = 0;
};

// What one connect request reported.
struct FFOConnectCall {
    bool connected = false;
    std::string name;
    std::string address;
    vrint32 cookie = 0;
    vrint32 wait = 0;
    vrint32 code = 0;
    std::string message;
    sockets::jscheduler::JSocketPtr socket;
    bool onConnectorThread = false;
    vruint64 atMs = 0;  // monotonic
};

// Records every report; the connector, when given, is the thread the reports must come from.
class RecordingFFOListener : public comm::io::ffo::IFFOConnectListener {
public:
    // keepSockets false drops each connected socket at once (many connects, few descriptors).
    explicit RecordingFFOListener(VrThread* connector = NULL, bool keepSockets = true)
        : _connector(connector), _keepSockets(keepSockets) {}

    void onConnected(const comm::io::ffo::CFFOConnector::ConnectRequest& request, const VrString& address,
                     vrint32 cookie, const sockets::jscheduler::JSocketPtr& socket) override {
        FFOConnectCall call = begin(request, address);
        call.connected = true;
        call.cookie = cookie;
        call.code = 2000;
        if (_keepSockets) call.socket = socket;
        add(call);
    }
    void onConnectFailed(const comm::io::ffo::CFFOConnector::ConnectRequest& request, const VrString& address,
                         const VrResult& result, vrint32 wait) override {
        FFOConnectCall call = begin(request, address);
        call.code = result.getCode();
        call.message = result.getMessage();
        call.wait = wait;
        add(call);
    }

    // Waits until count reports have come; false on the time-out.
    bool waitFor(size_t count, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return _calls.size() >= count; });
    }
    std::vector<FFOConnectCall> calls() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _calls;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _calls.size();
    }
    // Drops the recorded sockets (closing the connections).
    void releaseSockets() {
        std::lock_guard<std::mutex> hold(_mutex);
        for (FFOConnectCall& call : _calls) call.socket.reset();
    }

private:
    FFOConnectCall begin(const comm::io::ffo::CFFOConnector::ConnectRequest& request, const VrString& address) {
        FFOConnectCall call;
        call.name = request.getName().c_str();
        call.address = address.c_str();
        call.onConnectorThread = _connector == NULL || VrThread::getCurrentThread() == _connector;
        call.atMs = VrTime::getMonotonicMilliseconds();
        return call;
    }
    void add(const FFOConnectCall& call) {
        std::lock_guard<std::mutex> hold(_mutex);
        _calls.push_back(call);
        _changed.notify_all();
    }

    VrThread* _connector;
    bool _keepSockets;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<FFOConnectCall> _calls;
};

}  // namespace vrtest
