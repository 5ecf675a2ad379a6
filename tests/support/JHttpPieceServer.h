#pragma once
// Runs tools/http_piece_server.py (or another fixture of tools/) on a loopback port and connects
// a non-blocking JSocket to it.
// HttpPieceServer plays scripted pieces: next() asks for the following piece and waits until its
// bytes have arrived.
#include <poll.h>
#include <sys/socket.h>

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
        if (_process) pclose(_process);
    }
    PieceServerProcess(const PieceServerProcess&) = delete;
    PieceServerProcess& operator=(const PieceServerProcess&) = delete;

    bool ok() const { return socket != NULL; }

    std::shared_ptr<sockets::jscheduler::JSocket> socket;

protected:
    PieceServerProcess() = default;
    void launch(const std::string& scriptJson) {
        std::string script = _dir.file("script.json");
        std::ofstream(script) << scriptJson;
        launchCommand("python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script);
    }
    // A fixture of tools/ that prints its port on its first output line; connected to it unless
    // the code under test makes the connections itself.
    void launchCommand(const std::string& command, bool connect = true) {
        _process = popen(command.c_str(), "r");
        if (_process == NULL) return;
        char line[32] = {0};
        if (fgets(line, sizeof(line), _process) == NULL) return;
        int port = atoi(line);
        if (port <= 0) return;
        _port = static_cast<uint16_t>(port);
        if (!connect) return;
        socket = connectedSocket(loopbackAddress(AF_INET, static_cast<uint16_t>(port)), -1);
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
};

// The request mode over several connections, accepted one after the other: the code under test
// connects to port(). Each entry of connections is {"responses": [{"pieces": [hex...]}...],
// "close": bool}; requests are appended to recordFile().
class ConnectionScriptServer : public PieceServerProcess {
public:
    explicit ConnectionScriptServer(const std::string& connectionsJson) {
        std::string script = _dir.file("script.json");
        std::ofstream(script) << "{\"mode\": \"request\", \"record\": \"" << recordFile()
                              << "\", \"connections\": " << connectionsJson << "}";
        launchCommand("python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script, false);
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

// Every byte of the text as a piece of its own.
inline std::vector<std::string> singleBytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.push_back(std::string(1, c));
    return out;
}

}  // namespace vrtest
