#pragma once
// Where a response body goes: gathered in memory, or streamed through a pool of buffers to a
// writer on a worker thread. Both are pulled by their request on the scheduler thread and take
// no lock of their own.
#include <memory>
#include "HttpInfo.h"
#include "IAsyncStoreWriterListener.h"
#include "IHttpResponseBodyPushListener.h"
#include "IScheduler.h"
#include "JAsyncBuffer.h"
#include "JAsyncBufferedInputStreamSubmitter.h"
#include "JHttpListeners.h"
#include "VrMemBlock.h"

namespace comm {
namespace http {

class HttpResponseBodyCollector {
public:
    // Room reserved for an announced length before its bytes are here, at most: the length is
    // only a claim. Past it the room doubles, as for a body without a length.
    static const size_t kMaxReserveAhead = 1048576;
    // First room of a body without a length; it then doubles, so a long body is copied a few
    // times, not once per step.
    static const size_t kUnsizedStep = 4096;
    // Most a body gathered in memory may hold, announced or not: 64 MiB. Whatever is larger
    // belongs in a download; one more byte fails the exchange with 2004.
    static const vruint64 kDefaultMaxBodySize = 64 * 1048576;

    HttpResponseBodyCollector();
    virtual ~HttpResponseBodyCollector() {}

    // At the response headers. A malformed Content-Length fails with the engine's code.
    VrResult start(bool noBodyExpected, const HttpResponseInfo& response, sockets::jhttp::IHttpBodyReader* source);
    // Takes what the source has now; 2004 when the body's storage cannot grow.
    VrResult pull();
    // Trims an unsized body's storage to its size.
    void finish();
    std::shared_ptr<VrMemBlock> getBody() const { return _store; }
    // Before start: the limit in place of kDefaultMaxBodySize.
    void setMaxBodySize(vruint64 maxBytes) { _maxBodySize = maxBytes; }
    vruint64 getMaxBodySize() const { return _maxBodySize; }

private:
    HttpResponseBodyCollector(const HttpResponseBodyCollector&) = delete;
    HttpResponseBodyCollector& operator=(const HttpResponseBodyCollector&) = delete;

    // Room for the next read; false when there is none to make (or it could not be made).
    bool _makeRoom(VrResult& failure);
    // At the limit with more of the body to come: one byte more means it will not fit.
    VrResult _checkLimit();

    sockets::jhttp::IHttpBodyReader* _source;
    std::shared_ptr<VrMemStore> _store;
    bool _sized;
    // The announced length when sized.
    vruint64 _expected;
    vruint64 _maxBodySize;
};

class HttpResponseBodyPushSubmitter : public sockets::jscheduler::IAsyncStoreWriterListener,
                                      public std::enable_shared_from_this<HttpResponseBodyPushSubmitter> {
public:
    // 1 MiB in flight at most, in buffers big enough that a buffer's hand-off to the writer
    // thread and back costs little beside its bytes. A push-stream listener gets each buffer as
    // one chunk: up to 64 KiB, whatever one read from the connection gave.
    static const vruint32 kBufferCount = 16;
    static const size_t kBufferSize = 65536;

    HttpResponseBodyPushSubmitter();
    ~HttpResponseBodyPushSubmitter() override;

    // Must be owned by a shared pointer first.
    VrResult initialize(const std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& sink,
                        const std::weak_ptr<IHttpResponseBodyPushListener>& listener);
    void start(sockets::jscheduler::IScheduler* scheduler, sockets::jhttp::IHttpBodyReader* source);
    // Moves data from the source to the writer until no free buffer or no data is left.
    void pump();
    // The response body has ended: completion follows once the writer has caught up.
    void sourceFinished();
    // Nothing more is written or reported.
    void stop();

    // From the buffered submitter, on the scheduler thread.
    void onBufferWritten(vruint64 bytesWritten) override;
    void onWriteFailed(const VrResult& result) override;

    vruint64 getBytesSubmitted() const { return _bytesSubmitted; }
    vruint64 getBytesWritten() const { return _bytesWritten; }

private:
    HttpResponseBodyPushSubmitter(const HttpResponseBodyPushSubmitter&) = delete;
    HttpResponseBodyPushSubmitter& operator=(const HttpResponseBodyPushSubmitter&) = delete;

    bool _pumpStep();
    void _checkCompletion();
    void _fail(const VrResult& result);

    std::shared_ptr<sockets::jscheduler::JAsyncBufferedInputStreamSubmitter> _submitter;
    std::weak_ptr<IHttpResponseBodyPushListener> _listener;
    sockets::jhttp::IHttpBodyReader* _source;
    vruint64 _bytesSubmitted;
    vruint64 _bytesWritten;
    bool _sourceDone;
    bool _finished;
};

}  // namespace http
}  // namespace comm
