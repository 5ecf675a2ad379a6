#pragma once
// One HTTP exchange on a connected socket: the send and read-headers stages on a stage director
// under one overall time-out, ending with one report to the listener (or none after cancel).
#include <memory>
#include <new>
#include "JHttp11Policy.h"
#include "JHttpListeners.h"
#include "JHttpRequest.h"
#include "JHttpResponse.h"
#include "JHttpStageReadResponseHeaders.h"
#include "JHttpStageSendRequest.h"
#include "JSocketConnectManager.h"
#include "JStageDirector.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jhttp {

class JHttpCoordinatorBase : public jscheduler::JTimeoutHelperT<JHttpCoordinatorBase>,
                             public jscheduler::IStageDirectorListener,
                             protected IHttpResponseListener,
                             public std::enable_shared_from_this<JHttpCoordinatorBase> {
public:
    explicit JHttpCoordinatorBase(const jscheduler::JStageDirectorPtr& director);
    ~JHttpCoordinatorBase() override;

    JHttpRequest& getRequest() { return _request; }
    const JHttpResponse& getResponse() const { return _response; }
    void setPolicy(const std::shared_ptr<IHttpPolicy>& policy) { _policy = policy; }
    void setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager) { _socketManager = manager; }
    void setListener(IHttpListener* listener) { _listener = listener; }
    void setIoTimeout(vruint32 ms) { _ioTimeout = ms; }
    void releaseSocket() { _response.setSocket(std::shared_ptr<jscheduler::JSocket>()); }
    // Drops and closes the exchange's connection, wherever it is held: after a failure or a
    // time-out its framing is in doubt and it must not carry another exchange.
    void closeSocket();

    void handleTimeout() override;
    virtual void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs) = 0;
    virtual void cancel();
    virtual void fail(const VrResult& result);

    void onDirectorFailed(const VrResult& result) override;
    void onDirectorCancelled() override;
    void onDirectorTimedOut() override;

protected:
    // A coordinator of class T over a new director that reports to it; 2004 when either cannot
    // be allocated.
    template <class T>
    static VrResult _createOverDirector(std::shared_ptr<T>& out) {
        jscheduler::JStageDirectorPtr director(new (std::nothrow) jscheduler::JStageDirector());
        if (!director) return VR_RESULT_NEW(VrError::eNoMemory);
        std::shared_ptr<T> coordinator(new (std::nothrow) T(director));
        if (!coordinator) return VR_RESULT_NEW(VrError::eNoMemory);
        std::shared_ptr<jscheduler::IStageDirectorListener> listener(
            coordinator, static_cast<jscheduler::IStageDirectorListener*>(coordinator.get()));
        director->setListener(listener);
        out = coordinator;
        return VrResult(VrError::eNoError);
    }

    void onResponse(const JHttpResponse& response) override;

    void _startExchange(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    VrResult _addSendReceiveStages();
    // For a final status the caller does not accept.
    void _failWithStatus();
    void _dropSocket();
    std::shared_ptr<IHttpResponseListener> _responseListenerPtr();

    jscheduler::JStageDirectorPtr _director;
    jscheduler::ISocketConnectManagerPtr _socketManager;
    std::shared_ptr<IHttpPolicy> _policy;
    JHttpRequest _request;
    JHttpResponse _response;
    IHttpListener* _listener;
    vruint32 _ioTimeout;
    // The stages of the running exchange, for closing its connection.
    std::weak_ptr<JHttpStageSendRequest> _sendStage;
    std::weak_ptr<JHttpStageReadResponseHeaders> _headerStage;

private:
    JHttpCoordinatorBase(const JHttpCoordinatorBase&) = delete;
    JHttpCoordinatorBase& operator=(const JHttpCoordinatorBase&) = delete;
};

}  // namespace jhttp
}  // namespace sockets
