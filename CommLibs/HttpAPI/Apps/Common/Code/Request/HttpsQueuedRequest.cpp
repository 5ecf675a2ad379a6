/*
 * Limits how long a request waits for a connection and keeps a cancel from crossing with the
 * failure report. The cancelled flag and the queue pointer share one mutex, while the start of the
 * wait is touched without it. checkConnectTimeout and failConnectWait answer false when the wait
 * is over, and their task is then empty if a cancel came first.
 */
#include "HttpsQueuedRequest.h"

#include "VrTime.h"

namespace comm {
namespace http {

const char* const HttpsQueuedRequest::kConnectWaitText = "Timed out wating for connection to host";

vruint64 HttpsQueuedRequest::monotonicMilliseconds() { return VrTime::getMicrosecondsSinceBoot() / 1000; }

HttpsQueuedRequest::HttpsQueuedRequest(vruint32 timeoutMs)
    : _mutex("Thread Mutex"),
      _cancelled(false),
      _timeoutMs(timeoutMs),
      _waitStart(0),
      _queueHost(NULL),
      _clock(monotonicMilliseconds) {
    _waitStart = _clock();
}

void HttpsQueuedRequest::setWaitClock(WaitClock clock) {
    _clock = clock != NULL ? clock : monotonicMilliseconds;
    _waitStart = _clock();
}

void HttpsQueuedRequest::cancelQueued() {
    IHttpRequestQueueHost* queueHost = NULL;
    {
        VrScopedLock lock(_mutex);
        _cancelled = true;
        queueHost = _queueHost;
    }
    // Called with the mutex released, so that the queue host can call back into this request
    // without meeting its own lock.
    if (queueHost != NULL) queueHost->cancelRequest(this);
}

bool HttpsQueuedRequest::isCancelled() {
    VrScopedLock lock(_mutex);
    return _cancelled;
}

void HttpsQueuedRequest::setQueueHost(IHttpRequestQueueHost* queueHost) {
    {
        // cancel reads it from other threads.
        VrScopedLock lock(_mutex);
        _queueHost = queueHost;
    }
    // Time spent before the request entered this queue does not count towards its wait.
    resetWaitClock();
}

void HttpsQueuedRequest::resetWaitClock() { _waitStart = _clock(); }

bool HttpsQueuedRequest::checkConnectTimeout(bool connected, std::shared_ptr<VrTask>& task) {
    task.reset();
    if (connected) return true;
    // Connects are bounded by their own budget, not by the exchange's I/O time-out.
    const vruint32 bound = _timeoutMs < kConnectBudgetMs ? _timeoutMs : kConnectBudgetMs;
    // With a start of 5000 and a bound of 10000 the wait still holds at 15000 and fails at 15001.
    if (_waitStart + bound >= _clock()) return true;
    task = _failureTask(VrResult(kConnectWaitCode, "%s", kConnectWaitText));
    return false;
}

bool HttpsQueuedRequest::failConnectWait(const VrResult& failure, std::shared_ptr<VrTask>& task) {
    task = _failureTask(failure);
    return false;
}

std::shared_ptr<VrTask> HttpsQueuedRequest::_failureTask(const VrResult& result) {
    VrScopedLock lock(_mutex);
    // Check and creation share one lock, so a cancel falls either before both or after both.
    if (_cancelled) return std::shared_ptr<VrTask>();
    return makeFailureTask(result);
}

}  // namespace http
}  // namespace comm
