/*
 * Answers and requests pings, and stands between the user and the filter below for scheduler
 * registration. A ping becomes a composed frame handed to the frame target, at once or when a
 * batch of noted pings ends. The monitor registers itself under the union of the user's mask and
 * the stream's write interest, then splits arriving events between the two. Its timer restarts on
 * reported activity, and on expiry the agent is asked for a ping. A non-null _scheduler means
 * registered; _lingering means the user's own registrations no longer count.
 */
#include "JWebSocketKeepAlive.h"

#include <cstring>
#include <new>

#include "IScheduler.h"

namespace sockets {
namespace jinet {

using jscheduler::IScheduler;
using jscheduler::ISocketEvent;
using jscheduler::ITimeoutListener;
using jscheduler::JSocket;
using jscheduler::JTimeoutTask;

namespace {

VrResult newFrame(JWebSocketFramePtr& out) {
    try {
        out = std::make_shared<VrMemStore>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keep-alive agent

VrResult JWebSocketKeepAliveAgent::answerPing(const uint8_t* payload, size_t length) {
    // The target arrives through setFrameTarget after construction, so a ping handled before that
    // ends here.
    if (!_composer || !_target) return VR_RESULT_NEW(VrError::eNotInitialized);
    JWebSocketFramePtr frame;
    VR_RETURN_IF_FAILED(newFrame(frame));
    VR_RETURN_IF_FAILED(_composer->composePong(payload, length, *frame));
    VR_RETURN_IF_FAILED(_target->queuePongFrame(frame));
    return VrResult(VrError::eNoError);
}

void JWebSocketKeepAliveAgent::handlePing(const uint8_t* payload, size_t length) {
    // 125 bytes is the RFC 6455 limit for a control payload, so a slot holds any legal ping. A
    // longer one, or one outside a batch, is answered immediately.
    if (_batchDepth > 0 && length <= sizeof(_notedPing[0])) {
        // The 17th ping of a batch finds _notedCount at 16 and overwrites slot 15; slots 0 to 14
        // keep the earliest pings, and the count stays at 16.
        const size_t slot = _notedCount < kMaxPongsPerRead ? _notedCount++ : kMaxPongsPerRead - 1;
        // An empty ping may come with a null payload, which memcpy must not be given even for zero
        // bytes.
        if (length > 0) memcpy(_notedPing[slot], payload, length);
        _notedLength[slot] = length;
        return;
    }
    (void)answerPing(payload, length);
}

// Batches nest: the pongs are queued when the outermost one ends.
void JWebSocketKeepAliveAgent::endBatch() {
    if (_batchDepth > 0) --_batchDepth;
    if (_batchDepth > 0) return;
    const size_t count = _notedCount;
    // Zeroed before the first pong is queued, so a nested call from there cannot answer the same
    // pings twice.
    _notedCount = 0;
    for (size_t i = 0; i < count; ++i) (void)answerPing(_notedPing[i], _notedLength[i]);
}

VrResult JWebSocketKeepAliveAgent::sendPing() {
    if (!_composer || !_target) return VR_RESULT_NEW(VrError::eNotInitialized);
    JWebSocketFramePtr frame;
    VR_RETURN_IF_FAILED(newFrame(frame));
    VR_RETURN_IF_FAILED(_composer->composePing(*frame));
    VR_RETURN_IF_FAILED(_target->queuePingFrame(frame));
    return VrResult(VrError::eNoError);
}

// ---------------------------------------------------------------------------------------------
// Monitor

VrResult JWebSocketMonitor::create(const std::weak_ptr<IWebSocketKeepAliveAgent>& agent,
                                   std::shared_ptr<JWebSocketMonitor>& out) {
    try {
        out = std::make_shared<JWebSocketMonitor>(agent);
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

JWebSocketMonitor::JWebSocketMonitor(const std::weak_ptr<IWebSocketKeepAliveAgent>& agent)
    : _agent(agent), _scheduler(NULL), _userMask(0) {}

JWebSocketMonitor::~JWebSocketMonitor() {
    if (_scheduler != NULL && _next) (void)_next->monitor(_scheduler, 0, std::weak_ptr<ISocketEvent>());
    // Disarmed, not cancelled: the socket that owns this monitor may be going with its scheduler.
    if (_timeoutTask) _timeoutTask->setListener(std::weak_ptr<ITimeoutListener>());
    _timeoutTask.reset();
    _scheduler = NULL;
    _next.reset();
}

void JWebSocketMonitor::forgetScheduler() {
    forgetUser();
    _writeListener.reset();
    _lingering = false;
}

// Disarming empties the task's listener, so a task still held by the scheduler reaches nobody.
// _scheduler must become NULL here, because lingerForOutput refuses a monitor that is still
// registered.
void JWebSocketMonitor::forgetUser() {
    if (_timeoutTask) _timeoutTask->setListener(std::weak_ptr<ITimeoutListener>());
    _timeoutTask.reset();
    _scheduler = NULL;
    _userMask = 0;
    _userListener.reset();
}

bool JWebSocketMonitor::lingerForOutput(IScheduler* scheduler) {
    if (scheduler == NULL || _scheduler != NULL || !_next || _writeListener.expired()) return false;
    // The terminal filter refuses a socket no shared pointer owns any more (its destructor),
    // before the scheduler is asked anything.
    VrResult r = _next->monitor(scheduler, ISocketEvent::eWritable, face());
    if (r.isError()) return false;
    // State changes only once the registration has succeeded. _userMask is still 0 from
    // forgetUser, which keeps handleSocketEvent from passing anything to a user.
    _scheduler = scheduler;
    _lingering = true;
    return true;
}

bool JWebSocketMonitor::lingerForInput(IScheduler* scheduler, const std::weak_ptr<ISocketEvent>& reader) {
    if (scheduler == NULL || !_next || reader.expired()) return false;
    // Only the user's registration was forgotten, or the socket lingers for output already.
    if (_scheduler != NULL && (!_lingering || _scheduler != scheduler)) return false;
    const vruint32 registered = static_cast<vruint32>(ISocketEvent::eReadable) |
                                (_writeListener.expired() ? 0u : static_cast<vruint32>(ISocketEvent::eWritable));
    VrResult r = _next->monitor(scheduler, registered, face());
    if (r.isError()) return false;
    _scheduler = scheduler;
    // The reader takes the user's place, so readable events reach it by the ordinary route in
    // handleSocketEvent.
    _userMask = ISocketEvent::eReadable;
    _userListener = reader;
    _lingering = true;
    return true;
}

// The cast is made here because ISocketEvent is a private base. The result shares the monitor's
// ownership without prolonging its life, and is empty when no shared pointer owns the monitor.
std::weak_ptr<ISocketEvent> JWebSocketMonitor::face() {
    std::shared_ptr<JWebSocketMonitor> self = weak_from_this().lock();
    if (!self) return std::weak_ptr<ISocketEvent>();
    return std::shared_ptr<ISocketEvent>(self, static_cast<ISocketEvent*>(this));
}

void JWebSocketMonitor::unregister() {
    if (_scheduler != NULL && _next) (void)_next->monitor(_scheduler, 0, std::weak_ptr<ISocketEvent>());
    // Must come before _scheduler is cleared: cancelTimer needs it to take the task back.
    // _writeListener is kept, so a later registration asks for writability again.
    cancelTimer();
    _scheduler = NULL;
    _userMask = 0;
    _userListener.reset();
}

VrResult JWebSocketMonitor::monitor(IScheduler* scheduler, vruint32 mask, const std::weak_ptr<ISocketEvent>& listener) {
    // Closed by the user: its registrations change nothing until the last frames have gone.
    if (_lingering) return VrResult(VrError::eNoError);
    if (mask == 0 || listener.expired() || scheduler == NULL) {
        if (_scheduler != NULL) unregister();
        return VrResult(VrError::eNoError);
    }
    if (!_next) return VrResult(VrError::eNotInitialized, "No forwarding filter", __FILE__, __LINE__, NULL);
    // A move to another scheduler leaves no timer behind on the first.
    if (_scheduler != NULL && _scheduler != scheduler) cancelTimer();
    _scheduler = scheduler;
    _userMask = mask;
    _userListener = listener;
    // With a user asking for eReadable while the stream waits, both bits are registered but
    // _userMask keeps eReadable alone, so the user never sees the added writable event.
    const vruint32 registered = mask | (_writeListener.expired() ? 0u : static_cast<vruint32>(ISocketEvent::eWritable));
    VrResult r = _next->monitor(scheduler, registered, face());
    if (r.isError()) {
        cancelTimer();
        _scheduler = NULL;
        _userMask = 0;
        _userListener.reset();
        VrResult occurred(r, "Error occurred", __FILE__, __LINE__, NULL);
        return VR_RESULT_WRAP(occurred);
    }
    r = startTimer();
    // The registration below already stands at this point, so it has to be withdrawn as well.
    if (r.isError()) {
        unregister();
        return VrResult(r, "Error occurred", __FILE__, __LINE__, NULL);
    }
    return VrResult(VrError::eNoError);
}

// The listener is kept even while unregistered; the next monitor call then includes it. While
// lingering for output _userMask is 0, so an empty listener passes mask 0 down, the same value
// unregister uses.
VrResult JWebSocketMonitor::setWriteListener(const std::weak_ptr<ISocketEvent>& listener) {
    _writeListener = listener;
    if (_scheduler == NULL || !_next) return VrResult(VrError::eNoError);
    const vruint32 registered = _userMask | (listener.expired() ? 0u : static_cast<vruint32>(ISocketEvent::eWritable));
    VR_RETURN_IF_FAILED(_next->monitor(_scheduler, registered, face()));
    return VrResult(VrError::eNoError);
}

VrResult JWebSocketMonitor::onActivity() {
    if (_scheduler == NULL || _lingering) return VrResult(VrError::eNoError);
    VR_RETURN_IF_FAILED(startTimer());
    return VrResult(VrError::eNoError);
}

void JWebSocketMonitor::stopTimer() {
    if (_scheduler != NULL) cancelTimer();
}

// A restart replaces the task: the old one is cancelled and a new one runs the full 30,000 ms. The
// caller must have set _scheduler.
VrResult JWebSocketMonitor::startTimer() {
    cancelTimer();
    std::shared_ptr<JWebSocketMonitor> self = weak_from_this().lock();
    if (!self) return VrResult(VrError::eNotInitialized, "Monitor is not owned by a shared pointer", __FILE__, __LINE__, NULL);
    std::shared_ptr<JTimeoutTask> task;
    try {
        task = std::make_shared<JTimeoutTask>();
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    task->setListener(std::shared_ptr<ITimeoutListener>(self, static_cast<ITimeoutListener*>(this)));
    _timeoutTask = task;
    _scheduler->addTimedTask(task, kInactivityTimeoutMs);
    return VrResult(VrError::eNoError);
}

void JWebSocketMonitor::cancelTimer() {
    if (!_timeoutTask) return;
    std::shared_ptr<JTimeoutTask> task;
    // Swapped out first, so isTimerPending is already false when the scheduler is called.
    task.swap(_timeoutTask);
    task->setListener(std::weak_ptr<ITimeoutListener>());
    if (_scheduler != NULL) _scheduler->cancelTask(task);
}

void JWebSocketMonitor::handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) {
    // Either listener may drop the last reference to this monitor.
    std::shared_ptr<JWebSocketMonitor> self = weak_from_this().lock();
    if (mask & ISocketEvent::eWritable) {
        std::shared_ptr<ISocketEvent> writer = _writeListener.lock();
        if (writer) writer->handleSocketEvent(socket, ISocketEvent::eWritable);
    }
    // Computed after the writer has run, so a mask changed during its call is the one that counts.
    // For readable and writable with a user wanting only readable, the writer gets one bit and the
    // user the other.
    const vruint32 m = mask & _userMask;
    if (m == 0) return;
    std::shared_ptr<ISocketEvent> user = _userListener.lock();
    if (user) user->handleSocketEvent(socket, m);
}

void JWebSocketMonitor::onTimeout() {
    // This task has fired; dropping it leaves the next startTimer nothing to cancel.
    _timeoutTask.reset();
    // The ping's bytes, once written, start the timer again.
    std::shared_ptr<IWebSocketKeepAliveAgent> agent = _agent.lock();
    if (agent) (void)agent->sendPing();
}

}  // namespace jinet
}  // namespace sockets
