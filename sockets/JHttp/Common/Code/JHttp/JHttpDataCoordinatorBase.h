#pragma once
// An exchange with its body: a pre-data stage (request, status line, headers) and then a body
// stage, both hosted by this coordinator under one overall time-out. The asynchronous form lets
// a consumer pull the body and stops the overall time-out once the headers are in; the
// synchronous form collects the body in memory under the time-out.
#include <functional>
#include <memory>
#include "JHttpListeners.h"
#include "JHttpStageReadBody.h"
#include "JSimpleHttpPreDataStage.h"
#include "JStage.h"
#include "JTimeoutTask.h"

namespace sockets {
namespace jhttp {

class JHttpDataCoordinatorBase : public jscheduler::JTimeoutHelperT<JHttpDataCoordinatorBase>,
                                 public jscheduler::IStageHost,
                                 protected IHttpResponseListener,
                                 protected IHttpChunkedResponseListener,
                                 public std::enable_shared_from_this<JHttpDataCoordinatorBase> {
public:
    JHttpDataCoordinatorBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                             const std::shared_ptr<JHttpStageReadBodyBase>& bodyStage);
    ~JHttpDataCoordinatorBase() override;

    JHttpRequest& getRequest() { return _preDataStage->getRequest(); }
    const JHttpResponse& getResponse() const { return _response; }
    void setPolicy(const std::shared_ptr<IHttpPolicy>& policy) { _preDataStage->setPolicy(policy); }
    void setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager);
    void setIoTimeout(vruint32 ms);
    void releaseSocket();

    // Once, after a shared pointer owns the coordinator and before start.
    void attachStages();

    virtual void start(jscheduler::IScheduler* scheduler, vruint32 timeoutMs);
    virtual void cancel();

    void handleTimeout() override;
    virtual void notifyCompleted() = 0;
    virtual void notifyFailed(const VrResult& result) = 0;
    virtual void notifyTimedOut() = 0;

    // IStageHost
    void onStageStarted() override;
    void onStageCompleted() override;
    void onStageFailed(const VrResult& result) override;
    void onStageTimedOut() override;
    vruint32 getRemainingTime() override;
    void getStageProgress(vruint32& index, vruint32& count) override;

protected:
    void onResponse(const JHttpResponse& response) override;
    void onTrailers(const THttpHeaderList& trailers) override;

    void _stopTimeout() { stopTimeout(); }
    // Drops and closes the response's connection: its framing is in doubt or it ends here.
    void _dropSocket();

    std::shared_ptr<JHttpPreDataStageBase> _preDataStage;
    std::shared_ptr<JHttpStageReadBodyBase> _bodyStage;
    JHttpResponse _response;
    bool _timeoutCoversBody;
    bool _running;
    bool _bodyPhase;

private:
    JHttpDataCoordinatorBase(const JHttpDataCoordinatorBase&) = delete;
    JHttpDataCoordinatorBase& operator=(const JHttpDataCoordinatorBase&) = delete;
};

class JHttpDataCoordinatorAsyncBase : public JHttpDataCoordinatorBase {
public:
    JHttpDataCoordinatorAsyncBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                                  const std::shared_ptr<JHttpStageAsyncReadBody>& bodyStage);

    void setListener(IHttpCoordListener* listener) { _listener = listener; }
    void setBodyListener(IHttpBodyListener* listener);

    void notifyCompleted() override;
    void notifyFailed(const VrResult& result) override;
    void notifyTimedOut() override;

protected:
    IHttpCoordListener* _listener;
};

class JHttpDataCoordinatorSyncBase : public JHttpDataCoordinatorBase {
public:
    JHttpDataCoordinatorSyncBase(const std::shared_ptr<JHttpPreDataStageBase>& preDataStage,
                                 const std::shared_ptr<JHttpStageSyncReadBody>& bodyStage,
                                 const std::shared_ptr<VrMemBlock>& body);

    void setListener(IHttpDataListener* listener) { _listener = listener; }

    void notifyCompleted() override;
    void notifyFailed(const VrResult& result) override;
    void notifyTimedOut() override;

protected:
    std::shared_ptr<VrMemBlock> _body;
    IHttpDataListener* _listener;
};

}  // namespace jhttp
}  // namespace sockets
