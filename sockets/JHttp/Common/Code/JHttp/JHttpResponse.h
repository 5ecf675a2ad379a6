#pragma once
// The response record of one exchange and the parser of its status and header lines.
#include <memory>
#include "JHttpHeaderInterpreter.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jscheduler {
class JSocket;
}
namespace jhttp {

class JHttpRequest;

class JHttpResponse {
public:
    JHttpResponse() : _status(0), _isHead(false), _closeAfter(false) {}

    // A HEAD request's response has no body.
    void setRequest(const JHttpRequest& request);
    void addHeader(const char* name, const char* value);
    void setStatusLine(vruint32 status, const VrString& version, const VrString& reason);
    void setSocket(const std::shared_ptr<jscheduler::JSocket>& socket) { _socket = socket; }
    std::shared_ptr<jscheduler::JSocket> getSocket() const { return _socket; }

    vruint32 getStatusCode() const { return _status; }
    const VrString& getVersion() const { return _version; }
    const VrString& getReasonPhrase() const { return _reason; }
    THttpHeaderList& getHeaders() { return _headers; }
    const THttpHeaderList& getHeaders() const { return _headers; }
    bool isHeadResponse() const { return _isHead; }
    // The connection must not carry another exchange after this response (its framing, or the
    // request it answers, leaves the stream in doubt).
    void setCloseAfter(bool close) { _closeAfter = close; }
    bool isCloseAfter() const { return _closeAfter; }

private:
    // The parser fills version and reason in place instead of copying them through setStatusLine.
    friend class JHttpResponseParser;

    vruint32 _status;
    VrString _version;
    VrString _reason;
    THttpHeaderList _headers;
    std::shared_ptr<jscheduler::JSocket> _socket;
    bool _isHead;
    bool _closeAfter;
};

// Fills one response from its status line to its blank line. Lines come without their line end.
class JHttpResponseParser {
public:
    explicit JHttpResponseParser(JHttpResponse* response) : _response(response) {}

    // false for a line without a version or without a three-digit status.
    bool parseStatusLine(const VrString& line);
    // 2000 line taken, 2014 blank line (headers complete), 2017 line refused.
    VrResultCode parseHeaderLine(const VrString& line);
    // The same for length bytes of a line buffer (no NUL among them), without a string copy.
    bool parseStatusLine(const char* line, size_t length);
    VrResultCode parseHeaderLine(const char* line, size_t length);

    // Shared with the chunked trailers: one header line into pending (the header being assembled,
    // at most one entry), moving the previous pending one into list. 2000, 2014 at the blank line,
    // 2017 refused.
    static VrResultCode parseLineInto(const char* line, size_t length, THttpHeaderList& pending,
                                      THttpHeaderList& list);

private:
    THttpHeaderList _pending;
    JHttpResponse* _response;
};

}  // namespace jhttp
}  // namespace sockets
