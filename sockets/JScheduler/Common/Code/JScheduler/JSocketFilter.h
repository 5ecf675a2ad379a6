#pragma once
// The chain every socket read, write, flush, close and scheduler registration passes through.
// The head is the filter closest to the caller; each filter owns the one below it, and the
// terminal filter at the bottom talks to the descriptor. Scheduler thread only; no locks.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ISocketEventMonitor.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;
class ISocketEvent;
class JSocket;

class JSocketFilter {
public:
    virtual ~JSocketFilter() {}

    virtual void setNext(const std::shared_ptr<JSocketFilter>& next) { _next = next; }
    virtual VrResult monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener);
    virtual VrResult write(const uint8_t* data, size_t length, size_t& written) = 0;
    virtual VrResult read(uint8_t* buffer, size_t length, size_t& read) = 0;
    // 1500 nothing held went out, 1501 some, 1502 nothing is held any more.
    virtual VrResult flush() = 0;
    virtual VrResultCode hasPendingOutput() = 0;
    // 1001 when a read would answer without the descriptor becoming readable: bytes or an end
    // of stream held inside a filter, which select cannot see.
    virtual VrResultCode hasPendingInput();
    virtual vrint32 getIoTimeout();
    virtual void close();
    virtual void shutdown(int how);

    const std::shared_ptr<JSocketFilter>& getNext() const { return _next; }

protected:
    std::shared_ptr<JSocketFilter> _next;
};

typedef std::shared_ptr<JSocketFilter> JSocketFilterPtr;

// Bottom of every chain: throttled raw I/O on the socket's descriptor.
class JSocketTerminalFilter : public JSocketFilter {
public:
    // The socket owns the chain, so the plain pointer cannot outlive it.
    explicit JSocketTerminalFilter(JSocket* socket) : _socket(socket) {}

    VrResult monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener) override;
    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;
    VrResultCode hasPendingInput() override;
    vrint32 getIoTimeout() override;
    void close() override;
    void shutdown(int how) override;

private:
    JSocket* _socket;
};

// Serves bytes the line reader had read ahead before a filter was pushed, then forwards.
class JSocketBufferingFilter : public JSocketFilter {
public:
    JSocketBufferingFilter(const uint8_t* data, size_t length);

    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;
    VrResultCode hasPendingInput() override;

private:
    VrMemBlock _bytes;
};

// Reports the traffic that passes it to an event monitor, the bytes a failed write sent included.
class JSocketIoMonitorFilter : public JSocketFilter {
public:
    explicit JSocketIoMonitorFilter(const std::shared_ptr<ISocketEventMonitor>& monitor) : _monitor(monitor) {}

    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;
    VrResult flush() override;
    VrResultCode hasPendingOutput() override;

private:
    std::shared_ptr<ISocketEventMonitor> _monitor;
};

}  // namespace jscheduler
}  // namespace sockets
