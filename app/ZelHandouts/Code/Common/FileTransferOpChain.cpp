#include "FileTransferOpChain.h"

#include "RestUrl.h"

FileTransferOpChain::FileTransferOpChain() : _mutex("Thread Mutex"), _started(false), _finished(false) {}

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

FileTransferOpChain::NextResult FileTransferOpChain::startNext(const VrJsonValue& input, VrResult& launchFailure) {
    if (_queue.empty()) return eNoneLeft;
    _current = _queue.front();
    _queue.pop_front();
    _current->prepare(input);
    VrResult r = _current->launch();
    if (r.isError()) {
        launchFailure = r;
        return eLaunchFailed;
    }
    return eLaunched;
}

std::shared_ptr<IFileTransferOpCallback> FileTransferOpChain::finishWithFailure(const VrResult& failure,
                                                                                bool httpError) {
    if (_finished) return std::shared_ptr<IFileTransferOpCallback>();
    _finished = true;
    VrString url("<unknown url>");
    if (_current) {
        _current->getUrl(url);
        url = restUrlForLog(url);
    }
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
    VrResult failure;
    {
        VrScopedLock hold(_mutex);
        if (_started) {
            report = callback;
            failure = VrResult(VrError::eBadState, "The transfer was started before");
        } else if (_finished) {
            report = callback;
            failure = VrResult(VrError::eUserCanceled, "The transfer was cancelled before it started");
        } else {
            _started = true;
            _callback = callback;
            VrResult launchFailure;
            switch (startNext(input, launchFailure)) {
            case eNoneLeft:
                failure = VrResult(VrError::eNotInitialized, "The transfer has no operation");
                report = finishWithFailure(failure, false);
                break;
            case eLaunchFailed:
                failure = launchFailure;
                report = finishWithFailure(failure, false);
                break;
            case eLaunched:
                break;
            }
        }
    }
    if (report) report->onFailure(failure);
}

void FileTransferOpChain::cancel() {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    const VrResult cancelled(VrError::eUserCanceled);
    std::shared_ptr<RestCallLauncher> current;
    {
        VrScopedLock hold(_mutex);
        if (_finished) return;
        // Finished before the lock is given back, so no next operation is launched after this.
        current = _current;
        report = finishWithFailure(cancelled, true);
    }
    // Outside the lock: the HTTP library holds its request's lock while it reports to this
    // chain, and its cancel waits for that report to end.
    if (current) current->cancel();
    if (report) report->onFailure(cancelled);
}

void FileTransferOpChain::onSuccess(const comm::http::HttpResponseInfo&, const VrJsonValue& answer) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    VrResult launchFailure;
    bool completed = false;
    {
        VrScopedLock hold(_mutex);
        if (_finished) return;
        switch (startNext(answer, launchFailure)) {
        case eNoneLeft:
            _finished = true;
            completed = true;
            report.swap(_callback);
            break;
        case eLaunchFailed:
            report = finishWithFailure(launchFailure, false);
            break;
        case eLaunched:
            break;
        }
    }
    if (!report) return;
    if (completed) {
        VrString output;
        getOutput(answer, output);
        report->onComplete(output);
    } else {
        report->onFailure(launchFailure);
    }
}

void FileTransferOpChain::onRawSuccess(const comm::http::HttpResponseInfo&, const VrMemBlock&) {}

void FileTransferOpChain::onError(const VrResult& status, const VrJsonValue&) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    {
        VrScopedLock hold(_mutex);
        report = finishWithFailure(status, true);
    }
    if (report) report->onFailure(status);
}

void FileTransferOpChain::onFailure(const VrResult& failure) {
    std::shared_ptr<FileTransferOpChain> self = weak_from_this().lock();
    std::shared_ptr<IFileTransferOpCallback> report;
    {
        VrScopedLock hold(_mutex);
        report = finishWithFailure(failure, false);
    }
    if (report) report->onFailure(failure);
}
