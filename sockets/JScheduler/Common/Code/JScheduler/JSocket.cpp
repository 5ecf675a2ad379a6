/*
 * Wraps one non-blocking descriptor and gives it timed connects, reads and writes. read, write,
 * flush, monitor, shutdown and close go to _head, the top of a filter chain whose bottom is the
 * terminal filter made in the constructor, while the _raw and _wait methods work on the descriptor
 * itself. readLine and takeWaitingInput keep bytes in _readAhead that later reads must use up
 * first, and pushFilter moves them into the chain. Time-outs share one scale: 0 waits without
 * limit, -1 only looks, a positive value is milliseconds. create comes first, then connect.
 */
#include "JSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "IScheduler.h"
#include "ISocketEvent.h"
#include "VrLog.h"
#include "VrString.h"
#include "VrThread.h"
#include "VrTime.h"

namespace sockets {
namespace jscheduler {

namespace {

const char* const kRawReadFunction = "VrResult sockets::jscheduler::JSocket::_rawReadImpl(uint8_t *, size_t, size_t &)";
// Upper bound of the pause in _rawWriteImpl after a send that found no room; a nearer deadline
// shortens it.
const vrint32 kBlockedWriteSleepMs = 100;

// The answer may point into buffer, so the caller must keep buffer alive while it uses the text.
const char* systemText(int errorNumber, char* buffer, size_t size) {
    // GNU strerror_r may answer a static text instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, size);
    return text != NULL ? text : "";
}

VrString systemTextString(int errorNumber) {
    char buffer[256];
    return VrString(systemText(errorNumber, buffer, sizeof(buffer)));
}

// Linux has no per-socket SO_NOSIGPIPE: sends use MSG_NOSIGNAL, and a peer that went away must
// not end the process through a write elsewhere either.
void ignoreSigpipe() {
    // The signal disposition belongs to the whole process, so one call is enough, also when
    // several threads create their first sockets together.
    static std::once_flag once;
    std::call_once(once, []() { signal(SIGPIPE, SIG_IGN); });
}

vrint64 monotonicMs() { return static_cast<vrint64>(VrTime::getMonotonicMilliseconds()); }

// Position of the first LF in data[from, end), SIZE_MAX when there is none.
size_t findLineFeed(const uint8_t* data, size_t from, size_t end) {
    // Without this test a from past end would make end - from wrap to a huge size. The answer
    // counts from data, not from the start of the search: for a, b, LF, c, d, LF and from 3 it is
    // 5.
    if (from >= end) return SIZE_MAX;
    const void* found = memchr(data + from, '\n', end - from);
    return found == NULL ? SIZE_MAX : static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
}

}  // namespace

// With text "connect error" and errno 111 on Linux the message begins "connect error[Connection
// refused, err=111]"; without a text it is the system text and the number. The error number is a
// parameter, so it is fixed before the calls made here can change errno.
VrResult makeSocketSystemError(VrResultCode code, const char* text, int errorNumber, const char* file,
                               vrint32 line) {
    char buffer[256];
    const char* sys = systemText(errorNumber, buffer, sizeof(buffer));
    VrString message;
    if (text != NULL)
        (void)message.format("%s[%s, err=%d]", text, sys, errorNumber);
    else
        (void)message.format("%s, err=%d", sys, errorNumber);
    VrBoundedString location;
    vrFormatLocation(location, NULL, file, line);
    // The finished message is an argument of a fixed format, so a percent sign in it is not taken
    // for a conversion.
    return VrResult(code, "%s in %s", message.c_str(), location.c_str());
}

// A macro, so that __FILE__ and __LINE__ name the failing statement. SOCKET_FAILURE is for
// failures that have no errno to tell.
#define SOCKET_ERROR(code, text, err) makeSocketSystemError((code), (text), (err), __FILE__, __LINE__)
#define SOCKET_FAILURE(code, text) VrResult((code), (text), __FILE__, __LINE__, NULL)

// ---------------------------------------------------------------------------------------------
// Addresses

void clearSockAddr(sockaddr_storage& address) { memset(&address, 0, sizeof(address)); }

// The port is given in host order and converted here; the address bytes are copied as they are, so
// ip must already be in network order.
void makeSockAddrIpv4(sockaddr_storage& address, IPV4 ip, uint16_t port) {
    clearSockAddr(address);
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    memcpy(&in->sin_addr, &ip, sizeof(ip));
}

void makeSockAddrIpv6(sockaddr_storage& address, const IPV6& ip, uint16_t port) {
    clearSockAddr(address);
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    memcpy(&in6->sin6_addr, ip.bytes, sizeof(ip.bytes));
}

int getSockAddrFamily(const sockaddr_storage& address) { return address.ss_family; }

uint16_t getSockAddrPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// The kernel expects the length that fits the family, on Linux 16 bytes for IPv4 and 28 for IPv6,
// rather than the size of the whole storage.
socklen_t getSockAddrLength(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (address.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return sizeof(sockaddr_storage);
}

VrString sockAddrToString(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        IPV4 ip;
        memcpy(&ip, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, sizeof(ip));
        return JDnsUtil::ipv4ToString(ip);
    }
    if (address.ss_family == AF_INET6) {
        IPV6 ip;
        memcpy(ip.bytes, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, sizeof(ip.bytes));
        return JDnsUtil::ipv6ToString(ip);
    }
    return VrString("<unknown>");
}

// ---------------------------------------------------------------------------------------------
// Life

JSocket::JSocket()
    : _flags(0),
      _descriptor(-1),
      _stream(true),
      _endOfStream(false),
      _connectPending(false),
      _skippingLine(false),
      _readAheadEnd(0),
      _readAheadPos(0),
      _ioTimeout(0),
      _waitError(0),
      _connectError(0) {
    // A failed allocation does not stop the construction: readLine and takeWaitingInput test the
    // size and answer eNoMemory, while read works with an empty read-ahead.
    if (_readAhead.resize(kReadAheadSize) != VrError::eNoError)
        vrLog(3, NULL, NULL, "Cannot allocate the socket's read-ahead");
    // The filter gets a plain pointer back to this socket, so it must not be used once the socket
    // is gone.
    _head = std::make_shared<JSocketTerminalFilter>(this);
}

JSocket::~JSocket() {
    // The chain is closed while the members are still whole, and _eventMonitor is released last,
    // so a _closeDescriptor reached on the way can still report to it.
    if (_head) _head->close();
    _readThrottle.reset();
    _writeThrottle.reset();
    _head.reset();
    _eventMonitor.reset();
}

// Also drops a pending connect, a line being skipped and read-ahead bytes, so nothing of an
// earlier connection is read as input of the new one. Filters pushed before stay in the chain.
VrResult JSocket::create(int family, bool stream) {
    // A second create would leak the open descriptor.
    if (_descriptor >= 0) return SOCKET_FAILURE(VrError::eBadState, "Socket already open");
    ignoreSigpipe();
    // SOCK_CLOEXEC takes effect in the same call, so a program started by another thread cannot
    // inherit the descriptor in between.
    _descriptor = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (_descriptor < 0) return SOCKET_ERROR(VrNetworkError::eSocketError, NULL, errno);
    _stream = stream;
    _connectPending = false;
    _skippingLine = false;
    _readAheadEnd = 0;
    _readAheadPos = 0;
    VrResult r = _initialize();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult JSocket::_initialize() {
    if (_descriptor < 0) return SOCKET_ERROR(VrNetworkError::eSocketError, NULL, EBADF);
    if (_eventMonitor) _eventMonitor->onSocketCreated(*this);
    // All waiting is done by poll in _wait; a blocking recv or send could outlast the time-out.
    int on = 1;
    if (::ioctl(_descriptor, FIONBIO, &on) != 0) return SOCKET_ERROR(VrNetworkError::eSocketError, NULL, errno);
    _endOfStream = false;
    return VrResult(VrError::eNoError);
}

void JSocket::close() {
    // The caller hears of nothing after its close, not even from a ready task already queued:
    // a filter may keep the descriptor open a while (a WebSocket close reads on until the
    // server's end).
    ++_monitorCalls;
    // Without a scheduler _queueReady does nothing, so reads made while the chain closes queue no
    // new ready task.
    _readScheduler = NULL;
    _readListener.reset();
    if (_head) _head->close();
}

void JSocket::shutdown(int how) {
    if (_head) _head->shutdown(how);
}

void JSocket::_closeDescriptor() {
    if (_descriptor < 0) return;
    // Told while _descriptor still holds the open number. A second call returns above, so it is
    // not told again from here.
    if (_eventMonitor) _eventMonitor->onClosed();
    ::close(_descriptor);
    // The kernel may give the old number to another file at once; -1 is what the other methods and
    // JSelectMonitor take for a closed socket.
    _descriptor = -1;
    // Nothing is watched any more; the scheduler may go before this socket.
    _readScheduler = NULL;
    _readListener.reset();
}

// The descriptor stays open and _descriptor keeps its number; _closeDescriptor is still needed to
// release it.
void JSocket::_shutdownDescriptor(int how) {
    if (_descriptor < 0) return;
    if (_eventMonitor) _eventMonitor->onClosed();
    ::shutdown(_descriptor, how);
}

// ---------------------------------------------------------------------------------------------
// Waiting

VrResult JSocket::_waitReadable(vrint32 timeoutMs) { return _wait(false, timeoutMs); }

VrResult JSocket::_waitWritable(vrint32 timeoutMs) { return _wait(true, timeoutMs); }

// One-descriptor wait. poll rather than select: a descriptor number past 1023 must not write
// beyond a select set. Readiness is read as select reports it (errors count as ready).
VrResult JSocket::_wait(bool forWrite, vrint32 timeoutMs) {
    // _waitError hands the errno to _waitConnectedImpl. It is cleared first, so a time-out does
    // not show the error of an older wait.
    _waitError = 0;
    if (_descriptor < 0) {
        _waitError = EBADF;
        return SOCKET_ERROR(VrError::eEnd, NULL, EBADF);
    }
    if (timeoutMs < -1) return VrResult(VrError::eTimeout);

    struct pollfd entry;
    entry.fd = _descriptor;
    entry.events = forWrite ? POLLOUT : POLLIN;
    entry.revents = 0;

    int count;
    // The scale is the reverse of poll's: 0 here becomes poll's -1, a wait without limit, and -1
    // here becomes poll's 0, a mere look. Passing timeoutMs straight to poll would swap the two.
    if (timeoutMs == 0) {
        do {
            count = ::poll(&entry, 1, -1);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            _waitError = errno;
            return SOCKET_ERROR(VrError::eIOError, NULL, _waitError);
        }
    } else if (timeoutMs == -1) {
        count = ::poll(&entry, 1, 0);
        if (count < 0) {
            _waitError = errno;
            return SOCKET_ERROR(VrError::eIOError, NULL, _waitError);
        }
    } else {
        // A poll ended by a signal goes on with the rest of the time: with 500 ms allowed and a
        // signal after 200, the next poll gets 300, so signals cannot stretch the wait.
        const vrint64 start = monotonicMs();
        vrint32 left = timeoutMs;
        for (;;) {
            count = ::poll(&entry, 1, left);
            if (count >= 0) break;
            if (errno != EINTR) {
                _waitError = errno;
                return SOCKET_ERROR(VrError::eIOError, NULL, _waitError);
            }
            vrint64 remaining = start + timeoutMs - monotonicMs();
            if (remaining <= 0) return VrResult(VrError::eTimeout);
            left = static_cast<vrint32>(remaining);
        }
    }

    if (count == 0) return VrResult(VrError::eTimeout);
    // poll does not fail for a number that is not open but flags it in revents; it is turned into
    // EBADF here.
    if (entry.revents & POLLNVAL) {
        _waitError = EBADF;
        return SOCKET_ERROR(VrError::eIOError, NULL, EBADF);
    }
    // poll sets the error and hang-up bits unasked. They count as ready, so the recv or send that
    // follows meets the real cause.
    const short ready = forWrite ? (POLLOUT | POLLERR | POLLHUP) : (POLLIN | POLLERR | POLLHUP | POLLRDHUP);
    if (entry.revents & ready) return VrResult(VrError::eNoError);
    return SOCKET_FAILURE(VrError::eUnexpected, forWrite ? "Unexpected return from socket write select"
                                                         : "Unexpected return from socket read select");
}

// Bytes in the read-ahead have already left the kernel, so poll would not see them. Input held
// inside a filter is not looked at here; hasUnreadInput does that.
VrResult JSocket::waitForData(vrint32 timeoutMs) {
    if (_readAheadEnd > _readAheadPos) return VrResult(VrError::eNoError);
    return _waitReadable(timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Connecting

VrResult JSocket::_waitConnectedImpl(vrint32 timeoutMs, int& systemError) {
    systemError = 0;
    VrResult r = _waitWritable(timeoutMs);
    // Returned unwrapped, because connect tells a time-out from a failure by the code.
    if (r.isError()) {
        systemError = _waitError;
        return r;
    }
    // A failed connect is ready too; its cause is the pending error, not getpeername's ENOTCONN.
    int pending = _takePendingError();
    if (pending != 0) {
        systemError = pending;
        return SOCKET_ERROR(VrError::eIOError, NULL, pending);
    }
    // Writable and free of a pending error is not yet proof of a connection; getpeername succeeds
    // only when there is a peer.
    sockaddr_storage peer;
    clearSockAddr(peer);
    socklen_t length = sizeof(peer);
    if (::getpeername(_descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        systemError = errno;
        return SOCKET_ERROR(VrError::eIOError, NULL, systemError);
    }
    return VrResult(VrError::eNoError);
}

VrResult JSocket::waitConnected(vrint32 timeoutMs) {
    int systemError = 0;
    return _waitConnectedImpl(timeoutMs, systemError);
}

// The descriptor is non-blocking, so ::connect usually answers EINPROGRESS and the outcome comes
// from the wait. An immediate success takes the same path, so onConnecting and onConnected are
// told in the same order.
VrResult JSocket::connect(const sockaddr_storage& address, vrint32 timeoutMs) {
    // _takePendingError answers the kept error, so one left by an earlier attempt would make this
    // attempt fail.
    _connectError = 0;
    if (::connect(_descriptor, reinterpret_cast<const sockaddr*>(&address), getSockAddrLength(address)) != 0) {
        int err = errno;
        // EINPROGRESS, EALREADY and EINTR leave an attempt running in the kernel, so they lead to
        // the wait and not to an error.
        if (err != EAGAIN && err != EINPROGRESS && err != EALREADY && err != EINTR) {
            // After EINVAL the descriptor is given up; a further attempt needs create first, which
            // refuses while a descriptor is open.
            if (err == EINVAL && _descriptor >= 0) {
                ::close(_descriptor);
                _descriptor = -1;
            }
            return SOCKET_ERROR(VrNetworkError::eConnectError, NULL, err);
        }
    }
    if (_eventMonitor) _eventMonitor->onConnecting(address);

    int systemError = 0;
    VrResult r = _waitConnectedImpl(timeoutMs, systemError);
    if (r.getCode() == VrError::eNoError) {
        if (_eventMonitor) _eventMonitor->onConnected();
        return r;
    }
    if (r.getCode() == VrError::eTimeout) {
        // The attempt is not cancelled: the descriptor stays open, and JSelectMonitor calls
        // _finishConnect before it hands a pending socket's event to the listener.
        _connectPending = true;
        return SOCKET_FAILURE(VrError::eTimeout, "connect timed out");
    }
    return SOCKET_ERROR(VrNetworkError::eConnectError, "connect error", systemError);
}

// Reading SO_ERROR clears it, and the monitor reads it before the socket's owner does: a failed
// connect's error is kept so that every later reader still finds it.
int JSocket::_takePendingError() {
    int pending = 0;
    socklen_t size = sizeof(pending);
    // A getsockopt that fails counts as a pending error with its own errno, so an unusable
    // descriptor does not pass for a connected one.
    if (::getsockopt(_descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
    if (pending != 0) _connectError = pending;
    return _connectError;
}

void JSocket::_finishConnect() {
    // Cleared before the outcome is known, so this is done once for a connect that timed out. A
    // failure is not announced here; it stays in _connectError, where getOption with eOptionError
    // finds it.
    _connectPending = false;
    if (_descriptor < 0) return;
    if (_takePendingError() != 0) return;
    sockaddr_storage peer;
    clearSockAddr(peer);
    socklen_t length = sizeof(peer);
    if (::getpeername(_descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && _eventMonitor)
        _eventMonitor->onConnected();
}

// ---------------------------------------------------------------------------------------------
// Raw I/O

VrResult JSocket::_rawReadImpl(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    // The end is remembered: later calls answer eEnd without touching the descriptor, until
    // _initialize clears the mark for a new one.
    if (_endOfStream) return VrResult(VrError::eEnd);
    // Descriptor 0 is a valid descriptor.
    if (_descriptor < 0) return SOCKET_FAILURE(VrNetworkError::eSocketError, "Socket closed");
    // recv of 0 bytes answers 0, which must not read as the peer's close.
    if (length == 0) return VrResult(VrError::eNoError);
    if (buffer == NULL) return SOCKET_FAILURE(VrError::eBadParameter, "No read buffer");

    VrResult waited = _waitReadable(_ioTimeout);
    if (waited.isError()) return waited;

    ssize_t n;
    do {
        n = ::recv(_descriptor, buffer, length, 0);
    } while (n < 0 && errno == EINTR);

    // With a length above 0, a recv of 0 bytes means that the peer closed its side of the stream.
    if (n == 0) {
        _endOfStream = true;
        vrLog(0, kRawReadFunction, NULL, "%s: Connection closed by peer (read 0 bytes)", kRawReadFunction);
        return VrResult(VrError::eEnd);
    }
    if (n > 0) {
        if (static_cast<size_t>(n) > length) {
            vrLog(3, NULL, NULL, "Socket reported %d bytes read, when only %d bytes requested", static_cast<int>(n),
                  static_cast<int>(length));
            VrString text;
            (void)text.format("Socket reported %d bytes read, when only %d bytes requested", static_cast<int>(n),
                              static_cast<int>(length));
            return SOCKET_ERROR(VrError::eIOError, text.c_str(), errno);
        }
        read = static_cast<size_t>(n);
        return VrResult(VrError::eNoError);
    }
    // Copied at once, since the calls below may change errno.
    int err = errno;
    // Nothing there after all (a look that raced another reader, or a spurious wake-up).
    if (err == EAGAIN || err == EWOULDBLOCK) return VrResult(VrError::eTimeout);
    if (err == ECONNRESET || err == EPIPE) _peerReset = true;
    if (_eventMonitor) _eventMonitor->onReadError(err, systemTextString(err));
    return SOCKET_ERROR(VrError::eIOError, NULL, err);
}

// Sends first and waits only when bytes are left. With _ioTimeout 0 or above it goes on until all
// bytes are out, an error occurs or the deadline passes; with -1 it stops after one successful
// send, so eNoError may come with fewer bytes than length. The caller must go by written.
VrResult JSocket::_rawWriteImpl(const char* data, size_t length, size_t& written) {
    written = 0;
    if (_descriptor < 0) return SOCKET_ERROR(VrError::eIOError, "Socket closed", EBADF);
    // Nothing to send answers eTimeout, so eNoError from this method means that at least one byte
    // went out.
    if (length == 0) return VrResult(VrError::eTimeout);
    if (data == NULL) return SOCKET_FAILURE(VrError::eBadParameter, "No data to write");

    // One deadline for the whole call: a peer that drains slowly must not stretch it.
    const vrint32 timeout = _ioTimeout;
    const vrint64 deadline = timeout > 0 ? monotonicMs() + timeout : 0;
    auto waitForRoom = [&]() -> VrResult {
        // 0 is passed on as it is and waits without limit. For that reason a spent deadline must
        // answer here: a rest of 0 handed to _waitWritable would wait forever.
        if (timeout <= 0) return _waitWritable(timeout);
        vrint64 left = deadline - monotonicMs();
        if (left <= 0) return VrResult(VrError::eTimeout);
        return _waitWritable(static_cast<vrint32>(left));
    };

    size_t sent = 0;
    VrResult waited;
    for (;;) {
        ssize_t n = ::send(_descriptor, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent >= length || timeout == -1) {
                written = sent;
                return VrResult(VrError::eNoError);
            }
            waited = waitForRoom();
            if (waited.isError()) break;
            continue;
        }
        if (n != -1) {
            written = sent;
            return SOCKET_FAILURE(VrError::eUnexpected, "Unexpected return from socket send");
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (timeout == -1) {
                written = sent;
                return VrResult(sent > 0 ? VrError::eNoError : VrError::eTimeout);
            }
            // The pause is cut to the time left: with 250 ms allowed and 210 gone it is 40 ms, not
            // 100. The wait after it then finds the deadline spent and ends the call.
            vrint32 pause = kBlockedWriteSleepMs;
            if (timeout > 0) {
                vrint64 left = deadline - monotonicMs();
                if (left < pause) pause = left > 0 ? static_cast<vrint32>(left) : 0;
            }
            if (pause > 0) (void)VrThread::sleep(static_cast<vruint32>(pause));
            waited = waitForRoom();
            if (waited.isError()) break;
            continue;
        }
        written = sent;
        if (err == ECONNRESET || err == EPIPE) _peerReset = true;
        if (_eventMonitor) _eventMonitor->onWriteError(err, systemTextString(err));
        // A reset gets a code of its own, so callers can tell it from other write errors; EPIPE
        // stays an eIOError.
        if (err == ECONNRESET) return SOCKET_FAILURE(VrError::eUserCanceled, "Connection reset by peer");
        return SOCKET_ERROR(VrError::eIOError, "Socket write failed", err);
    }

    // The bytes that went out are reported, so a caller never sends them twice.
    written = sent;
    // A time-out keeps its code and tells the progress, such as 300 of 1000 bytes; another failed
    // wait is wrapped with its cause.
    if (waited.getCode() == VrError::eTimeout) {
        VrString text;
        (void)text.format("Timed out while sending, %d of %d bytes sent", static_cast<int>(sent),
                          static_cast<int>(length));
        return SOCKET_FAILURE(VrError::eTimeout, text.c_str());
    }
    return VrResult(waited, "Socket write failed waiting for buffer space", __FILE__, __LINE__, NULL);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing through the chain

VrResult JSocket::read(uint8_t* buffer, size_t length, size_t& read) {
    read = 0;
    if (buffer == NULL && length > 0) return SOCKET_FAILURE(VrError::eBadParameter, "No read buffer");
    size_t fromAhead = 0;
    // Kept bytes come first or the stream would be out of order. With 10 bytes kept and a length
    // of 100, 10 are copied and the chain is asked for up to 90.
    if (_readAheadEnd > _readAheadPos && length > 0) {
        size_t available = _readAheadEnd - _readAheadPos;
        fromAhead = length < available ? length : available;
        memcpy(buffer, _readAhead.getData() + _readAheadPos, fromAhead);
        _readAheadPos += fromAhead;
        if (_readAheadPos >= _readAheadEnd) _readAheadPos = _readAheadEnd = 0;
    }
    // Also the way out for a length of 0, so the chain is not asked for nothing.
    if (fromAhead == length) {
        read = fromAhead;
        return VrResult(VrError::eNoError);
    }
    size_t fromChain = 0;
    VrResult r = _head->read(buffer + fromAhead, length - fromAhead, fromChain);
    // Only bytes from the chain are counted: those in the read-ahead were counted when readLine,
    // _skipLongLine or takeWaitingInput fetched them.
    _bytesReceived += fromChain;
    if (r.getCode() == VrError::eEnd) _chainEnded = true;
    if (r.getCode() == VrError::eNoError) {
        read = fromAhead + fromChain;
        return r;
    }
    if (r.getCode() == VrError::eTooLong) {
        if (fromAhead > 0) {
            read = fromAhead;
            return VrResult(VrError::eNoError);
        }
        read = fromChain;
        return r;
    }
    // The copied bytes have left the read-ahead, so they are delivered as a success and not lost
    // behind an end, a time-out or an error of the chain. The next read asks the chain again.
    if (fromAhead > 0) {
        read = fromAhead;
        return VrResult(VrError::eNoError);
    }
    // A filter that stops early (a bounded WebSocket read) may keep input the descriptor no
    // longer shows: a reader that reads until 2024 must still hear of it.
    if (r.getCode() == VrError::eTimeout && _readScheduler != NULL && _head->hasPendingInput() == VrStatus::eYes)
        _queueReady();
    return r;
}

VrResult JSocket::write(const uint8_t* data, size_t length, size_t& written) {
    written = 0;
    return _head->write(data, length, written);
}

VrResult JSocket::flush() { return _head->flush(); }

// Calls the listener as a readable event would, unless a later monitor call changed the
// registration. Holds neither the socket nor the listener: either may go first.
class JSocket::ReadyTask : public ISchedulerTask {
public:
    ReadyTask(const std::weak_ptr<JSocket>& socket, const std::weak_ptr<ISocketEvent>& listener, vruint64 call)
        : _socket(socket), _listener(listener), _call(call) {}
    void executeTask(IScheduler*) override {
        std::shared_ptr<JSocket> socket = _socket.lock();
        std::shared_ptr<ISocketEvent> listener = _listener.lock();
        // Done before the listener is called, so that a read inside the callback can queue the
        // next ready task.
        if (socket && socket->_readyCall == _call) socket->_readyCall = 0;
        // The numbers differ once monitor or close was called after the task was queued; the event
        // then belongs to an outdated registration and is dropped.
        if (socket && listener && socket->_monitorCalls == _call) listener->handleSocketEvent(socket, kReadableMask);
    }
    static const uint32_t kReadableMask = 2;

private:
    std::weak_ptr<JSocket> _socket;
    std::weak_ptr<ISocketEvent> _listener;
    vruint64 _call;
};

VrResult JSocket::monitor(IScheduler* scheduler, uint32_t mask, const std::weak_ptr<ISocketEvent>& listener) {
    ++_monitorCalls;
    // Both stay empty unless the new registration succeeds and asks for readable events, so after
    // a removal or a failure _queueReady has nobody to call.
    _readScheduler = NULL;
    _readListener.reset();
    VrResult r = _head->monitor(scheduler, mask, listener);
    // Bytes or an end of stream kept by the line reader or a filter (a TLS close_notify on an
    // open connection) make no descriptor readable: the listener hears of them from a timed
    // task instead (a posted one would run in the same pass, again and again).
    if (r.isError() || scheduler == NULL || !(mask & ReadyTask::kReadableMask) || listener.expired()) return r;
    _readScheduler = scheduler;
    _readListener = listener;
    if (getReadAheadCount() == 0 && _head->hasPendingInput() != VrStatus::eYes) return r;
    _queueReady();
    return r;
}

void JSocket::_queueReady() {
    // One task at a time for each registration: in registration 7 the first call sets _readyCall
    // to 7, and further calls return here until the task has run and set it back to 0.
    if (_readScheduler == NULL || _readyCall == _monitorCalls) return;
    std::shared_ptr<ISchedulerTask> task(new (std::nothrow) ReadyTask(weak_from_this(), _readListener, _monitorCalls));
    if (!task) return;
    _readyCall = _monitorCalls;
    _readScheduler->addTimedTask(task, 1);
}

// Drops the rest of an over-long line through its LF.
VrResult JSocket::_skipLongLine(bool* endOfData) {
    uint8_t* data = _readAhead.getData();
    for (;;) {
        const size_t lineFeed = findLineFeed(data, _readAheadPos, _readAheadEnd);
        if (lineFeed != SIZE_MAX) {
            // Bytes after the LF belong to the next line and stay in place for readLine.
            _readAheadPos = lineFeed + 1;
            if (_readAheadPos >= _readAheadEnd) _readAheadPos = _readAheadEnd = 0;
            _skippingLine = false;
            return VrResult(VrError::eNoError);
        }
        // No LF here, so the whole content is part of the long line and its space can be reused.
        _readAheadPos = _readAheadEnd = 0;
        size_t n = 0;
        VrResult r = _head->read(data, kReadAheadSize, n);
        _bytesReceived += n;
        if (r.getCode() == VrError::eEnd) {
            _chainEnded = true;
            _skippingLine = false;
            if (endOfData != NULL) *endOfData = true;
            return r;
        }
        // _skippingLine stays set, so after a time-out the next readLine goes on dropping instead
        // of taking the rest for a new line.
        if (r.getCode() != VrError::eNoError) return r;
        // An empty success would repeat this loop without progress, so it is answered as a
        // time-out.
        if (n == 0) return VrResult(VrError::eTimeout);
        _readAheadEnd = n;
    }
}

// Answers one line as a terminated text without its line end, while consumed counts every byte
// taken: "abc" with CR and LF gives textOut 3 and consumed 5. When the chain times out in the
// middle of a line, the part read so far stays in the read-ahead with consumed 0, and the next
// call completes it.
VrResult JSocket::readLine(char* buffer, size_t bufferSize, size_t& consumed, bool* endOfData,
                          size_t* textOut) {
    consumed = 0;
    if (textOut != NULL) *textOut = 0;
    if (buffer == NULL || bufferSize == 0) return SOCKET_FAILURE(VrError::eBadParameter, "No line buffer");
    buffer[0] = '\0';
    if (endOfData != NULL) *endOfData = false;
    if (_readAhead.getSize() < kReadAheadSize) return SOCKET_FAILURE(VrError::eNoMemory, "No read-ahead");
    if (_readAheadEnd <= _readAheadPos) _readAheadPos = _readAheadEnd = 0;

    if (_skippingLine) {
        VrResult r = _skipLongLine(endOfData);
        if (r.getCode() != VrError::eNoError) return r;
    }

    uint8_t* data = _readAhead.getData();
    size_t lineFeed = findLineFeed(data, _readAheadPos, _readAheadEnd);

    bool atEnd = false;
    if (lineFeed == SIZE_MAX) {
        // Moved to the front so that the line can use the whole read-ahead, however far in it
        // began.
        if (_readAheadPos > 0) {
            memmove(data, data + _readAheadPos, _readAheadEnd - _readAheadPos);
            _readAheadEnd -= _readAheadPos;
            _readAheadPos = 0;
        }
        while (_readAheadEnd < kReadAheadSize) {
            size_t n = 0;
            VrResult r = _head->read(data + _readAheadEnd, kReadAheadSize - _readAheadEnd, n);
            _bytesReceived += n;
            if (r.getCode() == VrError::eEnd) {
                _chainEnded = true;
                atEnd = true;
                break;
            }
            if (r.getCode() != VrError::eNoError) return r;
            if (n == 0) return VrResult(VrError::eTimeout);
            // Only the new bytes are searched; the earlier ones are known to hold no LF.
            const size_t from = _readAheadEnd;
            _readAheadEnd += n;
            lineFeed = findLineFeed(data, from, _readAheadEnd);
            if (lineFeed != SIZE_MAX) break;
        }
        if (lineFeed == SIZE_MAX && !atEnd) {
            // A full read-ahead without LF: refused, not handed out in pieces; the rest of the
            // line is dropped by the next calls.
            consumed = _readAheadEnd;
            _readAheadPos = _readAheadEnd = 0;
            _skippingLine = true;
            return SOCKET_FAILURE(VrError::eTooLong, "Line longer than the read-ahead");
        }
    }

    // Without an LF the stream has ended, and what is left counts as the last line: "abc" gives
    // consumed 3 and eNoError with endOfData set, and the next call, finding nothing more, answers
    // eEnd.
    const size_t lineEnd = lineFeed != SIZE_MAX ? lineFeed : _readAheadEnd;
    size_t lineLength = lineEnd - _readAheadPos;
    // The length test keeps lineEnd - 1 inside this line when it is empty. Just one CR before the
    // line end is removed; others remain in the text.
    const bool droppedCr = lineLength > 0 && data[lineEnd - 1] == '\r';
    const size_t textLength = lineLength - (droppedCr ? 1 : 0);
    const size_t total = lineLength + (lineFeed != SIZE_MAX ? 1 : 0);

    if (atEnd && endOfData != NULL) *endOfData = true;
    // One byte is kept for the terminator, so three characters need a bufferSize of 4. A line that
    // does not fit is dropped whole, and the next call starts with the line after it.
    if (textLength > bufferSize - 1) {
        consumed = total;
        _readAheadPos += total;
        if (_readAheadPos >= _readAheadEnd) _readAheadPos = _readAheadEnd = 0;
        return SOCKET_FAILURE(VrError::eTooLong, "Line longer than the line buffer");
    }
    memcpy(buffer, data + _readAheadPos, textLength);
    buffer[textLength] = '\0';
    if (textOut != NULL) *textOut = textLength;
    consumed = total;
    _readAheadPos += total;
    if (_readAheadPos >= _readAheadEnd) _readAheadPos = _readAheadEnd = 0;
    // An empty line has consumed its LF, so it counts 1 and is not mistaken for the end.
    if (atEnd && consumed == 0) return VrResult(VrError::eEnd);
    return VrResult(VrError::eNoError);
}

VrResult JSocket::takeWaitingInput(size_t& held) {
    held = getReadAheadCount();
    if (_readAhead.getSize() < kReadAheadSize) return SOCKET_FAILURE(VrError::eNoMemory, "No read-ahead");
    if (_readAheadEnd <= _readAheadPos) _readAheadPos = _readAheadEnd = 0;
    uint8_t* data = _readAhead.getData();
    if (_readAheadPos > 0) {
        memmove(data, data + _readAheadPos, _readAheadEnd - _readAheadPos);
        _readAheadEnd -= _readAheadPos;
        _readAheadPos = 0;
    }
    // Without room the chain is not read; held, then equal to kReadAheadSize, tells the caller why
    // nothing more came.
    if (_readAheadEnd >= kReadAheadSize) return VrResult(VrError::eTimeout);
    size_t n = 0;
    VrResult r = _head->read(data + _readAheadEnd, kReadAheadSize - _readAheadEnd, n);
    _bytesReceived += n;
    // Added before the code is looked at, so bytes that arrive together with an end or an error
    // are kept and counted in held.
    _readAheadEnd += n;
    held = getReadAheadCount();
    if (r.getCode() == VrError::eEnd) _chainEnded = true;
    if (r.getCode() == VrError::eNoError && n == 0) return VrResult(VrError::eTimeout);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Filters, monitor, options

bool JSocket::hasUnreadInput() {
    // Input can sit in three places: the read-ahead, a filter and the kernel. The first two must
    // be asked separately, since bytes already taken from the descriptor no longer make it
    // readable.
    if (getReadAheadCount() > 0) return true;
    if (_head && _head->hasPendingInput() == VrStatus::eYes) return true;
    if (_descriptor < 0) return false;
    // A look without waiting; readiness as select reports it (the end and errors included).
    return _waitReadable(-1).getCode() == VrError::eNoError;
}

// Bytes the line reader read ahead reach the new filter first.
void JSocket::_placeReadAhead() {
    if (_readAheadEnd <= _readAheadPos) {
        _readAheadPos = _readAheadEnd = 0;
        return;
    }
    auto buffering = std::make_shared<JSocketBufferingFilter>(_readAhead.getData() + _readAheadPos,
                                                              _readAheadEnd - _readAheadPos);
    buffering->setNext(_head);
    _head = buffering;
    // The bytes belong to the buffering filter now; left here as well, they would be delivered
    // twice.
    _readAheadPos = _readAheadEnd = 0;
}

// _placeReadAhead may change _head, so it must run before setNext. The order from the top is then
// the new filter, the kept bytes, the former chain; a TLS filter pushed after a proxy's reply thus
// gets TLS bytes that were read along with the reply.
void JSocket::pushFilter(const std::shared_ptr<JSocketFilter>& filter) {
    if (!filter) return;
    _placeReadAhead();
    filter->setNext(_head);
    _head = filter;
}

void JSocket::setEventMonitor(const std::shared_ptr<ISocketEventMonitor>& monitor) {
    _eventMonitor = monitor;
    // The filter goes on top of the present chain, so it sees data as it passes there; filters
    // pushed later sit above it.
    if (monitor) pushFilter(std::make_shared<JSocketIoMonitorFilter>(monitor));
}

void JSocket::setOption(int option, int value) {
    switch (option) {
    case eOptionNoDelay:
        (void)::setsockopt(_descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
        break;
    case eOptionLinger: {
        struct linger l;
        // A negative value turns lingering off, 5 sets five seconds, and 0 turns it on without
        // time, which makes a TCP close drop unsent data and reset the connection.
        l.l_onoff = value < 0 ? 0 : 1;
        l.l_linger = value < 0 ? 0 : value;
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        break;
    }
    case eOptionReuseAddr:
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
        break;
    case eOptionKeepAlive:
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
        break;
    case eOptionIoTimeout:
        // Kept in the socket and not set on the descriptor; _rawReadImpl and _rawWriteImpl use it
        // from their next call on.
        _ioTimeout = value;
        break;
    case eOptionSendBuffer:
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
        break;
    case eOptionReusePort:
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value));
        break;
    case eOptionBroadcast:
        (void)::setsockopt(_descriptor, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
        break;
    default:
        break;
    }
}

vrint64 JSocket::getOption(int option) {
    int level = SOL_SOCKET;
    int name;
    switch (option) {
    case eOptionNoDelay:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        break;
    case eOptionLinger: {
        struct linger l;
        memset(&l, 0, sizeof(l));
        socklen_t size = sizeof(l);
        if (::getsockopt(_descriptor, SOL_SOCKET, SO_LINGER, &l, &size) != 0) return 0;
        // Mirrors setOption: -1 stands for lingering turned off, which keeps it apart from a
        // linger time of 0.
        return l.l_onoff ? l.l_linger : -1;
    }
    case eOptionReuseAddr:
        name = SO_REUSEADDR;
        break;
    case eOptionKeepAlive:
        name = SO_KEEPALIVE;
        break;
    case eOptionIoTimeout:
        return _ioTimeout;
    // Linux doubles the size it is given, so the value read here differs from the one set.
    case eOptionSendBuffer:
        name = SO_SNDBUF;
        break;
    case eOptionReusePort:
        name = SO_REUSEPORT;
        break;
    case eOptionBroadcast:
        name = SO_BROADCAST;
        break;
    case eOptionError:
        // After a close there is no descriptor to ask, yet the kept error of a failed connect can
        // still be read.
        if (_descriptor < 0) return _connectError;
        return _takePendingError();
    default:
        return 0;
    }
    int value = 0;
    socklen_t size = sizeof(value);
    // A failed query answers 0 like an unknown option, so callers cannot tell it from an option
    // that is off.
    if (::getsockopt(_descriptor, level, name, &value, &size) != 0) return 0;
    return value;
}

}  // namespace jscheduler
}  // namespace sockets
