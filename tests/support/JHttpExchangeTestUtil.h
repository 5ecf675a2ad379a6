#pragma once
// Helpers for the HTTP exchange tests: the scripted fixture server in request mode, a scheduler
// driven on the test thread, request body readers that stall or hide their size, and listeners
// that record what a coordinator reports.
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "IAsyncSourceReader.h"
#include "JAsyncBlockReader.h"
#include "JHttpListeners.h"
#include "JHttpPieceServer.h"
#include "JScheduler.h"
#include "JSocketTestPeer.h"
#include "VrTestSupport.h"

namespace vrtest {

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return toHex(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

// Bytes 0..255 repeating, shifted per kilobyte, so misplaced pieces change the hash.
inline std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1024) & 0xff);
    return s;
}

struct ScriptedResponse {
    std::vector<std::string> pieces;
    std::vector<int> pausesMs;
    bool headOnly = false;    // answer once the request's head is in, leave its body unread, close
    bool repeatLast = false;  // send the last piece again and again until the client goes away
};

// How the fixture server talks and ends: over TLS (certificate and key files) or plain; at the
// end it closes its side ("true"), keeps it open ("false") or sends only a TLS close_notify
// ("notify").
struct ScriptOptions {
    std::string tlsCert, tlsKey;
    std::string close = "true";
    // A receive buffer this small and reads of 1 KiB a millisecond apart (0: read at once).
    int slowReadRcvbuf = 0;
};

// tools/http_piece_server.py in request mode: reads each request, then plays its response.
class HttpScriptServer : public PieceServerProcess {
public:
    explicit HttpScriptServer(const std::vector<ScriptedResponse>& responses, bool closeAtEnd = true,
                              int slowReadRcvbuf = 0) {
        ScriptOptions options;
        options.close = closeAtEnd ? "true" : "false";
        start(responses, options, slowReadRcvbuf);
    }
    HttpScriptServer(const std::vector<ScriptedResponse>& responses, const ScriptOptions& options) {
        start(responses, options, options.slowReadRcvbuf);
    }

    // The requests the server has read so far.
    std::string requests() const { return readFile(_dir.file("requests.bin")); }

private:
    void start(const std::vector<ScriptedResponse>& responses, const ScriptOptions& options, int slowReadRcvbuf) {
        std::ostringstream out;
        const std::string& c = options.close;
        out << "{\"mode\": \"request\", \"close\": " << (c == "true" || c == "false" ? c : "\"" + c + "\"")
            << ", \"record\": \"" << _dir.file("requests.bin") << "\"";
        if (!options.tlsCert.empty())
            out << ", \"tls\": {\"cert\": \"" << options.tlsCert << "\", \"key\": \"" << options.tlsKey << "\"}";
        if (slowReadRcvbuf > 0)
            out << ", \"slow_read\": {\"rcvbuf\": " << slowReadRcvbuf << ", \"chunk\": 1024, \"pause_ms\": 1}";
        out << ", \"responses\": [";
        for (size_t i = 0; i < responses.size(); ++i) {
            out << (i ? ", " : "") << "{\"pieces\": " << hexList(responses[i].pieces)
                << (responses[i].headOnly ? ", \"read\": \"head\"" : "")
                << (responses[i].repeatLast ? ", \"repeat_last\": true" : "") << ", \"pauses\": [";
            for (size_t j = 0; j < responses[i].pausesMs.size(); ++j) out << (j ? ", " : "") << responses[i].pausesMs[j];
            out << "]}";
        }
        out << "]}";
        launch(out.str());
    }
};

// Runs the scheduler on this thread until done() or the time limit.
inline bool runUntil(sockets::jscheduler::JScheduler& scheduler, const std::function<bool()>& done,
                     int limitMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        scheduler.runOnce(5);
    }
    return true;
}

// A block reader that can hide its size (the request goes chunked) and can answer 2024 once
// after `stallAfter` buffers, telling its listener of new data stallMs later.
class TestBodyReader : public sockets::jscheduler::JAsyncBlockReader {
public:
    TestBodyReader(const std::string& data, size_t bufferSize, bool knownSize) : _knownSize(knownSize) {
        VrMemBlock block(data.data(), data.size());
        setData(block, bufferSize);
    }
    VrResult getSize(vruint64& size) override {
        if (_knownSize) return JAsyncBlockReader::getSize(size);
        return VrResult(VrError::eNotFound);
    }
    VrResult start(sockets::jscheduler::IScheduler* scheduler,
                   const std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener>& listener) override {
        _scheduler = scheduler;
        _listener = listener;
        return JAsyncBlockReader::start(scheduler, listener);
    }
    VrResult read(sockets::jscheduler::JAsyncBufferPtr& out) override {
        if (_stallAfter >= 0 && _reads == _stallAfter && !_stalled) {
            _stalled = true;
            ++stalls;
            auto task = std::make_shared<Wake>(_listener);
            _scheduler->addTimedTask(task, stallMs);
            return VrResult(VrError::eTimeout);
        }
        ++_reads;
        return JAsyncBlockReader::read(out);
    }
    int stallAfter(int n) { return _stallAfter = n; }
    int stalls = 0;
    vruint32 stallMs = 100;

private:
    struct Wake : sockets::jscheduler::ISchedulerTask {
        explicit Wake(const std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener>& l) : listener(l) {}
        void executeTask(sockets::jscheduler::IScheduler*) override {
            auto l = listener.lock();
            if (l) l->onDataAvailable();
        }
        std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener> listener;
    };
    bool _knownSize;
    int _stallAfter = -1;
    int _reads = 0;
    bool _stalled = false;
    sockets::jscheduler::IScheduler* _scheduler = NULL;
    std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener> _listener;
};

// Records an asynchronous data coordinator's reports and pulls the body (at once, or only after
// holdMs once data is there).
class AsyncConsumer : public sockets::jhttp::IHttpCoordListener, public sockets::jhttp::IHttpBodyListener {
public:
    void onCoordCompleted() override { ++reports, completed = true; }
    void onCoordFailed(const VrResult& r) override { ++reports, failed = true, result = r; }
    void onCoordTimedOut() override { ++reports, timedOut = true; }
    void onBodyResponse(const sockets::jhttp::JHttpResponse& response, sockets::jhttp::IHttpBodyReader& r) override {
        status = response.getStatusCode();
        reader = &r;
        ++bodyResponses;
    }
    void onBodyDataAvailable() override {
        ++notifications;
        if (holdMs > 0 && !held) {
            held = true;
            heldSince = std::chrono::steady_clock::now();
            return;
        }
        drain();
    }
    void drain() {
        std::vector<uint8_t> buffer(readSize);
        for (;;) {
            vruint64 got = 0;
            VrResult r = reader->read(buffer.data(), buffer.size(), got);
            body.append(reinterpret_cast<char*>(buffer.data()), got);
            lastRead = r;
            if (r.getCode() != VrError::eNoError || got < buffer.size()) return;
        }
    }
    // Called from the test loop: a held consumer reads once holdMs have passed.
    void poll() {
        if (held && holdMs > 0 &&
            std::chrono::steady_clock::now() - heldSince > std::chrono::milliseconds(holdMs)) {
            holdMs = 0;
            drain();
        }
    }
    bool done() const { return reports > 0; }

    int reports = 0, bodyResponses = 0, notifications = 0;
    bool completed = false, failed = false, timedOut = false;
    VrResult result, lastRead;
    vruint32 status = 0;
    std::string body;
    size_t readSize = 65536;
    int holdMs = 0;
    bool held = false;
    std::chrono::steady_clock::time_point heldSince;
    sockets::jhttp::IHttpBodyReader* reader = NULL;
};

}  // namespace vrtest
