/*
 * Splits a header at semicolons, takes the first pair as the cookie and applies the rest as
 * attributes to the key and value it holds. Each parse starts from cleared results, and the
 * request's host and path fill in what the attributes left open. Domain tests and the clock come
 * from the cookie manager, so parser and jar judge by the same rules. After an error the results
 * may be half filled and should not be used.
 */
#include "HttpSetCookieParser.h"

#include "VrHttpDate.h"

namespace comm {
namespace http {

namespace {
const char kBlanks[] = " \t\r\n";
}

HttpSetCookieParser::HttpSetCookieParser(const VrString& requestHost, const VrString& requestPath)
    : _requestHost(withoutTrailingDots(requestHost)), _requestPath(requestPath) {
    _requestHost.toLower();
    reset();
}

HttpSetCookieParser::~HttpSetCookieParser() {}

void HttpSetCookieParser::reset() {
    _key = HttpCookieKey();
    _value = HttpCookieValue();
}

// Leaves pos on the semicolon that ended the token, and the next call skips it. In "a=1; Secure"
// the first call stops at 3, and the second yields "Secure" without an equals sign. Only the first
// "=" splits, so "id=a=b" has the value "a=b".
bool HttpSetCookieParser::nextPair(const VrString& header, size_t& pos, Pair& pair) {
    size_t len = header.length();
    while (pos < len && header.charAt(pos) == ';') ++pos;
    if (pos >= len) return false;
    size_t end = header.find(";", pos);
    if (end == VrString::npos) end = len;
    VrString token = header.substr(pos, end - pos);
    pos = end;
    size_t eq = token.find("=");
    if (eq == VrString::npos) {
        pair.name = token;
        pair.value.clear();
        pair.hasEquals = false;
    } else {
        pair.name = token.left(eq);
        pair.value = token.substr(eq + 1);
        pair.hasEquals = true;
    }
    pair.name.trim(kBlanks);
    pair.value.trim(kBlanks);
    return pair.name.length() != 0;
}

VrResult HttpSetCookieParser::parse(const VrString& header) {
    reset();
    if (header.length() == 0) return VrResult(VrError::eNotFound, "Empty Set-Cookie header");
    if (header.charAt(0) == ';') return VrResult(VrError::eBadFormat, "Malformed Set-Cookie header");

    size_t pos = 0;
    Pair pair;
    if (!nextPair(header, pos, pair))
        return VR_RESULT_WRAP(VrResult(VrError::eBadFormat, "Failed to parse Set-Cookie header"));
    if (!pair.hasEquals)
        return VR_RESULT_WRAP(VrResult(VrError::eBadFormat, "Invalid name/value pair in cookie"));
    _key.name = pair.name;
    _value.value = pair.value;

    // Lets Max-Age win in either order: a later Expires is ignored, and an earlier one is
    // overwritten.
    bool maxAgeTaken = false;
    while (nextPair(header, pos, pair)) {
        VrResult r = parseAttribute(pair, maxAgeTaken);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }

    // Must follow the attributes, since only a Domain attribute clears hostOnly and a valid Path
    // takes precedence over the request's path.
    if (_key.hostOnly) _key.domain = _requestHost;
    if (_key.path.length() == 0) _key.path = _requestPath;
    return VrResult(VrError::eNoError);
}

// Domain errors reject the whole cookie, while unusable Expires, Max-Age or Path values and
// unknown names are passed over.
VrResult HttpSetCookieParser::parseAttribute(const Pair& pair, bool& maxAgeTaken) {
    VrString name(pair.name);
    name.toLower();
    const VrString& v = pair.value;
    if (name == "expires") {
        if (v.length() == 0 || maxAgeTaken) return VrResult(VrError::eNoError);
        vruint64 seconds = 0;
        if (VrTime::parseHttpDate(v, seconds).isSuccess()) {
            _value.expires = seconds;
            _value.session = false;
        }
    } else if (name == "max-age") {
        if (v.length() == 0 || v.findFirstNotOf("0123456789") != VrString::npos) return VrResult(VrError::eNoError);
        vrint64 age = 0;
        if (v.toInt64(&age).isSuccess()) {
            // Turns a relative age into an absolute time: 60 at clock 1000 expires at 1060.
            _value.expires = HttpCookieManager::now() + static_cast<vruint64>(age);
            _value.session = false;
            maxAgeTaken = true;
        }
    } else if (name == "domain") {
        if (v.length() == 0) return VrResult(VrError::eBadFormat, "Invalid Domain");
        // One leading dot is dropped, so ".Example.com" and "example.com" mean the same domain.
        VrString domain = withoutTrailingDots(v.charAt(0) == '.' ? v.substr(1) : v);
        domain.toLower();
        if (!isDomainMatch(domain, _requestHost))
            return VrResult(VrError::eNoAccess, "Domain does not contain the request host");
        if (isPublicSuffix(domain)) return VrResult(VrError::eNoAccess, "Can't set cookie for a public domain");
        _key.domain = domain;
        _key.hostOnly = false;
    } else if (name == "path") {
        if (v.length() != 0 && v.charAt(0) == '/') _key.path = v;
    } else if (name == "secure") {
        _value.secure = true;
    } else if (name == "httponly") {
        _value.httpOnly = true;
    }
    return VrResult(VrError::eNoError);
}

}  // namespace http
}  // namespace comm
