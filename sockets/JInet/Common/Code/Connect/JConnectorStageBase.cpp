/*
 * Carries a connect stage from start to its single report. start asks the connect manager for a
 * socket, the manager answers through onSocketConnected or onSocketConnectFailed, and a usable
 * socket leads to the derived startStage. The report methods go through finish, which lets the
 * first one out and swallows later ones. _cancelled and _finished are never reset, so one object
 * serves one run, and setConnectManager must come before start.
 */
#include "JConnectorStageBase.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;
using jscheduler::ISocketConnectManagerListener;
using jscheduler::JSocket;

JConnectorStageBase::JConnectorStageBase(uint32_t stageFlags)
    : _config(NULL), _scheduler(NULL), _stageFlags(stageFlags), _cancelled(false), _finished(false) {}

JConnectorStageBase::~JConnectorStageBase() {}

void JConnectorStageBase::setConnectManager(const std::shared_ptr<jscheduler::ISocketConnectManager>& manager) {
    _connectManager = manager;
    if (_connectManager) _connectManager->setFlags(_stageFlags);
}

void JConnectorStageBase::start(IScheduler* scheduler) {
    reportStarted();
    // Stored before the manager is asked, because the answer may come inside that call and
    // startStage then needs the scheduler.
    _scheduler = scheduler;
    if (!_connectManager) {
        reportFailed(VrResult(VrError::eNotInitialized, "No connect manager", __FILE__, __LINE__, NULL));
        return;
    }
    std::shared_ptr<JConnectorStageBase> self = shared_from_this();
    // Shares ownership with self but points at the listener base. Being weak, it does not keep the
    // stage alive.
    std::weak_ptr<ISocketConnectManagerListener> listener =
        std::shared_ptr<ISocketConnectManagerListener>(self, static_cast<ISocketConnectManagerListener*>(this));
    _connectManager->start(scheduler, listener);
}

void JConnectorStageBase::cancel() {
    if (_cancelled || _finished) return;
    // Set before the manager is told, so a failure it reports from inside its cancel is swallowed
    // by finish.
    _cancelled = true;
    if (_connectManager && !_socket) _connectManager->cancel();
}

void JConnectorStageBase::stopMonitoring() {
    if (_socket && _scheduler != NULL)
        (void)_socket->monitor(_scheduler, 0, std::weak_ptr<jscheduler::ISocketEvent>());
}

bool JConnectorStageBase::finish() {
    if (_cancelled || _finished) return false;
    // Set before monitoring stops and the report goes out, so a nested report gets false here.
    _finished = true;
    stopMonitoring();
    return true;
}

void JConnectorStageBase::reportCompleted() {
    if (finish()) JStageBase::reportCompleted();
}

void JConnectorStageBase::reportFailed(const VrResult& result) {
    if (finish()) JStageBase::reportFailed(result);
}

void JConnectorStageBase::reportTimedOut() {
    if (finish()) JStageBase::reportTimedOut();
}

void JConnectorStageBase::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (!isActive()) return;
    _socket = socket;
    if (!_socket) {
        reportFailed(VrResult(VrError::eUnexpected, "No connected socket", __FILE__, __LINE__, NULL));
        return;
    }
    startStage();
}

void JConnectorStageBase::onSocketConnectFailed(const VrResult& result) { reportFailed(VrResult(result)); }

}  // namespace jinet
}  // namespace sockets
