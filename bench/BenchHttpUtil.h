#pragma once
// Pieces the HTTP benchmarks share: a body consumer of the asynchronous data coordinator that
// drains each notification, and sparse files for a server to serve.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "JHttpListeners.h"
#include "JHttpResponse.h"

namespace vrbench {

class BodyConsumer : public sockets::jhttp::IHttpCoordListener, public sockets::jhttp::IHttpBodyListener {
public:
    void onCoordCompleted() override { done = ok = true; }
    void onCoordFailed(const VrResult& r) override { done = true, result = r; }
    void onCoordTimedOut() override { done = true; }
    void onBodyResponse(const sockets::jhttp::JHttpResponse& response, sockets::jhttp::IHttpBodyReader& r) override {
        status = response.getStatusCode();
        reader = &r;
    }
    void onBodyDataAvailable() override {
        for (;;) {
            vruint64 got = 0;
            VrResult r = reader->read(buffer.data(), buffer.size(), got);
            received += got;
            if (r.getCode() != VrError::eNoError || got < buffer.size()) return;
        }
    }
    bool done = false, ok = false;
    VrResult result;
    vruint32 status = 0;
    size_t received = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
    sockets::jhttp::IHttpBodyReader* reader = NULL;
};

// A file of zeros without blocks on disk: a server reads zeros, TLS costs the same.
inline void makeSparseFile(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) std::perror(path.c_str());
    if (fd >= 0) close(fd);
}

// One peer (holding an nginx) for the whole process: left alive, since its TLS manager must not
// outlive OpenSSL's clean-up, but its nginx is stopped at exit.
template <typename Peer>
Peer& processPeer() {
    static Peer* instance = new Peer();
    static struct Stopper {
        ~Stopper() { instance->nginx->stop(); }
    } stopper;
    (void)stopper;
    return *instance;
}

}  // namespace vrbench
