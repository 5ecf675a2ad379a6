// Parses arbitrary bytes as a response head: the first line as the status line, the rest as
// header lines up to the blank line. Every answer is one of the parser's codes, no stored value
// carries a line break, the content length read from the headers is consistent, and the framing
// chosen for the body is one a reader can follow (a length, chunked, or to the close, never two).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JHttpRequest.h"
#include "JHttpResponse.h"
#include "JHttpUtil.h"

using namespace sockets::jhttp;

namespace {
bool hasLineBreak(const VrString& s) { return strchr(s.c_str(), '\r') != NULL || strchr(s.c_str(), '\n') != NULL; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    JHttpResponse response;
    JHttpResponseParser parser(&response);
    size_t start = 0;
    bool first = true;
    while (start <= input.size()) {
        size_t lf = input.find('\n', start);
        size_t end = lf == std::string::npos ? input.size() : lf;
        std::string line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        VrString text(line.c_str());
        if (first) {
            first = false;
            if (parser.parseStatusLine(text)) {
                vruint32 status = response.getStatusCode();
                if (status > 999) abort();
            } else if (response.getStatusCode() != 0) {
                abort();
            }
        } else {
            VrResultCode code = parser.parseHeaderLine(text);
            if (code != VrError::eNoError && code != VrError::eEnd && code != VrError::eBadFormat) abort();
            if (code != VrError::eNoError) break;
        }
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    if (hasLineBreak(response.getReasonPhrase())) abort();
    for (const auto& h : response.getHeaders()) {
        if (h.first.isEmpty() == VrStatus::eYes) abort();
        if (hasLineBreak(h.first) || hasLineBreak(h.second)) abort();
    }
    vruint64 length = 0xFEEDu;
    VrResult r = JHttpUtil::getContentLength(&response.getHeaders(), length);
    VrResultCode code = r.getCode();
    if (code != VrError::eNoError && code != VrError::eNotFound && code != VrError::eBadFormat) abort();
    if (code != VrError::eNoError && length != 0xFEEDu) abort();
    if (code == VrError::eNoError && length > static_cast<vruint64>(INT64_MAX)) abort();

    for (bool head : {false, true}) {
        JHttpResponse framed = response;
        JHttpRequest request;
        request.setMethod(head ? "HEAD" : "GET");
        framed.setRequest(request);
        JHttpFraming framing;
        VrResult f = JHttpUtil::chooseFraming(framed, framing);
        if (f.isError()) {
            if (f.getCode() != VrError::eBadFormat || head) abort();
            continue;
        }
        if (framing.hasLength && framing.chunked) abort();
        if (framing.length != 0 && !framing.hasLength) abort();
        // A HEAD response and the bodiless statuses end at the blank line.
        vruint32 status = framed.getStatusCode();
        bool bodiless = head || (status >= 100 && status < 200) || status == 204 || status == 304;
        if (bodiless && (!framing.hasLength || framing.length != 0)) abort();
    }
    return 0;
}
