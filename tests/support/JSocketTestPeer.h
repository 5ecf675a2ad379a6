#pragma once
// Loopback peers for socket tests: a listener on 127.0.0.1 or ::1 with a kernel-chosen port,
// plain blocking descriptors for the far side, and an echo server thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "JSocket.h"

namespace vrtest {

inline sockaddr_storage loopbackAddress(int family, uint16_t port) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    if (family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
    } else {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
    }
    return ss;
}

// A listening socket on the loopback address of the family, port 0.
class LoopbackListener {
public:
    explicit LoopbackListener(int family, int receiveBuffer = 0) : _family(family) {
        _fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Set before listen so accepted sockets inherit it.
        if (receiveBuffer > 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_storage ss = loopbackAddress(family, 0);
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(_fd, 8) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        socklen_t got = sizeof(ss);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&ss), &got);
        _port = sockets::jscheduler::getSockAddrPort(ss);
    }
    ~LoopbackListener() {
        if (_fd >= 0) ::close(_fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return _fd >= 0; }
    uint16_t port() const { return _port; }
    sockaddr_storage address() const { return loopbackAddress(_family, _port); }
    // Blocking accept with a time-out; -1 when nobody came.
    int accept(int timeoutMs = 5000) {
        struct pollfd p = {_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return -1;
        return ::accept4(_fd, NULL, NULL, SOCK_CLOEXEC);
    }

private:
    int _family;
    int _fd = -1;
    uint16_t _port = 0;
};

// Whether a test can listen on the loopback address of the family: containers often run with
// IPv6 turned off, and then ::1 does not exist.
inline bool haveLoopback(int family) { return LoopbackListener(family).ok(); }

// Blocking helpers on a plain descriptor (the far side of a test connection).
inline bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
inline bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// Everything until the peer closes (or the time-out passes without data).
inline std::string receiveUntilClosed(int fd, int timeoutMs = 5000) {
    std::string out;
    char buffer[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) break;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Closes with a reset instead of an orderly close.
inline void resetConnection(int fd) {
    struct linger l = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

// Accepts one connection and echoes everything back until the peer closes.
class EchoServer {
public:
    explicit EchoServer(int family) : _listener(family) {
        _thread = std::thread([this]() {
            int fd = _listener.accept();
            if (fd < 0) return;
            char buffer[16384];
            for (;;) {
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                _echoed += static_cast<size_t>(n);
                if (!sendAll(fd, buffer, static_cast<size_t>(n))) break;
            }
            ::close(fd);
        });
    }
    ~EchoServer() {
        if (_thread.joinable()) _thread.join();
    }
    bool ok() const { return _listener.ok(); }
    sockaddr_storage address() const { return _listener.address(); }
    size_t echoed() const { return _echoed.load(); }

private:
    LoopbackListener _listener;
    std::thread _thread;
    std::atomic<size_t> _echoed{0};
};

// A JSocket connected to address (waiting up to 5 s), with the given I/O time-out.
inline std::shared_ptr<sockets::jscheduler::JSocket> connectedSocket(const sockaddr_storage& address,
                                                                     vrint32 ioTimeout = -1, bool stream = true) {
    auto socket = std::make_shared<sockets::jscheduler::JSocket>();
    if (socket->create(address.ss_family, stream).isError()) return NULL;
    if (socket->connect(address, 5000).getCode() != VrError::eNoError) return NULL;
    socket->setOption(sockets::jscheduler::JSocket::eOptionIoTimeout, ioTimeout);
    return socket;
}

// A connected pair: a JSocket on the near side, a plain blocking descriptor on the far side
// (closed with the pair).
struct SocketPair {
    explicit SocketPair(int family = AF_INET, vrint32 ioTimeout = -1, int receiveBuffer = 0)
        : listener(family, receiveBuffer) {
        socket = connectedSocket(listener.address(), ioTimeout);
        far = listener.accept();
    }
    ~SocketPair() {
        if (far >= 0) ::close(far);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    bool ok() const { return socket && far >= 0; }

    LoopbackListener listener;
    std::shared_ptr<sockets::jscheduler::JSocket> socket;
    int far = -1;
};

}  // namespace vrtest
