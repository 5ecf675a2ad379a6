#pragma once
// The fast fail-over transport's one thread for opening connections. A request names one path
// of a group (its name and server address), the socket provider bound to that server and the
// listener to tell; the thread connects through the provider, runs the "ffo" handshake on the
// new socket and hands the listener the connected socket with the server's cookie, or the
// failure with the server's wait value. Requests run one at a time, oldest first.
#include <deque>
#include <memory>

#include "IJInetSocketProvider.h"
#include "JSocket.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"
#include "VrThread.h"

namespace comm {
namespace io {
namespace ffo {

class IFFOConnectListener;

class CFFOConnector : public VrThread {
public:
    // Time-outs of one request: the provider's connect, then the wait for the answer line.
    static constexpr vruint32 kConnectTimeoutMs = 10000;
    static constexpr vruint32 kAnswerTimeoutMs = 10000;
    // The wait for the answer looks for a stop request this often.
    static constexpr vruint32 kAnswerSliceMs = 100;
    // What a server may send after its answer line before the handshake fails: half of a first
    // receive window (64 KiB on loopback), so that a server sending without end is caught
    // within the bytes that window lets in, however fast this thread reads.
    static constexpr size_t kMaxDrainBytes = 32 * 1024;

    // One connect request; immutable once queued.
    class ConnectRequest {
    public:
        ConnectRequest(const VrString& name, const VrString& address,
                       const sockets::jinet::ISimpleSocketProviderPtr& provider,
                       const std::shared_ptr<IFFOConnectListener>& listener, const bool* cancelFlag);
        ConnectRequest(const ConnectRequest&) = delete;
        ConnectRequest& operator=(const ConnectRequest&) = delete;

        // Connects, runs the handshake and calls the listener once, on the connector thread.
        void execute() const;

        const VrString& getName() const { return _name; }
        const VrString& getAddress() const { return _address; }
        const sockets::jinet::ISimpleSocketProviderPtr& getProvider() const { return _provider; }

    private:
        VrResult handshake(sockets::jscheduler::JSocketPtr& socket, vrint32& cookie, vrint32& wait) const;
        VrResult readAnswer(const sockets::jscheduler::JSocketPtr& socket, char* line, size_t size) const;
        VrResult drain(const sockets::jscheduler::JSocketPtr& socket, char* buffer, size_t size) const;
        bool cancelled() const;

        VrString _name;
        VrString _address;
        sockets::jinet::ISimpleSocketProviderPtr _provider;
        std::shared_ptr<IFFOConnectListener> _listener;
        // The connector's stop flag: set by requestStop, read by the provider's connect.
        const bool* _cancelFlag;
    };

    // Starts the thread ("FFOConnectThread") at once.
    CFFOConnector();
    // Stops the thread (a running request ends with 2028 within about 100 ms) and joins it;
    // requests still queued are released without being executed.
    ~CFFOConnector() override;

    // Any thread. 2021 for an empty provider or listener (nothing queued); else 2000.
    VrResult enqueue(const VrString& name, const VrString& address,
                     const sockets::jinet::ISimpleSocketProviderPtr& provider,
                     const std::shared_ptr<IFFOConnectListener>& listener);

    // Also cancels the request in progress.
    VrResult requestStop() override;
    VrResult run() override;

private:
    std::shared_ptr<ConnectRequest> takeFront();

    std::deque<std::shared_ptr<ConnectRequest>> _queue;
    VrThreadMutex _queueMutex;
    VrEvent _requestEvent;
    // Written with atomic stores; the provider's connect polls it as its cancel flag.
    bool _cancelFlag;
};

class IFFOConnectListener {
public:
    virtual ~IFFOConnectListener() {}
    // The socket's I/O time-out is -1: its reads and writes never wait.
    virtual void onConnected(const CFFOConnector::ConnectRequest& request, const VrString& address, vrint32 cookie,
                             const sockets::jscheduler::JSocketPtr& socket) = 0;
    // result's message ends with "Failed to connect to FFO server address: <address> [<name>]";
    // wait is the server's wait value of a busy (2012) or rejecting (2014) answer, else 0.
    virtual void onConnectFailed(const CFFOConnector::ConnectRequest& request, const VrString& address,
                                 const VrResult& result, vrint32 wait) = 0;
};

typedef std::shared_ptr<IFFOConnectListener> IFFOConnectListenerPtr;

}  // namespace ffo
}  // namespace io
}  // namespace comm
