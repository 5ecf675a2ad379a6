#include "JHttpStageReadResponseHeaders.h"

#include <cstring>

#include "JHttpHeaderInterpreter.h"
#include "JHttpUtil.h"
#include "JSocket.h"
#include "VrLog.h"

namespace sockets {
namespace jhttp {

namespace {

const char kAnsweredEarly[] = "Server answered before the whole request was sent";

// The answer says the server closes the connection after it.
bool endsConnection(const JHttpResponse& response) {
    JHttpHeaderInterpreter headers(&response.getHeaders());
    if (headers.hasToken("Connection", "close")) return true;
    return response.getVersion() == "HTTP/1.0" && !headers.hasToken("Connection", "keep-alive");
}

}  // namespace

void JHttpStageReadResponseHeaders::readAvailable() {
    if (_state == eAwaitEnd) {
        _awaitEnd();
        return;
    }
    char line[kLineBufferSize];
    // The inactivity time-out is re-armed once per pass when bytes arrived, a whole line or not:
    // re-arming per line would add and cancel a scheduler task for every header.
    const size_t aheadBefore = _socket->getReadAheadCount();
    bool gotLine = false;
    size_t lines = 0;
    while (!_cancelled && !_done) {
        if (lines == kLinesPerPass) {
            _restartTimeout();
            _continueLater();
            return;
        }
        size_t consumed = 0;
        size_t length = 0;
        VrResult r = _socket->readLine(line, kLineBufferSize - 1, consumed, NULL, &length);
        if (r.getCode() == VrError::eNoError) {
            gotLine = true;
        } else if (r.getCode() != VrError::eTimeout) {
            // The end of the stream and an over-long line (2033) included.
            _failWith(r, "Failed to read HTTP response line from the socket");
            return;
        }
        if (consumed == 0) {
            if (gotLine || _socket->getReadAheadCount() > aheadBefore) _restartTimeout();
            return;
        }
        ++lines;
        _headBytes += consumed;
        if (++_headLines > kMaxHeadLines || _headBytes > kMaxHeadBytes) {
            _failWith(VrResult(VrError::eTooLong, "HTTP response head longer than %zu bytes or %zu lines",
                               kMaxHeadBytes, kMaxHeadLines),
                      "Failed to read HTTP response line from the socket");
            return;
        }

        // A NUL would cut the line short where the parser reads it (a Location cut to another
        // target): such a head is refused as a whole.
        if (memchr(line, '\0', length) != NULL) {
            reportFailed(VrResult(VrNetworkError::eHTTPError,
                                  _state == eStatusLine ? "Failed to parse HTTP response line"
                                                        : "Failed to parse HTTP header line",
                                  __FILE__, __LINE__, NULL));
            return;
        }

        switch (_state) {
            case eStatusLine: {
                _state = eHeaderLines;
                if (!_parser.parseStatusLine(line, length)) {
                    reportFailed(VrResult(VrNetworkError::eHTTPError, "Failed to parse HTTP response line", __FILE__,
                                          __LINE__, NULL));
                    return;
                }
                const vruint32 status = _response.getStatusCode();
                // 100, 102, 103...: a final status line follows; 101 ends the exchange here.
                if (status >= 100 && status < 200 && status != 101) _state = eInterimLines;
                break;
            }
            case eHeaderLines: {
                VrResultCode code = _parser.parseHeaderLine(line, length);
                if (code == VrError::eEnd) {
                    _state = eComplete;
                } else if (code != VrError::eNoError) {
                    reportFailed(VrResult(VrNetworkError::eHTTPError, "Failed to parse HTTP header line", __FILE__,
                                          __LINE__, NULL));
                    return;
                }
                break;
            }
            case eInterimLines:
                if (line[0] == '\0') _state = eStatusLine;
                break;
            default:
                break;
        }

        if (_state == eComplete) {
            _complete();
            return;
        }
    }
}

void JHttpStageReadResponseHeaders::_complete() {
    JHttpFraming framing;
    VrResult r = JHttpUtil::chooseFraming(_response, framing);
    if (r.isError()) {
        // Two lengths: either reading could be the forged one, so neither is taken.
        _failWith(r, "Failed to parse HTTP header line");
        return;
    }
    std::shared_ptr<JHttpStageSendRequest> send = _sendStage.lock();
    const bool cutShort = send && send->isRequestCutShort();
    if (send && send->wasAnsweredEarly() && _response.getStatusCode() < 300) {
        // A success for a request the server never read whole says nothing about what it stored.
        reportFailed(VrResult(VrError::eBadProtocol, kAnsweredEarly, __FILE__, __LINE__, NULL));
        return;
    }
    const vruint32 status = _response.getStatusCode();
    if (send && send->hasBody() && status >= 200 && status < 300 && framing.hasLength && framing.length == 0 &&
        endsConnection(_response)) {
        // A server that closes with request bytes unread resets the connection, and its answer
        // may have come before it read them: the success stands only once the end is clean.
        _state = eAwaitEnd;
        _awaitEnd();
        return;
    }
    _deliver(framing.closeAfter || cutShort);
}

void JHttpStageReadResponseHeaders::_deliver(bool closeAfter) {
    _response.setCloseAfter(closeAfter);
    _response.setSocket(_socket);
    if (_responseListener != NULL) _responseListener->onResponse(_response);
    reportCompleted();
}

void JHttpStageReadResponseHeaders::_awaitEnd() {
    uint8_t buffer[512];
    while (!_cancelled && !_done) {
        size_t n = 0;
        VrResult r = _socket->read(buffer, sizeof(buffer), n);
        const VrResultCode code = r.getCode();
        if (code == VrError::eEnd) {
            _deliver(true);
            return;
        }
        if (code == VrError::eTimeout && n == 0) return;
        if (code == VrError::eNoError) {
            // Nothing may follow an answer without a body that ends the connection.
            _failWith(VrResult(VrError::eBadProtocol, "Bytes after an answer that ends the connection", __FILE__,
                               __LINE__, NULL),
                      "Failed to read HTTP response line from the socket");
            return;
        }
        // A reset: the server dropped part of the request unread.
        vrLog(3, __FUNCTION__, "JHttp", "%s (the connection was reset after the answer)", kAnsweredEarly);
        reportFailed(VrResult(VrError::eBadProtocol, kAnsweredEarly, __FILE__, __LINE__, NULL));
        return;
    }
}

}  // namespace jhttp
}  // namespace sockets
