/*
 * Declares the stage that drives one coordinator, and the variant that creates its own. Settings
 * go straight to the coordinator, so the stage itself stores just the response listener and the
 * cancel flag. Configure it, then call start; the answer comes back through the protected listener
 * methods.
 */
#pragma once
// A stage whose work is one exchange coordinator: it yields the status line and headers of a
// data coordinator's exchange.
#include <memory>
#include "JSimpleHttpCoordinator.h"
#include "JStage.h"

namespace sockets {
namespace jhttp {

class JHttpPreDataStageBase : public jscheduler::JStageBase,
                              protected IHttpListener,
                              public std::enable_shared_from_this<JHttpPreDataStageBase> {
public:
    // The coordinator must not be null, as the forwarding methods use it unchecked. The stage is
    // not registered as its listener here.
    explicit JHttpPreDataStageBase(const std::shared_ptr<JHttpCoordinatorBase>& coordinator);
    ~JHttpPreDataStageBase() override;

    JHttpRequest& getRequest() { return _coordinator->getRequest(); }
    void setPolicy(const std::shared_ptr<IHttpPolicy>& policy) { _coordinator->setPolicy(policy); }
    void setSocketManager(const jscheduler::ISocketConnectManagerPtr& manager) { _coordinator->setSocketManager(manager); }
    void setIoTimeout(vruint32 ms) { _coordinator->setIoTimeout(ms); }
    void releaseSocket() { _coordinator->releaseSocket(); }
    void closeSocket() { _coordinator->closeSocket(); }
    void setResponseListener(IHttpResponseListener* listener) { _responseListener = listener; }
    const std::shared_ptr<JHttpCoordinatorBase>& getCoordinator() const { return _coordinator; }

    void start(jscheduler::IScheduler* scheduler) override;
    void cancel() override;

protected:
    void onHttpResponse(const JHttpResponse& response) override;
    void onHttpFailed(const VrResult& result, const JHttpResponse& response) override;
    void onHttpTimedOut() override;

    std::shared_ptr<JHttpCoordinatorBase> _coordinator;
    // Not owned: it has to outlive the exchange or be set back to NULL.
    IHttpResponseListener* _responseListener;
    // Cleared by start, so a cancelled stage can report again once restarted.
    bool _cancelled;

private:
    JHttpPreDataStageBase(const JHttpPreDataStageBase&) = delete;
    JHttpPreDataStageBase& operator=(const JHttpPreDataStageBase&) = delete;
};

// The constructor takes any coordinator; create pairs the stage with a JSimpleHttpCoordinator and
// registers it as listener, without which it hears no answer.
class JSimpleHttpPreDataStage : public JHttpPreDataStageBase {
public:
    explicit JSimpleHttpPreDataStage(const std::shared_ptr<JHttpCoordinatorBase>& coordinator)
        : JHttpPreDataStageBase(coordinator) {}

    static VrResult create(std::shared_ptr<JSimpleHttpPreDataStage>& out);
};

}  // namespace jhttp
}  // namespace sockets
