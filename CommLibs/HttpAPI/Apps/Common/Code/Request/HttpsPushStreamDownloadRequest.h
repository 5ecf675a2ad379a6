#pragma once
// Downloads whose accepted body (200, 203, 206) is streamed, buffer by buffer, to a writer on a
// worker thread instead of gathered in memory; any other answer is gathered and reported as
// refused. The base does the request's work on the scheduler thread; its variants choose the
// writer and the notifications. cancel may come from any thread.
#include <memory>
#include "HttpDownloadNotifyTasks.h"
#include "HttpResponseBody.h"
#include "HttpsRequestCookieHandler.h"
#include "IHttpDownload.h"
#include "HttpsQueuedRequest.h"
#include "IHttpResponseBodyPushListener.h"
#include "JAsyncBuffer.h"
#include "JHttpListeners.h"
#include "VrMutex.h"
#include "VrTask.h"

namespace comm {
namespace http {

class HttpsPushStreamDownloadRequestBase : public HttpsQueuedRequest,
                                           public sockets::jhttp::IHttpBodyReader,
                                           public IHttpResponseBodyPushListener,
                                           public std::enable_shared_from_this<HttpsPushStreamDownloadRequestBase> {
public:
    HttpsPushStreamDownloadRequestBase(const HttpRequestInfo& request,
                                       const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                       const std::shared_ptr<HttpCookieManager>& cookieJar);
    ~HttpsPushStreamDownloadRequestBase() override;

    // IHttpRequest: the host's side.
    void start(sockets::jscheduler::IScheduler* scheduler, IHttpRequestHost* host) override;
    void handleResponseHeaders(const HttpResponseInfo& response) override;
    void handleBodyData() override;
    void handleCompleted() override;
    void handleFailed(const VrResult& result) override;
    void cancelActive() override;
    void abort() override;

    // sockets::jhttp::IHttpBodyReader: the source of the collector and the push submitter.
    VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override;

    // IHttpResponseBodyPushListener, on the scheduler thread.
    void pushCompleted() override;
    void pushFailed(const VrResult& result) override;

    // The variants' part.
    virtual VrResult createSink(std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& out) = 0;
    virtual std::shared_ptr<VrTask> makeHeadersTask() = 0;
    virtual std::shared_ptr<VrTask> makeSuccessTask() = 0;
    virtual std::shared_ptr<VrTask> makeRefusedTask() = 0;
    std::shared_ptr<VrTask> makeFailureTask(const VrResult& result) override = 0;
    // Any thread; 2000.
    virtual VrResult cancel();

    const HttpRequestInfo& getRequestInfo() const { return _requestInfo; }
    bool isPushActive() const { return _pushActive; }

    static bool isAcceptedStatus(vruint32 status) { return status == 200 || status == 203 || status == 206; }

protected:
    // Once every byte is with the writer, before success is reported: a sink that holds bytes
    // back (a file's buffer) makes them final here. A failure ends the download with it.
    virtual VrResult finishSink() { return VrResult(VrError::eNoError); }
    // After finishSink, when what was written is known to be wrong (a part of another length
    // than its range): a sink that keeps the bytes (a file) lets them go.
    virtual void discardSink() {}

    HttpRequestInfo _requestInfo;
    std::shared_ptr<IHttpBodyUploadInternal> _body;
    HttpResponseInfo _responseInfo;
    HttpsRequestCookieHandler _cookieHandler;
    sockets::jscheduler::IScheduler* _scheduler;
    IHttpRequestHost* _host;
    std::shared_ptr<HttpResponseBodyCollector> _collector;
    std::shared_ptr<HttpResponseBodyPushSubmitter> _pushSubmitter;
    bool _pushActive;
    // The length of the part a 206 names, which its body must have; 0 when there is none to check.
    vruint64 _partLength;

private:
    HttpsPushStreamDownloadRequestBase(const HttpsPushStreamDownloadRequestBase&) = delete;
    HttpsPushStreamDownloadRequestBase& operator=(const HttpsPushStreamDownloadRequestBase&) = delete;

    VrResult _startPush();
    void _failAndAbort(const VrResult& result);
    void _stopPush();
    void _release(const std::shared_ptr<VrTask>& task);
    void _abortHost(const std::shared_ptr<VrTask>& task);

    // Set once the connection went back or was given up: later reports are stale.
    bool _ended;
};

class HttpsPushStreamDownloadRequest : public HttpsPushStreamDownloadRequestBase, public IHttpPushStreamDownload {
public:
    // Hands each buffer to the listener's handleData, on the submitter's worker thread.
    class ResponseBodyWriter : public sockets::jscheduler::IAsyncBufferWriter {
    public:
        explicit ResponseBodyWriter(const IHttpPushStreamDownloadListenerPtr& listener) : _listener(listener) {}
        VrResult write(sockets::jscheduler::JAsyncBufferPtr& buffer, vruint64& written) override;
        // Every chunk went to the listener as it was written: nothing is held back.
        VrResult close() override { return VrResult(VrError::eNoError); }

    private:
        IHttpPushStreamDownloadListenerPtr _listener;
    };

    class ResponseHeadersNotifyTask : public HttpResponseNotifyTaskT<IHttpPushStreamDownloadListener> {
    public:
        ResponseHeadersNotifyTask(const IHttpPushStreamDownloadListenerPtr& listener, const HttpResponseInfo& response)
            : HttpResponseNotifyTaskT("HttpsPushStreamResponseHeaders", listener,
                                      &IHttpPushStreamDownloadListener::handleHeaders, response) {}
    };

    class SuccessNotifyTask : public VrTask {
    public:
        explicit SuccessNotifyTask(const IHttpPushStreamDownloadListenerPtr& listener);
        VrResult execute(VrThread* thread) override;

    private:
        IHttpPushStreamDownloadListenerPtr _listener;
    };

    class RefusedNotifyTask : public HttpRefusedNotifyTaskT<IHttpPushStreamDownloadListener> {
    public:
        RefusedNotifyTask(const IHttpPushStreamDownloadListenerPtr& listener, const HttpResponseInfo& response,
                          const std::shared_ptr<VrMemBlock>& body)
            : HttpRefusedNotifyTaskT("HttpsPushStreamDownloadRefused", listener, response, body) {}
    };

    class FailureNotifyTask : public HttpFailureNotifyTaskT<IHttpPushStreamDownloadListener> {
    public:
        FailureNotifyTask(const IHttpPushStreamDownloadListenerPtr& listener, const VrResult& result)
            : HttpFailureNotifyTaskT("HttpsPushStreamDownloadFailure", listener, result) {}
    };

    HttpsPushStreamDownloadRequest(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                   vruint32 timeoutMs, const std::shared_ptr<HttpCookieManager>& cookieJar,
                                   const IHttpPushStreamDownloadListenerPtr& listener);

    VrResult cancel() override { return HttpsPushStreamDownloadRequestBase::cancel(); }

    VrResult createSink(std::shared_ptr<sockets::jscheduler::IAsyncBufferWriter>& out) override;
    std::shared_ptr<VrTask> makeHeadersTask() override;
    std::shared_ptr<VrTask> makeSuccessTask() override;
    std::shared_ptr<VrTask> makeRefusedTask() override;
    std::shared_ptr<VrTask> makeFailureTask(const VrResult& result) override;

private:
    IHttpPushStreamDownloadListenerPtr _listener;
};

}  // namespace http
}  // namespace comm
