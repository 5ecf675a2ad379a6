#include "JHttpStageReadBase.h"

#include <strings.h>

#include <new>
#include "IScheduler.h"
#include "JHttpUtil.h"
#include "JSocket.h"

namespace sockets {
namespace jhttp {

using jscheduler::JSocket;

namespace {
const vruint32 kReadable = 2;
}

JHttpStageReadBase::JHttpStageReadBase()
    : _responseListener(NULL), _ioTimeout(0), _cancelled(false), _done(false) {}

JHttpStageReadBase::~JHttpStageReadBase() {}

void JHttpStageReadBase::start(jscheduler::IScheduler* scheduler) {
    _cancelled = false;
    _done = false;
    _scheduler = scheduler;
    reportStarted();
    _restartTimeout();
    if (!_socketManager) {
        reportFailed(VrResult(VrError::eNotInitialized, "No socket manager", __FILE__, __LINE__, NULL));
        return;
    }
    std::shared_ptr<jscheduler::ISocketConnectManagerListener> listener(
        shared_from_this(), static_cast<jscheduler::ISocketConnectManagerListener*>(this));
    _socketManager->start(scheduler, listener);
}

void JHttpStageReadBase::cancel() {
    _cancelled = true;
    _unmonitor();
    stopTimeout();
}

void JHttpStageReadBase::reportCompleted() {
    if (_cancelled || _done) return;
    _done = true;
    _unmonitor();
    stopTimeout();
    JStageBase::reportCompleted();
}

void JHttpStageReadBase::reportFailed(const VrResult& result) {
    if (_cancelled || _done) return;
    _done = true;
    _unmonitor();
    stopTimeout();
    JStageBase::reportFailed(result);
}

void JHttpStageReadBase::reportTimedOut() {
    if (_cancelled || _done) return;
    _done = true;
    _unmonitor();
    stopTimeout();
    JStageBase::reportTimedOut();
}

void JHttpStageReadBase::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (_cancelled || _done) return;
    _restartTimeout();
    _socket = socket;
    if (!_socket) {
        _failWith(VrResult(VrError::eUnexpected, "No socket to monitor", __FILE__, __LINE__, NULL),
                  "Failed to register socket for read monitoring");
        return;
    }
    if (!_monitorReadable()) return;
    // Bytes may already wait in the socket's read-ahead, where select does not see them.
    std::shared_ptr<JHttpStageReadBase> keep = shared_from_this();
    readAvailable();
}

void JHttpStageReadBase::onSocketConnectFailed(const VrResult& result) { reportFailed(result); }

void JHttpStageReadBase::handleSocketEvent(const std::shared_ptr<JSocket>&, vruint32 mask) {
    if (_cancelled || _done || !(mask & kReadable)) return;
    std::shared_ptr<JHttpStageReadBase> keep = shared_from_this();
    readAvailable();
}

void JHttpStageReadBase::handleTimeout() { reportTimedOut(); }

void JHttpStageReadBase::_restartTimeout() {
    if (_ioTimeout == 0 || _cancelled || _done) return;
    stopTimeout();
    _deadline.set(static_cast<vrint32>(_ioTimeout));
    startTimeout(_ioTimeout);
}

void JHttpStageReadBase::_unmonitor() {
    if (_socket && _scheduler != NULL) _socket->monitor(_scheduler, 0, std::weak_ptr<jscheduler::ISocketEvent>());
}

bool JHttpStageReadBase::_monitorReadable() {
    std::shared_ptr<jscheduler::ISocketEvent> listener(shared_from_this(), static_cast<jscheduler::ISocketEvent*>(this));
    VrResult r = _socket->monitor(_scheduler, kReadable, listener);
    if (r.isError()) {
        _failWith(r, "Failed to register socket for read monitoring");
        return false;
    }
    return true;
}

void JHttpStageReadBase::_failWith(const VrResult& inner, const char* text) {
    reportFailed(VrResult(inner, VrNetworkError::eHTTPError, text, __FILE__, __LINE__, NULL));
}

JHttpStageReadBodyBase::JHttpStageReadBodyBase()
    : _hasLength(false), _chunked(false), _contentLength(0), _bytesRead(0), _chunkedListener(NULL) {}

void JHttpStageReadBodyBase::start(jscheduler::IScheduler* scheduler) {
    if (_hasLength && _contentLength == 0) {
        _cancelled = false;
        _done = false;
        _scheduler = scheduler;
        reportStarted();
        reportCompleted();
        return;
    }
    JHttpStageReadBase::start(scheduler);
}

void JHttpStageReadBodyBase::onSocketConnected(const std::shared_ptr<JSocket>& socket) {
    if (_cancelled || _done) return;
    if (_chunked && socket) {
        _chunkReader.reset(new (std::nothrow) JHttpChunkedResponseReader(socket));
        if (!_chunkReader) {
            reportFailed(VR_RESULT_NEW(VrError::eNoMemory));
            return;
        }
    }
    JHttpStageReadBase::onSocketConnected(socket);
}

void JHttpStageReadBodyBase::onResponse(const JHttpResponse& response) {
    _hasLength = _chunked = false;
    _contentLength = _bytesRead = 0;
    if (response.isHeadResponse()) {
        _hasLength = true;
    } else {
        JHttpHeaderInterpreter headers(&response.getHeaders());
        VrString coding;
        // Token values are case-insensitive: a 'Chunked' body still carries chunk framing.
        if (headers.getValue("Transfer-Encoding", coding)) _chunked = strcasecmp(coding.c_str(), "chunked") == 0;
        if (!_chunked) {
            vruint64 length = 0;
            if (JHttpUtil::getContentLength(&response.getHeaders(), length).getCode() == VrError::eNoError) {
                _hasLength = true;
                _contentLength = length;
            } else if (JHttpUtil::isNoBodyStatus(static_cast<vrint32>(response.getStatusCode())) ||
                       response.getStatusCode() < 200) {
                // A final 1xx is 101: the bytes after it belong to the new protocol, not to a body.
                _hasLength = true;
            }
        }
    }
    if (_responseListener != NULL) _responseListener->onResponse(response);
}

}  // namespace jhttp
}  // namespace sockets
