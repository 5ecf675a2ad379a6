#pragma once
// One exchange whose response body is gathered in memory and handed, with the response, to the
// caller's listener on the scheduler's "Notify" thread. It waits in its server agent's queue,
// runs on a request host, and reports exactly once unless cancelled; cancel may come from any
// thread, everything else runs on the scheduler thread.
#include <memory>
#include "HttpResponseBody.h"
#include "HttpsRequestCookieHandler.h"
#include "IHttpExchange.h"
#include "IHttpRequest.h"
#include "JHttpListeners.h"
#include "VrMutex.h"
#include "VrTask.h"

namespace comm {
namespace http {

class HttpsExchangeRequest : public IHttpExchange, public IHttpRequest, public sockets::jhttp::IHttpBodyReader {
public:
    // Milliseconds of a clock that never goes backwards.
    typedef vruint64 (*WaitClock)();
    static const VrResultCode kConnectWaitCode = VrNetworkError::eConnectError;
    static const char* const kConnectWaitText;

    class SuccessNotifyTask : public VrTask {
    public:
        SuccessNotifyTask(const IHttpExchangeListenerPtr& listener, const HttpResponseInfo& response,
                          const std::shared_ptr<VrMemBlock>& body);
        VrResult execute(VrThread* thread) override;

    private:
        IHttpExchangeListenerPtr _listener;
        HttpResponseInfo _response;
        std::shared_ptr<VrMemBlock> _body;
    };

    class FailureNotifyTask : public VrTask {
    public:
        FailureNotifyTask(const IHttpExchangeListenerPtr& listener, const VrResult& result);
        VrResult execute(VrThread* thread) override;

    private:
        IHttpExchangeListenerPtr _listener;
        VrResult _result;
    };

    HttpsExchangeRequest(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                         vruint32 timeoutMs, const std::shared_ptr<HttpCookieManager>& cookieJar,
                         const IHttpExchangeListenerPtr& listener);
    ~HttpsExchangeRequest() override;
    // Before start: the most the response body may hold in memory (else the collector's default).
    void setMaxBodySize(vruint64 maxBytes) { _collector.setMaxBodySize(maxBytes); }

    // IHttpExchange
    VrResult cancel() override;

    // IHttpRequest
    void setQueueHost(IHttpRequestQueueHost* queueHost) override;
    void resetWaitClock() override;
    bool checkConnectTimeout(bool connected, std::shared_ptr<VrTask>& task) override;
    void start(sockets::jscheduler::IScheduler* scheduler, IHttpRequestHost* host) override;
    void handleResponseHeaders(const HttpResponseInfo& response) override;
    void handleBodyData() override;
    void handleCompleted() override;
    void handleFailed(const VrResult& result) override;
    void cancelActive() override;
    void abort() override;

    // sockets::jhttp::IHttpBodyReader: the collector's source.
    VrResult read(uint8_t* dest, vruint64 size, vruint64& got) override;

    // Restarts the wait on the given clock (tests).
    void setWaitClock(WaitClock clock);
    const HttpRequestInfo& getRequestInfo() const { return _requestInfo; }
    vruint32 getTimeoutMs() const { return _timeoutMs; }

    static vruint64 monotonicMilliseconds();

private:
    HttpsExchangeRequest(const HttpsExchangeRequest&) = delete;
    HttpsExchangeRequest& operator=(const HttpsExchangeRequest&) = delete;

    // Under the mutex: a failure task, or none once cancelled.
    std::shared_ptr<VrTask> _failureTask(const VrResult& result);
    // The response cannot be taken: report the failure and give the connection up.
    void _failAndAbort(const VrResult& result);

    HttpRequestInfo _requestInfo;
    std::shared_ptr<IHttpBodyUploadInternal> _body;
    HttpResponseInfo _responseInfo;
    vruint32 _timeoutMs;
    vruint64 _waitStart;
    HttpsRequestCookieHandler _cookieHandler;
    IHttpExchangeListenerPtr _listener;
    sockets::jscheduler::IScheduler* _scheduler;
    IHttpRequestHost* _host;
    IHttpRequestQueueHost* _queueHost;
    HttpResponseBodyCollector _collector;
    VrMutex _mutex;
    bool _cancelled;
    WaitClock _clock;
    // Set once the exchange has handed its connection back; later engine reports are stale.
    bool _ended;
};

}  // namespace http
}  // namespace comm
