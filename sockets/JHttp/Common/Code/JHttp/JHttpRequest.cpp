/*
 * Turns a request into one asynchronous reader that supplies the head and, if there is one, the
 * body. createReader checks the texts, fixes the framing headers and the method from what the body
 * says about its size, and only then writes the head, since the head must show those changes. The
 * edits are made on the request itself and remain after the call.
 */
#include "JHttpRequest.h"
#include <cstring>
#include <new>
#include "JAsyncBlockReader.h"
#include "JAsyncCompositeReader.h"
#include "JHttpChunkedStreamEncoder.h"
#include "JHttpUtil.h"

namespace sockets {
namespace jhttp {

namespace {

const size_t kHeadBufferSize = 4096;

// CR or LF would start a new line on the wire; a NUL would cut the text short.
bool isLineSafe(const VrString& text) {
    const char* p = text.c_str();
    // The stored length bounds the loop, because a search by C string would end at the very NUL it
    // has to find.
    size_t n = text.length();
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return false;
    return true;
}

// Method and target are delimited by blanks: neither may hold one, nor any control character.
bool isWordSafe(const VrString& text) {
    // Read as unsigned: where char is signed, bytes above 0x7f would be negative and be refused as
    // control characters.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    size_t n = text.length();
    for (size_t i = 0; i < n; ++i)
        if (p[i] <= 0x20 || p[i] == 0x7f) return false;
    // An empty word is refused too, since it would leave two blanks side by side or a line
    // starting with one.
    return n > 0;
}

// A header name is a token (RFC 9110 section 5.6.2).
bool isToken(const VrString& text) {
    const char* p = text.c_str();
    size_t n = text.length();
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && strchr("!#$%&'*+-.^_`|~", c) == NULL) return false;
    }
    return true;
}

}  // namespace

JHttpRequest::~JHttpRequest() {
    _body.reset();
    _headers.clear();
}

VrResult JHttpRequest::checkText() const {
    // Refused before anything is sent: such text would change the request the peer reads.
    if (!isWordSafe(_method)) return VrResult(VrError::eBadParameter, "Blank or control character in the request method");
    if (!isWordSafe(_uri)) return VrResult(VrError::eBadParameter, "Blank or control character in the request target");
    if (!isLineSafe(_version)) return VrResult(VrError::eBadParameter, "Line break in the protocol version");
    for (const auto& h : _headers) {
        if (!isToken(h.first)) return VrResult(VrError::eBadParameter, "Header name is not a token");
        if (!isLineSafe(h.second))
            return VrResult(VrError::eBadParameter, "Line break in the header \"%s\"", h.first.c_str());
    }
    return VrResult(VrError::eNoError);
}

// Writes the request line, the headers and the blank line: GET, /a and HTTP/1.1 with one Host
// header become "GET /a HTTP/1.1\r\nHost: x\r\n\r\n". It does no checking of its own; createReader
// calls checkText beforehand.
VrResult JHttpRequest::writeHead(VrMemBlock& out) const {
    VrMemWriter writer(out, 0, 0);
    static const VrString kBlank(" ");
    static const VrString kLineEnd("\r\n");
    const VrString* line[] = {&_method, &kBlank, &_uri, &kBlank, &_version, &kLineEnd};
    for (const VrString* p : line) {
        VrResult r = JHttpUtil::appendToStore(*p, writer);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    VrResult r = JHttpHeaderInterpreter(&_headers).serialize(writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // serialize leaves out the closing blank line, and without it the peer would go on waiting for
    // more headers.
    r = JHttpUtil::appendToStore(kLineEnd, writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// A repeated call does not pile up framing headers, because set and remove replace the earlier
// ones, but a method changed from GET to POST stays changed. out is assigned only on success.
VrResult JHttpRequest::createReader(jscheduler::IAsyncSourceReaderPtr& out) {
    VrResult r = checkText();
    if (r.isError()) return r;

    JHttpHeaderEditor editor(&_headers);
    bool chunked = false;
    if (_body) {
        vruint64 size = 0;
        // The answer picks the framing: a known size gives Content-Length, eNotFound means the
        // length is unknown and gives chunked, and any other code ends the call.
        r = _body->getSize(size);
        if (r.isSuccess()) {
            // One framing header only: with both, a peer may read the body by the other one.
            editor.remove("Transfer-Encoding");
            editor.set("Content-Length", VrString(size, 10).c_str());
            // A GET with a body of 12 bytes goes out as POST with Content-Length 12; with an empty
            // body it remains a GET with Content-Length 0.
            if (size != 0 && _method == "GET") _method = "POST";
        } else if (r.getCode() == VrError::eNotFound) {
            editor.remove("Content-Length");
            editor.set("Transfer-Encoding", "chunked");
            chunked = true;
            // With the size unknown the body may hold data, so a GET is changed without waiting to
            // see whether it does.
            if (_method == "GET") _method = "POST";
        } else {
            return VR_RESULT_WRAP(r);
        }
    } else if (_method == "POST" || _method == "PUT" || _method == "PATCH") {
        // These methods normally carry a body, so its absence is stated as length zero rather than
        // left for the peer to work out.
        editor.remove("Transfer-Encoding");
        editor.set("Content-Length", "0");
    }

    VrMemBlock head;
    r = writeHead(head);
    if (r.isError()) return VR_RESULT_WRAP(r);

    std::shared_ptr<jscheduler::JAsyncBlockReader> headReader(new (std::nothrow) jscheduler::JAsyncBlockReader());
    if (!headReader) return VR_RESULT_NEW(VrError::eNoMemory);
    r = headReader->setData(head, kHeadBufferSize);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Without a body the head is the whole message and needs no composite around it.
    if (!_body) {
        out = headReader;
        return VrResult(VrError::eNoError);
    }

    std::shared_ptr<jscheduler::JAsyncCompositeReader> composite(new (std::nothrow) jscheduler::JAsyncCompositeReader());
    if (!composite) return VR_RESULT_NEW(VrError::eNoMemory);
    // The head is added before the body because the readers are joined in wire order.
    r = composite->addReader(headReader);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (chunked) {
        // The encoder wraps the body and takes its place in the composite, matching the
        // Transfer-Encoding header already written into the head.
        std::shared_ptr<JHttpChunkedStreamEncoder> encoder(new (std::nothrow) JHttpChunkedStreamEncoder());
        if (!encoder) return VR_RESULT_NEW(VrError::eNoMemory);
        r = encoder->init(_body);
        if (r.isError()) return VR_RESULT_WRAP(r);
        r = composite->addReader(encoder);
    } else {
        r = composite->addReader(_body);
    }
    // Covers the addReader call of either branch above.
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = composite;
    return VrResult(VrError::eNoError);
}

}  // namespace jhttp
}  // namespace sockets
