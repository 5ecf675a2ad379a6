#pragma once
// Drives a linksec::IConnection over a connected TCP socket: handshake, protect and process see
// only memory, this pump moves those bytes to and from the socket.
//
//   vrtest::TlsPump pump(*connection, server.connect());
//   VrResult r = pump.handshake();        // 2000, or the failure
//   pump.send("hello");  pump.receive(text, 5);
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "LinkSecConnection.h"
#include "VrMemBlock.h"

namespace vrtest {

class TlsPump {
public:
    // Takes the socket (closed with the pump).
    TlsPump(linksec::IConnection& connection, int fd) : _connection(connection), _fd(fd) {
        if (_fd >= 0) fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~TlsPump() {
        if (_fd >= 0) close(_fd);
    }
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // Runs the handshake until it answers something other than 2013 or the peer goes away.
    VrResult handshake(int timeoutMs = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            VrMemBlock in(_inbound.data(), _inbound.size());
            VrMemReader reader(in);
            VrMemBlock out;
            VrMemWriter writer(out);
            VrResult result = _connection.handshake(reader, writer);
            _inbound.erase(0, reader.getPosition());
            _outbound.append(reinterpret_cast<const char*>(out.getData()), writer.getPosition());
            if (!flush(timeoutMs)) _peerGone = true;
            if (result.getCode() != VrError::eIncomplete) return result;
            if (_peerGone || std::chrono::steady_clock::now() > deadline) return result;
            if (!transfer(timeoutMs)) _peerGone = true;
        }
    }

    // protect, then everything onto the socket.
    VrResultCode send(const std::string& data) {
        VrMemBlock plain(data.data(), data.size());
        VrMemReader reader(plain);
        // Room for the records up front: a block grown write by write copies quadratically.
        VrMemBlock out;
        out.resize(data.size() + data.size() / 8 + 4096);
        VrMemWriter writer(out);
        VrResultCode code = _connection.protect(reader, writer);
        _outbound.append(reinterpret_cast<const char*>(out.getData()), writer.getPosition());
        if (!flush(15000)) return VrError::eIOError;
        return code;
    }

    // process what arrives until out holds at least size bytes, the connection answers a failure
    // (returned) or the socket ends (2014 when nothing failed).
    VrResultCode receive(std::string& out, size_t size, int timeoutMs = 30000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!_inbound.empty()) {
                VrResultCode code = processInbound(out);
                if (code != VrError::eNoError) return code;
            }
            if (out.size() >= size) return VrError::eNoError;
            if (_peerGone || std::chrono::steady_clock::now() > deadline) return VrError::eEnd;
            if (!transfer(timeoutMs)) _peerGone = true;
        }
    }

    // process of all bytes received so far.
    VrResultCode processInbound(std::string& out) {
        VrMemBlock in(_inbound.data(), _inbound.size());
        VrMemReader reader(in);
        VrMemBlock plain;
        plain.resize(_inbound.size() + 32768);
        VrMemWriter writer(plain);
        VrResultCode code = _connection.process(reader, writer);
        _inbound.erase(0, reader.getPosition());
        out.append(reinterpret_cast<const char*>(plain.getData()), writer.getPosition());
        return code;
    }

    // Waits for bytes from the socket (up to timeoutMs); false on end of stream or an error.
    bool transfer(int timeoutMs) {
        pollfd p = {_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buffer[65536];
        ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        _inbound.append(buffer, (size_t)n);
        return true;
    }

    // Everything queued for the socket sent; false on an error.
    bool flush(int timeoutMs) {
        while (!_outbound.empty()) {
            ssize_t n = ::send(_fd, _outbound.data(), _outbound.size(), MSG_NOSIGNAL);
            if (n > 0) {
                _outbound.erase(0, (size_t)n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p = {_fd, POLLOUT, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return false;
        }
        return true;
    }

    // Raw bytes received and not yet processed.
    std::string& inbound() { return _inbound; }
    bool peerGone() const { return _peerGone; }
    int fd() const { return _fd; }

private:
    linksec::IConnection& _connection;
    int _fd;
    std::string _inbound;
    std::string _outbound;
    bool _peerGone = false;
};

}  // namespace vrtest
