#include "JHttpResponse.h"
#include <cstring>
#include "JHttpRequest.h"

namespace sockets {
namespace jhttp {

void JHttpResponse::setRequest(const JHttpRequest& request) {
    _isHead = request.getMethod().compareIgnoreCase("HEAD", VrString::npos).getCode() == VrStatus::eEqualTo;
}

void JHttpResponse::addHeader(const char* name, const char* value) {
    _headers.emplace_back(VrString(name), VrString(value));
}

void JHttpResponse::setStatusLine(vruint32 status, const VrString& version, const VrString& reason) {
    _status = status;
    _version = version;
    _reason = reason;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A bare CR (or LF) inside a line becomes a blank (RFC 9112 2.2), so no stored text can carry
// a line break into a request built from it. Answers the line itself when it has none.
const VrString& withoutLineBreaks(const VrString& line, VrString& scratch) {
    const char* text = line.c_str();
    size_t length = line.length();
    if (memchr(text, '\r', length) == NULL && memchr(text, '\n', length) == NULL) return line;
    scratch = line;
    char* p = scratch.getWritableBuffer(scratch.length() + 1);
    size_t n = scratch.length();
    for (size_t i = 0; i < n; ++i)
        if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
    scratch.releaseBuffer(n);
    return scratch;
}

void storePending(VrString& name, VrString& value, THttpHeaderList& list) {
    if (name.isEmpty() == VrStatus::eNo) list.emplace_back(name, value);
    name.clear();
    value.clear();
}

}  // namespace

bool JHttpResponseParser::parseStatusLine(const VrString& rawLine) {
    VrString scratch;
    const VrString& line = withoutLineBreaks(rawLine, scratch);
    VrString version;
    VrString statusText;
    size_t pos = 0;
    if (line.getNextToken(version, pos, " ").getCode() != VrError::eNoError) return false;
    if (line.getNextToken(statusText, pos, " ").getCode() != VrError::eNoError) return false;
    // Exactly three digits: "-5" or "200abc" are no status.
    if (statusText.length() != 3 || !isDigit(statusText[0]) || !isDigit(statusText[1]) || !isDigit(statusText[2]))
        return false;
    vruint32 status = (statusText[0] - '0') * 100 + (statusText[1] - '0') * 10 + (statusText[2] - '0');
    VrString reason;
    if (pos < line.length()) reason = line.substr(pos + 1);
    if (_response != NULL) _response->setStatusLine(status, version, reason);
    return true;
}

VrResultCode JHttpResponseParser::parseLineInto(const VrString& rawLine, VrString& name, VrString& value,
                                                THttpHeaderList& list) {
    VrString scratch;
    const VrString& line = withoutLineBreaks(rawLine, scratch);
    size_t length = line.length();
    if (length == 0) {
        storePending(name, value, list);
        return VrError::eEnd;
    }
    const char* text = line.c_str();
    if (isWhite(text[0])) {
        if (name.isEmpty() == VrStatus::eYes) return VrError::eBadFormat;
        // An obs-fold joins with one blank (RFC 9112 5.2): no line break may reach a value.
        size_t start = 0;
        while (start < length && isWhite(text[start])) ++start;
        if (start == length) return VrError::eNoError;
        size_t end = value.length();
        const char* v = value.c_str();
        while (end > 0 && isBlankOrTab(v[end - 1])) --end;
        if (end < value.length()) value.truncate(end);
        if (end != 0) value.append(" ");
        value.append(text + start);
        return VrError::eNoError;
    }
    storePending(name, value, list);
    // The name is the first run of characters other than ":", leading colons skipped.
    size_t start = 0;
    while (start < length && text[start] == ':') ++start;
    if (start == length) return VrError::eBadFormat;
    const char* colon = static_cast<const char*>(memchr(text + start, ':', length - start));
    size_t pos = colon == NULL ? length : static_cast<size_t>(colon - text);
    name.assign(text + start, pos - start);
    if (pos < length) {
        size_t start = pos + 1;
        while (start < length && isBlankOrTab(text[start])) ++start;
        value.assign(text + start);
    }
    return VrError::eNoError;
}

VrResultCode JHttpResponseParser::parseHeaderLine(const VrString& line) {
    if (_response == NULL) return VrError::eBadFormat;
    return parseLineInto(line, _name, _value, _response->getHeaders());
}

}  // namespace jhttp
}  // namespace sockets
