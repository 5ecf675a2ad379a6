/*
 * Runs file and push-stream downloads for the client. The base class calls startRequest once the
 * URL is parsed, and again for each redirect followed; startDownload then creates a provider, a
 * shim and the underlying download. Reports come back through the shim, which forwards them to the
 * request, and the request passes them to the caller's listener through deliver. A report that
 * ends the download drops _download first, so that a later cancel has nothing left to stop.
 */
#include "HttpClientDownloadRequest.h"

namespace comm {
namespace httpclient {

using comm::http::HttpResponseInfo;

namespace {
// A shim's report for a request that is gone: nothing.
VrResult gone() { return VrResult(VrError::eBadState); }
}  // namespace

// ---- file downloads ----

VrResult HttpClientFileDownloadRequest::HttpFileDownloadListenerShim::handleSuccess(const HttpResponseInfo& response) {
    // The strong reference keeps the request alive for the whole call, even if the caller drops
    // its handle meanwhile; the request's destructor may then run here, on the reporting thread.
    HttpClientFileDownloadRequestPtr request = _request.lock();
    return request ? request->handleSuccess(response) : gone();
}

VrResult HttpClientFileDownloadRequest::HttpFileDownloadListenerShim::handleRefused(const HttpResponseInfo& response,
                                                                                   const VrMemBlock& body) {
    HttpClientFileDownloadRequestPtr request = _request.lock();
    return request ? request->handleRefused(response, body) : gone();
}

VrResult HttpClientFileDownloadRequest::HttpFileDownloadListenerShim::handleFailure(const VrResult& failure) {
    HttpClientFileDownloadRequestPtr request = _request.lock();
    return request ? request->handleFailure(failure) : gone();
}

void HttpClientFileDownloadRequest::startRequest() {
    // Both lambdas run inside startDownload while _mutex is held, so a cancel cannot come between
    // the steps. They capture by reference and must not be kept for later.
    startDownload<HttpFileDownloadListenerShim, comm::http::IHttpFileDownloadProvider>(
        [&](comm::http::IHttpFileDownloadProviderPtr& provider) {
            return _ioFactory->createFileDownloadProvider(_session, _servers, provider);
        },
        [&](const comm::http::IHttpFileDownloadProviderPtr& provider,
            const std::shared_ptr<HttpFileDownloadListenerShim>& shim, comm::http::IHttpFileDownloadPtr& out) {
            // The new download is stored in _download under that lock. A report from another
            // thread waits in _takeDownload until then, so it cannot clear the pointer too early.
            return provider->createFileDownload(_request, _body, _timeoutMs, _useCookies, _filePath, shim, out);
        });
}

VrResult HttpClientFileDownloadRequest::handleSuccess(const HttpResponseInfo& response) {
    _takeDownload();
    deliver([&](comm::http::IHttpFileDownloadListener& l) { l.handleSuccess(response); });
    return VrResult(VrError::eNoError);
}

// ---- push-stream downloads ----

VrResult HttpClientPushStreamDownloadRequest::HttpPushStreamDownloadListenerShim::handleHeaders(
    const HttpResponseInfo& response) {
    HttpClientPushStreamDownloadRequestPtr request = _request.lock();
    return request ? request->handleHeaders(response) : gone();
}

VrResult HttpClientPushStreamDownloadRequest::HttpPushStreamDownloadListenerShim::handleRefused(
    const HttpResponseInfo& response, const VrMemBlock& body) {
    HttpClientPushStreamDownloadRequestPtr request = _request.lock();
    return request ? request->handleRefused(response, body) : gone();
}

VrResult HttpClientPushStreamDownloadRequest::HttpPushStreamDownloadListenerShim::handleData(const VrMemBlock& chunk) {
    HttpClientPushStreamDownloadRequestPtr request = _request.lock();
    return request ? request->handleData(chunk) : gone();
}

VrResult HttpClientPushStreamDownloadRequest::HttpPushStreamDownloadListenerShim::handleSuccess() {
    HttpClientPushStreamDownloadRequestPtr request = _request.lock();
    return request ? request->handleSuccess() : gone();
}

VrResult HttpClientPushStreamDownloadRequest::HttpPushStreamDownloadListenerShim::handleFailure(
    const VrResult& failure) {
    HttpClientPushStreamDownloadRequestPtr request = _request.lock();
    return request ? request->handleFailure(failure) : gone();
}

void HttpClientPushStreamDownloadRequest::startRequest() {
    startDownload<HttpPushStreamDownloadListenerShim, comm::http::IHttpPushStreamDownloadProvider>(
        [&](comm::http::IHttpPushStreamDownloadProviderPtr& provider) {
            return _ioFactory->createPushStreamDownloadProvider(_session, _servers, provider);
        },
        [&](const comm::http::IHttpPushStreamDownloadProviderPtr& provider,
            const std::shared_ptr<HttpPushStreamDownloadListenerShim>& shim,
            comm::http::IHttpPushStreamDownloadPtr& out) {
            // _request and _body are read at each start, so an attempt after a 303 goes out with
            // the method, headers and body that checkRedirect left.
            return provider->createPushStreamDownload(_request, _body, _timeoutMs, _useCookies, shim, out);
        });
}

VrResult HttpClientPushStreamDownloadRequest::handleHeaders(const HttpResponseInfo& response) {
    // _download stays in place, as the body is still to come and cancel must be able to reach the
    // running download.
    deliver([&](comm::http::IHttpPushStreamDownloadListener& l) { l.handleHeaders(response); });
    return VrResult(VrError::eNoError);
}

VrResult HttpClientPushStreamDownloadRequest::handleData(const VrMemBlock& chunk) {
    // The listener runs under _mutex: a cancel from another thread waits until this chunk has been
    // taken, and later chunks are dropped in deliver.
    deliver([&](comm::http::IHttpPushStreamDownloadListener& l) { l.handleData(chunk); });
    return VrResult(VrError::eNoError);
}

VrResult HttpClientPushStreamDownloadRequest::handleSuccess() {
    _takeDownload();
    deliver([&](comm::http::IHttpPushStreamDownloadListener& l) { l.handleSuccess(); });
    return VrResult(VrError::eNoError);
}

}  // namespace httpclient
}  // namespace comm
