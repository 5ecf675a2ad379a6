#pragma once
// Connect director and coordinator tests: listeners that accept and never speak (on 127.0.0.x,
// one port for all), addresses from IPv4 texts, and listeners of directors and coordinators that
// record the outcome with its monotonic time.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JAddress.h"
#include "JConnectCoordinator.h"
#include "JConnectDirector.h"
#include "IJInetSocketProvider.h"
#include "JScheduler.h"
#include "VrTime.h"

namespace vrtest {

inline sockets::jinet::JAddressPtr ipv4Address(const char* text) {
    sockets::jscheduler::IPV4 ip4 = 0;
    sockets::jscheduler::IPV6 ip6;
    memset(&ip6, 0, sizeof(ip6));
    inet_pton(AF_INET, text, &ip4);
    return std::make_shared<sockets::jinet::JAddress>(sockets::jinet::IAddressResolverPtr(), VrString(""), ip4, ip6);
}

// A listener on ip:port (port 0: any) that the kernel completes connections for; nothing is
// ever sent. poll() takes waiting connections and keeps them open, noting when the first came.
class SilentListener {
public:
    SilentListener(const char* ip, uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in;
        memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, ip, &in.sin_addr);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || ::listen(_fd, 16) != 0) {
            ::close(_fd);
            _fd = -1;
            return;
        }
        socklen_t len = sizeof(in);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&in), &len);
        _port = ntohs(in.sin_port);
    }
    ~SilentListener() {
        for (int fd : _accepted) ::close(fd);
        if (_fd >= 0) ::close(_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool ok() const { return _fd >= 0; }
    uint16_t port() const { return _port; }
    // Takes what waits; the monotonic time of the first connection is kept.
    void poll() {
        for (;;) {
            int fd = ::accept4(_fd, NULL, NULL, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (_accepted.empty()) firstAt = VrTime::getMonotonicMilliseconds();
            _accepted.push_back(fd);
        }
    }
    size_t count() const { return _accepted.size(); }
    // Reads away what the i-th connection sent; true once its peer has closed it.
    bool peerClosed(size_t i) {
        if (i >= _accepted.size()) return false;
        char buffer[512];
        for (;;) {
            ssize_t n = ::recv(_accepted[i], buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }

    vruint64 firstAt = 0;

private:
    int _fd = -1;
    uint16_t _port = 0;
    std::vector<int> _accepted;
};

// Records the one outcome of a connector.
class ConnectorOutcome : public sockets::jinet::IConnectorListener {
public:
    enum Kind { eNone, eConnected, eFailed, eCancelled, eTimedOut };

    void handleConnected(vruint32 i, const sockets::jscheduler::JSocketPtr& s) override {
        record(eConnected, i);
        socket = s;
        if (onConnected) onConnected();
    }
    void handleFailed(vruint32 i, const VrResult& r) override {
        record(eFailed, i);
        result = r;
    }
    void handleCancelled(vruint32 i) override { record(eCancelled, i); }
    void handleTimedOut(vruint32 i) override { record(eTimedOut, i); }

    bool done() const { return kind != eNone; }
    // Runs the scheduler until an outcome or limitMs.
    void wait(sockets::jscheduler::JScheduler& scheduler, vruint32 limitMs = 30000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
    }

    Kind kind = eNone;
    int reports = 0;
    vruint32 index = 0xFFFFFFFF;
    VrResult result;
    sockets::jscheduler::JSocketPtr socket;
    std::function<void()> onConnected;

private:
    void record(Kind k, vruint32 i) {
        ++reports;
        kind = k;
        index = i;
    }
};

// Records the one outcome of a coordinator, with its monotonic time.
class CoordinatorOutcome : public sockets::jinet::ISocketConnectionListener {
public:
    void onCoordinatorConnected(const sockets::jscheduler::JSocketPtr& s, vruint32 i) override {
        ++reports;
        socket = s;
        index = static_cast<vrint32>(i);
        code = VrError::eNoError;
        at = VrTime::getMonotonicMilliseconds();
    }
    void handleConnectionFailed(VrResultCode c, vrint32 i) override {
        ++reports;
        code = c;
        index = i;
        at = VrTime::getMonotonicMilliseconds();
    }
    bool done() const { return reports > 0; }

    int reports = 0;
    VrResultCode code = 0;
    vrint32 index = 0;
    vruint64 at = 0;
    sockets::jscheduler::JSocketPtr socket;
};

// Records the one outcome of a socket provider's connect (a binder's report), with its time.
class SocketConnectOutcome : public sockets::jinet::ISocketConnectListener {
public:
    void handleSocketConnected(const sockets::jscheduler::JSocketPtr& s, vruint32 i) override {
        ++reports;
        socket = s;
        index = static_cast<vrint32>(i);
        code = VrError::eNoError;
        at = VrTime::getMonotonicMilliseconds();
    }
    void handleSocketConnectFailed(VrResultCode c) override {
        ++reports;
        code = c;
        at = VrTime::getMonotonicMilliseconds();
    }
    bool done() const { return reports > 0; }

    int reports = 0;
    VrResultCode code = 0;
    vrint32 index = -1;
    vruint64 at = 0;
    sockets::jscheduler::JSocketPtr socket;
};

}  // namespace vrtest

// ---- proxy specs and the authentication provider as installed ----
#include "JBasicAuth.h"
#include "JCredentialsStore.h"
#include "JVrNtlmAuth.h"

namespace vrtest {

// The provider the installer makes (NTLM, then Basic; system logon credentials) over store.
inline sockets::jinet::JAuthProviderPtr installedAuthProvider(const sockets::jinet::IUserCredentialsStorePtr& store) {
    auto p = std::make_shared<sockets::jinet::JAuthProvider>();
    p->setCredentialsStore(store);
    p->setSystemCredentials(std::make_shared<sockets::jinet::JSystemCredentials>());
    p->addCreator(std::make_shared<sockets::jinet::JVrNtlmAuthFactoryCreator>());
    p->addCreator(std::make_shared<sockets::jinet::JBasicAuthFactoryCreator>());
    return p;
}

// An HTTPS spec through the HTTP proxy at 127.0.0.1:proxyPort, with no authentication yet.
inline sockets::jinet::JConnectionSpecPtr httpProxySpec(vruint16 targetPort, vruint16 proxyPort) {
    using namespace sockets::jinet;
    auto spec = std::make_shared<JConnectionSpec>();
    spec->connectionType = JConnectionType::eHttpProxy;
    spec->protocol = JProtocolId::eHttps;
    spec->targetPort = targetPort;
    spec->proxy.type = JProxyType::eHttp;
    inet_pton(AF_INET, "127.0.0.1", &spec->proxy.ipv4);
    spec->proxy.port = proxyPort;
    return spec;
}

}  // namespace vrtest

// ---- nginx with TLS 1.2 and the connection library's configuration around it ----
#include <fstream>

#include "JInetConfig.h"
#include "JInetProtocol.h"
#include "JSocketCreator.h"
#include "JSslConnectorFactory.h"
#include "JSslStageTestUtil.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"

namespace vrtest {

// nginx over a chain minted for "localhost", a file of `size` pattern bytes at /one.bin, and a
// configuration whose TLS service trusts the chain's root.
class TlsNginxRig {
public:
    explicit TlsNginxRig(size_t size = 1024 * 1024, const NginxOptions& options = NginxOptions())
        : root(mintRootCa("Connect Root", CertKeyType::eRsa2048)),
          leaf(mintLeaf(leafSpec(), root)),
          _written(writeFiles()),
          _trust("SSL_CERT_FILE", dir.file("os.pem")),
          nginx(dir, dir.file("server.crt"), dir.file("server.key"), options) {
        data = patternBytes(size);
        std::ofstream(nginx.root() + "/one.bin", std::ios::binary) << data;
        config.setSslConnectorFactory(std::make_shared<sockets::jinet::JSslConnectorFactory>(bareConnManager(root)));
    }

    // The server as a target: name "localhost" (the TLS name), reached at 127.0.0.1.
    sockets::jinet::JAddressPtr target() const {
        sockets::jscheduler::IPV4 ip4 = 0;
        sockets::jscheduler::IPV6 ip6;
        memset(&ip6, 0, sizeof(ip6));
        inet_pton(AF_INET, "127.0.0.1", &ip4);
        return std::make_shared<sockets::jinet::JAddress>(sockets::jinet::IAddressResolverPtr(), VrString("localhost"),
                                                          ip4, ip6);
    }

    TempDir dir;
    MintedCert root;
    MintedCert leaf;

private:
    static CertSpec leafSpec() {
        CertSpec spec = CertSpec::server("localhost");
        spec.keyType = CertKeyType::eRsa2048;
        return spec;
    }
    bool writeFiles() {
        writeServerFiles(dir, leaf, {}, "server");
        writePemFile(dir.file("os.pem"), {&root});
        return true;
    }
    bool _written;
    ScopedEnv _trust;

public:
    NginxServer nginx;
    std::string data;
    sockets::jinet::JInetConfig config;
    sockets::jinet::JInetProtocolHttps https;
};

// GET path over a connected (TLS) socket, through the channel tests' GET helper.
inline void getOverSocket(sockets::jscheduler::JScheduler& scheduler, const sockets::jscheduler::JSocketPtr& socket,
                          const char* path, AsyncConsumer& consumer) {
    auto manager = std::make_shared<sockets::jscheduler::JSocketSimpleManager>();
    manager->setSocket(socket);
    getOverChannel(scheduler, manager, "localhost", path, consumer, true);
}

}  // namespace vrtest
