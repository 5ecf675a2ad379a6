/*
 * Carries HTTP exchanges one after another over a single HTTPS connection. A connect obtains the
 * socket, assignRequest starts a request on it, and sendRequest turns that into a coordinator
 * whose callbacks pass headers, body data and the end back to the request. The request leaves
 * through releaseRequest or abortRequest, and the listener then learns whether the connection is
 * free, closed or aborted; between requests, park watches the idle socket until unpark or expiry.
 * Once _closed is set, late callbacks return at once. Entry points that call outwards hold a
 * shared pointer to the host, since a callback may drop the last other one.
 */
#include "HttpsRequestHost.h"
#include <strings.h>
#include <new>
#include <string>
#include "HttpsCoordinatorFactory.h"
#include "JHttpRequest.h"
#include "JSocket.h"
#include "VrLog.h"

namespace comm {
namespace http {

using sockets::jscheduler::ISocketEvent;
using sockets::jscheduler::JSocketPtr;
using sockets::jscheduler::JStreamThrottle;
using sockets::jscheduler::JStreamThrottlePtr;

namespace {

// Holds what it was given until the scheduler runs (or drops) it.
class ReleaseLaterTask : public sockets::jscheduler::ISchedulerTask {
public:
    explicit ReleaseLaterTask(const std::shared_ptr<void>& held) : _held(held) {}
    void executeTask(sockets::jscheduler::IScheduler*) override { _held.reset(); }

private:
    std::shared_ptr<void> _held;
};

}  // namespace

HttpsRequestHost::HttpsRequestHost(sockets::jscheduler::IScheduler* scheduler,
                                   const std::weak_ptr<IHttpsManagedHostListener>& listener,
                                   const std::shared_ptr<IHttpsCoordinatorFactory>& coordinatorFactory,
                                   const IHttpBandwidthStreamFactoryPtr& bandwidthFactory)
    : _listener(listener),
      _coordinatorFactory(coordinatorFactory),
      _bandwidthFactory(bandwidthFactory),
      _bodyReader(NULL),
      _sentIoTimeoutMs(0),
      _receivedAtSend(0),
      _exchangesDone(0),
      _resent(false),
      _reconnecting(false),
      _closeAfterExchange(false),
      _closed(false),
      _parked(false) {
    // Both timers run on the session's scheduler.
    _scheduler = scheduler;
    _minScheduler = scheduler;
}

HttpsRequestHost::~HttpsRequestHost() {
    // The engine and the provider hold this host only as a plain listener pointer or not at all.
    if (_coordinator) _coordinator->cancel();
    if (_connectHandle) _connectHandle->cancel();
    _stopBandwidth();
}

VrResult HttpsRequestHost::init() {
    // Without a bandwidth factory both throttles stay empty, and the places that use them check
    // for that.
    if (!_bandwidthFactory) return VrResult(VrError::eNoError);
    JStreamThrottlePtr writeThrottle(new (std::nothrow) JStreamThrottle());
    JStreamThrottlePtr readThrottle(new (std::nothrow) JStreamThrottle());
    if (!writeThrottle || !readThrottle) return VR_RESULT_NEW(VrError::eNoMemory);
    writeThrottle->setGrant(kOpenGrant);
    readThrottle->setGrant(kOpenGrant);
    _writeThrottle = writeThrottle;
    _readThrottle = readThrottle;
    IHttpBandwidthStreamPtr stream;
    VrResult r = _bandwidthFactory->createStream(_scheduler, stream);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (!stream) return VR_RESULT_NEW(VrError::eNullPointer);
    stream->setWriteThrottle(_writeThrottle);
    stream->setReadThrottle(_readThrottle);
    // Stored before start, so that the destructor also stops a stream whose start failed.
    _bandwidthStream = stream;
    r = stream->start();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// ---- connecting ----

void HttpsRequestHost::connect(const sockets::jinet::IHttpsSocketProviderPtr& provider) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Held weakly for a later reconnect: once the provider is gone, _startConnect returns
    // eNullPointer and _mayResend refuses.
    _provider = provider;
    VrResultCode code = _startConnect(kConnectTimeoutMs);
    if (code >= VrError::eSomeError) {
        // The handle goes before the report, so that a listener reacting to it finds no connect
        // left to cancel.
        _connectHandle.reset();
        _reportConnectFailed(VrResult(code, "%s", "Failed to initiate HTTPS connection"));
    }
}

VrResultCode HttpsRequestHost::_startConnect(vruint32 timeoutMs) {
    sockets::jinet::IHttpsSocketProviderPtr provider = _provider.lock();
    if (!provider) return VrError::eNullPointer;
    // This pointer addresses the listener base but shares the host's own reference count; a fresh
    // shared_ptr built from this would start a second count and delete the host twice.
    std::shared_ptr<sockets::jinet::ISocketConnectListener> listener(
        shared_from_this(), static_cast<sockets::jinet::ISocketConnectListener*>(this));
    return provider->connectToServer(_scheduler, timeoutMs, listener, _connectHandle, -1);
}

void HttpsRequestHost::cancelConnect() {
    if (!_connectHandle) return;
    sockets::jinet::ISocketConnectorPtr handle;
    // Moved out first: a call that re-enters finds no handle, and the local reference keeps the
    // connector alive through its own cancel.
    handle.swap(_connectHandle);
    handle->cancel();
}

void HttpsRequestHost::handleSocketConnected(const JSocketPtr& socket, vruint32) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    _socket = socket;
    // The count belongs to the connection, not the host. At zero, _mayResend refuses, because a
    // failure on a new connection cannot be blamed on keep-alive.
    _exchangesDone = 0;
    if (_coordinatorFactory) _coordinatorFactory->setSocket(socket);
    _connectHandle.reset();
    if (_socket) {
        if (_writeThrottle) _socket->setWriteThrottle(_writeThrottle);
        if (_readThrottle) _socket->setReadThrottle(_readThrottle);
    }
    if (_reconnecting) {
        // The request starts over on the new connection, as on a host of its own.
        _reconnecting = false;
        IHttpRequestPtr current = _request;
        if (current) {
            current->start(_scheduler, this);
        } else {
            // No request is left to start over, so the new connection is offered as a free one.
            _report(&IHttpsManagedHostListener::hostReleased);
        }
        return;
    }
    _report(&IHttpsManagedHostListener::hostConnected);
}

void HttpsRequestHost::handleSocketConnectFailed(VrResultCode code) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    _connectHandle.reset();
    // A failed reconnect is the running request's failure and goes to it; a failed first connect
    // has no request yet and goes to the listener.
    if (_reconnecting) {
        _reconnecting = false;
        _failCurrent(VrResult(code, "%s", "HTTPS connect failed"));
        return;
    }
    _reportConnectFailed(VrResult(code, "%s", "HTTPS connect failed"));
}

// ---- running a request ----

const char* HttpsRequestHost::methodName(vruint32 code) {
    // The position in this table is the method number: 1 gives POST, 6 gives OPTIONS, and 7 or
    // more falls back to GET. Reordering the names would change what is sent.
    static const char* const kNames[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"};
    return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "GET";
}

// Escapes only blanks, tabs and line breaks, which would otherwise split the request line; other
// characters, including existing percent escapes, pass unchanged. "/a b?q=1#top" becomes
// "/a%20b?q=1", and "#top" alone becomes "/".
VrString HttpsRequestHost::requestTarget(const VrString& uri) {
    std::string in(uri.c_str());
    // A fragment never goes to the server.
    size_t hash = in.find('#');
    if (hash != std::string::npos) in.erase(hash);
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case ' ': out += "%20"; break;
            case '\t': out += "%09"; break;
            case '\n': out += "%0A"; break;
            case '\r': out += "%0D"; break;
            default: out += c; break;
        }
    }
    // An empty path goes out as "/": a request line needs a target.
    if (out.empty()) out = "/";
    return VrString(out.c_str());
}

void HttpsRequestHost::assignRequest(const IHttpRequestPtr& request) {
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Set before start, because the callbacks of the exchange find the request through this
    // member. Each assigned request also gets its own single chance to be sent again.
    _request = request;
    _resent = false;
    if (request) request->start(_scheduler, this);
}

void HttpsRequestHost::sendRequest(const HttpRequestInfo& info, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                   vruint32 ioTimeoutMs) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // The idle bandwidth timer would otherwise stop the stream in the middle of the exchange. If
    // it already fired while the host was idle, the next line starts the stream again.
    stopMinTimeout();
    if (_bandwidthStream && !_bandwidthStream->isStarted()) _bandwidthStream->start();

    sockets::jhttp::JHttpRequest request;
    request.setMethod(methodName(info.method));
    request.setUri(requestTarget(info.uri).c_str());
    request.getHeaders() = info.headers;
    // Collects a failure of the body source or of the coordinator's creation, so that both end in
    // the one branch below.
    VrResult failure(VrError::eNoError);
    if (body) {
        sockets::jscheduler::IAsyncSourceReaderPtr source;
        VrResult r = body->getSourceReader(source);
        if (r.isError()) {
            failure = VR_RESULT_WRAP(r);
        } else {
            request.setBody(source);
        }
    }
    IHttpsCoordinatorPtr coordinator;
    if (failure.isSuccess()) {
        if (_coordinatorFactory) coordinator = _coordinatorFactory->createCoordinator(request, info.host, this, this);
        if (!coordinator) failure = VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (failure.isError()) {
        // Nothing was sent; the connection is still given up, as after any failed exchange.
        _closeAfterExchange = true;
        IHttpRequestPtr current = _request;
        if (current) current->handleFailed(failure);
        return;
    }
    // All that the callbacks and _mayResend read is in place before start, so a report made from
    // within start finds this exchange's state and not the last one's.
    _coordinator = coordinator;
    _bodyReader = NULL;
    _sentBody = body;
    _sentIoTimeoutMs = ioTimeoutMs;
    // The mark for "no answer came": with 5200 here, a failure at 5200 may be sent again, while
    // one at 5201 may not, since part of an answer had arrived.
    _receivedAtSend = _socket ? _socket->getBytesReceived() : 0;
    coordinator->start(_scheduler, ioTimeoutMs, kExchangeTimeoutMs);
}

void HttpsRequestHost::onBodyResponse(const sockets::jhttp::JHttpResponse& response,
                                      sockets::jhttp::IHttpBodyReader& reader) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Only borrowed from the exchange: _coordinatorEnded clears it, after which readResponseBody
    // answers eBadState instead of following a dead pointer.
    _bodyReader = &reader;
    VrString connection;
    if (sockets::jhttp::JHttpHeaderInterpreter(&response.getHeaders()).getValue("Connection", connection) &&
        strcasecmp(connection.c_str(), "close") == 0) {
        // Nothing is closed yet, as the body is still to be read. The flag takes effect in
        // releaseRequest, which then reports hostClosed in place of hostReleased.
        _closeAfterExchange = true;
    }
    HttpResponseInfo info;
    info.status = response.getStatusCode();
    info.headers = response.getHeaders();
    info.reasonPhrase = response.getReasonPhrase();
    // The handler may release or abort the request, which empties _request; this copy keeps the
    // object alive until its method has returned.
    IHttpRequestPtr current = _request;
    if (current) current->handleResponseHeaders(info);
}

void HttpsRequestHost::onBodyDataAvailable() {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    IHttpRequestPtr current = _request;
    if (current) current->handleBodyData();
}

VrResult HttpsRequestHost::readResponseBody(uint8_t* buffer, vruint64 size, vruint64& got) {
    got = 0;
    if (_bodyReader == NULL) return VrResult(VrError::eBadState, "%s", "no response body");
    return _bodyReader->read(buffer, size, got);
}

void HttpsRequestHost::_coordinatorEnded() {
    _bodyReader = NULL;
    // The engine keeps the coordinator alive through its own report.
    _coordinator.reset();
}

void HttpsRequestHost::onCoordCompleted() {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Cleared before the request hears of the end: a new exchange begun from within
    // handleCompleted would otherwise lose its coordinator here.
    _coordinatorEnded();
    ++_exchangesDone;
    // Bytes past the response (in the line reader or a filter such as TLS), or a server that
    // already hung up: the next exchange would read them as its answer.
    if (_socket && _socket->hasUnreadInput()) _closeAfterExchange = true;
    IHttpRequestPtr current = _request;
    if (current) current->handleCompleted();
}

// A failure may lead to a second sending; a time-out, below, may not and goes straight to the
// request.
void HttpsRequestHost::onCoordFailed(const VrResult& result) { _exchangeFailed(result, true); }

void HttpsRequestHost::onCoordTimedOut() {
    _exchangeFailed(VrResult(VrError::eTimeout, "%s", "HTTP timeout"), false);
}

void HttpsRequestHost::_exchangeFailed(const VrResult& result, bool mayResend) {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    _coordinatorEnded();
    if (mayResend && _mayResend()) {
        _resendOnNewConnection(result);
        return;
    }
    _failCurrent(result);
}

void HttpsRequestHost::_failCurrent(const VrResult& result) {
    _closeAfterExchange = true;
    IHttpRequestPtr current = _request;
    if (current) current->handleFailed(result);
}

// A server may close a kept-alive connection at any moment; a request that went out on it just
// then was never answered. It is sent once more, on a new connection, only when the connection
// had served an exchange before, the server closed or reset it, not a byte of an answer came, and
// the body can be read again from its start.
bool HttpsRequestHost::_mayResend() {
    if (!_request || _resent || _exchangesDone == 0 || !_socket || _provider.expired()) return false;
    if (_socket->getBytesReceived() != _receivedAtSend || !_socket->isPeerClosed()) return false;
    // Without a body there is nothing to rewind, so the checks above are enough.
    if (!_sentBody) return true;
    sockets::jscheduler::IAsyncSourceReaderPtr source;
    if (_sentBody->getSourceReader(source).isError()) return false;
    // The rewind is the test itself, so this method is no pure query: on success it has moved the
    // reader back to its start.
    return !source || source->rewind().isSuccess();
}

void HttpsRequestHost::_resendOnNewConnection(const VrResult& failure) {
    vrLog(1, __FUNCTION__, NULL, "Kept-alive connection ended before any answer (%s): sending the request again",
          failure.getMessage());
    // Set before the new attempt, so that a second failure of the same request reaches it instead
    // of causing another round.
    _resent = true;
    JSocketPtr old;
    old.swap(_socket);
    old->close();
    // Must precede _startConnect: a result delivered during that call has to take the reconnect
    // branch, not be reported as a first connect.
    _reconnecting = true;
    const vruint32 timeoutMs =
        _sentIoTimeoutMs != 0 && _sentIoTimeoutMs < kConnectTimeoutMs ? _sentIoTimeoutMs : kConnectTimeoutMs;
    const VrResultCode code = _startConnect(timeoutMs);
    // If handleSocketConnectFailed already ran inside _startConnect, it cleared the flag and
    // failed the request; checking the flag keeps the request from being failed twice.
    if (code >= VrError::eSomeError && _reconnecting) {
        _reconnecting = false;
        _connectHandle.reset();
        _failCurrent(VrResult(code, "%s", "Failed to initiate HTTPS connection"));
    }
}

// ---- ending an exchange ----

void HttpsRequestHost::releaseRequest(const std::shared_ptr<VrTask>& notifyTask) {
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Handed over before the closed check, so the notification still goes out when the host has
    // been closed meanwhile.
    if (notifyTask && _scheduler != NULL) _scheduler->runDetachedTask(notifyTask);
    IHttpRequestPtr request;
    // _request is empty before the listener is told, so the listener may assign the next request
    // from within hostReleased. The local copy lets the old one live until this method returns.
    request.swap(_request);
    _sentBody.reset();
    if (_closed) return;
    _report(_closeAfterExchange ? &IHttpsManagedHostListener::hostClosed : &IHttpsManagedHostListener::hostReleased);
}

// Cancels the coordinator but puts off its release, because this can run inside one of its own
// callbacks, where destroying it would pull the object from under the running method. The posted
// task holds the last reference until the scheduler comes round to it.
void HttpsRequestHost::_retireCoordinator() {
    if (!_coordinator) return;
    IHttpsCoordinatorPtr coordinator;
    coordinator.swap(_coordinator);
    coordinator->cancel();
    std::shared_ptr<ReleaseLaterTask> task(new (std::nothrow) ReleaseLaterTask(coordinator));
    if (task && _scheduler != NULL) _scheduler->postTask(task);
}

void HttpsRequestHost::abortRequest(const std::shared_ptr<VrTask>& notifyTask) {
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    if (notifyTask && _scheduler != NULL) _scheduler->runDetachedTask(notifyTask);
    // With the flag cleared and the connect cancelled, a new connection cannot start the aborted
    // request over.
    if (_reconnecting) {
        _reconnecting = false;
        cancelConnect();
    }
    _retireCoordinator();
    _bodyReader = NULL;
    IHttpRequestPtr request;
    request.swap(_request);
    _sentBody.reset();
    stopTimeout();
    stopMinTimeout();
    _stopBandwidth();
    // The exchange stopped halfway: this connection is never used again.
    _closeAfterExchange = true;
    if (_closed) return;
    _report(&IHttpsManagedHostListener::hostAborted);
}

void HttpsRequestHost::runNotifyTask(const std::shared_ptr<VrTask>& task) {
    // Delivers a notification in the middle of an exchange: unlike releaseRequest and
    // abortRequest, it leaves the request and the connection as they are.
    if (task && _scheduler != NULL) _scheduler->runDetachedTask(task);
}

void HttpsRequestHost::cancelRequest() {
    if (_closed || !_request) return;
    // The request decides how to end itself; the host's state changes only when the request calls
    // back. The copy keeps it alive meanwhile.
    IHttpRequestPtr current = _request;
    current->cancelActive();
}

// ---- idle state ----

void HttpsRequestHost::park() {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // The two timers differ in effect: this one expires the whole host, while the one below only
    // stops the bandwidth stream and leaves the connection usable.
    startTimeout(kIdleTimeoutMs);
    startMinTimeout(kIdleBandwidthMs);
    _parked = true;
    if (_socket) {
        // No input is due on an idle connection, so a readable socket means that the server closed
        // it or sent something unasked; either way handleSocketEvent expires the host. The watch
        // holds the host weakly and does not prolong its life.
        std::weak_ptr<ISocketEvent> listener(std::shared_ptr<ISocketEvent>(self, static_cast<ISocketEvent*>(this)));
        _socket->monitor(_scheduler, ISocketEvent::eReadable, listener);
    }
}

// A connection the engine ended after its response (one that cut the request short) is gone.
bool HttpsRequestHost::isReusable() {
    return !_closed && _socket && _socket->getDescriptor() >= 0 && !_socket->hasUnreadInput();
}

// Has to come before the next request is assigned: with the watch still on, the first bytes of its
// answer would be taken for an idle event and expire the host.
void HttpsRequestHost::unpark() {
    stopTimeout();
    stopMinTimeout();
    _unmonitor();
}

void HttpsRequestHost::_unmonitor() {
    // Covers an event already on its way when the watch ends: handleSocketEvent ignores it once
    // this is false.
    _parked = false;
    if (_socket) _socket->monitor(_scheduler, 0, std::weak_ptr<ISocketEvent>());
}

void HttpsRequestHost::_expire() {
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    _unmonitor();
    // Dropped before the report, so isReusable already answers false when the listener looks.
    _socket.reset();
    _report(&IHttpsManagedHostListener::hostExpired);
}

void HttpsRequestHost::handleSocketEvent(const std::shared_ptr<sockets::jscheduler::JSocket>&, vruint32) {
    if (_closed || !_parked) return;
    // Otherwise the idle timer could fire later and report the same expiry again.
    stopTimeout();
    _expire();
}

void HttpsRequestHost::handleTimeout() {
    if (_closed) return;
    _expire();
}

void HttpsRequestHost::handleMinTimeout() {
    if (_closed) return;
    _stopBandwidth();
    // A stopped stream no longer adjusts the grants, so both throttles return to the value init
    // gave them rather than keep the last limit.
    if (_writeThrottle) _writeThrottle->setGrant(kOpenGrant);
    if (_readThrottle) _readThrottle->setGrant(kOpenGrant);
}

void HttpsRequestHost::_stopBandwidth() {
    if (_bandwidthStream) _bandwidthStream->stop();
}

// ---- closing ----

void HttpsRequestHost::close() {
    if (_closed) return;
    std::shared_ptr<HttpsRequestHost> self = shared_from_this();
    // Set first, so that a releaseRequest or abortRequest caused by the steps below returns before
    // its report: the closing side gets no hostReleased or hostAborted.
    _closed = true;
    _reconnecting = false;
    _stopBandwidth();
    stopTimeout();
    stopMinTimeout();
    if (_socket) {
        // The watch is taken off while the socket is still at hand; after the reset, _unmonitor
        // could only clear its flag.
        _unmonitor();
        _socket.reset();
    }
    cancelConnect();
    if (_request) {
        IHttpRequestPtr request;
        // Taken out before abort, so that a call coming back into the host finds no request and
        // cannot end it a second time.
        request.swap(_request);
        request->abort();
    }
    // A request that was already gone leaves its coordinator here.
    _retireCoordinator();
    _bodyReader = NULL;
}

// ---- reports ----

void HttpsRequestHost::_report(Report report) {
    // The listener is held weakly, so reports after its end are dropped quietly. The lock keeps it
    // alive for the length of the call, even if it lets go of this host there.
    std::shared_ptr<IHttpsManagedHostListener> listener = _listener.lock();
    if (!listener) return;
    IHttpsManagedHostPtr self(shared_from_this(), static_cast<IHttpsManagedHost*>(this));
    (listener.get()->*report)(self);
}

// Separate from _report because this notification also carries the reason, which the common member
// pointer type has no place for.
void HttpsRequestHost::_reportConnectFailed(const VrResult& result) {
    std::shared_ptr<IHttpsManagedHostListener> listener = _listener.lock();
    if (!listener) return;
    IHttpsManagedHostPtr self(shared_from_this(), static_cast<IHttpsManagedHost*>(this));
    listener->hostConnectFailed(self, result);
}

// ---- the factory ----

VrResult HttpsManagedHostFactory::createHost(sockets::jscheduler::IScheduler* scheduler,
                                             const std::weak_ptr<IHttpsManagedHostListener>& listener,
                                             IHttpsManagedHostPtr& out) {
    // One factory per host, since handleSocketConnected ties it to that host's socket; sharing it
    // would send one host's exchanges over another's connection.
    std::shared_ptr<HttpsCoordinatorFactory> coordinators(new (std::nothrow) HttpsCoordinatorFactory());
    if (!coordinators) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<HttpsRequestHost> host(new (std::nothrow)
                                               HttpsRequestHost(scheduler, listener, coordinators, _bandwidthFactory));
    if (!host) return VR_RESULT_NEW(VrError::eNoMemory);
    // Kept apart from the constructor so that a failure can be returned as a result. On an error
    // the host is destroyed here and out keeps its old value.
    VrResult r = host->init();
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = host;
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
