#pragma once
// The stages that produce a plan's socket: "TCP connect" / "UDP connect" connects afresh to the
// stage's target; the reconnector opens a new connection over the address source the manager
// already has (a proxy that closed after its authentication challenge).
#include "JConnectorStageBase.h"

namespace sockets {
namespace jinet {

class JDirectConnectorStage : public JConnectStageBase {
public:
    JDirectConnectorStage(bool resolveByName, bool useIpv6, bool noFallback);

    // Drops the socket the manager holds, hands it a new address source over the target and
    // waits for the connection.
    void start(jscheduler::IScheduler* scheduler) override;

    bool getNoFallback() const { return _noFallback; }

protected:
    // Connecting is the whole stage.
    void startStage() override { reportCompleted(); }

private:
    JDirectConnectorStage(const JDirectConnectorStage&) = delete;
    JDirectConnectorStage& operator=(const JDirectConnectorStage&) = delete;

    bool _noFallback;
};

class JDirectReconnectorStage : public JConnectorStageBase {
public:
    JDirectReconnectorStage() : JConnectorStageBase(eStageDirect) {}

    void start(jscheduler::IScheduler* scheduler) override;

protected:
    void startStage() override { reportCompleted(); }
};

}  // namespace jinet
}  // namespace sockets
