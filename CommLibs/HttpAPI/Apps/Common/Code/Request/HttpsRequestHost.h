#pragma once
// One HTTPS connection of a server agent's pool: opened through the server's socket provider, it
// runs one exchange at a time for the request its host manager assigns, then goes back to the
// idle pool or asks to be dropped. While idle it watches its socket and an idle timer, so that a
// connection the server closed, or one idle for 15 minutes, leaves the pool. Scheduler thread
// only; notifications for the application go to the scheduler's "Notify" pool.
#include <cstdint>
#include <memory>
#include "IHttpBandwidthStream.h"
#include "IHttpRequest.h"
#include "IHttpsCoordinator.h"
#include "IHttpsManagedHost.h"
#include "ISocketEvent.h"
#include "JHttpListeners.h"
#include "JStreamThrottle.h"
#include "JTimeoutTask.h"

namespace comm {
namespace http {

class HttpsRequestHost : public IHttpsManagedHost,
                         public IHttpRequestHost,
                         public sockets::jinet::ISocketConnectListener,
                         public sockets::jhttp::IHttpCoordListener,
                         public sockets::jhttp::IHttpBodyListener,
                         public sockets::jscheduler::ISocketEvent,
                         public sockets::jscheduler::JTimeoutHelperT<HttpsRequestHost>,
                         public sockets::jscheduler::JMinTimeoutHelperT<HttpsRequestHost>,
                         public std::enable_shared_from_this<HttpsRequestHost> {
public:
    static const vruint32 kConnectTimeoutMs = 30000;
    static const vruint32 kIdleTimeoutMs = 900000;
    static const vruint32 kIdleBandwidthMs = 15000;
    static const vruint32 kExchangeTimeoutMs = 86400000;
    // An open throttle has no limit: its count only grows on a pooled connection.
    static constexpr uint64_t kOpenGrant = UINT64_MAX;

    HttpsRequestHost(sockets::jscheduler::IScheduler* scheduler,
                     const std::weak_ptr<IHttpsManagedHostListener>& listener,
                     const std::shared_ptr<IHttpsCoordinatorFactory>& coordinatorFactory,
                     const IHttpBandwidthStreamFactoryPtr& bandwidthFactory);
    ~HttpsRequestHost() override;

    // Sets up the bandwidth stream and throttles when the session has a bandwidth factory.
    VrResult init();

    // IHttpsManagedHost
    void connect(const sockets::jinet::IHttpsSocketProviderPtr& provider) override;
    void cancelConnect() override;
    void assignRequest(const IHttpRequestPtr& request) override;
    IHttpRequestPtr getRequest() override { return _request; }
    void cancelRequest() override;
    void park() override;
    void unpark() override;
    void close() override;
    bool isReusable() override;

    // IHttpRequestHost
    void sendRequest(const HttpRequestInfo& info, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                     vruint32 ioTimeoutMs) override;
    void abortRequest(const std::shared_ptr<VrTask>& notifyTask) override;
    VrResult readResponseBody(uint8_t* buffer, vruint64 size, vruint64& got) override;
    void runNotifyTask(const std::shared_ptr<VrTask>& task) override;
    void releaseRequest(const std::shared_ptr<VrTask>& notifyTask) override;

    // sockets::jinet::ISocketConnectListener
    void handleSocketConnected(const sockets::jscheduler::JSocketPtr& socket, vruint32 index) override;
    void handleSocketConnectFailed(VrResultCode code) override;

    // sockets::jhttp::IHttpCoordListener
    void onCoordCompleted() override;
    void onCoordFailed(const VrResult& result) override;
    void onCoordTimedOut() override;

    // sockets::jhttp::IHttpBodyListener
    void onBodyResponse(const sockets::jhttp::JHttpResponse& response,
                        sockets::jhttp::IHttpBodyReader& reader) override;
    void onBodyDataAvailable() override;

    // sockets::jscheduler::ISocketEvent: readiness of the idle connection.
    void handleSocketEvent(const std::shared_ptr<sockets::jscheduler::JSocket>& socket, vruint32 mask) override;

    // The timers: idle expiry, and the end of an idle connection's bandwidth share.
    void handleTimeout() override;
    void handleMinTimeout() override;

    // The method written on the request line for a method code (GET for unknown codes).
    static const char* methodName(vruint32 code);
    // The request target as sent: without a fragment, blank, tab, LF and CR escaped; "/" when empty.
    static VrString requestTarget(const VrString& uri);

    const sockets::jscheduler::JSocketPtr& getSocket() const { return _socket; }
    bool isClosed() const { return _closed; }
    bool isCloseAfterExchange() const { return _closeAfterExchange; }
    const sockets::jscheduler::JStreamThrottlePtr& getWriteThrottle() const { return _writeThrottle; }
    const sockets::jscheduler::JStreamThrottlePtr& getReadThrottle() const { return _readThrottle; }

private:
    HttpsRequestHost(const HttpsRequestHost&) = delete;
    HttpsRequestHost& operator=(const HttpsRequestHost&) = delete;

    typedef void (IHttpsManagedHostListener::*Report)(const IHttpsManagedHostPtr& host);
    void _report(Report report);
    void _reportConnectFailed(const VrResult& result);
    VrResultCode _startConnect(vruint32 timeoutMs);
    // The exchange failed: a request that met a kept-alive connection closing under it goes out
    // once more on a new one, else it hears of the failure.
    void _exchangeFailed(const VrResult& result, bool mayResend);
    bool _mayResend();
    void _resendOnNewConnection(const VrResult& failure);
    void _failCurrent(const VrResult& result);
    void _coordinatorEnded();
    // A coordinator cancelled from inside one of its own callbacks is released on a later turn.
    void _retireCoordinator();
    void _unmonitor();
    void _expire();
    void _stopBandwidth();

    std::weak_ptr<IHttpsManagedHostListener> _listener;
    std::shared_ptr<IHttpsCoordinatorFactory> _coordinatorFactory;
    IHttpBandwidthStreamFactoryPtr _bandwidthFactory;
    IHttpBandwidthStreamPtr _bandwidthStream;
    sockets::jscheduler::JStreamThrottlePtr _writeThrottle;
    sockets::jscheduler::JStreamThrottlePtr _readThrottle;
    sockets::jinet::ISocketConnectorPtr _connectHandle;
    IHttpRequestPtr _request;
    IHttpsCoordinatorPtr _coordinator;
    sockets::jhttp::IHttpBodyReader* _bodyReader;
    sockets::jscheduler::JSocketPtr _socket;
    // Weak: the pool holds the provider, and a provider may hold this host as its listener.
    std::weak_ptr<sockets::jinet::IHttpsSocketProvider> _provider;
    // Of the current request as sent: its body (to rewind), its I/O time-out and the socket's
    // received count at that moment (nothing new: no byte of an answer came).
    std::shared_ptr<IHttpBodyUploadInternal> _sentBody;
    vruint32 _sentIoTimeoutMs;
    vruint64 _receivedAtSend;
    // Exchanges completed on the current socket: a request on a fresh connection is never sent
    // again.
    vruint32 _exchangesDone;
    // The current request has gone out once more already.
    bool _resent;
    // A connect to send the current request again is running.
    bool _reconnecting;
    bool _closeAfterExchange;
    bool _closed;
    bool _parked;
};

class HttpsManagedHostFactory : public IHttpsManagedHostFactory {
public:
    // bandwidthFactory: the session's, or empty.
    explicit HttpsManagedHostFactory(const IHttpBandwidthStreamFactoryPtr& bandwidthFactory = nullptr)
        : _bandwidthFactory(bandwidthFactory) {}

    VrResult createHost(sockets::jscheduler::IScheduler* scheduler,
                        const std::weak_ptr<IHttpsManagedHostListener>& listener, IHttpsManagedHostPtr& out) override;

private:
    IHttpBandwidthStreamFactoryPtr _bandwidthFactory;
};

}  // namespace http
}  // namespace comm
