#pragma once
// TLS channels for the connection-stage tests: the Python TLS fixture of tools/, a stage director
// run by hand on a private scheduler, and blocking-style reads and writes through a socket's
// filter chain (waiting on the descriptor, never on a sleep).
//
//   vrtest::TlsFixtureServer server("record-after-finished", dir.file("server.crt"), dir.file("server.key"));
//   vrtest::DirectorRun run;
//   run.add(stage);  VrResult r = run.run(scheduler);   // 2000 when every stage completed
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include "JHttp11Policy.h"
#include "JHttpExchangeTestUtil.h"
#include "JHttpPieceServer.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JScheduler.h"
#include "JSocket.h"
#include "JStageDirector.h"

namespace vrtest {

// tools/tls_fixture_server.py in one of its modes (see the script), with `socket` connected to it.
class TlsFixtureServer : public PieceServerProcess {
public:
    TlsFixtureServer(const std::string& mode, const std::string& certFile, const std::string& keyFile) {
        launchCommand("python3 " VR_SOURCE_DIR "/tools/tls_fixture_server.py " + mode + " " + certFile + " " + keyFile);
    }
};

// A stage director with a listener that records the outcome.
class DirectorRun : public sockets::jscheduler::IStageDirectorListener,
                    public std::enable_shared_from_this<DirectorRun> {
public:
    enum Outcome { eRunning, eCompleted, eFailed, eCancelled, eTimedOut };

    static std::shared_ptr<DirectorRun> create() {
        std::shared_ptr<DirectorRun> run(new DirectorRun());
        run->director = std::make_shared<sockets::jscheduler::JStageDirector>();
        run->director->setListener(run);
        return run;
    }

    void onDirectorCompleted() override { finish(eCompleted, VrResult(VrError::eNoError)); }
    void onDirectorFailed(const VrResult& r) override { finish(eFailed, r); }
    void onDirectorCancelled() override { finish(eCancelled, VrResult(VrError::eUserCanceled)); }
    void onDirectorTimedOut() override { finish(eTimedOut, VrResult(VrError::eTimeout)); }

    // Starts the director and runs the scheduler until an outcome (or timeoutMs passes); the
    // result is 2000 on completion, else the failure.
    VrResult run(sockets::jscheduler::JScheduler& scheduler, vruint32 timeoutMs = 20000) {
        outcome = eRunning;
        director->start(&scheduler, timeoutMs);
        return wait(scheduler, timeoutMs + 5000);
    }
    VrResult wait(sockets::jscheduler::JScheduler& scheduler, vruint32 limitMs) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (outcome == eRunning && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
        return result;
    }

    std::shared_ptr<sockets::jscheduler::JStageDirector> director;
    Outcome outcome = eRunning;
    int reports = 0;
    VrResult result = VrResult(VrError::eTimeout);

private:
    DirectorRun() = default;
    void finish(Outcome o, const VrResult& r) {
        ++reports;
        outcome = o;
        result = r;
    }
};

inline bool waitDescriptor(int fd, short events, int timeoutMs) {
    struct pollfd p = {fd, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// Writes all of data through the socket's chain, waiting for room on 2024; then flushes.
inline VrResult writeAll(sockets::jscheduler::JSocket& socket, const std::string& data, int timeoutMs = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t offset = 0;
    while (offset < data.size()) {
        size_t written = 0;
        VrResult r = socket.write(reinterpret_cast<const uint8_t*>(data.data()) + offset,
                                  std::min<size_t>(65536, data.size() - offset), written);
        offset += written;
        if (r.getCode() == VrError::eTimeout) {
            if (std::chrono::steady_clock::now() > until) return r;
            waitDescriptor(socket.getDescriptor(), POLLOUT, 1000);
            continue;
        }
        if (r.isError()) return r;
    }
    for (;;) {
        VrResult f = socket.flush();
        if (f.getCode() == VrNetworkStatus::eFlushAll) return VrResult(VrError::eNoError);
        if (f.isError() || std::chrono::steady_clock::now() > until) return f;
        waitDescriptor(socket.getDescriptor(), POLLOUT, 1000);
    }
}

// Reads through the socket's chain until out holds size bytes; the last read's result otherwise
// (2014 at the end of the stream, a failure, or 2024 when timeoutMs passed).
inline VrResult readUpTo(sockets::jscheduler::JSocket& socket, std::string& out, size_t size, int timeoutMs = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string buffer(65536, '\0');
    while (out.size() < size) {
        size_t got = 0;
        VrResult r = socket.read(reinterpret_cast<uint8_t*>(&buffer[0]), std::min(buffer.size(), size - out.size()), got);
        out.append(buffer.data(), got);
        if (r.getCode() == VrError::eNoError) continue;
        if (r.getCode() != VrError::eTimeout || std::chrono::steady_clock::now() > until) return r;
        waitDescriptor(socket.getDescriptor(), POLLIN, 1000);
    }
    return VrResult(VrError::eNoError);
}

// A GET of uri over the channel the manager holds (for example a TLS filter pushed by the
// stages), its body pulled in 64 KiB reads; runs the scheduler until the consumer is done or
// limitMs passes.
inline void getOverChannel(sockets::jscheduler::JScheduler& scheduler,
                           const std::shared_ptr<sockets::jscheduler::ISocketConnectManager>& manager,
                           const char* host, const char* uri, AsyncConsumer& consumer, bool closeAfter,
                           int limitMs = 60000) {
    using namespace sockets::jhttp;
    std::shared_ptr<JSimpleHttpDataCoordinator> coordinator;
    VrResult r = JSimpleHttpDataCoordinator::create(
        [](const std::shared_ptr<JSimpleHttpPreDataStage>& p, const std::shared_ptr<JHttpStageAsyncReadBody>& b) {
            return std::make_shared<JSimpleHttpDataCoordinator>(p, b);
        },
        coordinator);
    if (r.isError()) {
        consumer.onCoordFailed(r);
        return;
    }
    consumer.readSize = 65536;
    coordinator->setSocketManager(manager);
    coordinator->setPolicy(std::make_shared<JHttp11Policy>(host));
    coordinator->getRequest().setMethod("GET");
    coordinator->getRequest().setUri(uri);
    if (closeAfter)
        coordinator->getRequest().getHeaders().push_back(std::make_pair(VrString("Connection"), VrString("close")));
    coordinator->setListener(&consumer);
    coordinator->setBodyListener(&consumer);
    coordinator->start(&scheduler, static_cast<vruint32>(limitMs));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!consumer.done() && std::chrono::steady_clock::now() < until) scheduler.runOnce(10);
}

}  // namespace vrtest
