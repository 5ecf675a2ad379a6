/*
 * Streams an accepted response body through a push submitter into a sink made by the subclass, and
 * gathers a refused one in memory instead. handleResponseHeaders chooses the path and records it
 * in _pushActive, which steers the later handleBodyData and handleCompleted calls. On the push
 * path the exchange ends in pushCompleted or pushFailed, because the writer may still be busy when
 * the response has ended. Whichever way it ends, _ended is set before the host is called, so
 * reports arriving later are ignored. The second half is the variant whose sink passes each chunk
 * to a listener.
 */
#include "HttpsPushStreamDownloadRequest.h"
#include "HttpByteRanges.h"
#include "VrBorrowedMemBlock.h"

#include <new>

namespace comm {
namespace http {

namespace {
const vruint32 kMethodHead = 4;
}

// ---- the base ----

HttpsPushStreamDownloadRequestBase::HttpsPushStreamDownloadRequestBase(
    const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
    const std::shared_ptr<HttpCookieManager>& cookieJar)
    : HttpsQueuedRequest(timeoutMs),
      _requestInfo(request),
      _body(body),
      _cookieHandler(cookieJar, true),
      _scheduler(NULL),
      _host(NULL),
      _pushActive(false),
      _partLength(0),
      _ended(false) {}

// shared_from_this cannot be used during destruction, so this does the work of _stopPush directly.
// The submitter holds only a weak pointer to this object and cannot call back into it now.
HttpsPushStreamDownloadRequestBase::~HttpsPushStreamDownloadRequestBase() {
    std::shared_ptr<HttpResponseBodyPushSubmitter> submitter;
    submitter.swap(_pushSubmitter);
    if (submitter) submitter->stop();
}

VrResult HttpsPushStreamDownloadRequestBase::cancel() {
    cancelQueued();
    return VrResult(VrError::eNoError);
}

void HttpsPushStreamDownloadRequestBase::start(sockets::jscheduler::IScheduler* scheduler, IHttpRequestHost* host) {
    _scheduler = scheduler;
    _host = host;
    _pushActive = false;
    _partLength = 0;
    // A value left at true would make every handler of this run return at once.
    _ended = false;
    _cookieHandler.addCookies(_requestInfo);
    if (host == NULL) return;
    // Declared before the lock and so destroyed after it: if the host drops its reference during
    // the call, the mutex still exists when it is unlocked.
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    // Held across the call: a cancel either comes before and nothing is sent, or after and
    // finds the request on its way.
    VrScopedLock lock(_mutex);
    if (_cancelled) {
        _ended = true;
        host->releaseRequest(std::shared_ptr<VrTask>());
        return;
    }
    host->sendRequest(_requestInfo, _body, _timeoutMs);
}

void HttpsPushStreamDownloadRequestBase::handleResponseHeaders(const HttpResponseInfo& response) {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    // Done before the status is looked at, so a refused or failing response still updates the
    // cookie jar.
    _cookieHandler.storeResponseCookies(response);
    _responseInfo.reasonPhrase = response.reasonPhrase;
    _responseInfo.status = response.status;
    _responseInfo.headers = response.headers;

    // A refused body goes to the collector and no sink is created, so an error page never ends up
    // in the download. No limit is set here, so the collector's default of 64 MiB holds.
    if (!isAcceptedStatus(response.status)) {
        _pushActive = false;
        std::shared_ptr<HttpResponseBodyCollector> collector(new (std::nothrow) HttpResponseBodyCollector());
        if (!collector) {
            _failAndAbort(VR_RESULT_NEW(VrError::eNoMemory));
            return;
        }
        _collector = collector;
        VrResult r = collector->start(_requestInfo.method == kMethodHead, _responseInfo, this);
        if (r.isError()) _failAndAbort(VR_RESULT_WRAP(r));
        return;
    }

    // Tested before the sink is created, so a request already cancelled opens no file.
    if (isCancelled()) {
        _abortHost(std::shared_ptr<VrTask>());
        return;
    }
    if (response.status == 206) {
        // Checked before the sink exists: a part that is not the one asked for creates no file.
        vruint64 partLength = 0;
        VrResult r = HttpByteRanges::checkPartialContent(_requestInfo.headers, _responseInfo.headers, &partLength);
        if (r.isError()) {
            _failAndAbort(r);
            return;
        }
        // A chunked body says its length only at its end.
        if (_requestInfo.method != kMethodHead) _partLength = partLength;
    }
    _pushActive = true;
    VrResult r = _startPush();
    if (r.isError()) {
        _failAndAbort(r);
        return;
    }
    std::shared_ptr<VrTask> headers;
    {
        // Only the making of the task is locked; the host is called after the lock is gone.
        VrScopedLock lock(_mutex);
        if (!_cancelled) headers = makeHeadersTask();
    }
    // Handed over before the submitter starts, so the headers are on their way before the first
    // chunk is pulled. A file download makes no such task and skips this.
    if (headers) _host->runNotifyTask(headers);
    // This object is the source: the submitter's pump reads through read, which asks the host for
    // the bytes.
    _pushSubmitter->start(_scheduler, this);
}

VrResult HttpsPushStreamDownloadRequestBase::_startPush() {
    std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter> sink;
    VrResult r = createSink(sink);
    if (r.isError()) return VR_RESULT_WRAP(r);
    std::shared_ptr<HttpResponseBodyPushSubmitter> submitter(new (std::nothrow) HttpResponseBodyPushSubmitter());
    if (!submitter) return VR_RESULT_NEW(VrError::eNoMemory);
    // The aliasing pointer shares this request's reference count but points at its listener base.
    // Keeping it weak avoids a cycle, as the request itself owns the submitter.
    std::weak_ptr<IHttpResponseBodyPushListener> self(
        std::shared_ptr<IHttpResponseBodyPushListener>(shared_from_this(), this));
    r = submitter->initialize(sink, self);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Stored only once it is fully set up; on an earlier return the local pointers drop the
    // submitter and the sink.
    _pushSubmitter = submitter;
    return VrResult(VrError::eNoError);
}

void HttpsPushStreamDownloadRequestBase::handleBodyData() {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    if (_pushActive) {
        // Data that finds no free buffer stays with the source until a later pump, which holds a
        // fast sender back to the writer's pace.
        if (_pushSubmitter) _pushSubmitter->pump();
        return;
    }
    if (!_collector) return;
    // A refused body the collector cannot hold is a failure, not a shorter page.
    VrResult r = _collector->pull();
    if (r.isError()) _failAndAbort(r);
}

void HttpsPushStreamDownloadRequestBase::handleCompleted() {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    if (_pushActive) {
        // The request ends when the writer has caught up (pushCompleted).
        if (_pushSubmitter) _pushSubmitter->sourceFinished();
        return;
    }
    std::shared_ptr<VrTask> task;
    {
        VrScopedLock lock(_mutex);
        // A cancel during a refused body takes effect here: no task is made, yet the host is still
        // released.
        if (!_cancelled) {
            if (_collector) _collector->finish();
            task = makeRefusedTask();
        }
    }
    _release(task);
}

void HttpsPushStreamDownloadRequestBase::pushCompleted() {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    // The writer is idle now: every byte submitted has been written.
    VrResult finished = finishSink();
    const vruint64 streamed = _pushSubmitter ? _pushSubmitter->getBytesSubmitted() : 0;
    // A _partLength of 0 means there is nothing to compare, as for a full response or a HEAD
    // request. Example: a range of 100 bytes that streamed only 60 gives wrongPart, so the sink is
    // discarded and the listener gets a failure. A failed finishSink takes precedence and is
    // reported as itself.
    const bool wrongPart = finished.isSuccess() && _partLength != 0 && streamed != _partLength;
    // While the submitter, which owns the sink, is still here.
    if (wrongPart) discardSink();
    _pushSubmitter.reset();
    std::shared_ptr<VrTask> task;
    if (finished.isError()) {
        task = _failureTask(VR_RESULT_WRAP(finished));
    } else if (wrongPart) {
        task = _failureTask(VrResult(VrError::eBadProtocol, "Partial content of %llu bytes for a range of %llu",
                                     static_cast<unsigned long long>(streamed),
                                     static_cast<unsigned long long>(_partLength)));
    } else {
        // Only the success branch needs the lock here; the other two leave the cancel test to
        // _failureTask.
        VrScopedLock lock(_mutex);
        if (!_cancelled) task = makeSuccessTask();
    }
    // The exchange itself ended cleanly, so the connection can be kept either way.
    _release(task);
}

void HttpsPushStreamDownloadRequestBase::pushFailed(const VrResult& result) {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    _pushSubmitter.reset();
    // Aborts rather than releases: the writer gave up while the response may be only partly read,
    // so the connection cannot serve another request.
    _failAndAbort(result);
}

void HttpsPushStreamDownloadRequestBase::_failAndAbort(const VrResult& result) {
    // Made first, so the listener's report is settled before the push is stopped and the host let
    // go.
    std::shared_ptr<VrTask> task = _failureTask(result);
    _stopPush();
    _abortHost(task);
}

void HttpsPushStreamDownloadRequestBase::handleFailed(const VrResult& result) {
    if (_ended) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    if (_pushActive) _stopPush();
    // Releases rather than aborts, since the failure was reported to this request and did not
    // arise in it.
    _release(_failureTask(result));
}

void HttpsPushStreamDownloadRequestBase::cancelActive() {
    // A refused body being collected is left to run on, and its end then sees the cancel. Only a
    // push is stopped midway, as it could otherwise go on writing for a long time.
    if (_ended || !_pushActive) return;
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    _stopPush();
    _abortHost(std::shared_ptr<VrTask>());
}

void HttpsPushStreamDownloadRequestBase::abort() {
    std::shared_ptr<HttpsPushStreamDownloadRequestBase> keep = shared_from_this();
    if (_pushActive) _stopPush();
    // The empty task keeps the abort silent towards the listener.
    _abortHost(std::shared_ptr<VrTask>());
}

void HttpsPushStreamDownloadRequestBase::_stopPush() {
    // Dropping the submitter waits for a write in progress and lets the sink go (a file closes).
    std::shared_ptr<HttpResponseBodyPushSubmitter> submitter;
    // The swap empties the member before stop runs, so a second call finds nothing to stop and
    // does no harm.
    submitter.swap(_pushSubmitter);
    if (submitter) submitter->stop();
}

void HttpsPushStreamDownloadRequestBase::_release(const std::shared_ptr<VrTask>& task) {
    // Set before the host is called, so a report that comes back during the call is already
    // ignored.
    _ended = true;
    if (_host != NULL) _host->releaseRequest(task);
}

void HttpsPushStreamDownloadRequestBase::_abortHost(const std::shared_ptr<VrTask>& task) {
    _ended = true;
    if (_host != NULL) _host->abortRequest(task);
}

VrResult HttpsPushStreamDownloadRequestBase::read(uint8_t* dest, vruint64 size, vruint64& got) {
    got = 0;
    // Once ended, the host may be serving another request, whose bytes must not be taken.
    if (_host == NULL || _ended) return VrResult(VrError::eBadState, "%s", "no host");
    return _host->readResponseBody(dest, size, got);
}

// ---- the push-stream variant ----

VrResult HttpsPushStreamDownloadRequest::ResponseBodyWriter::write(sockets::jscheduler::JAsyncBufferPtr& buffer,
                                                                   vruint64& written) {
    written = 0;
    if (!buffer) return VrResult(VrError::eNullPointer);
    buffer->commitPrefix();
    const size_t length = buffer->getLength();
    // The listener reads the chunk in place: the buffer goes back to the pool only after this.
    VrBorrowedMemBlock chunk(buffer->getData(), length);
    // With no listener the chunk counts as accepted, so the body drains and the exchange can still
    // complete.
    VrResult r = _listener ? _listener->handleData(chunk) : VrResult(VrError::eNoError);
    // The buffer is left unconsumed and written stays 0, so a chunk the listener rejected is not
    // counted as delivered.
    if (r.isError()) return r;
    buffer->consume(length);
    written = length;
    return VrResult(VrError::eNoError);
}

HttpsPushStreamDownloadRequest::SuccessNotifyTask::SuccessNotifyTask(const IHttpPushStreamDownloadListenerPtr& listener)
    : VrTask("HttpsPushStreamDownloadSuccess", 0), _listener(listener) {}

VrResult HttpsPushStreamDownloadRequest::SuccessNotifyTask::execute(VrThread*) {
    // Carries no response, because the listener was given it earlier by the headers task.
    if (_listener) _listener->handleSuccess();
    return VrResult(VrError::eNoError);
}

HttpsPushStreamDownloadRequest::HttpsPushStreamDownloadRequest(const HttpRequestInfo& request,
                                                               const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                                               vruint32 timeoutMs,
                                                               const std::shared_ptr<HttpCookieManager>& cookieJar,
                                                               const IHttpPushStreamDownloadListenerPtr& listener)
    : HttpsPushStreamDownloadRequestBase(request, body, timeoutMs, cookieJar), _listener(listener) {}

VrResult HttpsPushStreamDownloadRequest::createSink(std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& out) {
    // The writer gets the listener itself, so chunks reach it straight from write and not through
    // notification tasks.
    std::shared_ptr<ResponseBodyWriter> writer(new (std::nothrow) ResponseBodyWriter(_listener));
    if (!writer) return VR_RESULT_NEW(VrError::eNoMemory);
    out = writer;
    return VrResult(VrError::eNoError);
}

std::shared_ptr<VrTask> HttpsPushStreamDownloadRequest::makeHeadersTask() {
    return std::shared_ptr<VrTask>(new (std::nothrow) ResponseHeadersNotifyTask(_listener, _responseInfo));
}

std::shared_ptr<VrTask> HttpsPushStreamDownloadRequest::makeSuccessTask() {
    return std::shared_ptr<VrTask>(new (std::nothrow) SuccessNotifyTask(_listener));
}

std::shared_ptr<VrTask> HttpsPushStreamDownloadRequest::makeRefusedTask() {
    // Reports status and headers along with the gathered page; the body pointer is empty if there
    // is no collector.
    return std::shared_ptr<VrTask>(new (std::nothrow) RefusedNotifyTask(
        _listener, _responseInfo, _collector ? _collector->getBody() : std::shared_ptr<VrMemBlock>()));
}

std::shared_ptr<VrTask> HttpsPushStreamDownloadRequest::makeFailureTask(const VrResult& result) {
    return std::shared_ptr<VrTask>(new (std::nothrow) FailureNotifyTask(_listener, result));
}

}  // namespace http
}  // namespace comm
