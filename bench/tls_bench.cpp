// TLS throughput of the connection over memory buffers against a loopback nginx (TLS 1.2):
// 1 GiB uploaded (POST to a location that discards the body) and 1 GiB downloaded, every record
// through protect or process. Wall time gives MiB/s; the CPU column is the client's thread.
// Certificates are minted at start; nginx runs in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "BenchSite.h"
#include "BenchHttpUtil.h"
#include "CBareConnMgr.h"
#include "VrCertMintTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrTlsPumpTestUtil.h"

using linksec::IConnection;
using linksec::stream::IBareConnMgr;
using linksec::stream::openssl::CBareConnMgr;

namespace {

const size_t kGiB = size_t(1) << 30;

struct Peer {
    Peer() {
        vrbench::mintLocalhostCerts(dir, root, leaf);
        nginx.reset(new vrtest::NginxServer(dir, dir.file("server.crt"), dir.file("server.key")));
        vrbench::makeSparseFile(nginx->root() + "/big.bin", kGiB);
        std::string pem = root.pem();
        CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(pem.data(), pem.size()), false, true, manager);
    }
    // Members are destroyed in reverse order, so the folder has to stay declared before nginx,
    // which runs from it.
    vrtest::TempDir dir;
    vrtest::MintedCert root;
    vrtest::MintedCert leaf;
    std::unique_ptr<vrtest::NginxServer> nginx;
    std::shared_ptr<IBareConnMgr> manager;
};

Peer& peer() { return vrbench::processPeer<Peer>(); }

// On failure this marks the state as skipped and returns null, so the caller only has to return.
// On success the pump handed back through the reference is already past its handshake.
std::shared_ptr<IConnection> connectTo(Peer& p, std::unique_ptr<vrtest::TlsPump>& pump, benchmark::State& state) {
    std::shared_ptr<IConnection> connection;
    if (!p.manager || p.manager->createConnection(VrMemBlock(), VrString("localhost"), connection).isError()) {
        state.SkipWithError("no connection");
        return nullptr;
    }
    pump.reset(new vrtest::TlsPump(*connection, p.nginx->connect()));
    if (pump->handshake().getCode() != VrError::eNoError) {
        state.SkipWithError("handshake failed");
        return nullptr;
    }
    return connection;
}

void BM_TlsUploadToNginx(benchmark::State& state) {
    Peer& p = peer();
    const std::string chunk(1 << 20, 'u');
    for (auto _ : state) {
        std::unique_ptr<vrtest::TlsPump> pump;
        std::shared_ptr<IConnection> connection = connectTo(p, pump, state);
        if (!connection) return;
        pump->send("POST /sink HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n");
        // The chunk size divides kGiB exactly: 1024 sends of 1 MiB match the Content-Length. A
        // size that does not divide it would send more than was announced.
        for (size_t sent = 0; sent < kGiB; sent += chunk.size()) {
            if (pump->send(chunk) != VrError::eNoError) {
                state.SkipWithError("send failed");
                return;
            }
        }
        std::string response;
        pump->receive(response, 12, 60000);
        if (response.compare(0, 12, "HTTP/1.1 204") != 0) state.SkipWithError("no 204 answer");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kGiB));
}

void BM_TlsDownloadFromNginx(benchmark::State& state) {
    Peer& p = peer();
    for (auto _ : state) {
        std::unique_ptr<vrtest::TlsPump> pump;
        std::shared_ptr<IConnection> connection = connectTo(p, pump, state);
        if (!connection) return;
        pump->send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        size_t received = 0;
        std::string plain;
        bool headerSeen = false;
        while (received < kGiB) {
            if (!pump->transfer(30000)) break;
            VrResultCode code = pump->processInbound(plain);
            // While the blank line has not arrived, plain is kept, so a header split over several
            // transfers is still found. Afterwards only body bytes remain to be counted.
            if (!headerSeen) {
                size_t end = plain.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                headerSeen = true;
                plain.erase(0, end + 4);
            }
            received += plain.size();
            plain.clear();
            // The code is tested after the bytes are added, so data delivered together with a
            // closing result still counts.
            if (code != VrError::eNoError) break;
        }
        if (received != kGiB) state.SkipWithError("short body");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kGiB));
}

}  // namespace

BENCHMARK(BM_TlsUploadToNginx)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TlsDownloadFromNginx)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
