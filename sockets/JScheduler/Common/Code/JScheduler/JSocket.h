#pragma once
// The socket of the whole network stack: a non-blocking BSD descriptor, a chain of filters,
// a line reader with its own read-ahead, an optional event monitor and per-direction throttles.
// Used on one scheduler thread at a time; no locks. Always owned by a shared_ptr.
//
// Time-outs are int32 milliseconds: positive waits up to that long, 0 waits without limit, -1
// looks once without waiting, any other negative value times out at once.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "IIoSocket.h"
#include "ISocketEventMonitor.h"
#include "IStreamThrottle.h"
#include "JDnsUtil.h"
#include "JSocketFilter.h"
#include "VrMemBlock.h"
#include "VrResult.h"

namespace sockets {
namespace jscheduler {

class IScheduler;
class ISocketEvent;

// How the socket reaches its server, filled by the connection layer for the layers above.
struct JSocketConnectionInfo {
    JSocketConnectionInfo() : connectionType(0), proxySource0(0), proxySource1(0), originalDetector(0), proxyIpv4(0), proxyPort(0) {}
    uint32_t connectionType;
    uint32_t proxySource0;
    uint32_t proxySource1;
    uint32_t originalDetector;
    uint32_t proxyIpv4;
    uint16_t proxyPort;
};

class JSocket : public IIoSocket, public std::enable_shared_from_this<JSocket> {
public:
    static const size_t kReadAheadSize = 4096;

    // Options of setOption / getOption.
    enum Option {
        eOptionNoDelay = 1,
        eOptionLinger = 2,     // value < 0 off, else on with value seconds; reads -1 when off
        eOptionReuseAddr = 3,
        eOptionKeepAlive = 4,
        eOptionIoTimeout = 5,  // stored, no system call
        eOptionSendBuffer = 6,
        eOptionReusePort = 7,
        eOptionBroadcast = 8,
        eOptionError = 9       // read only: the pending socket error
    };

    JSocket();
    ~JSocket() override;
    JSocket(const JSocket&) = delete;
    JSocket& operator=(const JSocket&) = delete;

    VrResult create(int family, bool stream);
    VrResult connect(const sockaddr_storage& address, vrint32 timeoutMs);
    VrResult waitConnected(vrint32 timeoutMs);
    VrResult waitForData(vrint32 timeoutMs);

    // IIoSocket
    void close() override;
    VrResult write(const uint8_t* data, size_t length, size_t& written) override;
    VrResult read(uint8_t* buffer, size_t length, size_t& read) override;

    // One line without its CR LF, NUL-terminated in buffer. 2024: no full line yet, nothing
    // consumed. At the end of data the last unterminated line comes with success, then 2014.
    // A line that does not fit the caller's buffer or the read-ahead is refused with 2033 and
    // dropped through its LF (the rest of it is skipped by the following calls).
    // lineLength, when given, receives the length of the text put into buffer: a line that holds
    // a NUL is longer than its C string.
    VrResult readLine(char* buffer, size_t bufferSize, size_t& consumed, bool* endOfData,
                      size_t* lineLength = NULL);
    // Takes what the chain holds for reading now, through its filters (decrypted), into the line
    // reader without waiting, so that later reads get it first: held is what the line reader then
    // holds. 2000 when bytes came, 2024 when none did (or it is full), 2014 at the end of the
    // stream, else the chain's failure.
    VrResult takeWaitingInput(size_t& held);
    VrResult flush();
    // Shuts the descriptor down through the chain without closing it.
    void shutdown(int how);
    // Registers with the scheduler's socket monitor through the chain (ISocketEvent mask bits);
    // mask 0 or an empty listener unregisters.
    VrResult monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener);

    void pushFilter(const std::shared_ptr<JSocketFilter>& filter);
    void setEventMonitor(const std::shared_ptr<ISocketEventMonitor>& monitor);
    const std::shared_ptr<ISocketEventMonitor>& getEventMonitor() const { return _eventMonitor; }

    void setOption(int option, int value);
    vrint64 getOption(int option);
    void addFlags(uint32_t flags) { _flags |= flags; }
    JSocketConnectionInfo& getConnectionInfo() { return _connectionInfo; }
    const JSocketConnectionInfo& getConnectionInfo() const { return _connectionInfo; }
    uint32_t getFlags() const { return _flags; }

    void setReadThrottle(const std::shared_ptr<IStreamThrottle>& throttle) { _readThrottle = throttle; }
    void setWriteThrottle(const std::shared_ptr<IStreamThrottle>& throttle) { _writeThrottle = throttle; }
    std::shared_ptr<IStreamThrottle> getReadThrottle() const { return _readThrottle; }
    std::shared_ptr<IStreamThrottle> getWriteThrottle() const { return _writeThrottle; }

    int getDescriptor() const { return _descriptor; }
    bool isStream() const { return _stream; }
    bool isConnectPending() const { return _connectPending; }
    bool isEndOfStream() const { return _endOfStream; }
    // The peer ended the connection: the end of the stream came (from the descriptor or from a
    // filter, such as a TLS close_notify), or a read or write met a reset or a broken pipe.
    bool isPeerClosed() const { return _endOfStream || _chainEnded || _peerReset; }
    // Bytes this socket has taken from its chain (after its filters, e.g. decrypted), line
    // reader included.
    vruint64 getBytesReceived() const { return _bytesReceived; }
    // Something would answer a read now without waiting: bytes of the line reader, input held
    // in a filter, or a readable descriptor (data, the end of the stream or an error).
    bool hasUnreadInput();
    vrint32 getIoTimeout() const { return _ioTimeout; }
    // Bytes the line reader holds that no caller has taken yet.
    size_t getReadAheadCount() const { return _readAheadEnd - _readAheadPos; }

    // Called by the select monitor when a socket with a pending connect becomes ready.
    void _finishConnect();
    VrResult _waitReadable(vrint32 timeoutMs);
    VrResult _waitWritable(vrint32 timeoutMs);
    // The system calls; used only by the terminal filter.
    VrResult _rawReadImpl(uint8_t* buffer, size_t length, size_t& read);
    VrResult _rawWriteImpl(const char* data, size_t length, size_t& written);
    // Closes or shuts down the descriptor (terminal filter), reporting to the monitor.
    void _closeDescriptor();
    void _shutdownDescriptor(int how);

private:
    VrResult _initialize();
    VrResult _wait(bool forWrite, vrint32 timeoutMs);
    VrResult _waitConnectedImpl(vrint32 timeoutMs, int& systemError);
    // The pending socket error, or the error a failed connect left earlier.
    int _takePendingError();
    void _placeReadAhead();
    VrResult _skipLongLine(bool* endOfData);

    uint32_t _flags;
    JSocketConnectionInfo _connectionInfo;
    int _descriptor;
    bool _stream;
    bool _endOfStream;
    bool _peerReset = false;
    bool _chainEnded = false;
    vruint64 _bytesReceived = 0;
    bool _connectPending;
    // Set while the rest of an over-long line is still to be dropped.
    bool _skippingLine;
    VrMemBlock _readAhead;
    size_t _readAheadEnd;
    size_t _readAheadPos;
    std::shared_ptr<ISocketEventMonitor> _eventMonitor;
    std::shared_ptr<JSocketFilter> _head;
    std::shared_ptr<IStreamThrottle> _readThrottle;
    std::shared_ptr<IStreamThrottle> _writeThrottle;
    vrint32 _ioTimeout;
    // errno of the last failed wait, kept before anything else can change it.
    int _waitError;
    // errno of a failed connect, kept once read (reading SO_ERROR clears it).
    int _connectError;
    // Counts monitor calls: a readiness task for input held above the descriptor (see monitor)
    // acts only while no later call has changed the registration.
    vruint64 _monitorCalls = 0;
    // The registration with readable interest that readiness tasks report to (none: null).
    IScheduler* _readScheduler = NULL;
    std::weak_ptr<ISocketEvent> _readListener;
    // The monitor call whose readiness task is queued, 0 when none is.
    vruint64 _readyCall = 0;
    // Queues one readiness task for the current registration unless one is queued already.
    void _queueReady();
    class ReadyTask;
    friend class ReadyTask;
};

typedef std::shared_ptr<JSocket> JSocketPtr;

// sockaddr_storage helpers (128 bytes; Linux records carry no length byte).
void clearSockAddr(sockaddr_storage& address);
void makeSockAddrIpv4(sockaddr_storage& address, IPV4 ip, uint16_t port);
void makeSockAddrIpv6(sockaddr_storage& address, const IPV6& ip, uint16_t port);
int getSockAddrFamily(const sockaddr_storage& address);
// Host byte order; 0 for a family other than AF_INET and AF_INET6.
uint16_t getSockAddrPort(const sockaddr_storage& address);
socklen_t getSockAddrLength(const sockaddr_storage& address);
// Without the port; "<unknown>" for another family.
VrString sockAddrToString(const sockaddr_storage& address);

// A failure carrying a system error: "text[message, err=N] in <location>".
VrResult makeSocketSystemError(VrResultCode code, const char* text, int errorNumber, const char* file,
                               vrint32 line);

}  // namespace jscheduler
}  // namespace sockets
