#pragma once
// A download whose accepted body goes into a file, written on the push submitter's worker
// thread; the file is closed before success is reported. A HEAD request touches no file; a
// refused answer, or a 206 that is not the part asked for, creates none, and a part of another
// length than its range is removed. After any other failure or a cancel the partial file stays,
// closed.
#include <memory>
#include "HttpsPushStreamDownloadRequest.h"
#include "JAsyncBufferFile.h"

namespace comm {
namespace http {

class HttpsFileDownloadRequest : public HttpsPushStreamDownloadRequestBase, public IHttpFileDownload {
public:
    class SuccessNotifyTask : public HttpResponseNotifyTaskT<IHttpFileDownloadListener> {
    public:
        SuccessNotifyTask(const IHttpFileDownloadListenerPtr& listener, const HttpResponseInfo& response)
            : HttpResponseNotifyTaskT("HttpsFileDownloadSuccess", listener, &IHttpFileDownloadListener::handleSuccess,
                                      response) {}
    };

    class RefusedNotifyTask : public HttpRefusedNotifyTaskT<IHttpFileDownloadListener> {
    public:
        RefusedNotifyTask(const IHttpFileDownloadListenerPtr& listener, const HttpResponseInfo& response,
                          const std::shared_ptr<VrMemBlock>& body)
            : HttpRefusedNotifyTaskT("HttpsFileDownloadRefused", listener, response, body) {}
    };

    class FailureNotifyTask : public HttpFailureNotifyTaskT<IHttpFileDownloadListener> {
    public:
        FailureNotifyTask(const IHttpFileDownloadListenerPtr& listener, const VrResult& result)
            : HttpFailureNotifyTaskT("HttpsFileDownloadFailure", listener, result) {}
    };

    HttpsFileDownloadRequest(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                             vruint32 timeoutMs, const std::shared_ptr<HttpCookieManager>& cookieJar,
                             const VrString& path, const IHttpFileDownloadListenerPtr& listener);

    VrResult cancel() override { return HttpsPushStreamDownloadRequestBase::cancel(); }

    VrResult createSink(std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& out) override;
    std::shared_ptr<VrTask> makeHeadersTask() override { return std::shared_ptr<VrTask>(); }
    std::shared_ptr<VrTask> makeSuccessTask() override;
    std::shared_ptr<VrTask> makeRefusedTask() override;
    std::shared_ptr<VrTask> makeFailureTask(const VrResult& result) override;

    const VrString& getPath() const { return _path; }

protected:
    // Flushes and closes the file, so that its bytes are all there when success is reported
    // and a full disk at the flush is a failure, not a success.
    VrResult finishSink() override;
    void discardSink() override;

private:
    VrString _path;
    IHttpFileDownloadListenerPtr _listener;
    // The submitter owns the writer; this only reaches it to close it at the end.
    std::weak_ptr<sockets::jscheduler::JAsyncBufferFileWriter> _fileWriter;
};

}  // namespace http
}  // namespace comm
