// The client session's download operations: the download kinds of client request are not part
// of this library yet, so both answer 2018 and call no one.
#include "HttpClientSession.h"

namespace comm {
namespace httpclient {

VrResult HttpClientSession::createFileDownload(const comm::http::HttpRequestInfo&, const comm::http::IHttpBodyUploadPtr&,
                                               vruint32, bool, bool, const VrString&, const IHttpRedirectHandlerPtr&,
                                               const comm::http::IHttpFileDownloadListenerPtr&,
                                               comm::http::IHttpFileDownloadPtr&) {
    return VR_RESULT_WRAP(VrResult(VrError::eNotImplemented, "File downloads are not available"));
}

VrResult HttpClientSession::createPushStreamDownload(const comm::http::HttpRequestInfo&,
                                                     const comm::http::IHttpBodyUploadPtr&, vruint32, bool, bool,
                                                     const IHttpRedirectHandlerPtr&,
                                                     const comm::http::IHttpPushStreamDownloadListenerPtr&,
                                                     comm::http::IHttpPushStreamDownloadPtr&) {
    return VR_RESULT_WRAP(VrResult(VrError::eNotImplemented, "Push-stream downloads are not available"));
}

}  // namespace httpclient
}  // namespace comm
