#include "JHttpResponse.h"
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include "JHttpRequest.h"

namespace sockets {
namespace jhttp {

void JHttpResponse::setRequest(const JHttpRequest& request) {
    _isHead = request.getMethod().compareIgnoreCase("HEAD", VrString::npos).getCode() == VrStatus::eEqualTo;
}

void JHttpResponse::addHeader(const char* name, const char* value) {
    // Built in place: a pair of temporaries would be copied, VrString has no move.
    _headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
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

// The text of a string up to its first NUL, the same text its c_str() shows.
size_t textLength(const VrString& s) { return strnlen(s.c_str(), s.length()); }

// A bare CR (or LF) inside a line becomes a blank (RFC 9112 2.2), so no stored text can carry
// a line break into a request built from it. Answers the line itself when it has none.
const char* withoutLineBreaks(const char* line, size_t length, std::string& scratch) {
    if (memchr(line, '\r', length) == NULL && memchr(line, '\n', length) == NULL) return line;
    scratch.assign(line, length);
    for (char& c : scratch)
        if (c == '\r' || c == '\n') c = ' ';
    return scratch.data();
}

// The whole text becomes length bytes of text: one buffer growth at most and no result object,
// since every header line stores two of these.
void setText(VrString& s, const char* text, size_t length) {
    char* buffer = s.getWritableBuffer(length + 1);
    // Out of memory: the string keeps what it had, as a failed assign leaves it.
    if (s.getCapacity() < length + 1) return;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    s.releaseBuffer(length);
}

// The pending node moves into the list as it is: no copy of its name and value.
void storePending(THttpHeaderList& pending, THttpHeaderList& list) {
    if (pending.empty()) return;
    if (pending.front().first.isEmpty() == VrStatus::eNo)
        list.splice(list.end(), pending);
    else
        pending.clear();
}

}  // namespace

bool JHttpResponseParser::parseStatusLine(const VrString& line) { return parseStatusLine(line.c_str(), textLength(line)); }

bool JHttpResponseParser::parseStatusLine(const char* rawLine, size_t length) {
    if (rawLine == NULL) return false;
    std::string scratch;
    const char* text = withoutLineBreaks(rawLine, length, scratch);
    // Two tokens delimited by blanks: the version, then the status.
    size_t versionStart = 0;
    while (versionStart < length && text[versionStart] == ' ') ++versionStart;
    if (versionStart == length) return false;
    size_t versionEnd = versionStart;
    while (versionEnd < length && text[versionEnd] != ' ') ++versionEnd;
    size_t statusStart = versionEnd;
    while (statusStart < length && text[statusStart] == ' ') ++statusStart;
    if (statusStart == length) return false;
    size_t statusEnd = statusStart;
    while (statusEnd < length && text[statusEnd] != ' ') ++statusEnd;
    // Exactly three digits: "-5" or "200abc" are no status.
    const char* digits = text + statusStart;
    if (statusEnd - statusStart != 3 || !isDigit(digits[0]) || !isDigit(digits[1]) || !isDigit(digits[2]))
        return false;
    vruint32 status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    if (_response == NULL) return true;
    _response->_status = status;
    setText(_response->_version, text + versionStart, versionEnd - versionStart);
    // Only the one blank after the status is dropped; further blanks stay in the phrase.
    if (statusEnd < length)
        setText(_response->_reason, text + statusEnd + 1, length - statusEnd - 1);
    else
        _response->_reason.clear();
    return true;
}

VrResultCode JHttpResponseParser::parseLineInto(const char* rawLine, size_t length, THttpHeaderList& pending,
                                                THttpHeaderList& list) {
    if (length == 0) {
        storePending(pending, list);
        return VrError::eEnd;
    }
    if (rawLine == NULL) return VrError::eBadFormat;
    std::string scratch;
    const char* text = withoutLineBreaks(rawLine, length, scratch);
    if (isWhite(text[0])) {
        if (pending.empty() || pending.front().first.isEmpty() == VrStatus::eYes) return VrError::eBadFormat;
        // An obs-fold joins with one blank (RFC 9112 5.2): no line break may reach a value.
        size_t start = 0;
        while (start < length && isWhite(text[start])) ++start;
        if (start == length) return VrError::eNoError;
        VrString& value = pending.front().second;
        size_t end = value.length();
        const char* v = value.c_str();
        while (end > 0 && isBlankOrTab(v[end - 1])) --end;
        if (end < value.length()) value.truncate(end);
        if (end != 0) value.append(" ", 1);
        value.append(text + start, length - start);
        return VrError::eNoError;
    }
    storePending(pending, list);
    // The name is the first run of characters other than ":", leading colons skipped.
    size_t start = 0;
    while (start < length && text[start] == ':') ++start;
    if (start == length) return VrError::eBadFormat;
    const char* colon = static_cast<const char*>(memchr(text + start, ':', length - start));
    size_t pos = colon == NULL ? length : static_cast<size_t>(colon - text);
    pending.emplace_back();
    std::pair<VrString, VrString>& header = pending.back();
    setText(header.first, text + start, pos - start);
    if (pos < length) {
        size_t from = pos + 1;
        while (from < length && isBlankOrTab(text[from])) ++from;
        setText(header.second, text + from, length - from);
    }
    return VrError::eNoError;
}

VrResultCode JHttpResponseParser::parseHeaderLine(const VrString& line) {
    return parseHeaderLine(line.c_str(), textLength(line));
}

VrResultCode JHttpResponseParser::parseHeaderLine(const char* line, size_t length) {
    if (_response == NULL) return VrError::eBadFormat;
    return parseLineInto(line, length, _pending, _response->getHeaders());
}

}  // namespace jhttp
}  // namespace sockets
