#pragma once
// Pieces the HTTP benchmarks share: a body consumer of the asynchronous data coordinator that
// drains each notification, sparse files for a server to serve, CPU time and placement.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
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

inline double cpuSeconds(const struct rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One run of a child process (curl, the uploader): wall clock from spawn to exit, its CPU and
// peak RSS from wait4.
struct ChildRun {
    double seconds = 0;
    double cpu = 0;
    double rssMiB = 0;
    bool ok = false;
};

inline ChildRun runChild(const std::vector<std::string>& args, char* const* envp = environ) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(NULL);
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], NULL, NULL, argv.data(), envp) != 0) return run;
    int status = 0;
    struct rusage u;
    if (wait4(pid, &status, 0, &u) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = cpuSeconds(u);
    run.rssMiB = u.ru_maxrss / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) fprintf(stderr, "%s failed: status %d\n", args[0].c_str(), status);
    return run;
}

// Puts this thread on the first of the CPUs the process may use (the clients), or on the last
// (the server, started next, inherits it).
inline void pinCpu(bool server) {
    static cpu_set_t allowed;
    static bool read = sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
    if (!read || CPU_COUNT(&allowed) < 2) return;
    int first = -1, last = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) {
            if (first < 0) first = i;
            last = i;
        }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(server ? last : first, &one);
    sched_setaffinity(0, sizeof(one), &one);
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
