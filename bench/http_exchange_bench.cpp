// Whole HTTP exchanges over loopback through the asynchronous data coordinator, on one kept
// connection: a download of the given size and an upload of the given size.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchHttpUtil.h"
#include "JAsyncBlockReader.h"
#include "JHttp11Policy.h"
#include "JScheduler.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"

using namespace sockets::jhttp;
using namespace sockets::jscheduler;

namespace {

// Answers every request on one connection with a body of bodySize bytes; reads request bodies
// framed by Content-Length.
class Server {
public:
    // The socket is already listening and the port known before the thread starts, so a client can
    // connect as soon as the constructor returns, even if accept has not been reached.
    explicit Server(size_t bodySize) : _body(bodySize, 'x') {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(_listen, 1);
        socklen_t len = sizeof(a);
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        _thread = std::thread([this]() { serve(); });
    }
    // The shutdown releases a thread still waiting in accept. Once a client is connected, serve()
    // returns when that connection ends or fails, so the join relies on the client side going away
    // first.
    ~Server() {
        ::shutdown(_listen, SHUT_RDWR);
        ::close(_listen);
        _thread.join();
    }
    uint16_t port = 0;

private:
    void serve() {
        int fd = ::accept(_listen, NULL, NULL);
        if (fd < 0) return;
        // Turns off Nagle's algorithm, so a small last segment of an answer is not held back
        // waiting for an acknowledgement.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Kept across requests: a recv may bring the end of one request and the start of the next,
        // and the surplus must not be lost.
        std::string in;
        std::vector<char> buffer(1 << 16);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(_body.size()) + "\r\n\r\n";
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                // The comma expression closes the descriptor and returns from a void function in
                // one statement. Zero means the client has closed the connection.
                if (n <= 0) return ::close(fd), void();
                in.append(buffer.data(), n);
            }
            size_t length = 0;
            size_t cl = in.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", so parsing starts at the digits. Requiring
            // cl < end ignores the same text inside a body. The search is case-sensitive, and a
            // request without the header has length 0.
            if (cl != std::string::npos && cl < end) length = strtoul(in.c_str() + cl + 16, NULL, 10);
            // end is the index of the blank line and 4 is its length. With end at 50 and a length
            // of 1000, the request occupies 1054 bytes, which are awaited here and erased below.
            while (in.size() < end + 4 + length) {
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return ::close(fd), void();
                in.append(buffer.data(), n);
            }
            in.erase(0, end + 4 + length);
            std::string out = head + _body;
            // Head and body go out in one blocking send; a short count means the connection
            // failed, which ends the service.
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        }
        ::close(fd);
    }
    std::string _body;
    int _listen;
    std::thread _thread;
};

typedef vrbench::BodyConsumer Consumer;

void exchanges(benchmark::State& state, size_t download, size_t upload) {
    // Declared before the socket and its manager, so it is destroyed after them and its join does
    // not wait on a connection these locals still hold.
    Server server(download);
    auto socket = std::make_shared<JSocket>();
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(server.port);
    socket->create(AF_INET, true);
    if (socket->connect(ss, 5000).getCode() != VrError::eNoError) {
        state.SkipWithError("connect failed");
        return;
    }
    // The connect above ran with a 5000 limit; the I/O time-out option is changed once it is done,
    // before the scheduler-driven exchanges begin.
    socket->setOption(JSocket::eOptionIoTimeout, -1);
    auto manager = std::make_shared<JSocketSimpleManager>();
    manager->setSocket(socket);
    JScheduler scheduler;
    VrMemBlock payload;
    payload.resize(upload);
    for (auto _ : state) {
        // Coordinator, consumer and request body serve a single exchange and are rebuilt each
        // time. The manager is shared, so the passes reuse one connection and connecting is not
        // measured.
        std::shared_ptr<JSimpleHttpDataCoordinator> coordinator;
        JSimpleHttpDataCoordinator::create(
            [](const std::shared_ptr<JSimpleHttpPreDataStage>& p, const std::shared_ptr<JHttpStageAsyncReadBody>& b) {
                return std::make_shared<JSimpleHttpDataCoordinator>(p, b);
            },
            coordinator);
        Consumer consumer;
        coordinator->setSocketManager(manager);
        coordinator->setPolicy(std::make_shared<JHttp11Policy>("127.0.0.1"));
        coordinator->getRequest().setMethod(upload ? "PUT" : "GET");
        coordinator->getRequest().setUri("/data");
        if (upload) {
            auto body = std::make_shared<JAsyncBlockReader>();
            body->setData(payload, 65536);
            coordinator->getRequest().setBody(body);
        }
        // The consumer is passed by address, so it must outlive the exchange. The loop after
        // start() ensures this by running the scheduler on this thread until done is set.
        coordinator->setListener(&consumer);
        coordinator->setBodyListener(&consumer);
        coordinator->start(&scheduler, 30000);
        while (!consumer.done) scheduler.runOnce(10);
        // The received size is compared as well as the status flag, so a cut-off body is not
        // reported as throughput. For an upload the expected size is 0.
        if (!consumer.ok || consumer.received != download) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    // One of the two sizes is 0 in each benchmark, so the sum is the size of the body moved.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(download + upload));
}

void BM_Download(benchmark::State& state) { exchanges(state, static_cast<size_t>(state.range(0)), 0); }
void BM_Upload(benchmark::State& state) { exchanges(state, 0, static_cast<size_t>(state.range(0))); }

}  // namespace

// Arg(0) transfers no body and so shows the fixed cost of an exchange. Wall time is used because
// the server works on another thread while the client waits.
BENCHMARK(BM_Download)->Arg(0)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_Upload)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();
