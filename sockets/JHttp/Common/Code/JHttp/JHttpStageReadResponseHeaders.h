#pragma once
// Reads the status line and the header lines of a response and hands the finished response
// (with the socket in it) to the response listener. Interim 1xx responses other than 101 are
// skipped with their header lines.
#include "JHttpRequest.h"
#include "JHttpResponse.h"
#include "JHttpStageReadBase.h"

namespace sockets {
namespace jhttp {

class JHttpStageReadResponseHeaders : public JHttpStageReadBase {
public:
    JHttpStageReadResponseHeaders() : _state(0), _parser(&_response) {}

    // Marks the response to a HEAD request.
    void setRequest(const JHttpRequest& request) { _response.setRequest(request); }
    const JHttpResponse& getResponse() const { return _response; }

    void readAvailable() override;

    // Lines arrive in a buffer of this size: at most 4,094 characters, line end excluded.
    static const size_t kLineBufferSize = 4096;

private:
    JHttpStageReadResponseHeaders(const JHttpStageReadResponseHeaders&) = delete;
    JHttpStageReadResponseHeaders& operator=(const JHttpStageReadResponseHeaders&) = delete;

    enum { eStatusLine = 0, eHeaderLines = 1, eComplete = 2, eInterimLines = 3 };

    vruint32 _state;
    JHttpResponse _response;
    JHttpResponseParser _parser;
};

}  // namespace jhttp
}  // namespace sockets
