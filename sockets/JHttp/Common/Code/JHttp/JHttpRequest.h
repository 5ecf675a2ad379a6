#pragma once
// One HTTP request record and the reader that yields its complete wire bytes.
#include "IAsyncSourceReader.h"
#include "JHttpHeaderInterpreter.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

class JHttpRequest {
public:
    JHttpRequest() {}
    ~JHttpRequest();

    void setMethod(const char* method) { _method = method == NULL ? "" : method; }
    const VrString& getMethod() const { return _method; }
    void setUri(const char* uri) { _uri = uri == NULL ? "" : uri; }
    const VrString& getUri() const { return _uri; }
    void setVersion(const char* version) { _version = version == NULL ? "" : version; }
    const VrString& getVersion() const { return _version; }
    THttpHeaderList& getHeaders() { return _headers; }
    const THttpHeaderList& getHeaders() const { return _headers; }
    void setBody(const jscheduler::IAsyncSourceReaderPtr& body) { _body = body; }
    const jscheduler::IAsyncSourceReaderPtr& getBody() const { return _body; }

    // Sets the body framing (Content-Length or chunked; a GET with a body goes as POST), then
    // yields request line, headers and body. 2017 for CR, LF or NUL in the method, the target or
    // a header, before anything is changed.
    VrResult createReader(jscheduler::IAsyncSourceReaderPtr& out);

    // The header block alone: request line, headers, blank line.
    VrResult writeHead(VrMemBlock& out) const;

private:
    VrResult checkText() const;

    VrString _method;
    VrString _uri;
    VrString _version;
    THttpHeaderList _headers;
    jscheduler::IAsyncSourceReaderPtr _body;
};

}  // namespace jhttp
}  // namespace sockets
