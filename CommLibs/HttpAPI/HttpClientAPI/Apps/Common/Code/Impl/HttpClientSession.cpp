/*
 * Forwards the client API to an HTTP session handle and wraps the errors that come back, so each
 * layer leaves its mark on a failure. The body factories go through a temporary
 * HttpSessionProvider and never touch the handle, whereas createExchange and getCookies first
 * check it. Shutdown depends on ownership: a session that does not own its handle leaves the HTTP
 * session running, both on request and on destruction.
 */
#include "HttpClientSession.h"

#include <new>

#include "HttpClientExchangeRequest.h"
#include "HttpSessionProvider.h"

namespace comm {
namespace httpclient {

namespace {
// A success passes through unchanged; only errors get a wrapping layer.
VrResult wrapped(const VrResult& r) { return r.isError() ? VR_RESULT_WRAP(r) : r; }

VrResult noSession() { return VR_RESULT_WRAP(VrResult(VrError::eNullPointer, "No HTTP session")); }

// Never set; kept for the provider's getSharedInstance.
IHttpClientSessionProviderPtr& sharedProvider() {
    // Being function-local, the pointer is constructed on first use, and the language makes that
    // construction thread-safe.
    static IHttpClientSessionProviderPtr s_shared;
    return s_shared;
}
}  // namespace

HttpClientSession::HttpClientSession(const comm::http::IHttpSessionOpaquePtr& session, bool ownsSession)
    : _session(session), _ownsSession(ownsSession) {}

// The shutdown needs the handle, so it comes before the reset. Its result is dropped because a
// destructor has no one to return it to.
HttpClientSession::~HttpClientSession() {
    shutdown();
    _session.reset();
}

VrResult HttpClientSession::createMessageUploader(comm::http::IHttpBodyUploadPtr& out) {
    return wrapped(comm::http::HttpSessionProvider().createMessageUploader(out));
}

VrResult HttpClientSession::createMemoryBody(const VrMemBlock& data, comm::http::IHttpBodyUploadPtr& out) {
    return wrapped(comm::http::HttpSessionProvider().createMemoryBody(data, out));
}

VrResult HttpClientSession::createFileBody(const VrString& path, comm::http::IHttpBodyUploadPtr& out) {
    return wrapped(comm::http::HttpSessionProvider().createFileBody(path, out));
}

VrResult HttpClientSession::createReaderBody(const comm::http::IHttpBodyReaderPtr& reader,
                                             comm::http::IHttpBodyUploadPtr& out) {
    return wrapped(comm::http::HttpSessionProvider().createReaderBody(reader, out));
}

VrResult HttpClientSession::createBodyComposer(std::shared_ptr<comm::http::IHttpBodyComposer>& out) {
    return wrapped(comm::http::HttpSessionProvider().createBodyComposer(out));
}

VrResult HttpClientSession::createExchange(const comm::http::HttpRequestInfo& request,
                                           const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                           bool useCookies, bool followRedirects,
                                           const IHttpRedirectHandlerPtr& redirectHandler,
                                           const comm::http::IHttpExchangeListenerPtr& listener,
                                           comm::http::IHttpExchangePtr& out) {
    if (!_session) return noSession();
    HttpClientExchangeRequestPtr exchange;
    VrResult r = HttpClientExchangeRequest::create(_session, request, body, timeoutMs, useCookies, followRedirects,
                                                   redirectHandler, listener, exchange);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Starting comes before out is assigned, so a failed start leaves the caller's pointer as it
    // was and releases the request here. On success the outcome is reported on another thread, so
    // the listener may hear of it before out is set.
    r = exchange->start();
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = exchange;
    return VrResult(VrError::eNoError);
}

VrResult HttpClientSession::getCookies(const VrString& host, const VrString& path, bool includeHttpOnly,
                                       bool secureChannel, VrString& header) {
    if (!_session) return noSession();
    return wrapped(_session->getCookies(host, path, includeHttpOnly, secureChannel, header));
}

VrResult HttpClientSession::shutdown() {
    // Ownership is tested before the handle: with an empty handle, a non-owning session still
    // reports success, while an owning one fails with the missing-session error.
    if (!_ownsSession) return VrResult(VrError::eNoError);
    if (!_session) return noSession();
    return wrapped(_session->shutdown());
}

VrResult HttpClientSessionProvider::createSession(const comm::http::IHttpSessionOpaquePtr& session, bool ownsSession,
                                                  IHttpClientSessionPtr& out) {
    // Allocation failure becomes a result instead of an exception, and out keeps its former value.
    try {
        out = std::make_shared<HttpClientSession>(session, ownsSession);
    } catch (const std::bad_alloc&) {
        return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

VrResult HttpClientSessionProvider::getSharedInstance(IHttpClientSessionProviderPtr& out) {
    out = sharedProvider();
    return VrResult(VrError::eNoError);
}

}  // namespace httpclient
}  // namespace comm
