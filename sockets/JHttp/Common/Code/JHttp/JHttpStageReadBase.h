#pragma once
// What the response read stages share: the socket from the manager, read monitoring, an
// inactivity time-out re-armed by every incoming byte, and reports that stop both first. The
// body base chooses the framing of the body from the finished response.
#include <memory>
#include "ISocketEvent.h"
#include "JHttpChunkedResponseReader.h"
#include "JHttpListeners.h"
#include "JSocketConnectManager.h"
#include "JStage.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jhttp {

class JHttpStageReadBase : public jscheduler::JStageBase,
                           protected jscheduler::ISocketEvent,
                           public jscheduler::ISocketConnectManagerListener,
                           public jscheduler::JTimeoutHelperT<JHttpStageReadBase>,
                           public std::enable_shared_from_this<JHttpStageReadBase> {
public:
    JHttpStageReadBase();
    ~JHttpStageReadBase() override;

    void setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager) { _socketManager = manager; }
    void setResponseListener(IHttpResponseListener* listener) { _responseListener = listener; }
    void setIoTimeout(vruint32 ms) { _ioTimeout = ms; }
    void releaseSocket() { _socket.reset(); }
    // A failed or timed-out read leaves the stream's framing in doubt: the connection is closed.
    void closeSocket();

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    void reportCompleted() override;
    void reportFailed(const VrResult& result) override;
    void reportTimedOut() override;

    // Reads what the socket holds.
    virtual void readAvailable() = 0;

    void onSocketConnected(const std::shared_ptr<jscheduler::JSocket>& socket) override;
    void onSocketConnectFailed(const VrResult& result) override;
    void handleTimeout() override;

protected:
    void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) override;

    void _restartTimeout();
    void _unmonitor();
    // Registers for readable events; a failure is reported and answered with false.
    bool _monitorReadable();
    void _failWith(const VrResult& inner, const char* text);
    // Gives the scheduler back after a bounded pass: readAvailable runs again from a timed task
    // (a posted one would run in the same pass and starve the time-outs) or the next readable
    // event, whichever comes first.
    void _continueLater();
    void _cancelContinue();

    jscheduler::ISocketConnectManagerPtr _socketManager;
    IHttpResponseListener* _responseListener;
    std::shared_ptr<jscheduler::JSocket> _socket;
    vruint32 _ioTimeout;
    bool _cancelled;
    // Set by any report: socket events and timers still in flight are ignored.
    bool _done;

private:
    class JContinueTask : public jscheduler::ISchedulerTask {
    public:
        explicit JContinueTask(const std::weak_ptr<JHttpStageReadBase>& stage) : _stage(stage) {}
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        std::weak_ptr<JHttpStageReadBase> _stage;
    };
    std::shared_ptr<JContinueTask> _continueTask;
};

class JHttpStageReadBodyBase : public JHttpStageReadBase, public IHttpResponseListener {
public:
    JHttpStageReadBodyBase();

    void setChunkedResponseListener(IHttpChunkedResponseListener* listener) { _chunkedListener = listener; }

    void start(jscheduler::IScheduler* scheduler) override;
    void onSocketConnected(const std::shared_ptr<jscheduler::JSocket>& socket) override;
    // Chooses the framing, then passes the response on.
    void onResponse(const JHttpResponse& response) override;

    bool hasLength() const { return _hasLength; }
    // A transfer coding was named: the connection closes after this body.
    bool isCloseAfter() const { return _closeAfter; }
    bool isChunked() const { return _chunked; }
    vruint64 getContentLength() const { return _contentLength; }
    vruint64 getBytesRead() const { return _bytesRead; }

protected:
    bool _hasLength;
    bool _chunked;
    vruint64 _contentLength;
    vruint64 _bytesRead;
    bool _closeAfter;
    IHttpChunkedResponseListener* _chunkedListener;
    std::shared_ptr<JHttpChunkedResponseReader> _chunkReader;
};

}  // namespace jhttp
}  // namespace sockets
