/*
 * Request data goes from a string, file or reader into an uploader, whose source reader sourceOf()
 * extracts for the engine's request. CollectingHost.start() hands that request to a coordinator
 * with the host as both of its listeners, and run() turns the scheduler until an ending is
 * reported. Response bytes are pulled by the collector through a counting wrapper around the
 * engine's reader. parseHead() works apart from this, splitting a recorded message into request
 * line, headers and body.
 */
#pragma once
// Stands where the HTTP client library's request host will: builds request bodies as the body
// factories do, runs one exchange through a coordinator of the library's coordinator factory on
// a socket the test connected, and wires the engine's body events to a response sink.
#include <algorithm>
#include <cstring>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HttpBodies.h"
#include "HttpResponseBody.h"
#include "HttpsCoordinatorFactory.h"
#include "JAsyncBlockReader.h"
#include "JAsyncBufferFile.h"
#include "JAsyncBufferedStreamRetriever.h"
#include "JHttpExchangeTestUtil.h"
#include "JScheduler.h"

namespace vrtest {

// ---- bodies, built as the library's body factories build them ----

inline std::shared_ptr<comm::http::HttpMessageUploader> memoryBody(const std::string& data) {
    auto reader = std::make_shared<sockets::jscheduler::JAsyncBlockReader>();
    VrMemBlock block(data.data(), data.size());
    // A failed setup gives a null body. Callers must check for it, since CollectingHost.start()
    // takes null to mean a request without a body.
    if (reader->setData(block, 4096).isError()) return NULL;
    auto upload = std::make_shared<comm::http::HttpMessageUploader>();
    upload->setSourceReader(reader);
    return upload;
}

// Common last step of fileBody() and readerBody(): the buffer source is wrapped in a retriever,
// which serves as the uploader's source reader. Null if the retriever cannot be initialized.
inline std::shared_ptr<comm::http::HttpMessageUploader> retrieverBody(
    const std::shared_ptr<sockets::jscheduler::IAsyncBufferReader>& source) {
    auto retriever = std::make_shared<sockets::jscheduler::JAsyncBufferedStreamRetriever>();
    if (retriever->initialize(source, 8, 4096).isError()) return NULL;
    auto upload = std::make_shared<comm::http::HttpMessageUploader>();
    upload->setSourceReader(retriever);
    return upload;
}

inline std::shared_ptr<comm::http::HttpMessageUploader> fileBody(const std::string& path) {
    auto file = std::make_shared<sockets::jscheduler::JAsyncBufferFileReader>();
    if (file->open(VrString(path.c_str())).isError()) return NULL;
    return retrieverBody(file);
}

inline std::shared_ptr<comm::http::HttpMessageUploader> readerBody(
    const std::shared_ptr<comm::http::IHttpBodyReader>& reader) {
    return retrieverBody(std::make_shared<comm::http::HttpBodyReader>(reader));
}

inline sockets::jscheduler::IAsyncSourceReaderPtr sourceOf(const std::shared_ptr<comm::http::IHttpBodyUpload>& upload) {
    sockets::jscheduler::IAsyncSourceReaderPtr source;
    // The source reader is reachable only through the internal interface. A null upload, or one
    // that does not implement it, gives a null source.
    auto internal = std::dynamic_pointer_cast<comm::http::IHttpBodyUploadInternal>(upload);
    if (internal) internal->getSourceReader(source);
    return source;
}

// A caller's body reader over a string: pieces of at most `piece` bytes, 2014 at the end. It
// may hide its size (2008) and records the threads that call it and whether calls overlapped.
class StringBodyReader : public comm::http::IHttpBodyReader {
public:
    explicit StringBodyReader(const std::string& data, bool knownSize = true, size_t piece = 4096)
        : _data(data), _knownSize(knownSize), _piece(piece) {}

    VrResult getSize(vruint64& size) override {
        Call call(*this);
        // Only the size is withheld; read() works the same either way, so a caller must read up to
        // the end code to learn the length.
        if (!_knownSize) return VrResult(VrError::eNotFound, "size unknown");
        size = _data.size();
        return VrResult(VrError::eNoError);
    }
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override {
        Call call(*this);
        // Counted before the end check, so the call that answers eEnd is included.
        reads.fetch_add(1);
        if (_position >= _data.size()) return VrResult(VrError::eEnd);
        // The smallest of the three limits wins. For 10000 bytes with maxBytes 8192 and piece
        // 4096, reads give 4096, 4096 and 1808 bytes, then eEnd. A piece of 0 would never advance.
        size_t n = std::min<size_t>({maxBytes, _piece, _data.size() - _position});
        data.assign(_data.data() + _position, n);
        _position += n;
        return VrResult(VrError::eNoError);
    }
    VrResult rewind() override {
        Call call(*this);
        _position = 0;
        return VrResult(VrError::eNoError);
    }

    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(_threadsMutex);
        return _threads;
    }
    std::atomic<int> reads{0};
    std::atomic<bool> overlapped{false};

private:
    // Marks the reader busy for the length of one method, so each method must hold it as a named
    // local from its first line.
    struct Call {
        explicit Call(StringBodyReader& r) : reader(r) {
            // exchange() returns the earlier value, so true means another call had not yet left.
            // The overlapped flag is never cleared and keeps the finding for the whole test.
            if (reader._inCall.exchange(true)) reader.overlapped = true;
            std::lock_guard<std::mutex> lock(reader._threadsMutex);
            reader._threads.insert(std::this_thread::get_id());
        }
        ~Call() { reader._inCall = false; }
        StringBodyReader& reader;
    };
    std::string _data;
    bool _knownSize;
    size_t _piece;
    size_t _position = 0;
    std::atomic<bool> _inCall{false};
    std::mutex _threadsMutex;
    std::set<std::thread::id> _threads;
};

// The engine's pull face over bytes that have all arrived; records what each read asked for.
struct ArrivedBodyBytes : sockets::jhttp::IHttpBodyReader {
    explicit ArrivedBodyBytes(const std::string& d = "") : data(d) {}
    VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override {
        // Records the size requested, not the size delivered. With 2 bytes left and 4 asked for,
        // this stores 4 while got becomes 2.
        asked.push_back(size);
        // At the end got is 0 and the read still succeeds; unlike StringBodyReader, no end code is
        // returned.
        got = std::min<vruint64>(size, data.size() - position);
        memcpy(dest, data.data() + position, got);
        position += got;
        return VrResult(VrError::eNoError);
    }
    std::string data;
    size_t position = 0;
    std::vector<vruint64> asked;
};

// ---- one exchange as a request host runs it ----

// Collects the response body in memory; the engine's body reader can be wrapped to count reads.
class CollectingHost : public sockets::jhttp::IHttpCoordListener, public sockets::jhttp::IHttpBodyListener {
public:
    // The factory is held by reference and must outlive the calls to start().
    explicit CollectingHost(comm::http::IHttpsCoordinatorFactory& factory) : _factory(factory) {}

    // Use one host per exchange: reports and the outcome flags are never reset, so a second run()
    // would return at once. False means no coordinator was made and nothing was started.
    bool start(const std::string& method, const std::string& uri, const std::string& host,
               const std::shared_ptr<comm::http::IHttpBodyUpload>& body = NULL,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, vruint32 timeoutMs = 30000) {
        sockets::jhttp::JHttpRequest request;
        request.setMethod(method.c_str());
        request.setUri(uri.c_str());
        for (auto& h : headers) request.getHeaders().push_back(std::make_pair(VrString(h.first.c_str()), VrString(h.second.c_str())));
        if (body) request.setBody(sourceOf(body));
        // Set before the coordinator starts, because onBodyResponse() passes it to the collector
        // when the response arrives.
        _isHead = method == "HEAD";
        coordinator = _factory.createCoordinator(request, VrString(host.c_str()), this, this);
        if (!coordinator) return false;
        coordinator->start(&scheduler, 0, timeoutMs);
        return true;
    }
    bool run(int limitMs = 60000) {
        // Any ending stops the loop, failure and timeout included, so true does not mean success;
        // check completed, failed or timedOut.
        return runUntil(scheduler, [this]() { return reports > 0; }, limitMs);
    }
    std::string body() const {
        auto b = collector.getBody();
        return std::string(reinterpret_cast<const char*>(b->getData()), b->getSize());
    }

    void onBodyResponse(const sockets::jhttp::JHttpResponse& response, sockets::jhttp::IHttpBodyReader& reader) override {
        info.status = response.getStatusCode();
        info.reasonPhrase = response.getReasonPhrase();
        info.headers = response.getHeaders();
        // Must precede collector.start(), which receives the wrapper and may read through it. The
        // engine's reader is only borrowed, so it has to stay valid while the collector pulls.
        _reader.inner = &reader;
        startResult = collector.start(_isHead, info, &_reader);
        if (startResult.isError()) {
            coordinator->cancel();
            fail(startResult);
        }
    }
    void onBodyDataAvailable() override {
        VrResult r = collector.pull();
        if (r.isError()) {
            // As the exchange does: a body that cannot be taken ends the response.
            coordinator->cancel();
            fail(r);
        }
    }
    void onCoordCompleted() override {
        // The collector is finished before the report is counted, since the count is what ends
        // run().
        collector.finish();
        ++reports;
        completed = true;
    }
    void onCoordFailed(const VrResult& r) override { fail(r); }
    // A timeout counts as a report but leaves failed false and result untouched.
    void onCoordTimedOut() override { ++reports, timedOut = true; }

    // The engine's reader, with every read counted and its size recorded.
    struct CountingReader : sockets::jhttp::IHttpBodyReader {
        VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override {
            sizes.push_back(size);
            // inner is null until onBodyResponse() sets it, so no read may come earlier.
            return inner->read(dest, size, got);
        }
        sockets::jhttp::IHttpBodyReader* inner = NULL;
        std::vector<vruint64> sizes;
    };

    // Declared before the coordinator that was started on it, so it is destroyed after the host's
    // reference to that coordinator is released.
    sockets::jscheduler::JScheduler scheduler;
    comm::http::IHttpsCoordinatorPtr coordinator;
    comm::http::HttpResponseBodyCollector collector;
    comm::http::HttpResponseInfo info;
    VrResult startResult, result;
    // A count rather than a flag, so a test can also check that an exchange ended exactly once.
    int reports = 0;
    bool completed = false, failed = false, timedOut = false;
    const CountingReader& engineReads() const { return _reader; }

private:
    void fail(const VrResult& r) {
        ++reports;
        failed = true;
        result = r;
    }
    comm::http::IHttpsCoordinatorFactory& _factory;
    CountingReader _reader;
    bool _isHead = false;
};

// The request line and the header fields of a recorded HTTP message's head.
struct RecordedHead {
    std::string requestLine;
    sockets::jhttp::THttpHeaderList headers;
    std::string body;  // whatever follows the head
    std::vector<std::string> values(const char* name) const {
        std::list<VrString> found;
        sockets::jhttp::JHttpHeaderInterpreter(&headers).getValues(name, found);
        std::vector<std::string> out;
        for (auto& v : found) out.push_back(v.c_str());
        return out;
    }
};

inline RecordedHead parseHead(const std::string& message) {
    RecordedHead head;
    size_t end = message.find("\r\n\r\n");
    // Without a blank line end is npos, so the whole message is taken as the head and the body
    // stays empty.
    std::string block = message.substr(0, end);
    if (end != std::string::npos) head.body = message.substr(end + 4);
    size_t at = 0;
    // For "GET /a HTTP/1.1", "Host: x" and a blank line, the block is 24 characters long. The
    // lines start at 0 and 17, then at becomes 26 and the loop stops. An empty block still makes
    // one pass, giving an empty request line.
    for (bool first = true; at <= block.size(); first = false) {
        size_t eol = block.find("\r\n", at);
        if (eol == std::string::npos) eol = block.size();
        std::string line = block.substr(at, eol - at);
        at = eol + 2;
        if (first) {
            head.requestLine = line;
            continue;
        }
        // The first colon splits the line, so "Host: localhost:8080" keeps its port in the value.
        // Lines without a colon are dropped.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Skips leading spaces only; tabs and trailing spaces stay in the value. If nothing but
        // spaces follows the colon, the header is kept with an empty value.
        size_t v = line.find_first_not_of(' ', colon + 1);
        head.headers.emplace_back(VrString(line.substr(0, colon).c_str()),
                                  VrString(v == std::string::npos ? "" : line.substr(v).c_str()));
    }
    return head;
}

}  // namespace vrtest
