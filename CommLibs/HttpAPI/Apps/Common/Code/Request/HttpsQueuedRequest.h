#pragma once
// What every request kind does while it waits in its server agent's queue: it remembers the
// queue for a cancel from another thread, and gives the wait for a connection up once the
// clock has passed the wait's start plus the request's time-out or the connect budget, whichever
// is shorter, or at once on a final connect failure. The failure it then reports is
// the kind's own notification, made under the mutex unless the request was cancelled.
#include <memory>
#include "IHttpRequest.h"
#include "VrMutex.h"
#include "VrTask.h"

namespace comm {
namespace http {

class HttpsQueuedRequest : public IHttpRequest {
public:
    // Milliseconds of a clock that never goes backwards.
    typedef vruint64 (*WaitClock)();
    static const VrResultCode kConnectWaitCode = VrNetworkError::eConnectError;
    static const char* const kConnectWaitText;
    // The connect budget: no request waits longer for a connection, whatever its I/O time-out.
    static const vruint32 kConnectBudgetMs = 30000;

    static vruint64 monotonicMilliseconds();

    // IHttpRequest: the queue's side.
    void setQueueHost(IHttpRequestQueueHost* queueHost) override;
    void resetWaitClock() override;
    bool checkConnectTimeout(bool connected, std::shared_ptr<VrTask>& task) override;
    bool failConnectWait(const VrResult& failure, std::shared_ptr<VrTask>& task) override;

    // The kind's failure notification; called under the mutex, never once cancelled.
    virtual std::shared_ptr<VrTask> makeFailureTask(const VrResult& result) = 0;

    // Restarts the wait on the given clock (tests).
    void setWaitClock(WaitClock clock);
    vruint32 getTimeoutMs() const { return _timeoutMs; }

protected:
    explicit HttpsQueuedRequest(vruint32 timeoutMs);

    // Marks the request cancelled and takes it out of its queue (or tells its host); any thread.
    void cancelQueued();
    bool isCancelled();
    // Under the mutex: the failure task, or none once cancelled.
    std::shared_ptr<VrTask> _failureTask(const VrResult& result);

    VrMutex _mutex;
    bool _cancelled;
    vruint32 _timeoutMs;
    vruint64 _waitStart;
    IHttpRequestQueueHost* _queueHost;

private:
    WaitClock _clock;
};

}  // namespace http
}  // namespace comm
