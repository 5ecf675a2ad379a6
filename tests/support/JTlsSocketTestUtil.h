#pragma once
// TLS over a connected non-blocking JSocket, as the TLS socket filter will put it: the handshake
// runs over the socket, then a packet filter passes every block through the connection's
// protect and process.
//
//   vrtest::TlsClientPeer peer;                      // root CA and a leaf for "localhost"
//   peer.serverCert(), peer.serverKey()              // files for a test server
//   std::shared_ptr<linksec::IConnection> tls;
//   VrResult r = peer.secure(socket, tls);           // 2000: socket now speaks TLS
#include <poll.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "CBareConnMgr.h"
#include "JSocket.h"
#include "JSocketPacketFilter.h"
#include "LinkSecConnection.h"
#include "VrBorrowedMemBlock.h"
#include "VrCertMintTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

typedef VrBorrowedMemBlock BorrowedBytes;

// The connection's protect and process behind a packet filter.
class TlsPacketProcessor : public sockets::jscheduler::IPacketFilterProcessor {
public:
    explicit TlsPacketProcessor(const std::shared_ptr<linksec::IConnection>& connection) : _connection(connection) {}
    VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) override {
        BorrowedBytes plain(data, length);
        VrMemReader reader(plain);
        return _connection->protect(reader, out);
    }
    VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) override {
        VrMemReader reader(raw);
        return _connection->process(reader, out);
    }

private:
    std::shared_ptr<linksec::IConnection> _connection;
};

// Runs a client handshake over the socket (polling its descriptor), then pushes the filter.
inline VrResult secureSocket(const std::shared_ptr<sockets::jscheduler::JSocket>& socket,
                             const std::shared_ptr<linksec::IConnection>& connection, int timeoutMs = 15000) {
    std::string inbound;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        VrMemBlock in(inbound.data(), inbound.size());
        VrMemReader reader(in);
        VrMemBlock out;
        VrMemWriter writer(out);
        VrResult result = connection->handshake(reader, writer);
        inbound.erase(0, reader.getPosition());
        size_t sent = 0;
        while (sent < writer.getPosition()) {
            size_t n = 0;
            VrResult w = socket->write(out.getData() + sent, writer.getPosition() - sent, n);
            if (w.isError() && w.getCode() != VrError::eTimeout) return w;
            sent += n;
            if (n == 0) {
                struct pollfd p = {socket->getDescriptor(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
        if (result.getCode() == VrError::eNoError) break;
        if (result.getCode() != VrError::eIncomplete) return result;
        if (std::chrono::steady_clock::now() > deadline) return VrResult(VrError::eTimeout, "TLS handshake timed out");
        struct pollfd p = {socket->getDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 100);
        uint8_t buffer[16384];
        size_t got = 0;
        VrResult r = socket->read(buffer, sizeof(buffer), got);
        if (r.isError() && r.getCode() != VrError::eTimeout) return r;
        inbound.append(reinterpret_cast<char*>(buffer), got);
    }
    VrMemStore early;
    early.resize(0);
    if (!inbound.empty()) {
        // Records that came right behind the handshake belong to the data stream.
        VrMemBlock rest(inbound.data(), inbound.size());
        VrMemReader reader(rest);
        VrMemWriter writer(early);
        VrResultCode code = connection->process(reader, writer);
        if (_isVrResultError(code)) return VrResult(code);
    }
    socket->pushFilter(std::make_shared<sockets::jscheduler::JSocketPacketFilter>(
        std::make_shared<TlsPacketProcessor>(connection), early));
    return VrResult(VrError::eNoError);
}

// A root CA, a "localhost" server certificate in files, and a client connection manager that
// trusts the root.
class TlsClientPeer {
public:
    TlsClientPeer() {
        // RSA: the client context's cipher list holds RSA key exchange suites only.
        _root = mintRootCa("Fixture Root", CertKeyType::eRsa2048);
        CertSpec spec = CertSpec::server("localhost");
        spec.keyType = CertKeyType::eRsa2048;
        _leaf = mintLeaf(spec, _root);
        writeServerFiles(_dir, _leaf, {}, "server");
        std::string pem = _root.pem();
        linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(pem.data(), pem.size()), false,
                                                       true, _manager);
    }
    std::string serverCert() const { return _dir.file("server.crt"); }
    std::string serverKey() const { return _dir.file("server.key"); }
    // The root certificate in PEM, for other clients (curl --cacert).
    std::string rootPemFile() const {
        std::string path = _dir.file("root.pem");
        std::ofstream(path) << _root.pem();
        return path;
    }

    // A client connection for "localhost" that trusts the root, its handshake not yet run.
    VrResult createConnection(std::shared_ptr<linksec::IConnection>& connection) {
        if (!_manager) return VrResult(VrError::eNotInitialized, "No TLS manager");
        return _manager->createConnection(VrMemBlock(), VrString("localhost"), connection);
    }

    VrResult secure(const std::shared_ptr<sockets::jscheduler::JSocket>& socket,
                    std::shared_ptr<linksec::IConnection>& connection) {
        VrResult r = createConnection(connection);
        if (r.isError()) return r;
        return secureSocket(socket, connection);
    }

private:
    TempDir _dir;
    MintedCert _root;
    MintedCert _leaf;
    std::shared_ptr<linksec::stream::IBareConnMgr> _manager;
};

}  // namespace vrtest
