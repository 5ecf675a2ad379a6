/*
 * Runs one exchange on the host it is given and turns the outcome into a task for the listener.
 * start adds the cookies and sends; the reports that follow drive handleResponseHeaders, which
 * prepares the collector, handleBodyData, which lets it pull through read, and handleCompleted or
 * handleFailed, which give the host back together with the task. _ended shuts out reports that
 * come after that, and _cancelled decides whether there is a task at all.
 */
#include "HttpsExchangeRequest.h"

namespace comm {
namespace http {

namespace {
// A response to this method may announce a length yet carries no body, so the collector must be
// told not to wait for one.
const vruint32 kMethodHead = 4;
}

// ---- notification tasks ----

HttpsExchangeRequest::SuccessNotifyTask::SuccessNotifyTask(const IHttpExchangeListenerPtr& listener,
                                                           const HttpResponseInfo& response,
                                                           const std::shared_ptr<VrMemBlock>& body)
    : VrTask("HttpsExchangeSuccess", 0), _listener(listener), _response(response), _body(body) {}

VrResult HttpsExchangeRequest::SuccessNotifyTask::execute(VrThread*) {
    if (_listener) {
        if (_body) {
            _listener->handleSuccess(_response, *_body);
        } else {
            // The listener takes a reference, so a missing body is shown to it as an empty block.
            VrMemBlock empty;
            _listener->handleSuccess(_response, empty);
        }
    }
    return VrResult(VrError::eNoError);
}

HttpsExchangeRequest::FailureNotifyTask::FailureNotifyTask(const IHttpExchangeListenerPtr& listener,
                                                           const VrResult& result)
    : VrTask("HttpsExchangeFailure", 0), _listener(listener), _result(result) {}

VrResult HttpsExchangeRequest::FailureNotifyTask::execute(VrThread*) {
    if (_listener) _listener->handleFailure(_result);
    return VrResult(VrError::eNoError);
}

// ---- the exchange ----

HttpsExchangeRequest::HttpsExchangeRequest(const HttpRequestInfo& request,
                                           const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                           const std::shared_ptr<HttpCookieManager>& cookieJar,
                                           const IHttpExchangeListenerPtr& listener)
    : HttpsQueuedRequest(timeoutMs),
      _requestInfo(request),
      _body(body),
      _cookieHandler(cookieJar, true),
      _listener(listener),
      _scheduler(NULL),
      _host(NULL),
      _ended(false) {}

HttpsExchangeRequest::~HttpsExchangeRequest() {}

VrResult HttpsExchangeRequest::cancel() {
    cancelQueued();
    return VrResult(VrError::eNoError);
}

std::shared_ptr<VrTask> HttpsExchangeRequest::makeFailureTask(const VrResult& result) {
    return std::make_shared<FailureNotifyTask>(_listener, result);
}

void HttpsExchangeRequest::start(sockets::jscheduler::IScheduler* scheduler, IHttpRequestHost* host) {
    _scheduler = scheduler;
    _host = host;
    _ended = false;
    // Changes this object's own copy of the request, so the cookies must be added before
    // sendRequest is given it.
    _cookieHandler.addCookies(_requestInfo);
    const bool cancelled = isCancelled();
    if (host == NULL) return;
    if (cancelled) {
        _ended = true;
        // The host is given back even though nothing was sent; the empty task means that the
        // listener hears nothing.
        host->releaseRequest(std::shared_ptr<VrTask>());
        return;
    }
    host->sendRequest(_requestInfo, _body, _timeoutMs);
}

void HttpsExchangeRequest::handleResponseHeaders(const HttpResponseInfo& response) {
    if (_ended) return;
    _cookieHandler.storeResponseCookies(response);
    // Copied because the success task is built from it only in handleCompleted, after this call's
    // response may be gone.
    _responseInfo.reasonPhrase = response.reasonPhrase;
    _responseInfo.status = response.status;
    _responseInfo.headers = response.headers;
    // Passing this as the source makes the collector's pull come back through read. A malformed
    // Content-Length ends the exchange here, before any body is taken.
    VrResult r = _collector.start(_requestInfo.method == kMethodHead, _responseInfo, this);
    if (r.isError()) _failAndAbort(r);
}

void HttpsExchangeRequest::handleBodyData() {
    if (_ended) return;
    // A body the collector cannot hold is a failure, not a shorter success.
    VrResult r = _collector.pull();
    if (r.isError()) _failAndAbort(r);
}

void HttpsExchangeRequest::_failAndAbort(const VrResult& result) {
    std::shared_ptr<VrTask> task = _failureTask(result);
    _ended = true;
    if (_host != NULL) _host->abortRequest(task);
}

void HttpsExchangeRequest::handleCompleted() {
    if (_ended) return;
    _ended = true;
    std::shared_ptr<VrTask> task;
    {
        // The cancel test and the making of the task share one lock, so a cancel cannot slip in
        // between them. The lock is let go before the host is called.
        VrScopedLock lock(_mutex);
        if (!_cancelled) {
            _collector.finish();
            std::shared_ptr<VrMemBlock> body = _collector.getBody();
            // The task shares ownership of the body, so the bytes stay valid after this request is
            // gone.
            task = std::make_shared<SuccessNotifyTask>(_listener, _responseInfo, body);
        }
    }
    // Last step on purpose: no member is touched once the host has the request back. The task is
    // empty after a cancel, but the host is released all the same.
    if (_host != NULL) _host->releaseRequest(task);
}

void HttpsExchangeRequest::handleFailed(const VrResult& result) {
    if (_ended) return;
    _ended = true;
    std::shared_ptr<VrTask> task = _failureTask(result);
    if (_host != NULL) _host->releaseRequest(task);
}

// A running exchange is left to finish; handleCompleted then finds _cancelled set and releases the
// host without a task.
void HttpsExchangeRequest::cancelActive() {}

void HttpsExchangeRequest::abort() {
    _ended = true;
    if (_host != NULL) _host->abortRequest(std::shared_ptr<VrTask>());
}

VrResult HttpsExchangeRequest::read(uint8_t* dest, vruint64 size, vruint64& got) {
    // Cleared first, so an error return never leaves an old count with the caller.
    got = 0;
    if (_host == NULL) return VrResult(VrError::eBadState, "%s", "no host");
    return _host->readResponseBody(dest, size, got);
}

}  // namespace http
}  // namespace comm
