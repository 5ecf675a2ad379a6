#pragma once
// Request bodies: the single-source upload, the composer that joins several uploads into one,
// the adapter through which a caller's pull reader feeds the stream retriever, and the reverse
// view that reads an upload through the pull interface.
#include <memory>
#include "IAsyncSourceReader.h"
#include "IHttpBodyReader.h"
#include "IHttpBodyUpload.h"
#include "JAsyncBuffer.h"
#include "JAsyncCompositeReader.h"
#include "VrMutex.h"

namespace comm {
namespace http {

class HttpMessageUploader : public IHttpBodyUploadInternal {
public:
    HttpMessageUploader() {}

    // Set up before the request starts; read-only afterwards.
    void setSourceReader(const sockets::jscheduler::IAsyncSourceReaderPtr& source) { _sourceReader = source; }

    VrResult createBodyReader(std::shared_ptr<IHttpBodyReader>& out) override;
    VrResult getSourceReader(sockets::jscheduler::IAsyncSourceReaderPtr& out) override;

private:
    HttpMessageUploader(const HttpMessageUploader&) = delete;
    HttpMessageUploader& operator=(const HttpMessageUploader&) = delete;

    sockets::jscheduler::IAsyncSourceReaderPtr _sourceReader;
};

class HttpBodyComposer : public IHttpBodyComposer {
public:
    class CompositeBodyUploader : public IHttpBodyUploadInternal {
    public:
        explicit CompositeBodyUploader(const std::shared_ptr<sockets::jscheduler::JAsyncCompositeReader>& reader)
            : _reader(reader) {}

        VrResult createBodyReader(std::shared_ptr<IHttpBodyReader>& out) override;
        VrResult getSourceReader(sockets::jscheduler::IAsyncSourceReaderPtr& out) override;
        const std::shared_ptr<sockets::jscheduler::JAsyncCompositeReader>& getCompositeReader() const { return _reader; }

    private:
        CompositeBodyUploader(const CompositeBodyUploader&) = delete;
        CompositeBodyUploader& operator=(const CompositeBodyUploader&) = delete;

        std::shared_ptr<sockets::jscheduler::JAsyncCompositeReader> _reader;
    };

    HttpBodyComposer() {}

    VrResult initialize();
    // 2021 before initialize; a part without content adds nothing.
    VrResult addBody(const std::shared_ptr<IHttpBodyUpload>& part) override;
    VrResult getUpload(std::shared_ptr<IHttpBodyUpload>& out) override;

private:
    HttpBodyComposer(const HttpBodyComposer&) = delete;
    HttpBodyComposer& operator=(const HttpBodyComposer&) = delete;

    std::shared_ptr<CompositeBodyUploader> _uploader;
};

// The stream retriever's source over a caller's reader; runs on the retriever's thread.
class HttpBodyReader : public sockets::jscheduler::IAsyncBufferReader {
public:
    explicit HttpBodyReader(const std::shared_ptr<IHttpBodyReader>& reader) : _reader(reader) {}

    VrResult getSize(vruint64& size) override;
    // 2011, nothing copied, when the caller hands back more than the buffer holds.
    VrResult read(sockets::jscheduler::JAsyncBufferPtr& buffer) override;
    VrResult rewind() override;
    // Drops the caller's reader: every later call but close gives 2020.
    VrResult close() override;

private:
    HttpBodyReader(const HttpBodyReader&) = delete;
    HttpBodyReader& operator=(const HttpBodyReader&) = delete;

    std::shared_ptr<IHttpBodyReader> _current();

    VrThreadMutex _mutex;
    std::shared_ptr<IHttpBodyReader> _reader;
};

// An upload's source read through the pull interface, at most maxBytes per read: the rest of a
// source buffer waits for the next call.
class HttpSourceReader : public IHttpBodyReader {
public:
    explicit HttpSourceReader(const sockets::jscheduler::IAsyncSourceReaderPtr& source)
        : _source(source), _offset(0), _started(false) {}
    ~HttpSourceReader() override;

    VrResult getSize(vruint64& size) override;
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override;
    VrResult rewind() override;

private:
    HttpSourceReader(const HttpSourceReader&) = delete;
    HttpSourceReader& operator=(const HttpSourceReader&) = delete;

    void _releasePending();
    void _stopSource();

    sockets::jscheduler::IAsyncSourceReaderPtr _source;
    // The source buffer being handed out and how much of it is gone.
    sockets::jscheduler::JAsyncBufferPtr _pending;
    size_t _offset;
    // The source is started on the first read, without a scheduler: a source that fills its
    // buffers on a thread of its own answers 2024 until one is ready.
    bool _started;
};

}  // namespace http
}  // namespace comm
