#pragma once
// Runs tools/http_piece_server.py on a loopback port and connects a non-blocking JSocket to it.
// next() asks for the following scripted piece and waits until its bytes have arrived.
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JSocket.h"
#include "JSocketTestPeer.h"
#include "VrTestSupport.h"

namespace vrtest {

class HttpPieceServer {
public:
    explicit HttpPieceServer(const std::vector<std::string>& pieces, bool closeAtEnd = true) : _left(pieces.size()) {
        std::string script = _dir.file("script.json");
        std::ofstream out(script);
        out << "{\"close\": " << (closeAtEnd ? "true" : "false") << ", \"pieces\": [";
        static const char* const kHex = "0123456789abcdef";
        for (size_t i = 0; i < pieces.size(); ++i) {
            out << (i ? ", \"" : "\"");
            for (unsigned char c : pieces[i]) out << kHex[c >> 4] << kHex[c & 15];
            out << "\"";
        }
        out << "]}";
        out.close();
        std::string command = "python3 " VR_SOURCE_DIR "/tools/http_piece_server.py " + script;
        _process = popen(command.c_str(), "r");
        if (_process == NULL) return;
        char line[32] = {0};
        if (fgets(line, sizeof(line), _process) == NULL) return;
        int port = atoi(line);
        if (port <= 0) return;
        socket = connectedSocket(loopbackAddress(AF_INET, static_cast<uint16_t>(port)), -1);
    }
    ~HttpPieceServer() {
        if (socket) socket->close();
        socket.reset();
        if (_process) pclose(_process);
    }
    HttpPieceServer(const HttpPieceServer&) = delete;
    HttpPieceServer& operator=(const HttpPieceServer&) = delete;

    bool ok() const { return socket != NULL; }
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

    std::shared_ptr<sockets::jscheduler::JSocket> socket;

private:
    TempDir _dir;
    FILE* _process = NULL;
    size_t _left;
};

// Every byte of the text as a piece of its own.
inline std::vector<std::string> singleBytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.push_back(std::string(1, c));
    return out;
}

}  // namespace vrtest
