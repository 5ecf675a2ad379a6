#include "JHttpUrl.h"

namespace sockets {
namespace jhttp {

VrString JHttpUrl::toString() const {
    if (!_valid) return VrString();
    VrString out;
    out.format("%s://%s%s", _scheme.c_str(), getHostAndPort().c_str(), getPathAndFragment().c_str());
    return out;
}

VrString JHttpUrl::getHostAndPort() const {
    if (!_valid) return VrString();
    // Brackets keep an IPv6 host apart from the port, and the text parses back.
    VrString host = _host.find(":") != VrString::npos ? "[" + _host + "]" : _host;
    if ((_scheme == "http" && _port == 80) || (_scheme == "https" && _port == 443)) return host;
    VrString out;
    out.format("%s:%hu", host.c_str(), _port);
    return out;
}

VrString JHttpUrl::getPathAndFragment() const {
    if (!_valid) return VrString();
    size_t start = _path.findFirstNotOf("/", 0);
    VrString path = start == VrString::npos ? _path : _path.substr(start);
    VrString out;
    if (_fragment.isEmpty() == VrStatus::eYes)
        out.format("/%s", path.c_str());
    else
        out.format("/%s#%s", path.c_str(), _fragment.c_str());
    return out;
}

bool JHttpUrl::parsePort(const VrString& text, vruint16& out) {
    size_t n = text.length();
    if (n == 0) return false;
    vruint32 value = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<vruint32>(c - '0');
        if (value > 65534) return false;
    }
    if (value < 1) return false;
    out = static_cast<vruint16>(value);
    return true;
}

VrResult JHttpUrl::validate() const {
    if (_valid) return VrResult(VrError::eNoError);
    return VrResult(VrError::eBadFormat, "Invalid URL", __FILE__, __LINE__, NULL);
}

JHttpUrlParser::JHttpUrlParser(const VrString& url) {
    _port = 80;
    size_t pos = 0;
    size_t mark = url.find("://", 0);
    if (mark == VrString::npos) {
        _scheme = "http";
    } else {
        _scheme = url.substr(0, mark);
        _scheme.toLower();
        pos = mark + 3;
    }
    if (_scheme == "https") _port = 443;

    size_t length = url.length();
    // The authority ends at the path, the query or the fragment (RFC 3986 3.2).
    static const char* const kHostEnd = ":/?#";
    // Userinfo is refused: "https://a@b/" names host b, a reader of the text may take it for a.
    size_t authorityEnd = url.findFirstOf("/?#", pos);
    if (authorityEnd == VrString::npos) authorityEnd = length;
    size_t at = url.find("@", pos);
    if (at != VrString::npos && at < authorityEnd) return;
    if (url[pos] == '[') {
        // Brackets hold an IPv6 literal and nothing else: an unclosed bracket or other text in
        // them would give a host that is no address and does not write back the same.
        size_t close = url.find("]", pos + 1);
        if (close == VrString::npos) return;
        _host = url.substr(pos + 1, close - pos - 1);
        if (_host.find(":") == VrString::npos || _host.findFirstNotOf("0123456789abcdefABCDEF:.", 0) != VrString::npos)
            return;
        pos = close + 1;
        char next = url[pos];
        if (next != '\0' && next != ':' && next != '/' && next != '?' && next != '#') return;
    } else {
        size_t end = url.findFirstOf(kHostEnd, pos);
        if (end == VrString::npos) end = length;
        _host = url.substr(pos, end - pos);
        pos = end;
    }
    _host.toLower();
    if (_host.isEmpty() == VrStatus::eYes) return;

    if (pos < length && url[pos] == ':') {
        size_t end = url.findFirstOf("/?#", pos + 1);
        if (end == VrString::npos) end = length;
        if (!parsePort(url.substr(pos + 1, end - pos - 1), _port)) return;
        pos = end;
    }
    if (pos < length) {
        // "/" is dropped; a query or fragment right after the authority starts the rest as is.
        size_t start = url[pos] == '/' ? pos + 1 : pos;
        size_t hash = url.find("#", start);
        if (hash == VrString::npos) {
            _path = url.substr(start);
        } else {
            _path = url.substr(start, hash - start);
            _fragment = url.substr(hash + 1);
        }
    }
    _valid = true;
}

JProxyUrlParser::JProxyUrlParser(const VrString& hostAndPort) {
    size_t colon = hostAndPort.findLastOf(":", 0);
    if (colon == VrString::npos) return;
    VrString host = hostAndPort.substr(0, colon);
    host.trim();
    if (host.isEmpty() == VrStatus::eYes) return;
    if (host.startsWith("[") == VrStatus::eYes && host.endsWith("]") == VrStatus::eYes) {
        host = host.substr(1, host.length() - 2);
        host.trim();
        if (host.isEmpty() == VrStatus::eYes) return;
    }
    VrString port = hostAndPort.substr(colon + 1);
    port.trim();
    vruint16 value = 0;
    if (!parsePort(port, value)) return;
    _host = host;
    _port = value;
    _valid = true;
}

}  // namespace jhttp
}  // namespace sockets
