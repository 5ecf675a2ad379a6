// An upload body streamed from a file through the file reader and the stream retriever into a
// loopback TCP sink, against a plain blocking loop sending the same file in 4 KiB writes. The
// retriever run also reports how far the resident set grew while streaming (rss_growth_KiB),
// which must not depend on the file's size, and how often the consumer had to wait for a buffer
// (consumer_waits). Both runs report the process's CPU time (cpu_ms, every thread) and context
// switches per run: on a busy machine the time ratio swings with the load, the cost does not.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "JAsyncBufferFile.h"
#include "JAsyncBufferedStreamRetriever.h"
#include "JScheduler.h"
#include "JSocket.h"

using namespace sockets::jscheduler;

namespace {

const size_t kMiB = 1024 * 1024;

// One file per size, written once and removed at exit.
std::string benchFile(size_t size) {
    static std::vector<std::string> made;
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vr_stream_bench_" + std::to_string(getpid()) +
                       "_" + std::to_string(size);
    if (std::find(made.begin(), made.end(), path) != made.end()) return path;
    FILE* f = fopen(path.c_str(), "wb");
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 ^ (i >> 9));
    for (size_t done = 0; f && done < size; done += block.size()) fwrite(block.data(), 1, std::min(block.size(), size - done), f);
    if (f) fclose(f);
    if (made.empty()) atexit([] {
            for (auto& p : made) unlink(p.c_str());
        });
    made.push_back(path);
    return path;
}

// Accepts one connection and counts what arrives until the peer closes.
class Sink {
public:
    Sink() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        ::listen(_fd, 1);
        socklen_t len = sizeof(in);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&in), &len);
        memset(&_address, 0, sizeof(_address));
        memcpy(&_address, &in, sizeof(in));
        _buffer.resize(256 * 1024);
        _thread = std::thread([this] {
            int c = ::accept4(_fd, NULL, NULL, SOCK_CLOEXEC);
            std::vector<char>& buf = _buffer;
            ssize_t n;
            while (c >= 0 && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) _received += static_cast<size_t>(n);
            if (c >= 0) ::close(c);
        });
    }
    ~Sink() {
        if (_thread.joinable()) _thread.join();
        ::close(_fd);
    }
    const sockaddr_storage& address() const { return _address; }
    size_t finish() {
        _thread.join();
        return _received;
    }

private:
    int _fd;
    sockaddr_storage _address;
    std::vector<char> _buffer;  // allocated before the measured run
    std::thread _thread;
    std::atomic<size_t> _received{0};
};

// Read through a descriptor kept open, so that sampling during the run costs one system call.
long residentKiB() {
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char text[128];
    ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    long pages = 0, resident = 0;
    if (sscanf(text, "%ld %ld", &pages, &resident) != 2) return 0;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the whole process (every thread, the sink's too) and its context switches: what a
// run costs besides how long it takes, and far less disturbed by other load on the machine.
struct ProcessCost {
    double cpuMs = 0;
    double switches = 0;
    static ProcessCost now() {
        rusage u;
        getrusage(RUSAGE_SELF, &u);
        ProcessCost c;
        c.cpuMs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
        c.switches = static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
        return c;
    }
};

void reportCost(benchmark::State& state, const ProcessCost& start) {
    ProcessCost end = ProcessCost::now();
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = (end.cpuMs - start.cpuMs) / n;
    state.counters["switches"] = (end.switches - start.switches) / n;
}

struct Waiter : IAsyncSourceReaderListener {
    std::atomic<int> calls{0};
    void onDataAvailable() override { ++calls; }
};

void BM_RetrieverToLoopback(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string path = benchFile(size);
    long growth = 0;
    double consumerWaits = 0;
    const ProcessCost cost = ProcessCost::now();
    for (auto _ : state) {
        Sink sink;
        JScheduler scheduler;
        auto waiter = std::make_shared<Waiter>();
        auto file = std::make_shared<JAsyncBufferFileReader>();
        auto retriever = std::make_shared<JAsyncBufferedStreamRetriever>();
        JSocket socket;
        if (file->open(VrString(path.c_str())).isError() || retriever->initialize(file, 8, 4096).isError() ||
            socket.create(AF_INET, true).isError() || socket.connect(sink.address(), 5000).isError()) {
            state.SkipWithError("set-up failed");
            return;
        }
        const long baseline = residentKiB();
        long peak = baseline;
        retriever->start(&scheduler, waiter);
        size_t buffers = 0;
        for (;;) {
            JAsyncBufferPtr buffer;
            int calls = waiter->calls;
            VrResult r = retriever->read(buffer);
            if (r.getCode() == VrError::eTimeout) {
                ++consumerWaits;
                while (waiter->calls == calls) scheduler.runOnce(20);
                continue;
            }
            if (r.isError()) break;
            const uint8_t* data = buffer->getData();
            size_t left = buffer->getLength(), sent = 0;
            while (sent < left) {
                size_t written = 0;
                VrResult w = socket.write(data + sent, left - sent, written);
                sent += written;
                if (w.getCode() == VrError::eTimeout) {
                    struct pollfd p = {socket.getDescriptor(), POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                } else if (w.isError()) {
                    state.SkipWithError("send failed");
                    return;
                }
            }
            retriever->releaseBuffer(buffer);
            if ((++buffers & 255) == 0) peak = std::max(peak, residentKiB());
        }
        retriever->stop();
        socket.close();
        if (sink.finish() != size) state.SkipWithError("sink got a different byte count");
        growth = std::max(growth, std::max(peak, residentKiB()) - baseline);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["rss_growth_KiB"] = static_cast<double>(growth);
    state.counters["consumer_waits"] = consumerWaits / static_cast<double>(state.iterations());
    reportCost(state, cost);
}

void BM_BlockingLoop4KiB(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::string path = benchFile(size);
    const ProcessCost cost = ProcessCost::now();
    for (auto _ : state) {
        Sink sink;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&sink.address()), sizeof(sockaddr_in)) != 0) {
            state.SkipWithError("set-up failed");
            return;
        }
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
            ssize_t sent = 0;
            while (sent < n) {
                ssize_t w = ::send(s, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += w;
            }
        }
        ::close(fd);
        ::close(s);
        if (sink.finish() != size) state.SkipWithError("sink got a different byte count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    reportCost(state, cost);
}

}  // namespace

BENCHMARK(BM_RetrieverToLoopback)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockingLoop4KiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetrieverToLoopback)->Arg(1024 * kMiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockingLoop4KiB)->Arg(1024 * kMiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
