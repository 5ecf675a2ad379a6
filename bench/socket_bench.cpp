// Throughput of the socket layer: the line reader over an in-memory header block, a packet
// filter over a sink, and a JSocket round trip through a loopback echo peer.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JSocket.h"
#include "JSocketFilter.h"
#include "JSocketPacketFilter.h"

using namespace sockets::jscheduler;

namespace {

// Serves the same bytes over and over.
class RepeatFilter : public JSocketFilter {
public:
    explicit RepeatFilter(const std::string& data) : _data(data) {}
    // Reports every byte as taken and discards it, so a filter above never has to deal with a
    // partial write.
    VrResult write(const uint8_t*, size_t n, size_t& w) override {
        w = n;
        return VrResult(VrError::eNoError);
    }
    // A read stops at the end of the data and the next one starts over at the front. With 10
    // bytes, _pos 8 and n 5, it returns 2 bytes and _pos wraps to 0. Since _pos stays below the
    // size, the subtraction cannot underflow; the data must not be empty, because the modulo would
    // divide by zero.
    VrResult read(uint8_t* b, size_t n, size_t& r) override {
        r = std::min(n, _data.size() - _pos);
        memcpy(b, _data.data() + _pos, r);
        _pos = (_pos + r) % _data.size();
        return VrResult(VrError::eNoError);
    }
    VrResult flush() override { return VrResult(VrNetworkStatus::eFlushAll); }
    VrResultCode hasPendingOutput() override { return VrStatus::eNo; }

private:
    std::string _data;
    size_t _pos = 0;
};

// Passes bytes through unchanged in both directions, so the figure reflects the packet filter's
// own work plus one plain copy, not a cipher or other transformation.
class CopyProcessor : public IPacketFilterProcessor {
public:
    VrResultCode processOutput(const uint8_t* data, size_t length, VrMemWriter& out) override {
        return out.write(data, length);
    }
    VrResultCode processInput(const VrMemStore& raw, VrMemWriter& out) override {
        return out.write(raw.getData(), raw.getSize());
    }
};

void BM_ReadLineHeaders(benchmark::State& state) {
    const std::string block =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 1234\r\n"
        "Cache-Control: no-cache, no-store\r\nX-Request-Id: 0123456789abcdef0123456789abcdef\r\n\r\n";
    auto socket = std::make_shared<JSocket>();
    socket->pushFilter(std::make_shared<RepeatFilter>(block));
    char line[4095];
    size_t consumed = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // The block repeats without end, so successive calls meet the status line, four headers
        // and the blank line in turn. These differ in length, which is why consumed is summed
        // rather than multiplied from the iteration count.
        socket->readLine(line, sizeof(line), consumed, NULL);
        bytes += consumed;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadLineHeaders);

void BM_PacketFilterWrite(benchmark::State& state) {
    auto filter = std::make_shared<JSocketPacketFilter>(std::make_shared<CopyProcessor>(), VrMemStore());
    // The sink takes each write whole; its one-byte content only matters for reads, which this
    // loop does not make.
    filter->setNext(std::make_shared<RepeatFilter>("x"));
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        size_t written = 0;
        filter->write(block.data(), block.size(), written);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketFilterWrite)->Arg(1024)->Arg(16 * 1024);

void BM_LoopbackRoundTrip(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    IPV4 loopback = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
    // address, which the connect below uses.
    makeSockAddrIpv4(address, loopback, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), getSockAddrLength(address));
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The peer accepts a single connection and echoes until recv returns 0 or an error. The inner
    // loop is there because send may take only part of the buffer.
    std::thread echo([listener]() {
        int fd = ::accept(listener, NULL, NULL);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
            for (ssize_t off = 0; off < n;) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the process.
                ssize_t w = ::send(fd, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
        ::close(fd);
    });
    auto socket = std::make_shared<JSocket>();
    socket->create(AF_INET, true);
    socket->connect(address, 5000);
    socket->setOption(JSocket::eOptionIoTimeout, -1);
    std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x17), in(out.size());
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        // Writing and reading alternate on purpose. If the whole 1 MiB case were written first,
        // the echo thread could block in send with full buffers and stop receiving, and both sides
        // would stall.
        while (got < in.size()) {
            size_t n = 0;
            if (sent < out.size()) {
                socket->write(out.data() + sent, out.size() - sent, n);
                sent += n;
            }
            size_t r = 0;
            socket->read(in.data() + got, in.size() - got, r);
            got += r;
            // Wait only when neither direction moved a byte in this pass; otherwise try again at
            // once.
            if (n == 0 && r == 0) socket->waitForData(100);
        }
    }
    // Counts the payload once per round trip, although it crosses the loopback twice.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Closing comes before the join, since the end of the connection is what lets the echo thread
    // leave recv.
    socket->close();
    echo.join();
    ::close(listener);
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(4096)->Arg(1 << 20);

}  // namespace
