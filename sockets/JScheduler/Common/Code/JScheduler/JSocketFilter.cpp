/*
 * Implements the links of a socket's I/O chain: a call enters at the head and is handed to _next
 * until the terminal filter turns it into work on the descriptor. The buffering link serves its
 * stored bytes before it reads from below, and the monitoring link passes calls on and reports the
 * byte counts that come back. Those counts travel up through a reference parameter that is zeroed
 * on entry and can end below the requested length. Links above the terminal one need setNext
 * first; a data call that has to go further down without it returns eNotInitialized.
 */
#include "JSocketFilter.h"

#include <cstring>

#include "IScheduler.h"
#include "ISocketEvent.h"
#include "JSocket.h"

namespace sockets {
namespace jscheduler {

namespace {
// The location recorded in this result is the line of this helper, not that of the filter method
// that called it.
VrResult noNext() { return VrResult(VrError::eNotInitialized, "No forwarding filter", __FILE__, __LINE__, NULL); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Base: forwards down the chain

VrResult JSocketFilter::monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener) {
    if (!_next) return noNext();
    return _next->monitor(scheduler, mask, listener);
}

// Unlike monitor, the queries and close calls treat a missing lower filter as harmless: nothing
// pending, a timeout of 0, or no action.
VrResultCode JSocketFilter::hasPendingInput() { return _next ? _next->hasPendingInput() : VrStatus::eNo; }

vrint32 JSocketFilter::getIoTimeout() { return _next ? _next->getIoTimeout() : 0; }

void JSocketFilter::close() {
    if (_next) _next->close();
}

void JSocketFilter::shutdown(int how) {
    if (_next) _next->shutdown(how);
}

// ---------------------------------------------------------------------------------------------
// Terminal filter

VrResult JSocketTerminalFilter::monitor(IScheduler* scheduler, uint32_t mask,
                                        const std::weak_ptr<ISocketEvent>& listener) {
    // The scheduler is given a shared pointer, so a socket that is not owned by one, or is already
    // being destroyed, cannot be registered.
    std::shared_ptr<JSocket> owner = _socket->weak_from_this().lock();
    if (!owner)
        return VrResult(VrError::eNotInitialized, "Socket is not owned by a shared pointer", __FILE__, __LINE__,
                        NULL);
    if (scheduler == NULL) return VrResult(VrError::eNullPointer, "No scheduler", __FILE__, __LINE__, NULL);
    VrResult r = scheduler->monitorSocket(owner, mask, listener);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JSocketTerminalFilter::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    // Starts at the full length, which is what applies when no throttle is set.
    size_t granted = length;
    std::shared_ptr<IStreamThrottle> throttle = _socket->getWriteThrottle();
    if (throttle) {
        throttle->getAllowance(length, granted);
        // An exhausted allowance looks to callers like a descriptor that is not ready, so they try
        // again later.
        if (granted == 0) return VrResult(VrError::eTimeout);
    }
    VrResult r = _socket->_rawWriteImpl(reinterpret_cast<const char*>(data), granted, written);
    // The throttle is charged for what was sent, not for what was granted, and also when the write
    // failed part way. With length 1000, an allowance of 300 and 200 bytes sent, 200 are consumed.
    if (throttle && written > 0) throttle->consume(written);
    return r;
}

VrResult JSocketTerminalFilter::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    size_t granted = length;
    std::shared_ptr<IStreamThrottle> throttle = _socket->getReadThrottle();
    if (throttle) {
        throttle->getAllowance(length, granted);
        // Returns before the descriptor is touched, because a raw read of zero bytes could be
        // mistaken for the end of the stream.
        if (granted == 0) return VrResult(VrError::eTimeout);
    }
    VrResult r = _socket->_rawReadImpl(buffer, granted, read);
    if (throttle && read > 0) throttle->consume(read);
    return r;
}

// This filter holds no output of its own, so a flush is complete at once.
VrResult JSocketTerminalFilter::flush() { return VrResult(VrNetworkStatus::eFlushAll); }

VrResultCode JSocketTerminalFilter::hasPendingOutput() { return VrStatus::eNo; }

VrResultCode JSocketTerminalFilter::hasPendingInput() { return VrStatus::eNo; }

vrint32 JSocketTerminalFilter::getIoTimeout() { return _socket->getIoTimeout(); }

// Goes straight to the descriptor: the socket's own close comes down this chain and would enter it
// again.
void JSocketTerminalFilter::close() { _socket->_closeDescriptor(); }

void JSocketTerminalFilter::shutdown(int how) { _socket->_shutdownDescriptor(how); }

// ---------------------------------------------------------------------------------------------
// Buffering filter

JSocketBufferingFilter::JSocketBufferingFilter(const uint8_t* data, size_t length) {
    // Without bytes the filter starts empty and simply forwards reads.
    if (data != NULL && length > 0 && _bytes.assign(data, length).isError()) {
        // Losing these bytes would corrupt the stream; the failed copy is at least reported.
        vrLogErrorIfFailed(VrResult(VrError::eNoMemory), __FILE__, __LINE__, NULL);
    }
}

VrResult JSocketBufferingFilter::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    if (!_next) return noNext();
    return _next->write(data, length, written);
}

// Held bytes and bytes from below are not mixed in one call. With 10 held, a read of 4 returns 4
// and a read of 8 then returns the last 6; the read after that goes down the chain.
VrResult JSocketBufferingFilter::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    const size_t remaining = _bytes.getSize();
    if (remaining == 0) {
        if (!_next) return noNext();
        return _next->read(buffer, length, read);
    }
    // Tested before the buffer, so a null buffer with length 0 is accepted while bytes are held.
    if (length == 0) return VrResult(VrError::eNoError);
    if (buffer == NULL) return VrResult(VrError::eBadParameter, "No read buffer", __FILE__, __LINE__, NULL);
    const size_t n = length < remaining ? length : remaining;
    memcpy(buffer, _bytes.getData(), n);
    // Moves the rest to the front so that the next read starts at offset 0; the ranges can
    // overlap, which rules out memcpy.
    memmove(_bytes.getData(), _bytes.getData() + n, remaining - n);
    (void)_bytes.resize(remaining - n);
    read = n;
    return VrResult(VrError::eNoError);
}

VrResult JSocketBufferingFilter::flush() {
    if (!_next) return noNext();
    return _next->flush();
}

VrResultCode JSocketBufferingFilter::hasPendingInput() {
    // Held bytes have already left the descriptor, so waiting for it to become readable could
    // stall a reader that has data here.
    if (_bytes.getSize() > 0) return VrStatus::eYes;
    return _next ? _next->hasPendingInput() : VrStatus::eNo;
}

VrResultCode JSocketBufferingFilter::hasPendingOutput() { return _next ? _next->hasPendingOutput() : VrStatus::eNo; }

// ---------------------------------------------------------------------------------------------
// I/O monitor filter

VrResult JSocketIoMonitorFilter::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    if (!_next) return noNext();
    VrResult r = _next->write(data, length, written);
    // A failed or timed-out write may still have sent some bytes: they went out all the same.
    if (_monitor && (!r.isError() || written > 0)) _monitor->onDataWritten(data, written);
    return r;
}

VrResult JSocketIoMonitorFilter::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    if (!_next) return noNext();
    VrResult r = _next->read(buffer, length, read);
    // A successful read is reported even when it brought no bytes.
    if (!r.isError() && _monitor) _monitor->onDataRead(buffer, read);
    return r;
}

VrResult JSocketIoMonitorFilter::flush() {
    if (!_next) return noNext();
    return _next->flush();
}

VrResultCode JSocketIoMonitorFilter::hasPendingOutput() { return _next ? _next->hasPendingOutput() : VrStatus::eNo; }

}  // namespace jscheduler
}  // namespace sockets
