#pragma once
// Blocking byte sources, a hand-run scheduler loop, SHA-256 and a loopback TCP sink for the tests
// of the buffered stream retriever and submitter.
#include <openssl/evp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "IAsyncSourceReader.h"
#include "JAsyncBuffer.h"
#include "JScheduler.h"
#include "JSocket.h"
#include "JSocketTestPeer.h"

namespace vrtest {

inline uint8_t patternByte(vruint64 i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

inline std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(patternByte(i));
    return s;
}

// A blocking source that claims one size (or none) and delivers another number of pattern bytes,
// optionally after reads that give nothing. With a gate, every read waits until the test lets it
// through.
class PatternSource : public sockets::jscheduler::IAsyncBufferReader {
public:
    PatternSource(vruint64 claimed, vruint64 delivered, bool hasSize = true)
        : _claimed(claimed), _delivered(delivered), _hasSize(hasSize) {}

    VrResult getSize(vruint64& size) override {
        size = _claimed;
        return _hasSize ? VrResult(VrError::eNoError) : VrResult(VrError::eNotFound);
    }
    VrResult read(sockets::jscheduler::JAsyncBufferPtr& buffer) override {
        {
            std::unique_lock<std::mutex> lock(_gateLock);
            ++waiting;
            _gateChanged.notify_all();
            _gateChanged.wait(lock, [this] { return !_gated || _passes > 0; });
            if (_gated) --_passes;
            --waiting;
        }
        ++reads;
        buffer->setLength(0);
        if (emptyAnswers > 0) {
            --emptyAnswers;
            return VrResult(VrError::eNoError);
        }
        if (_position >= _delivered) return VrResult(VrError::eEnd);
        size_t n = buffer->getCapacity();
        if (n > _delivered - _position) n = static_cast<size_t>(_delivered - _position);
        for (size_t i = 0; i < n; ++i) buffer->getData()[i] = patternByte(_position + i);
        buffer->setLength(n);
        _position += n;
        return VrResult(VrError::eNoError);
    }
    VrResult rewind() override {
        _position = 0;
        ++rewinds;
        return VrResult(VrError::eNoError);
    }
    VrResult close() override {
        ++closes;
        return VrResult(VrError::eNoError);
    }

    void gate() {
        std::lock_guard<std::mutex> lock(_gateLock);
        _gated = true;
    }
    void pass(int n) {
        std::lock_guard<std::mutex> lock(_gateLock);
        _passes += n;
        _gateChanged.notify_all();
    }
    void ungate() {
        std::lock_guard<std::mutex> lock(_gateLock);
        _gated = false;
        _gateChanged.notify_all();
    }
    // Waits until a read is blocked at the gate.
    bool waitForBlockedRead(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(_gateLock);
        return _gateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting > 0; });
    }

    std::atomic<int> reads{0}, rewinds{0}, closes{0};
    // Reads that answer success with no byte before the bytes come.
    std::atomic<int> emptyAnswers{0};
    int waiting = 0;  // under the gate lock

private:
    vruint64 _claimed, _delivered, _position = 0;
    bool _hasSize;
    std::mutex _gateLock;
    std::condition_variable _gateChanged;
    bool _gated = false;
    int _passes = 0;
};

struct CountingReaderListener : sockets::jscheduler::IAsyncSourceReaderListener {
    std::atomic<int> calls{0};
    void onDataAvailable() override { ++calls; }
};

// Runs the scheduler's loop on the calling thread until done() or the time-out; done()'s last answer.
inline bool runUntil(sockets::jscheduler::JScheduler& scheduler, const std::function<bool()>& done,
                     int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        scheduler.runOnce(20);
    }
    return true;
}

inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Sha256 {
public:
    Sha256() : _ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_ctx, EVP_sha256(), NULL); }
    ~Sha256() { EVP_MD_CTX_free(_ctx); }
    void update(const void* data, size_t n) { EVP_DigestUpdate(_ctx, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(_ctx, md, &n);
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (unsigned int i = 0; i < n; ++i) {
            s.push_back(digits[md[i] >> 4]);
            s.push_back(digits[md[i] & 15]);
        }
        return s;
    }
    static std::string of(const std::string& data) {
        Sha256 h;
        h.update(data.data(), data.size());
        return h.hex();
    }

private:
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    EVP_MD_CTX* _ctx;
};

// Accepts one connection on 127.0.0.1 and hashes everything it receives until the peer closes.
class LoopbackHashSink {
public:
    LoopbackHashSink() : _listener(AF_INET) {
        _thread = std::thread([this] {
            int fd = _listener.accept(10000);
            if (fd < 0) return;
            Sha256 hash;
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                hash.update(buf, static_cast<size_t>(n));
                _received += static_cast<vruint64>(n);
            }
            ::close(fd);
            _hex = hash.hex();
        });
    }
    ~LoopbackHashSink() {
        if (_thread.joinable()) _thread.join();
    }
    sockaddr_storage address() const { return _listener.address(); }
    // Waits for the peer's close.
    std::string finish() {
        if (_thread.joinable()) _thread.join();
        return _hex;
    }
    vruint64 received() const { return _received; }

private:
    LoopbackListener _listener;
    std::thread _thread;
    std::string _hex;
    std::atomic<vruint64> _received{0};
};

// Every byte of a non-blocking socket's buffer, waiting for writability when the kernel is full.
inline VrResult sendAll(sockets::jscheduler::JSocket& socket, const uint8_t* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        size_t written = 0;
        VrResult w = socket.write(data + sent, length - sent, written);
        sent += written;
        if (w.getCode() == VrError::eTimeout) {
            struct pollfd p = {socket.getDescriptor(), POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else if (w.isError()) {
            return w;
        }
    }
    return VrResult(VrError::eNoError);
}

// Sends a started reader's bytes to the socket until 2014, running the scheduler while the reader
// has nothing; answers the last read's result.
inline VrResult pumpToSocket(sockets::jscheduler::IAsyncSourceReader& reader, sockets::jscheduler::JScheduler& scheduler,
                             CountingReaderListener& listener, sockets::jscheduler::JSocket& socket) {
    for (;;) {
        sockets::jscheduler::JAsyncBufferPtr buffer;
        int calls = listener.calls;
        VrResult r = reader.read(buffer);
        if (r.getCode() == VrError::eTimeout) {
            if (!runUntil(scheduler, [&] { return listener.calls != calls; })) return r;
            continue;
        }
        if (r.isError()) return r;
        VrResult s = sendAll(socket, buffer->getData(), buffer->getLength());
        reader.releaseBuffer(buffer);
        if (s.isError()) return s;
    }
}

}  // namespace vrtest
