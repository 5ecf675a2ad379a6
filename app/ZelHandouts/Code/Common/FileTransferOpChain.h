#pragma once
// Runs REST operations one after another, each started with the previous one's JSON answer, and
// reports the end or the first failure to one callback.
//
// Answers arrive on the HTTP library's notify thread while cancel may come from any thread, so
// one lock covers the queue, the current operation and the callback, and a finished flag lets
// the first result win: nothing starts and nothing is reported after it. Operations are
// launched and the callback is called with the lock given back: the HTTP library reports to the
// chain under its own request lock, so the chain never holds its lock while calling into it.
#include <deque>
#include <memory>

#include "IFileTransferOp.h"
#include "IRestCallback.h"
#include "RestCallLauncher.h"
#include <pthread.h>

#include "VrCondition.h"
#include "VrMutex.h"

class FileTransferOpChain : public IFileTransferOp,
                            public IRestCallback,
                            public std::enable_shared_from_this<FileTransferOpChain> {
public:
    FileTransferOpChain();
    ~FileTransferOpChain() override;
    FileTransferOpChain(const FileTransferOpChain&) = delete;
    FileTransferOpChain& operator=(const FileTransferOpChain&) = delete;

    // Once per chain: a second start gets 2035, a start after cancel 2028, a chain without
    // operations 2007, all through the callback given.
    void start(const VrJsonValue& input, const std::shared_ptr<IFileTransferOpCallback>& callback) override;
    // Stops the operation in flight and reports 2028, unless a result came first.
    void cancel() override;

    void onSuccess(const comm::http::HttpResponseInfo& response, const VrJsonValue& answer) override;
    void onRawSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
    void onError(const VrResult& status, const VrJsonValue& answer) override;
    void onFailure(const VrResult& failure) override;
    bool isJsonResponse() override { return true; }

    // The chain's output from the last operation's answer.
    virtual void getOutput(const VrJsonValue& lastAnswer, VrString& output) = 0;

protected:
    // Appends an operation; operations run in the order they were queued.
    void queueOperation(const std::shared_ptr<RestCallLauncher>& operation);

private:
    // With _mutex held: makes the next queued operation the current one; empty when none is left.
    std::shared_ptr<RestCallLauncher> takeNext();
    // Without _mutex: prepares and launches the operation unless the chain has finished; a
    // failed launch ends the chain.
    void startNext(const std::shared_ptr<RestCallLauncher>& operation, const VrJsonValue& input);
    // With _mutex held: the end by failure. Logs, empties the queue and hands out the callback
    // to report to; empty when the chain had already finished.
    std::shared_ptr<IFileTransferOpCallback> finishWithFailure(const VrResult& failure, bool httpError);

    VrMutex _mutex;
    std::deque<std::shared_ptr<RestCallLauncher>> _queue;
    std::shared_ptr<RestCallLauncher> _current;
    std::shared_ptr<IFileTransferOpCallback> _callback;
    bool _started;
    bool _finished;
    // An operation is being launched (by that thread); cancel waits for it.
    bool _launching;
    pthread_t _launchingThread;
    VrCondition _launched;
};
