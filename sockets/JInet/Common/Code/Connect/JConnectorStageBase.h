#pragma once
// Bases of the stages of a connection plan. Every stage works on the one socket held by the
// plan's connect manager: the first stage connects it, later ones talk through it. A stage
// ends with exactly one report (completed, failed or timed out), and every report first
// switches the socket's monitoring off, so no stage leaves socket events armed behind it.
// Scheduler thread only.
#include <cstdint>
#include <memory>

#include "ISocketConnectManager.h"
#include "JAddress.h"
#include "JSocket.h"
#include "JStage.h"
#include "VrResult.h"

namespace sockets {
namespace jinet {

class JInetConfig;

// Kind bits ORed into the connect manager, so a finished manager tells which kinds of stages
// its socket went through.
enum JConnectorStageFlags : uint32_t {
    eStageDirect = 1,
    eStageHttpProxy = 2,
    eStageSocks4 = 4,
    eStageSsl = 16,
    eStageUdp = 32,
    eStageWebSocket = 64,
    eStageJediPing = 0x10000
};

class JConnectorStageBase : public jscheduler::JStageBase,
                            public jscheduler::ISocketConnectManagerListener,
                            public std::enable_shared_from_this<JConnectorStageBase> {
public:
    explicit JConnectorStageBase(uint32_t stageFlags);
    ~JConnectorStageBase() override;

    void setConfig(JInetConfig* config) { _config = config; }
    // Keeps the manager and ORs this stage's kind bit into it.
    void setConnectManager(const std::shared_ptr<jscheduler::ISocketConnectManager>& manager);

    // Asks the connect manager for the socket; a manager that already holds one answers
    // inside this call.
    void start(jscheduler::IScheduler* scheduler) override;
    // Before the socket is there, cancels the manager; afterwards leaves it alone. Nothing is
    // reported after a cancel.
    void cancel() override;

    void reportCompleted() override;
    void reportFailed(const VrResult& result) override;
    void reportTimedOut() override;

    // ISocketConnectManagerListener
    void onSocketConnected(const std::shared_ptr<jscheduler::JSocket>& socket) override;
    void onSocketConnectFailed(const VrResult& result) override;

    uint32_t getStageFlags() const { return _stageFlags; }
    const jscheduler::JSocketPtr& getSocket() const { return _socket; }

protected:
    // The stage's own work, run once the socket is connected.
    virtual void startStage() = 0;
    // A stage that has reported or was cancelled does nothing more.
    bool isActive() const { return !_cancelled && !_finished; }
    void stopMonitoring();

    std::shared_ptr<jscheduler::ISocketConnectManager> _connectManager;
    jscheduler::JSocketPtr _socket;
    JInetConfig* _config;
    jscheduler::IScheduler* _scheduler;
    const uint32_t _stageFlags;

private:
    JConnectorStageBase(const JConnectorStageBase&) = delete;
    JConnectorStageBase& operator=(const JConnectorStageBase&) = delete;
    // Marks the end; false when the stage had already ended or was cancelled.
    bool finish();

    bool _cancelled;
    bool _finished;
};

typedef std::shared_ptr<JConnectorStageBase> JConnectorStageBasePtr;

// A stage with a target address and port. The two option flags mean what the derived stage
// says (the direct stage: resolve by name and use IPv6).
class JConnectStageBase : public JConnectorStageBase {
public:
    explicit JConnectStageBase(uint32_t stageFlags)
        : JConnectorStageBase(stageFlags), _port(0), _resolveByName(false), _addressOption(false) {}

    void setTarget(const JAddressPtr& address, uint16_t port) {
        _target = address;
        _port = port;
    }
    void setAddressOptions(bool resolveByName, bool addressOption) {
        _resolveByName = resolveByName;
        _addressOption = addressOption;
    }

    const JAddressPtr& getTarget() const { return _target; }
    uint16_t getPort() const { return _port; }
    bool getResolveByName() const { return _resolveByName; }
    bool getAddressOption() const { return _addressOption; }

protected:
    JAddressPtr _target;
    uint16_t _port;
    bool _resolveByName;
    bool _addressOption;
};

}  // namespace jinet
}  // namespace sockets
