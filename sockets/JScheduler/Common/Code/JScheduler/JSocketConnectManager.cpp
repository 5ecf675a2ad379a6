/*
 * Runs one connect attempt as a small state machine: start asks the address source, an address
 * opens a socket and begins the connect, and an immediate result or a later socket event settles
 * it. Outcomes go through _reportConnected or _reportFailure, which clear the listener and set
 * eDone before calling out, so an attempt is not reported twice. Callbacks that arrive in the
 * wrong state return without effect. The manager must be owned by a shared pointer, because the
 * reporting methods hold one to survive a listener that lets it go.
 */
#include "JSocketConnectManager.h"
#include <cstdio>
#include <new>
#include "IScheduler.h"

namespace sockets {
namespace jscheduler {

namespace {
// Exceptions are watched too, because some platforms signal a failed non-blocking connect that way
// and not as writability.
const vruint32 kConnectMask = ISocketEvent::eWritable | ISocketEvent::eException;
}

// Empties out first, so a failed allocation leaves the caller with no manager instead of an
// earlier one.
VrResult JSocketConnectManager::create(std::shared_ptr<JSocketConnectManager>& out) {
    out.reset();
    try {
        out.reset(new JSocketConnectManager());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    return VrResult(VrError::eNoError);
}

JSocketConnectManager::JSocketConnectManager() : _flags(0), _port(0), _scheduler(NULL), _state(eIdle) {}

JSocketConnectManager::~JSocketConnectManager() {
    // A socket still connecting was never handed out: close it, so the monitor lets it go.
    if (_state == eConnecting && _socket) _socket->close();
    _addressSource.reset();
    _socketCreator.reset();
    _socket.reset();
    _listener.reset();
}

void JSocketConnectManager::setAddressSource(const std::shared_ptr<IAddressSource>& source, uint16_t port) {
    _addressSource = source;
    _port = port;
}

void JSocketConnectManager::start(IScheduler* scheduler, const std::weak_ptr<ISocketConnectManagerListener>& listener) {
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    // A finished attempt that still holds its socket is answered here, inside the call, and the
    // stored scheduler and listener stay as they were. After a failure _socket is empty, so start
    // falls through and tries again.
    if (_state == eDone && _socket) {
        std::shared_ptr<ISocketConnectManagerListener> live = listener.lock();
        if (live) live->onSocketConnected(_socket);
        return;
    }
    _scheduler = scheduler;
    _listener = listener;
    // An attempt in progress goes on; its outcome goes to the new listener.
    if (_state == eWaitingForAddress || _state == eConnecting) return;

    // Set before the source starts: a source may deliver an address from inside its start call,
    // and addIpv4 and addIpv6 drop addresses in any other state.
    _state = eWaitingForAddress;
    std::shared_ptr<IAddressSource> source = _addressSource;
    if (!source) {
        VrResult none(VrError::eNullPointer, "No address source", __FILE__, __LINE__, NULL);
        _reportFailure(VrResult(none, VrError::eIncomplete, "Failed to obtain target address", __FILE__, __LINE__, NULL));
        return;
    }
    // The target points at the IAddressTarget base but shares the manager's reference count, so a
    // source that keeps it keeps the manager alive.
    std::shared_ptr<IAddressTarget> target(self, static_cast<IAddressTarget*>(this));
    source->start(scheduler, target);
}

// During a connect this ends the attempt without a report. After a success the state stays eDone
// with no socket, which makes the next start begin a new attempt. While an address is awaited
// there is no socket, and the wait goes on.
void JSocketConnectManager::releaseSocket() {
    if (_state == eConnecting) {
        _listener.reset();
        _state = eIdle;
    }
    _dropSocket();
}

void JSocketConnectManager::cancel() {
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    std::shared_ptr<IAddressSource> source = _addressSource;
    if (source) source->cancel();
    _listener.reset();
    // Leaving the connecting state before the socket is closed makes handleSocketEvent ignore an
    // event raised on the way.
    _state = eIdle;
    _dropSocket();
}

void JSocketConnectManager::addIpv4(IPV4 address) {
    // The first address moves the state on, so with two addresses in a row the second one stops
    // here.
    if (_state != eWaitingForAddress) return;
    sockaddr_storage target;
    makeSockAddrIpv4(target, address, _port);
    _connectTo(target);
}

void JSocketConnectManager::addIpv6(const IPV6& address) {
    if (_state != eWaitingForAddress) return;
    sockaddr_storage target;
    makeSockAddrIpv6(target, address, _port);
    _connectTo(target);
}

void JSocketConnectManager::addressesDone(const VrResult& result) {
    // Success during a connect just means the source has finished. An error at that point still
    // goes on to _reportFailure, which closes the connecting socket.
    if (_state == eConnecting && result.isSuccess()) return;
    if (_state != eWaitingForAddress && _state != eConnecting) return;
    if (result.isError()) {
        _reportFailure(VrResult(result, VrError::eIncomplete, "Failed to obtain target address", __FILE__, __LINE__, NULL));
        return;
    }
    // The source ended without an address: that is no connection either.
    _reportFailure(VrResult(VrError::eIncomplete, "Failed to obtain target address", __FILE__, __LINE__, NULL));
}

void JSocketConnectManager::_connectTo(const sockaddr_storage& address) {
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    _dropSocket();
    std::shared_ptr<IJSocketCreator> creator = _socketCreator;
    if (creator) _socket = creator->createSocket(getSockAddrFamily(address));
    if (!_socket) {
        _reportFailure(VrResult(VrError::eNullPointer, "Socket creation failed", __FILE__, __LINE__, NULL));
        return;
    }
    _socket->addFlags(_flags);
    // Set before connect, because handleSocketEvent accepts events in this state alone.
    _state = eConnecting;
    VrResult r = _socket->connect(address, -1);
    if (r.getCode() == VrError::eNoError) {
        _reportConnected();
        return;
    }
    // A timeout here means the connect is still under way, so the outcome is left to
    // handleSocketEvent.
    if (r.getCode() == VrError::eTimeout) {
        std::shared_ptr<ISocketEvent> handler(self, static_cast<ISocketEvent*>(this));
        VrResult registered = _socket->monitor(_scheduler, kConnectMask, handler);
        if (registered.isError())
            _reportFailure(VrResult(registered, VrNetworkError::eConnectError, __FILE__, __LINE__, NULL));
        return;
    }
    char text[64];
    snprintf(text, sizeof(text), "Socket connect failed, code=%d", static_cast<int>(r.getCode()));
    _reportFailure(VrResult(r, VrNetworkError::eConnectError, text, __FILE__, __LINE__, NULL));
}

void JSocketConnectManager::handleSocketEvent(const std::shared_ptr<JSocket>& socket, vruint32 mask) {
    // The comparison with _socket discards an event that belongs to a socket replaced or dropped
    // since it was registered.
    if (_state != eConnecting || socket != _socket || !_socket) return;
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    if ((mask & (eException | eWritable)) == 0) return;

    // Read before waitConnected so that both failure reports below carry the same number.
    int pending = static_cast<int>(_socket->getOption(JSocket::eOptionError));
    char text[64];
    snprintf(text, sizeof(text), "Connect failed, code=%d", pending);
    // Writability alone does not prove a connection, since a refused connect can make a socket
    // writable too; waitConnected decides. An exception skips that check and counts as failure.
    if ((mask & eException) == 0) {
        VrResult waited = _socket->waitConnected(-1);
        if (waited.getCode() == VrError::eNoError) {
            _reportConnected();
            return;
        }
        // With no pending system error the result of waitConnected is the best cause to pass on.
        // With pending 111, for example, the system error built from 111 is reported instead.
        if (pending == 0) {
            _reportFailure(VrResult(waited, VrNetworkError::eConnectError, text, __FILE__, __LINE__, NULL));
            return;
        }
    }
    _reportFailure(makeSocketSystemError(VrNetworkError::eConnectError, text, pending, __FILE__, __LINE__));
}

void JSocketConnectManager::_unregister() {
    if (_socket && _scheduler != NULL) (void)_socket->monitor(_scheduler, 0, std::weak_ptr<ISocketEvent>());
}

void JSocketConnectManager::_dropSocket() {
    if (!_socket) return;
    // Unregistering comes before close, so the scheduler is not left watching a closed descriptor.
    _unregister();
    std::shared_ptr<JSocket> socket;
    // Emptying _socket before close means a nested call finds nothing left to drop.
    socket.swap(_socket);
    socket->close();
}

void JSocketConnectManager::_reportConnected() {
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    std::shared_ptr<ISocketConnectManagerListener> listener = _listener.lock();
    _listener.reset();
    _state = eDone;
    // The connect registration ends before the hand-over, so the listener receives a socket that
    // this manager no longer monitors.
    _unregister();
    std::shared_ptr<JSocket> socket = _socket;
    if (listener) listener->onSocketConnected(socket);
}

void JSocketConnectManager::_reportFailure(const VrResult& result) {
    std::shared_ptr<JSocketConnectManager> self = shared_from_this();
    // Copied first, because the caller's result may not outlive the socket or the callback below.
    VrResult copy(result);
    std::shared_ptr<ISocketConnectManagerListener> listener = _listener.lock();
    _listener.reset();
    _state = eDone;
    // Only a connected socket is kept: a later start must not hand out a dead one.
    _dropSocket();
    if (listener) listener->onSocketConnectFailed(copy);
}

void JSocketSimpleManager::start(IScheduler*, const std::weak_ptr<ISocketConnectManagerListener>& listener) {
    std::shared_ptr<ISocketConnectManagerListener> live = listener.lock();
    if (!live) return;
    // The local copy keeps the socket alive even if the listener calls setSocket during the
    // callback.
    std::shared_ptr<JSocket> socket = _socket;
    if (socket)
        live->onSocketConnected(socket);
    else  // never hand a listener an empty socket as a connection
        live->onSocketConnectFailed(VrResult(VrError::eNullPointer, "No connected socket", __FILE__, __LINE__, NULL));
}

}  // namespace jscheduler
}  // namespace sockets
