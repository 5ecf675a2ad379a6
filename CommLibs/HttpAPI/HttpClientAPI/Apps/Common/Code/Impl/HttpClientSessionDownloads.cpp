// The client session's download operations: a client request of the download kind, started
// here; on failure the caller gets it wrapped and the listener is never called.
#include "HttpClientDownloadRequest.h"
#include "HttpClientSession.h"

namespace comm {
namespace httpclient {

namespace {
VrResult noSession() { return VR_RESULT_WRAP(VrResult(VrError::eNullPointer, "No HTTP session")); }

template <class Request, class Out>
VrResult started(VrResult made, const std::shared_ptr<Request>& request, Out& out) {
    if (made.isError()) return VR_RESULT_WRAP(made);
    VrResult r = request->start();
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = request;
    return VrResult(VrError::eNoError);
}
}  // namespace

VrResult HttpClientSession::createFileDownload(const comm::http::HttpRequestInfo& request,
                                               const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                               bool useCookies, bool followRedirects, const VrString& filePath,
                                               const IHttpRedirectHandlerPtr& redirectHandler,
                                               const comm::http::IHttpFileDownloadListenerPtr& listener,
                                               comm::http::IHttpFileDownloadPtr& out) {
    if (!_session) return noSession();
    HttpClientFileDownloadRequestPtr download;
    VrResult made = HttpClientFileDownloadRequest::create(download, _session, request, body, timeoutMs, useCookies,
                                                          followRedirects, filePath, redirectHandler, listener);
    return started(made, download, out);
}

VrResult HttpClientSession::createPushStreamDownload(const comm::http::HttpRequestInfo& request,
                                                     const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                                     bool useCookies, bool followRedirects,
                                                     const IHttpRedirectHandlerPtr& redirectHandler,
                                                     const comm::http::IHttpPushStreamDownloadListenerPtr& listener,
                                                     comm::http::IHttpPushStreamDownloadPtr& out) {
    if (!_session) return noSession();
    HttpClientPushStreamDownloadRequestPtr download;
    VrResult made = HttpClientPushStreamDownloadRequest::create(download, _session, request, body, timeoutMs,
                                                                useCookies, followRedirects, redirectHandler, listener);
    return started(made, download, out);
}

}  // namespace httpclient
}  // namespace comm
