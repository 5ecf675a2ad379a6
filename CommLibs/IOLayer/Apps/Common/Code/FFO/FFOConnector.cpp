/*
 * Opens connections one after another on a single worker thread. enqueue puts a request on the
 * queue under _queueMutex and signals an event; run takes requests from the front and executes
 * them with no lock held. Each execution connects, sends the handshake, reads one answer line,
 * parses it and drains the socket, then tells the listener of success or failure. Requests share
 * the connector's stop flag by pointer, so one store interrupts whichever step is running.
 */
#include "FFOConnector.h"

#include <new>

#include "FFOHandshake.h"
#include "VrLog.h"
#include "VrSync.h"
#include "VrTime.h"

namespace comm {
namespace io {
namespace ffo {

using sockets::jscheduler::JSocket;
using sockets::jscheduler::JSocketPtr;

namespace {

const char kExecuteSignature[] = "void comm::io::ffo::CFFOConnector::ConnectRequest::execute() const";
// One buffer of this size serves the answer line first and the drain reads afterwards.
const size_t kLineBufferSize = 1024;

VrResult cancelledResult() { return VrResult(VrError::eUserCanceled, "FFO connect cancelled"); }

}  // namespace

// ---- ConnectRequest ----

CFFOConnector::ConnectRequest::ConnectRequest(const VrString& name, const VrString& address,
                                              const sockets::jinet::ISimpleSocketProviderPtr& provider,
                                              const std::shared_ptr<IFFOConnectListener>& listener,
                                              const bool* cancelFlag)
    : _name(name), _address(address), _provider(provider), _listener(listener), _cancelFlag(cancelFlag) {}

// A request without a flag can never be cancelled. The acquire load pairs with the release store
// in requestStop.
bool CFFOConnector::ConnectRequest::cancelled() const {
    return _cancelFlag != NULL && __atomic_load_n(_cancelFlag, __ATOMIC_ACQUIRE);
}

void CFFOConnector::ConnectRequest::execute() const {
    vrLog(0, NULL, NULL, "Connecting to FFO server address: %s [%s]", _address.c_str(), _name.c_str());
    VrResult result(VrError::eNoError);
    vrint32 cookie = 0;
    vrint32 wait = 0;
    JSocketPtr socket;
    if (!_provider) {
        vrLog(3, NULL, NULL, "%s - Member variable _provider contains NULL pointer.", kExecuteSignature);
        result = VrResult(VrError::ePreconditionFailed);
    } else {
        result = handshake(socket, cookie, wait);
    }
    // With no listener there is no one to take the socket, so the local reference simply goes.
    if (!_listener) return;
    if (result.getCode() == VrError::eNoError) {
        _listener->onConnected(*this, _address, cookie, socket);
        return;
    }
    // The socket of a failed handshake is not handed on.
    if (socket) socket->close();
    socket.reset();
    result.appendFormat("Failed to connect to FFO server address: %s [%s]", _address.c_str(), _name.c_str());
    _listener->onConnectFailed(*this, _address, result, wait);
}

// May return an error with socket already set; execute then closes it. cookie and wait stay zero
// unless the parser fills them.
VrResult CFFOConnector::ConnectRequest::handshake(JSocketPtr& socket, vrint32& cookie, vrint32& wait) const {
    VrResultCode connected = _provider->connect(kConnectTimeoutMs, socket, _cancelFlag);
    // The provider's cancel code counts as a cancellation only if the stop flag is really set;
    // otherwise it is reported as an I/O error with the code in its text.
    if (connected == VrError::eUserCanceled && cancelled()) return cancelledResult();
    if (connected != VrError::eNoError || !socket) {
        // Success without a socket is turned into an error code first, so that the message does
        // not quote a success.
        if (connected == VrError::eNoError) connected = VrError::eUnexpected;
        return VrResult(VrError::eIOError, "FFO provider failed to connect: %d", static_cast<int>(connected));
    }
    // A stop may arrive just as the connect succeeds; this check avoids starting a handshake for
    // it.
    if (cancelled()) return cancelledResult();
    // From now on the socket's reads and writes never wait.
    socket->setOption(JSocket::eOptionIoTimeout, -1);

    size_t written = 0;
    VrResult sent = socket->write(reinterpret_cast<const uint8_t*>(kFFOHandshakeRequest), kFFOHandshakeRequestLength,
                                  written);
    if (sent.isError()) return sent;
    // A request cut short would leave the server waiting for its rest.
    if (written != kFFOHandshakeRequestLength)
        return VrResult(VrError::eIOError, "Sent %zu of %zu bytes of the JEDI handshake", written,
                        kFFOHandshakeRequestLength);

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kLineBufferSize]);
    if (!buffer) return VrResult(VrError::eNoMemory);
    VrResult answered = readAnswer(socket, buffer.get(), kLineBufferSize);
    if (answered.isError()) return answered;
    VrResult parsed = parseFFOHandshakeAnswer(buffer.get(), cookie, wait);
    if (parsed.isError()) return parsed;
    return drain(socket, buffer.get(), kLineBufferSize);
}

// One whole line within the answer time-out. TCP may cut the line anywhere: a part of it waits in
// the socket's line reader until the rest comes. The wait runs in slices so that a stop request
// ends it soon.
VrResult CFFOConnector::ConnectRequest::readAnswer(const JSocketPtr& socket, char* line, size_t size) const {
    // The deadline is fixed once, so partial data or repeated slices cannot extend it. It uses the
    // monotonic clock directly, not the replaceable FFO clock.
    const vruint64 deadline = VrTime::getMonotonicMilliseconds() + kAnswerTimeoutMs;
    for (;;) {
        if (cancelled()) return cancelledResult();
        const vruint64 now = VrTime::getMonotonicMilliseconds();
        if (now >= deadline) return VrResult(VrError::eTimeout);
        vruint64 left = deadline - now;
        // With 10000 ms left the slice is 100 ms; with 30 ms left it is 30, so the last wait does
        // not overrun the deadline.
        const vrint32 slice = static_cast<vrint32>(left < kAnswerSliceMs ? left : kAnswerSliceMs);
        // Held bytes of a partial line would make waitForData answer at once, again and again:
        // then only new bytes on the descriptor count.
        VrResult waited = socket->getReadAheadCount() > 0 ? socket->_waitReadable(slice) : socket->waitForData(slice);
        if (waited.getCode() == VrError::eTimeout) continue;
        if (waited.isError()) return waited;
        size_t consumed = 0;
        VrResult read = socket->readLine(line, size, consumed, NULL);
        // Here a time-out means the line is still incomplete, so the loop goes round and checks
        // the stop flag and deadline again. Any other outcome, success included, is final.
        if (read.getCode() == VrError::eTimeout) continue;
        return read;
    }
}

// Empties the socket of what has arrived after the answer line, up to a bound: a server that
// keeps sending must not hold the thread.
VrResult CFFOConnector::ConnectRequest::drain(const JSocketPtr& socket, char* buffer, size_t size) const {
    size_t drained = 0;
    for (;;) {
        size_t count = 0;
        VrResult read = socket->read(reinterpret_cast<uint8_t*>(buffer), size, count);
        if (read.getCode() == VrError::eNoError) {
            if (count == 0) return VrResult(VrError::eNoError);
            drained += count;
            // Exactly 32768 drained bytes still pass, for instance 32 full reads of 1024; one byte
            // more fails the handshake.
            if (drained > kMaxDrainBytes) return VrResult(VrError::eBadProtocol, "Unexpected data after JEDI handshake");
            continue;
        }
        // The socket never waits, so a time-out only says that nothing more has arrived. This is a
        // normal, successful end.
        if (read.getCode() == VrError::eTimeout) return VrResult(VrError::eNoError);
        // Without this case a connection already closed by the server would be handed to the
        // listener as usable.
        if (read.getCode() == VrError::eEnd)
            return VrResult(VrError::eIOError, "Server closed the socket after JEDI handshake");
        return read;
    }
}

// ---- CFFOConnector ----

CFFOConnector::CFFOConnector()
    : VrThread("FFOConnectThread"), _requestEvent("FFOConnectRequest", VrEvent::eAutoReset, false), _cancelFlag(false) {
    // The members are initialised before this body runs, so the new thread finds the queue, event
    // and flag ready.
    VrResult started = start();
    if (started.isError()) started.log(3, "FFO connector thread did not start");
}

CFFOConnector::~CFFOConnector() {
    VrNoCancelScope noCancel;
    requestStop();
    // A thread cannot join itself, so the join is skipped when the destructor runs on the
    // connector thread. Elsewhere the stop request must come first, or the unlimited join could
    // wait forever.
    if (getCurrentThread() != this) {
        VrResult joined = join(kVrWaitInfinite, false);
        if (joined.isError() && getState() == eStarted) joined.log(3, "FFO connector thread not joined");
    }
    // Released outside the lock: a request's last reference may take its listener with it.
    std::deque<std::shared_ptr<ConnectRequest>> queued;
    {
        VrScopedLock lock(_queueMutex);
        queued.swap(_queue);
    }
    queued.clear();
}

VrResult CFFOConnector::requestStop() {
    // Both signals are needed: a request in progress polls the flag, while an idle thread waits on
    // the base class's stop event.
    __atomic_store_n(&_cancelFlag, true, __ATOMIC_RELEASE);
    return VrThread::requestStop();
}

VrResult CFFOConnector::enqueue(const VrString& name, const VrString& address,
                                const sockets::jinet::ISimpleSocketProviderPtr& provider,
                                const std::shared_ptr<IFFOConnectListener>& listener) {
    if (!provider || !listener) return VrResult(VrError::ePreconditionFailed);
    // The request keeps a raw pointer to _cancelFlag, so it may be executed only while this
    // connector exists.
    std::shared_ptr<ConnectRequest> request(new (std::nothrow)
                                                ConnectRequest(name, address, provider, listener, &_cancelFlag));
    if (!request) return VR_RESULT_NEW(VrError::eNoMemory);
    {
        VrScopedLock lock(_queueMutex);
        _queue.push_back(request);
    }
    // Set after the push, so that the woken thread finds the request in the queue.
    _requestEvent.set();
    return VrResult(VrError::eNoError);
}

// Gives an empty pointer when nothing is queued. The request leaves the queue before it runs, so
// callers of enqueue never wait for a connect.
std::shared_ptr<CFFOConnector::ConnectRequest> CFFOConnector::takeFront() {
    VrScopedLock lock(_queueMutex);
    if (_queue.empty()) return std::shared_ptr<ConnectRequest>();
    std::shared_ptr<ConnectRequest> request = _queue.front();
    _queue.pop_front();
    return request;
}

VrResult CFFOConnector::run() {
    VrThread::setCurrentThreadName("FFOConnector", false);
    VrWaitSet events;
    // The order of adding fixes the index that wait reports: the stop event is 0, which the test
    // after the wait relies on.
    events.add(&getStopEvent());
    events.add(&_requestEvent);
    for (;;) {
        // Checked before each request, so a long queue does not delay a stop; whatever remains is
        // left for the destructor.
        if (isStopRequested()) break;
        // The queue is emptied before waiting because an auto-reset event does not count. Three
        // requests queued during one connect leave a single signal, yet all three are taken here.
        // The leftover signal then causes one harmless extra pass over an empty queue.
        std::shared_ptr<ConnectRequest> request = takeFront();
        if (request) {
            request->execute();
            continue;
        }
        vrint32 signaled = -1;
        VrResult waited = events.wait(kVrWaitInfinite, false, &signaled);
        if (waited.isError()) {
            waited.log(2, "FFO connector wait failed");
            break;
        }
        if (signaled == 0) break;
    }
    VrThread::setCurrentThreadName("", false);
    return VrResult(VrError::eNoError);
}

}  // namespace ffo
}  // namespace io
}  // namespace comm
