#pragma once
// First stage of an exchange: writes the request's wire bytes to the connected socket without
// blocking. A partly written buffer goes back to the reader, so every byte is sent once; the
// stage completes only once the socket's filters hold no output.
#include <memory>
#include "IAsyncSourceReader.h"
#include "ISocketEvent.h"
#include "JHttpRequest.h"
#include "JSocketConnectManager.h"
#include "JStage.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jhttp {

class JHttpStageSendRequest : public jscheduler::JStageBase,
                              public jscheduler::IAsyncSourceReaderListener,
                              protected jscheduler::ISocketEvent,
                              public jscheduler::ISocketConnectManagerListener,
                              public jscheduler::JTimeoutHelperT<JHttpStageSendRequest>,
                              public std::enable_shared_from_this<JHttpStageSendRequest> {
public:
    JHttpStageSendRequest();
    ~JHttpStageSendRequest() override;

    // Builds the request's reader (and applies its framing edits).
    VrResult setRequest(JHttpRequest& request);
    void setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager) { _socketManager = manager; }
    void setIoTimeout(vruint32 ms) { _ioTimeout = ms; }
    // The server answered before it took the whole request (an early error, RFC 9112 section
    // 9.5): the stage completed so that the answer is read, and the connection is not reused.
    // A success status read then fails the exchange (2025): the server kept an unknown part.
    bool isRequestCutShort() const { return _cutShort; }
    // Answer bytes were readable before the last write of a request with a body (or it was cut
    // short): a success status read then fails the exchange (2025) as well.
    bool wasAnsweredEarly() const { return _answeredEarly || _cutShort; }
    // The request carries a body (its reader may still have given no byte of it).
    bool hasBody() const { return _withBody; }
    // Part of a request may be on the wire: after a failure or time-out the connection is closed.
    void closeSocket();

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

    void reportCompleted() override;
    void reportFailed(const VrResult& result) override;
    void reportTimedOut() override;

    void onDataAvailable() override;
    void onSocketConnected(const std::shared_ptr<jscheduler::JSocket>& socket) override;
    void onSocketConnectFailed(const VrResult& result) override;
    void handleTimeout() override;

protected:
    void handleSocketEvent(const std::shared_ptr<jscheduler::JSocket>& socket, vruint32 mask) override;

private:
    JHttpStageSendRequest(const JHttpStageSendRequest&) = delete;
    JHttpStageSendRequest& operator=(const JHttpStageSendRequest&) = delete;

    void _pump();
    bool _step();
    bool _flushStep();
    void _restartTimeout();
    void _unmonitor();
    bool _monitorWritable();
    void _failWith(const VrResult& inner, const char* text);
    void _stopWork();
    // Answer bytes readable now, read through the socket's filters into its line reader.
    bool _answerWaiting();
    // After a failed write or flush, with an answer waiting: the rest of the request is not sent
    // and the stage completes, so that the answer is read; false when none waits.
    bool _takeEarlyResponse();

    jscheduler::IAsyncSourceReaderPtr _reader;
    jscheduler::ISocketConnectManagerPtr _socketManager;
    std::shared_ptr<jscheduler::JSocket> _socket;
    vruint32 _ioTimeout;
    bool _finished;
    bool _active;
    bool _cutShort;
    bool _answeredEarly;
    bool _withBody;
};

}  // namespace jhttp
}  // namespace sockets
