/*
 * Drives a queue of REST operations as a small state machine. start launches the first operation,
 * a JSON success launches the next with that answer as its input, and once the queue is empty the
 * last answer is turned into the output. Errors, failures and cancel meet in finishWithFailure,
 * which sets the finished flag and gives up the callback, so that only one report goes out. State
 * changes under the mutex; launches, operation cancels and reports come after it is released.
 */
#include "FileTransferOpChain.h"

#include "RestUrl.h"

FileTransferOpChain::FileTransferOpChain()
    : _mutex("Thread Mutex"), _started(false), _finished(false), _launching(false), _launchingThread() {}

FileTransferOpChain::~FileTransferOpChain() {
    // Operations may hold the last reference to something that calls back; let them go outside.
    std::deque<std::shared_ptr<RestCallLauncher>> queue;
    std::shared_ptr<RestCallLauncher> current;
    {
        VrScopedLock hold(_mutex);
        queue.swap(_queue);
        current.swap(_current);
    }
}

void FileTransferOpChain::queueOperation(const std::shared_ptr<RestCallLauncher>& operation) {
    if (!operation) return;
    VrScopedLock hold(_mutex);
    _queue.push_back(operation);
}

std::shared_ptr<RestCallLauncher> FileTransferOpChain::takeNext() {
    if (_queue.empty()) return std::shared_ptr<RestCallLauncher>();
    // Stays set after the chain ends, because cancel still needs the operation once the chain is
    // marked finished.
    _current = _queue.front();
    _queue.pop_front();
    return _current;
}

void FileTransferOpChain::startNext(const std::shared_ptr<RestCallLauncher>& operation, const VrJsonValue& input) {
    {
        VrScopedLock hold(_mutex);
        // A result came between taking the operation and launching it.
        if (_finished) return;
        // Together with the thread id this lets cancel wait for a launch on another thread but not
        // for one on its own, which could never end.
        _launching = true;
        _launchingThread = pthread_self();
    }
    operation->prepare(input);
    VrResult r = operation->launch();
    {
        VrScopedLock hold(_mutex);
        _launching = false;
        _launched.broadcast();
    }
    // Reported once: a REST call that reported its failed send already has finished the chain.
    if (r.isError()) onFailure(r);
}

std::shared_ptr<IFileTransferOpCallback> FileTransferOpChain::finishWithFailure(const VrResult& failure,
                                                                                bool httpError) {
    // A later result finds the flag set and gets no callback, so its caller stays silent.
    if (_finished) return std::shared_ptr<IFileTransferOpCallback>();
    _finished = true;
    VrString url("<unknown url>");
    if (_current) {
        _current->getUrl(url);
        url = restUrlForLog(url);
    }
    // httpError only picks the wording of the log line; the chain ends the same way in both cases.
    if (httpError)
        failure.logLevel5("REST call error for %s", url.c_str());
    else
        failure.logLevel5("REST call failure for %s", url.c_str());
    _queue.clear();
    std::shared_ptr<IFileTransferOpCallback> callback;
    callback.swap(_callback);
    return callback;
}

void FileTransferOpChain::start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) {
    // A callback may drop the caller's reference to this chain.
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    std::shared_ptr<RestCallLauncher> first;
    VrResult failure;
    {
        VrScopedLock hold(_mutex);
        if (_started) {
            // _callback is left alone: the transfer started first keeps its own callback, and only
            // the new caller hears of the refusal.
            report = callback;
            failure = VrResult(VrError::eBadState, "The transfer was started before");
        } else if (_finished) {
            report = callback;
            failure = VrResult(VrError::eUserCanceled, "The transfer was cancelled before it started");
        } else {
            _started = true;
            _callback = callback;
            first = takeNext();
            if (!first) {
                failure = VrResult(VrError::eNotInitialized, "The transfer has no operation");
                // The callback stored just above comes straight back, and the chain is now
                // finished, so a later cancel does nothing.
                report = finishWithFailure(failure, false);
            }
        }
    }
    if (report) report->onFailure(failure);
    if (first) startNext(first, input);
}

void FileTransferOpChain::cancel() {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    std::shared_ptr<RestCallLauncher> current;
    const VrResult cancelled(VrError::eUserCanceled);
    {
        VrScopedLock hold(_mutex);
        // A launch under way on another thread ends first, so that the operation cancelled is
        // the one in flight; no launch starts once the chain is finished.
        while (!_finished && _launching && !pthread_equal(_launchingThread, pthread_self())) _launched.wait(_mutex);
        // Tested after the wait, since a failed launch or an answer may have finished the chain
        // meanwhile.
        if (_finished) return;
        // Before start no callback is stored, so report stays empty and a later start tells its
        // caller of the cancellation.
        report = finishWithFailure(cancelled, true);
        current = _current;
    }
    // Outside the lock: the HTTP library holds its request's lock while it reports to this
    // chain, and its cancel waits for that report to end.
    if (current) current->cancel();
    if (report) report->onFailure(cancelled);
}

// With two operations queued, the first answer becomes the input of the second; the second answer
// finds the queue empty and goes to getOutput.
void FileTransferOpChain::onSuccess(const comm::http::HttpResponseInfo&, const VrJsonValue& answer) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    std::shared_ptr<RestCallLauncher> next;
    {
        VrScopedLock hold(_mutex);
        if (_finished) return;
        // Taken under the same lock as the finished test, so a cancel cannot slip in between and
        // pick the previous operation.
        next = takeNext();
        if (!next) {
            _finished = true;
            report.swap(_callback);
        }
    }
    if (next) {
        startNext(next, answer);
        return;
    }
    if (!report) return;
    VrString output;
    // The finished flag is already set, so a cancel during this call or the report changes
    // nothing.
    getOutput(answer, output);
    report->onComplete(output);
}

// RestCallbackAdapter does not come here, as isJsonResponse returns true for a chain.
void FileTransferOpChain::onRawSuccess(const comm::http::HttpResponseInfo&, const VrMemBlock&) {}

// An answer with an error status ends the chain; its body is not passed on.
void FileTransferOpChain::onError(const VrResult& status, const VrJsonValue&) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    {
        VrScopedLock hold(_mutex);
        report = finishWithFailure(status, true);
    }
    if (report) report->onFailure(status);
}

// Serves both transfer failures and failed launches from startNext; when one send causes both, the
// second gets an empty report.
void FileTransferOpChain::onFailure(const VrResult& failure) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    {
        VrScopedLock hold(_mutex);
        report = finishWithFailure(failure, false);
    }
    if (report) report->onFailure(failure);
}
