#pragma once
// Reads the status line and the header lines of a response and hands the finished response
// (with the socket in it) to the response listener. Interim 1xx responses other than 101 are
// skipped with their header lines.
#include "JHttpRequest.h"
#include "JHttpResponse.h"
#include "JHttpStageReadBase.h"
#include "JHttpStageSendRequest.h"

namespace sockets {
namespace jhttp {

class JHttpStageReadResponseHeaders : public JHttpStageReadBase {
public:
    JHttpStageReadResponseHeaders() : _state(0), _parser(&_response), _headBytes(0), _headLines(0) {}

    // Marks the response to a HEAD request.
    void setRequest(const JHttpRequest& request) { _response.setRequest(request); }
    const JHttpResponse& getResponse() const { return _response; }
    // The stage that sent the request: a request it cut short marks the response close-after.
    void setSendStage(const std::shared_ptr<JHttpStageSendRequest>& stage) { _sendStage = stage; }

    void readAvailable() override;

    // Lines arrive in a buffer of this size: at most 4,094 characters, line end excluded.
    static const size_t kLineBufferSize = 4096;
    // The whole head, interim responses included: a peer cannot make the client buffer more.
    static const size_t kMaxHeadBytes = 256 * 1024;
    static const size_t kMaxHeadLines = 1000;
    // Lines taken per pass before the scheduler gets its turn.
    static const size_t kLinesPerPass = 64;

private:
    JHttpStageReadResponseHeaders(const JHttpStageReadResponseHeaders&) = delete;
    JHttpStageReadResponseHeaders& operator=(const JHttpStageReadResponseHeaders&) = delete;

    // eAwaitEnd: a bodiless success to a request with a body, from a server that closes after it,
    // counts once the connection has ended cleanly.
    enum { eStatusLine = 0, eHeaderLines = 1, eComplete = 2, eInterimLines = 3, eAwaitEnd = 4 };

    vruint32 _state;
    JHttpResponse _response;
    JHttpResponseParser _parser;
    size_t _headBytes;
    size_t _headLines;
    std::weak_ptr<JHttpStageSendRequest> _sendStage;

    void _complete();
    void _awaitEnd();
    // Hands the finished response on and completes.
    void _deliver(bool closeAfter);
};

}  // namespace jhttp
}  // namespace sockets
