/*
 * Supplies the file side of a streamed download: the base class runs the exchange and calls
 * createSink for an accepted response, finishSink once the last write is done, and discardSink
 * when the part has the wrong length. The file writer is held only weakly here, so finishSink and
 * discardSink act on it just as long as the submitter is alive. The make functions pack the
 * outcome into tasks for the file listener.
 */
#include "HttpsFileDownloadRequest.h"

#include <new>

namespace comm {
namespace http {

namespace {
const vruint32 kMethodHead = 4;
}

HttpsFileDownloadRequest::HttpsFileDownloadRequest(const HttpRequestInfo& request,
                                                   const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                                   vruint32 timeoutMs,
                                                   const std::shared_ptr<HttpCookieManager>& cookieJar,
                                                   const VrString& path, const IHttpFileDownloadListenerPtr& listener)
    : HttpsPushStreamDownloadRequestBase(request, body, timeoutMs, cookieJar), _path(path), _listener(listener) {}

VrResult HttpsFileDownloadRequest::createSink(std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& out) {
    // Without a body there is nothing to store, so a dummy writer stands in and _path is not
    // opened. _fileWriter stays empty, which turns finishSink and discardSink into no-ops.
    if (_requestInfo.method == kMethodHead) {
        std::shared_ptr<sockets::jscheduler::JAsyncBufferDummyWriter> dummy(
            new (std::nothrow) sockets::jscheduler::JAsyncBufferDummyWriter());
        if (!dummy) return VR_RESULT_NEW(VrError::eNoMemory);
        out = dummy;
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<sockets::jscheduler::JAsyncBufferFileWriter> writer(
        new (std::nothrow) sockets::jscheduler::JAsyncBufferFileWriter());
    if (!writer) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = writer->open(_path);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Remembered only after a successful open, so the later steps never meet a writer whose file
    // did not open.
    _fileWriter = writer;
    out = writer;
    return VrResult(VrError::eNoError);
}

VrResult HttpsFileDownloadRequest::finishSink() {
    std::shared_ptr<sockets::jscheduler::JAsyncBufferFileWriter> writer = _fileWriter.lock();
    // An empty pointer is the normal case for HEAD and counts as success.
    if (!writer) return VrResult(VrError::eNoError);
    VrResult r = writer->close();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

void HttpsFileDownloadRequest::discardSink() {
    std::shared_ptr<sockets::jscheduler::JAsyncBufferFileWriter> writer = _fileWriter.lock();
    if (writer) writer->discard();
}

std::shared_ptr<VrTask> HttpsFileDownloadRequest::makeSuccessTask() {
    return std::shared_ptr<VrTask>(new (std::nothrow) SuccessNotifyTask(_listener, _responseInfo));
}

std::shared_ptr<VrTask> HttpsFileDownloadRequest::makeRefusedTask() {
    // Built after the collector's finish, so the block already has its final size.
    return std::shared_ptr<VrTask>(new (std::nothrow) RefusedNotifyTask(
        _listener, _responseInfo, _collector ? _collector->getBody() : std::shared_ptr<VrMemBlock>()));
}

std::shared_ptr<VrTask> HttpsFileDownloadRequest::makeFailureTask(const VrResult& result) {
    return std::shared_ptr<VrTask>(new (std::nothrow) FailureNotifyTask(_listener, result));
}

}  // namespace http
}  // namespace comm
