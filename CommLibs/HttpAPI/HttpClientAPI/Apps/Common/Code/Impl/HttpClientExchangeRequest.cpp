/*
 * Performs a request whose whole answer arrives in one report. create only builds the object; the
 * base class's start has the URL parsed and leads to startRequest, which obtains a provider and
 * starts an exchange with a shim as its listener. The shim forwards the outcome to handleSuccess,
 * where a redirect may send the request through start again, or to handleFailure. _mutex guards
 * _exchange and _cancelled and is held while the caller's listener runs; several paths take it
 * twice on one thread, so it must be recursive.
 */
#include "HttpClientExchangeRequest.h"

#include <new>

namespace comm {
namespace httpclient {

using comm::http::HttpResponseInfo;

VrResult HttpClientExchangeRequest::HttpExchangeListenerShim::handleSuccess(const HttpResponseInfo& response,
                                                                            const VrMemBlock& body) {
    // The shim holds only a weak reference, so a running exchange does not keep the request alive;
    // a strong one would let request, exchange and shim hold one another in a cycle.
    HttpClientExchangeRequestPtr request = _request.lock();
    if (!request) return VrResult(VrError::eBadState);
    return request->handleSuccess(response, body);
}

VrResult HttpClientExchangeRequest::HttpExchangeListenerShim::handleFailure(const VrResult& failure) {
    HttpClientExchangeRequestPtr request = _request.lock();
    if (!request) return VrResult(VrError::eBadState);
    return request->handleFailure(failure);
}

VrResult HttpClientExchangeRequest::create(const comm::http::IHttpSessionOpaquePtr& session,
                                           const comm::http::HttpRequestInfo& request,
                                           const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                           bool useCookies, bool followRedirects,
                                           const IHttpRedirectHandlerPtr& redirectHandler,
                                           const comm::http::IHttpExchangeListenerPtr& listener,
                                           HttpClientExchangeRequestPtr& out) {
    // make_shared puts the object under shared ownership, which shared_from_this in getSelf and
    // startRequest needs. When the allocation fails, out is left as it was.
    try {
        out = std::make_shared<HttpClientExchangeRequest>(session, request, body, timeoutMs, useCookies, followRedirects,
                                                          redirectHandler, listener);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

HttpClientExchangeRequest::HttpClientExchangeRequest(const comm::http::IHttpSessionOpaquePtr& session,
                                                     const comm::http::HttpRequestInfo& request,
                                                     const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                                     bool useCookies, bool followRedirects,
                                                     const IHttpRedirectHandlerPtr& redirectHandler,
                                                     const comm::http::IHttpExchangeListenerPtr& listener)
    : HttpClientRequestBase(session, request, body, timeoutMs, useCookies, followRedirects, redirectHandler),
      _listener(listener) {}

HttpClientExchangeRequest::~HttpClientExchangeRequest() {
    // Released without calling anyone; the provider's shim finds nothing from now on.
    comm::http::IHttpExchangePtr exchange;
    {
        // The reference moves to a local declared outside this block, so the exchange is let go
        // after the lock is released.
        VrScopedLock lock(_mutex);
        exchange.swap(_exchange);
    }
}

HttpClientRequestBasePtr HttpClientExchangeRequest::getSelf() { return shared_from_this(); }

VrResult HttpClientExchangeRequest::cancel() {
    // Waits for a listener call in progress on another thread, which holds the same mutex.
    VrScopedLock lock(_mutex);
    // Set on every cancel: a report already queued on "Notify" finds it and is dropped.
    _cancelled = true;
    if (_exchange) {
        _exchange->cancel();
        _exchange.reset();
    }
    return VrResult(VrError::eNoError);
}

void HttpClientExchangeRequest::startRequest() {
    VrScopedLock lock(_mutex);
    // cancel may have come while the URL was being parsed; nothing is started then and no one is
    // told.
    if (_cancelled) return;
    comm::http::IHttpExchangeProviderPtr provider;
    VrResult r = _ioFactory ? _ioFactory->createExchangeProvider(_session, _servers, provider)
                            : VrResult(VrError::eNotInitialized, "No I/O provider factory");
    if (r.isError()) {
        deliverFailure(VR_RESULT_WRAP(r));
        return;
    }
    std::shared_ptr<HttpExchangeListenerShim> shim;
    try {
        shim = std::make_shared<HttpExchangeListenerShim>(std::weak_ptr<HttpClientExchangeRequest>(shared_from_this()));
    } catch (const std::bad_alloc&) {
        deliverFailure(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
        return;
    }
    // _exchange is filled in under the lock, so a report from another thread cannot clear it
    // before it is stored.
    r = provider->createExchange(_request, _body, _timeoutMs, _useCookies, shim, _exchange);
    if (r.isError()) deliverFailure(VR_RESULT_WRAP(r));
}

VrResult HttpClientExchangeRequest::onUriParseFailed(const VrResult& failure) {
    VrScopedLock lock(_mutex);
    deliverFailure(failure);
    return VrResult(VrError::eNoError);
}

VrResult HttpClientExchangeRequest::handleSuccess(const HttpResponseInfo& response, const VrMemBlock& body) {
    comm::http::IHttpExchangePtr finished;
    {
        VrScopedLock lock(_mutex);
        // Emptied before checkRedirect, since a followed redirect leads to a new attempt that
        // stores its own exchange here; clearing afterwards could drop the new one.
        finished.swap(_exchange);
        finished.reset();
    }
    VrResult result;
    // A 302 without a location gives false and eBadProtocol, and ends as a failure. A 200, or a
    // 302 with redirects turned off, gives false and success, and is delivered as it came.
    if (checkRedirect(response, result)) return VrResult(VrError::eNoError);
    VrScopedLock lock(_mutex);
    if (result.isSuccess())
        deliverSuccess(response, body);
    else
        deliverFailure(result);
    return VrResult(VrError::eNoError);
}

VrResult HttpClientExchangeRequest::handleFailure(const VrResult& failure) {
    VrScopedLock lock(_mutex);
    _exchange.reset();
    deliverFailure(failure);
    return VrResult(VrError::eNoError);
}

void HttpClientExchangeRequest::deliverSuccess(const HttpResponseInfo& response, const VrMemBlock& body) {
    VrScopedLock lock(_mutex);
    // Tested under the lock in which the listener is called, so a cancel from another thread falls
    // either before the test, and the report is dropped, or after the call.
    if (_cancelled || !_listener) return;
    _listener->handleSuccess(response, body);
}

void HttpClientExchangeRequest::deliverFailure(const VrResult& failure) {
    VrScopedLock lock(_mutex);
    if (_cancelled || !_listener) return;
    _listener->handleFailure(failure);
}

bool HttpClientExchangeRequest::hasExchange() {
    VrScopedLock lock(_mutex);
    return _exchange != NULL;
}

}  // namespace httpclient
}  // namespace comm
