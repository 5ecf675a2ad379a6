#pragma once
// Runs tools/http_piece_server.py (or another fixture of tools/) on a loopback port and connects
// a non-blocking JSocket to it.
// HttpPieceServer plays scripted pieces: next() asks for the following piece and waits until its
// bytes have arrived. Socks4PieceServer plays a SOCKS 4 proxy with a scripted reply; UdpPongServer
// answers UDP pings (its socket is a connected datagram socket).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JSocket.h"
#include "JSocketTestPeer.h"
#include "VrCryptoTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

// The fixture server started on a JSON script (see the script's own notes), with `socket`
// connected to it; ok() is false when it did not come up.
class PieceServerProcess {
public:
    ~PieceServerProcess() {
        if (socket) socket->close();
        socket.reset();
        if (_stopByDatagram && _port != 0) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage to = loopbackAddress(AF_INET, _port);
            (void)::sendto(fd, "STOP", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
            ::close(fd);
        }
        if (_process) pclose(_process);
    }
    PieceServerProcess(const PieceServerProcess&) = delete;
    PieceServerProcess& operator=(const PieceServerProcess&) = delete;

    bool ok() const { return socket != NULL; }
    uint16_t port() const { return _port; }

    std::shared_ptr<sockets::jscheduler::JSocket> socket;

protected:
    PieceServerProcess() = default;
    void launch(const std::string& scriptJson) {
        std::string script = _dir.file("script.json");
        std::ofstream(script) << scriptJson;
        launchCommand("python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script);
    }
    // A fixture of tools/ that prints its port on its first output line; `socket` is a stream
    // (or a connected datagram) socket to it, unless the code under test connects by itself.
    void launchCommand(const std::string& command, bool stream = true, bool connect = true) {
        _process = popen(command.c_str(), "r");
        if (_process == NULL) return;
        char line[32] = {0};
        if (fgets(line, sizeof(line), _process) == NULL) return;
        int port = atoi(line);
        if (port <= 0 || port > 65535) return;
        _port = static_cast<uint16_t>(port);
        _stopByDatagram = !stream;
        if (!connect) return;
        socket = connectedSocket(loopbackAddress(AF_INET, _port), -1, stream);
    }
    // The pieces as a JSON list of hex strings.
    static std::string hexList(const std::vector<std::string>& pieces) {
        std::string out = "[";
        for (size_t i = 0; i < pieces.size(); ++i) out += (i ? ", \"" : "\"") + toHex(pieces[i]) + "\"";
        return out + "]";
    }

    TempDir _dir;
    uint16_t _port = 0;

private:
    FILE* _process = NULL;
    bool _stopByDatagram = false;
};

// The request mode over several connections, accepted one after the other: the code under test
// connects to port(). Each entry of connections is {"responses": [{"pieces": [hex...]}...],
// "close": bool}; requests are appended to recordFile().
class ConnectionScriptServer : public PieceServerProcess {
public:
    // With a certificate chain and key file every connection is served behind TLS 1.2.
    // With a bind address it listens on that address and port rather than a free 127.0.0.1 port.
    explicit ConnectionScriptServer(const std::string& connectionsJson, const std::string& certFile = "",
                                    const std::string& keyFile = "", const std::string& bindAddress = "",
                                    uint16_t bindPort = 0) {
        std::string script = _dir.file("script.json");
        std::string tls;
        if (!certFile.empty()) tls = ", \"tls\": {\"cert\": \"" + certFile + "\", \"key\": \"" + keyFile + "\"}";
        if (!bindAddress.empty())
            tls += ", \"bind\": [\"" + bindAddress + "\", " + std::to_string(bindPort) + "]";
        std::ofstream(script) << "{\"mode\": \"request\", \"record\": \"" << recordFile()
                              << "\", \"connections\": " << connectionsJson << tls << "}";
        launchCommand("python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script, true, false);
    }
    bool started() const { return _port != 0; }
    uint16_t port() const { return _port; }
    std::string recordFile() const { return _dir.file("record.bin"); }
    std::string recorded() const { return readFile(recordFile()); }

    // One connection's entry: the responses' texts in order.
    static std::string connection(const std::vector<std::string>& responses, bool close) {
        std::string out = "{\"close\": " + std::string(close ? "true" : "false") + ", \"responses\": [";
        for (size_t i = 0; i < responses.size(); ++i)
            out += std::string(i ? ", " : "") + "{\"pieces\": " + hexList({responses[i]}) + "}";
        return out + "]}";
    }
};

typedef ConnectionScriptServer HttpConnectionsServer;

class HttpPieceServer : public PieceServerProcess {
public:
    explicit HttpPieceServer(const std::vector<std::string>& pieces, bool closeAtEnd = true) : _left(pieces.size()) {
        launch(std::string("{\"close\": ") + (closeAtEnd ? "true" : "false") + ", \"pieces\": " + hexList(pieces) + "}");
    }

    size_t piecesLeft() const { return _left; }
    // The next piece has arrived in the socket (or the stream has ended); false when none is left.
    bool next() {
        if (_left == 0 || !socket) return false;
        --_left;
        char ask = 'n';
        if (::send(socket->getDescriptor(), &ask, 1, MSG_NOSIGNAL) != 1) return false;
        struct pollfd p = {socket->getDescriptor(), POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }

private:
    size_t _left;
};

// A SOCKS 4 proxy that captures the request into request() and answers with the pieces, sleeping
// pausesMs[i] before piece i; it never connects onward.
class Socks4PieceServer : public PieceServerProcess {
public:
    explicit Socks4PieceServer(const std::vector<std::string>& pieces, const std::vector<int>& pausesMs = {}) {
        std::string pauses = "[";
        for (size_t i = 0; i < pausesMs.size(); ++i) pauses += (i ? ", " : "") + std::to_string(pausesMs[i]);
        launch("{\"mode\": \"socks4\", \"record\": \"" + _dir.file("request") + "\", \"pieces\": " + hexList(pieces) +
               ", \"pauses\": " + pauses + "]}");
    }
    // The captured request; empty until the whole request has arrived.
    std::string request() const { return readFile(_dir.file("request")); }
};

// Answers pings carrying handshake (the build's value, as raw bytes) with reply: "pong", "short",
// "long", "echo" or "silent" (see the script).
class UdpPongServer : public PieceServerProcess {
public:
    UdpPongServer(const std::string& reply, const std::string& handshake) {
        std::string script = _dir.file("script.json");
        std::ofstream(script) << "{\"mode\": \"udp\", \"reply\": \"" << reply << "\", \"handshake\": \""
                              << toHex(handshake) << "\"}";
        launchCommand("python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script, false);
    }
};

// Every byte of the text as a piece of its own.
inline std::vector<std::string> singleBytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.push_back(std::string(1, c));
    return out;
}

}  // namespace vrtest
