// HTTP wire format: response-head parsing and chunked body decoding from a loopback socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JHttpChunkedResponseReader.h"
#include "JHttpResponse.h"
#include "JHttpStageReadResponseHeaders.h"
#include "JScheduler.h"
#include "JSocket.h"
#include "JSocketConnectManager.h"

using namespace sockets::jhttp;
using namespace sockets::jscheduler;

namespace {

// A realistic head of about headBytes bytes: status line, common headers, then filler cookies.
std::string makeHead(size_t headBytes) {
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Date: Thu, 17 Dec 2026 08:00:00 GMT\r\n"
        "Server: upload-frontend\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 1234\r\n"
        "Connection: keep-alive\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "X-Request-Id: 6f1d2c3b-4a59-4e8f-9a7b-0c1d2e3f4a5b\r\n";
    int n = 0;
    // The 2 keeps room for the blank line's CRLF, which is added on return.
    while (head.size() + 2 < headBytes) {
        std::string line = "Set-Cookie: session" + std::to_string(n++) + "=" + std::string(48, 'v') +
                           "; Path=/; Secure; HttpOnly\r\n";
        // When the next cookie would not fit, a padding line fills the exact rest. The 11 is
        // "X-Pad: " (7), its CRLF (2) and the closing CRLF (2). For 600 bytes, two cookies bring
        // the head to 534, so 55 p's make a 64-byte line, 598 in total, and the closing CRLF makes
        // 600. A new size must leave at least 11 bytes at this point, or the unsigned subtraction
        // wraps.
        if (head.size() + line.size() + 2 > headBytes) line = "X-Pad: " + std::string(headBytes - head.size() - 11, 'p') + "\r\n";
        head += line;
    }
    return head + "\r\n";
}

// Walks the head line by line; `parseLine(parser, first, text, length)` answers whether the
// parser took the line.
template <typename ParseLine>
void parseHeadLines(benchmark::State& state, ParseLine parseLine) {
    const std::string head = makeHead(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Response and parser are new in each pass, so headers do not build up from one pass to
        // the next.
        JHttpResponse response;
        JHttpResponseParser parser(&response);
        size_t start = 0;
        bool first = true;
        // The one way out is a refused line. The head's closing blank line arrives with length 0,
        // and parseLine must answer false for it, or the search would run past the end of the
        // head.
        for (;;) {
            size_t lf = head.find('\n', start);
            // Drops the CR before the LF. For "HTTP/1.1 200 OK\r\n" lf is 16 and end is 15, so 15
            // characters are passed. Testing lf > start first keeps an empty line from looking at
            // the byte before it.
            size_t end = lf > start && head[lf - 1] == '\r' ? lf - 1 : lf;
            if (!parseLine(parser, first, head.data() + start, end - start)) {
                // A refusal on the first line means nothing was parsed, so the run is marked as
                // failed; on a later line it is the normal end of the head.
                if (first) state.SkipWithError("status line refused");
                break;
            }
            first = false;
            start = lf + 1;
        }
        benchmark::DoNotOptimize(response.getHeaders().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}

void parseHead(benchmark::State& state) {
    parseHeadLines(state, [](JHttpResponseParser& parser, bool first, const char* text, size_t length) {
        VrString line;
        line.assign(text, length);
        // The comparison binds tighter than the conditional, so it applies to parseHeaderLine
        // alone; parseStatusLine's own result is already the answer.
        return first ? parser.parseStatusLine(line) : parser.parseHeaderLine(line) == VrError::eNoError;
    });
}
BENCHMARK(parseHead)->Arg(600)->Arg(32768);

// The same heads fed as the read stage feeds them: each line copied into a line buffer (as the
// socket's line reader hands it out) and parsed from there.
void parseHeadFromLineBuffer(benchmark::State& state) {
    // Sized for the whole head plus a terminator, so whatever line is copied in fits and the
    // buffer is not reallocated while timing.
    std::vector<char> buffer(makeHead(static_cast<size_t>(state.range(0))).size() + 1);
    parseHeadLines(state, [&buffer](JHttpResponseParser& parser, bool first, const char* text, size_t length) {
        memcpy(buffer.data(), text, length);
        buffer[length] = '\0';
        return first ? parser.parseStatusLine(buffer.data(), length)
                     : parser.parseHeaderLine(buffer.data(), length) == VrError::eNoError;
    });
}
BENCHMARK(parseHeadFromLineBuffer)->Arg(600)->Arg(32768);

// A connected loopback pair: socket is ours, peer is the descriptor of the other end.
struct LoopbackPair {
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in;
        // Zeroing leaves the port at 0, which makes bind pick a free one; getsockname below reads
        // back which it was.
        memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        ::listen(listener, 1);
        socklen_t len = sizeof(in);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
        sockaddr_storage address;
        makeSockAddrIpv4(address, in.sin_addr.s_addr, ntohs(in.sin_port));
        socket = std::make_shared<JSocket>();
        socket->create(AF_INET, true);
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake for a listening socket and queues the connection until accept4 takes it.
        VrResult connecting = socket->connect(address, 5000);
        peer = ::accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        ::close(listener);
        ok = connecting.isSuccess() && peer >= 0;
    }
    ~LoopbackPair() {
        if (socket) socket->close();
        if (peer >= 0) ::close(peer);
    }
    std::shared_ptr<JSocket> socket;
    // -1 marks that there is no descriptor to close, which the destructor checks.
    int peer = -1;
    bool ok = false;
};

// The whole head through the read-headers stage as an exchange reads it: line reader, parser and
// the stage's inactivity time-out (armed, 30 s) on a scheduler. The head waits in the socket.
void readHeadThroughStage(benchmark::State& state) {
    const std::string head = makeHead(static_cast<size_t>(state.range(0)));
    LoopbackPair pair;
    if (!pair.ok) {
        state.SkipWithError("no loopback connection");
        return;
    }
    JScheduler scheduler;
    auto manager = std::make_shared<JSocketSimpleManager>();
    // The manager and its connection outlast the loop; only the stage is replaced in each pass.
    manager->setSocket(pair.socket);
    for (auto _ : state) {
        state.PauseTiming();
        // Nobody reads while this send runs, so the head has to fit in the socket buffers. It
        // happens with the clock paused, so the sender's cost is not counted.
        if (::send(pair.peer, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
            state.SkipWithError("send failed");
            return;
        }
        // Waits up to a second for the head to become readable, so the stage does not start on an
        // empty socket.
        struct pollfd p = {pair.socket->getDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 1000);
        state.ResumeTiming();
        auto stage = std::make_shared<JHttpStageReadResponseHeaders>();
        stage->setSocketManager(manager);
        stage->setIoTimeout(30000);
        stage->start(&scheduler);
        // The scheduler is never run here, so start() must do the reading itself. No headers
        // afterwards means it did not get through the head in that call, and the timing would be
        // meaningless.
        if (stage->getResponse().getHeaders().empty()) {
            state.SkipWithError("head not read in one pass");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}
BENCHMARK(readHeadThroughStage)->Arg(600)->Arg(32768);

// A thread that keeps sending chunks of one size (never the last chunk) until the reader leaves.
class ChunkSource {
public:
    // On a failed connection it returns with ok still false and no thread started. Otherwise the
    // thread starts last, when the block it sends is complete. It captures this, so the object
    // must stay in place.
    explicit ChunkSource(size_t chunkSize) {
        if (!_pair.ok) return;
        _pair.socket->setOption(JSocket::eOptionIoTimeout, -1);

        char sizeLine[32];
        // The size line is hexadecimal: 4096 becomes "1000\r\n", so a chunk takes 6 + 4096 + 2 =
        // 4104 bytes. The block grows by whole chunks until it reaches 1 MiB, here 256 of them, so
        // sending it again and again still gives an unbroken chunk stream.
        snprintf(sizeLine, sizeof(sizeLine), "%zx\r\n", chunkSize);
        std::string chunk = sizeLine + std::string(chunkSize, 'c') + "\r\n";
        while (_block.size() < (1u << 20)) _block += chunk;
        _thread = std::thread([this]() {
            while (!_stop.load()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of SIGPIPE, which would end the process.
                if (::send(_pair.peer, _block.data(), _block.size(), MSG_NOSIGNAL) <= 0) break;
            }
        });
        ok = true;
    }
    ~ChunkSource() {
        // The order matters. The flag stops the next round, and the shutdown wakes a send that is
        // blocked on a full buffer; without it the join could wait forever. The descriptor itself
        // is closed later by _pair, after the thread has ended, so the thread cannot use a number
        // that was given to another file.
        _stop.store(true);
        if (_pair.socket) _pair.socket->close();
        if (_pair.peer >= 0) ::shutdown(_pair.peer, SHUT_RDWR);
        if (_thread.joinable()) _thread.join();
    }

    const std::shared_ptr<JSocket>& socket() const { return _pair.socket; }
    bool ok = false;

private:
    LoopbackPair _pair;
    std::string _block;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

void decodeChunked(benchmark::State& state) {
    ChunkSource source(static_cast<size_t>(state.range(0)));
    if (!source.ok) {
        state.SkipWithError("no loopback connection");
        return;
    }
    // One reader serves the whole run. Passes may stop in the middle of a chunk, so the decoding
    // position has to carry over to the next pass.
    JHttpChunkedResponseReader reader(source.socket());
    std::vector<uint8_t> buffer(65536);
    const vruint64 perIteration = 1u << 20;
    for (auto _ : state) {
        vruint64 total = 0;
        while (total < perIteration) {
            vruint64 got = 0;
            bool finished = false;
            VrResult r = reader.read(buffer.data(), buffer.size(), got, finished);
            // Added before the result is examined, so bytes delivered together with a time-out
            // still count.
            total += got;
            // A time-out here just means that no data is waiting: poll until some arrives, then
            // read again. A finished body is treated as a failure below, since the source sends no
            // last chunk.
            if (r.getCode() == VrError::eTimeout) {
                struct pollfd p = {source.socket()->getDescriptor(), POLLIN, 0};
                ::poll(&p, 1, 1000);
            } else if (r.isError() || finished) {
                state.SkipWithError(r.getMessage());
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(perIteration));
}
// Wall time is used because the reader also waits for the sending thread, and those waits would
// not show in its CPU time.
BENCHMARK(decodeChunked)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
