#pragma once
// A request as the library's connection pool sees it: queued at its server's agent, started on a
// request host when a connection is free, fed the response by that host. Everything but the
// queue host's cancelRequest runs on the session's scheduler thread.
#include <memory>
#include "HttpInfo.h"
#include "IHttpBodyUpload.h"
#include "IScheduler.h"
#include "VrResult.h"
#include "VrTask.h"

namespace comm {
namespace http {

class IHttpRequest;

// Where a request waits for a connection (the server agent).
class IHttpRequestQueueHost {
public:
    virtual ~IHttpRequestQueueHost() {}
    // Any thread: takes the request out of the queue, or tells its host it was cancelled.
    virtual void cancelRequest(IHttpRequest* request) = 0;
};

// The request's side of the connection that runs it.
class IHttpRequestHost {
public:
    virtual ~IHttpRequestHost() {}
    // body may be empty; ioTimeoutMs bounds each wait for the socket.
    virtual void sendRequest(const HttpRequestInfo& info, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                             vruint32 ioTimeoutMs) = 0;
    // Ends the exchange and gives the connection up; notifyTask (may be empty) runs on "Notify".
    virtual void abortRequest(const std::shared_ptr<VrTask>& notifyTask) = 0;
    virtual VrResult readResponseBody(uint8_t* buffer, vruint64 size, vruint64& got) = 0;
    virtual void runNotifyTask(const std::shared_ptr<VrTask>& task) = 0;
    // Ends the exchange and returns the connection; notifyTask (may be empty) runs on "Notify".
    virtual void releaseRequest(const std::shared_ptr<VrTask>& notifyTask) = 0;
};

class IHttpRequest {
public:
    virtual ~IHttpRequest() {}
    // The queue's side; each restarts the wait for a connection.
    virtual void setQueueHost(IHttpRequestQueueHost* queueHost) = 0;
    virtual void resetWaitClock() = 0;
    // True: keep waiting (or connected). False: the wait is over; task (may be empty) tells the
    // caller, and the queue drops the request and runs it.
    virtual bool checkConnectTimeout(bool connected, std::shared_ptr<VrTask>& task) = 0;
    // No connection can be had (a final connect failure): false when the wait is over; task
    // (may be empty) tells the caller, as above. Kinds that do not say keep waiting.
    virtual bool failConnectWait(const VrResult& failure, std::shared_ptr<VrTask>& task) {
        (void)failure;
        task.reset();
        return true;
    }
    // The host's side.
    virtual void start(sockets::jscheduler::IScheduler* scheduler, IHttpRequestHost* host) = 0;
    virtual void handleResponseHeaders(const HttpResponseInfo& response) = 0;
    virtual void handleBodyData() = 0;
    virtual void handleCompleted() = 0;
    virtual void handleFailed(const VrResult& result) = 0;
    virtual void cancelActive() = 0;
    virtual void abort() = 0;
};

typedef std::shared_ptr<IHttpRequest> IHttpRequestPtr;

}  // namespace http
}  // namespace comm
