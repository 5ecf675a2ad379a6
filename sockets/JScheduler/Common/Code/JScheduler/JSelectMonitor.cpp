#include "JSelectMonitor.h"
#include <errno.h>
#include <limits.h>
#include "JSocket.h"
#include "VrDeadline.h"
#include "VrLog.h"
#include "VrThread.h"

namespace sockets {
namespace jscheduler {

namespace {

int pollTimeout(vruint32 timeoutMs) {
    return timeoutMs >= static_cast<vruint32>(INT_MAX) ? -1 : static_cast<int>(timeoutMs);
}

int descriptorOf(const std::shared_ptr<JSocket>& socket) { return socket->getDescriptor(); }
bool readThrottled(const std::shared_ptr<JSocket>& socket) {
    std::shared_ptr<IStreamThrottle> throttle = socket->getReadThrottle();
    return throttle && !throttle->canTransfer();
}
bool writeThrottled(const std::shared_ptr<JSocket>& socket) {
    std::shared_ptr<IStreamThrottle> throttle = socket->getWriteThrottle();
    return throttle && !throttle->canTransfer();
}
void finishPendingConnect(const std::shared_ptr<JSocket>& socket) {
    if (socket->isConnectPending()) socket->_finishConnect();
}

// What select would have found for the directions asked: an error or a hang-up makes a socket
// both readable and writable.
vruint32 readyMask(short asked, short revents) {
    vruint32 mask = 0;
    if (revents & (POLLERR | POLLHUP)) revents |= static_cast<short>(POLLIN | POLLOUT);
    if ((asked & POLLOUT) && (revents & POLLOUT)) mask |= ISocketEvent::eWritable;
    if ((asked & POLLIN) && (revents & POLLIN)) mask |= ISocketEvent::eReadable;
    if ((asked & POLLPRI) && (revents & POLLPRI)) mask |= ISocketEvent::eException;
    return mask;
}

}  // namespace

JSelectMonitor::JSelectMonitor() {
    // Entries never move, so callbacks may register and free sockets during a step.
    _entries.reserve(kMaxEntries);
}

JSelectMonitor::~JSelectMonitor() {}

size_t JSelectMonitor::getActiveCount() const {
    size_t count = 0;
    for (const MonitorEntry& entry : _entries)
        if (entry.socket) ++count;
    return count;
}

VrResult JSelectMonitor::registerSocket(const std::shared_ptr<JSocket>& socket, vruint32 mask,
                                        const std::weak_ptr<ISocketEvent>& listener) {
    if (!socket) return VrResult(VrError::eNoError);
    MonitorEntry* found = NULL;
    for (MonitorEntry& entry : _entries) {
        if (entry.socket == socket) {
            found = &entry;
            break;
        }
    }
    if (mask != 0 && !listener.expired()) {
        // A closed socket would never be reported ready: its owner learns it now.
        if (descriptorOf(socket) < 0)
            return VrResult(VrError::eBadHandle, "Socket without a descriptor cannot be monitored", __FILE__, __LINE__,
                            NULL);
        if (!found) return _addEntry(socket, mask, listener);
        found->mask = mask;
        found->listener = listener;
        return VrResult(VrError::eNoError);
    }
    if (found) _free(static_cast<size_t>(found - _entries.data()));
    return VrResult(VrError::eNoError);
}

VrResult JSelectMonitor::_addEntry(const std::shared_ptr<JSocket>& socket, vruint32 mask,
                                   const std::weak_ptr<ISocketEvent>& listener) {
    MonitorEntry* slot = NULL;
    for (MonitorEntry& entry : _entries) {
        if (!entry.socket) {
            slot = &entry;
            break;
        }
    }
    if (!slot) {
        if (_entries.size() >= kMaxEntries)
            return VrResult(VrError::eBusy, "No more sockets can be monitored", __FILE__, __LINE__, NULL);
        _entries.push_back(MonitorEntry());
        slot = &_entries.back();
    }
    slot->socket = socket;
    slot->mask = mask;
    slot->listener = listener;
    slot->failureReported = false;
    return VrResult(VrError::eNoError);
}

void JSelectMonitor::_free(size_t index) {
    MonitorEntry& entry = _entries[index];
    entry.socket.reset();
    entry.listener.reset();
    entry.mask = 0;
    entry.failureReported = false;
}

bool JSelectMonitor::_addToFdSets(size_t index) {
    const MonitorEntry& entry = _entries[index];
    // Closed by its owner, or its owner went away without unregistering: the entry goes
    // quietly, and with it the monitor's hold on the socket.
    if (descriptorOf(entry.socket) < 0 || entry.listener.expired()) {
        _free(index);
        return false;
    }
    int fd = descriptorOf(entry.socket);
    short events = 0;
    if ((entry.mask & ISocketEvent::eReadable) && !readThrottled(entry.socket)) events |= POLLIN;
    if ((entry.mask & ISocketEvent::eWritable) && !writeThrottled(entry.socket)) events |= POLLOUT;
    // An error or hang-up already reported: poll would report it again at once, every step.
    if ((entry.mask & ISocketEvent::eException) && !(entry.failureReported && events == 0)) events |= POLLPRI;
    // poll reports errors and hang-ups even for no events: a throttled socket is not watched.
    if (events == 0) return false;
    pollfd item;
    item.fd = fd;
    item.events = events;
    item.revents = 0;
    _pollSet.push_back(item);
    _polled.push_back(Polled{index, entry.socket});
    return true;
}

void JSelectMonitor::_reportInvalid(size_t index) {
    MonitorEntry& entry = _entries[index];
    std::shared_ptr<JSocket> socket = entry.socket;
    std::shared_ptr<ISocketEvent> listener = entry.listener.lock();
    _free(index);
    vrLog(2, NULL, "JScheduler", "Socket descriptor %d is not open; removed from monitoring", descriptorOf(socket));
    if (listener) listener->handleSocketEvent(socket, ISocketEvent::eException);
}

void JSelectMonitor::_dispatch(size_t index, vruint32 mask) {
    // Our own references: the listener may free this entry, or its owner drop the socket.
    std::shared_ptr<JSocket> socket = _entries[index].socket;
    std::shared_ptr<ISocketEvent> listener = _entries[index].listener.lock();
    if (!listener || descriptorOf(socket) < 0) {
        // The owner went away, or closed the socket in an earlier callback of this step.
        _free(index);
        return;
    }
    finishPendingConnect(socket);
    listener->handleSocketEvent(socket, mask);
}

void JSelectMonitor::_wait(vruint32 timeoutMs) {
    if (_pollSet.empty()) {
        VrThread::sleep(timeoutMs == kVrWaitInfinite ? 0x7FFFFFFF : timeoutMs);
        return;
    }
    VrDeadline deadline(timeoutMs >= static_cast<vruint32>(INT_MAX) ? -1 : static_cast<vrint32>(timeoutMs));
    int count = poll(_pollSet.data(), _pollSet.size(), pollTimeout(timeoutMs));
    if (count >= 0) return;
    int error = errno;
    if (error == EINTR) return;
    vrLog(2, NULL, "JScheduler", "Socket select error: %u", static_cast<unsigned>(error));
    for (pollfd& item : _pollSet) item.revents = 0;
    if (!deadline.isExpired()) VrThread::sleep(deadline.getRemaining());
}

void JSelectMonitor::step(vruint32 timeoutMs) {
    _pollSet.clear();
    _polled.clear();
    const bool hasWaker = _waker.getDescriptor() >= 0;
    if (hasWaker) {
        pollfd item;
        item.fd = _waker.getDescriptor();
        item.events = POLLIN;
        item.revents = 0;
        _pollSet.push_back(item);
    }
    const size_t first = _pollSet.size();
    for (size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].socket) _addToFdSets(i);

    _wait(timeoutMs);
    if (hasWaker && (_pollSet[0].revents & POLLIN)) _waker.drain();

    for (size_t k = 0; k < _polled.size(); ++k) {
        const pollfd& item = _pollSet[first + k];
        if (item.revents == 0) continue;
        size_t index = _polled[k].index;
        MonitorEntry& entry = _entries[index];
        // Freed or taken by another socket in an earlier callback of this step.
        if (entry.socket != _polled[k].socket) continue;
        if (item.revents & POLLNVAL) {
            _reportInvalid(index);
            continue;
        }
        vruint32 mask = readyMask(item.events, item.revents) & entry.mask;
        if (mask == 0 && (item.revents & (POLLERR | POLLHUP)) != 0) {
            // Only the exception bit was watched: the error or hang-up is the exception, told
            // once; nothing else would consume it.
            entry.failureReported = true;
            mask = ISocketEvent::eException;
        }
        if (mask != 0) _dispatch(index, mask);
    }
    _polled.clear();
}

}  // namespace jscheduler
}  // namespace sockets
