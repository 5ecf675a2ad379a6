/*
 * Gives tests scratch folders, loopback ports and whole-file reads and writes. TempDir and
 * ReservedPort take their resource in the constructor, throw when they cannot, and give it back in
 * the destructor; the free functions tell of failure through their return value.
 */
#include "VrTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <filesystem>

namespace vrtest {
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so the final name is
    // in tmpl only after the call.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vrtest.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
}
TempDir::~TempDir() {
    // The error_code overload reports file system errors there instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}
ReservedPort::ReservedPort(int family) {
    sockaddr_storage address;
    // The port stays 0 from here, so bind picks a free one and getsockname writes it back into
    // address.
    memset(&address, 0, sizeof(address));
    socklen_t size;
    if (family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        size = sizeof(sockaddr_in6);
    } else {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof(sockaddr_in);
    }
    _fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (_fd < 0 || setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (_fd >= 0) close(_fd);
        throw std::runtime_error("cannot reserve a loopback port");
    }
    _port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
ReservedPort::~ReservedPort() {
    if (_fd >= 0) close(_fd);
}
bool makeFullDevice(const std::string& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return false;
    }
    // Creating and opening the node does not prove its behaviour, so one byte is written to see
    // ENOSPC; otherwise the node is removed again.
    bool full = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    if (!full) ::unlink(path.c_str());
    return full;
}

bool writeFile(const std::string& path, const std::string& data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // fchmod sets the exact mode, whereas open's mode is cut by the umask and ignored for an
    // existing file. Calling it before testing ok makes it run even after a short write.
    ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// A missing file and an empty one both give "", so callers cannot tell them apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}
