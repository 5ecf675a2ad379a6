#include "JHttpResponse.h"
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

void storePending(VrString& name, VrString& value, THttpHeaderList& list) {
    if (name.isEmpty() == VrStatus::eNo) list.emplace_back(name, value);
    name.clear();
    value.clear();
}

}  // namespace

bool JHttpResponseParser::parseStatusLine(const VrString& line) {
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

VrResultCode JHttpResponseParser::parseLineInto(const VrString& line, VrString& name, VrString& value,
                                                THttpHeaderList& list) {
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
    size_t pos = 0;
    if (line.getNextToken(name, pos, ":").getCode() != VrError::eNoError) {
        name.clear();
        return VrError::eBadFormat;
    }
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
