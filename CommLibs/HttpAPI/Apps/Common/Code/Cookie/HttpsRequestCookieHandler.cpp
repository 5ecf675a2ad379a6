/*
 * Replaces the request's cookie headers with what the jar returns, and later parses each returned
 * cookie header into the jar. addCookies has to run first: it records the host and path that
 * storeResponseCookies uses to check and complete the cookies. Failures are logged and go no
 * further.
 */
#include "HttpsRequestCookieHandler.h"

#include "HttpSetCookieParser.h"
#include "VrLog.h"

namespace comm {
namespace http {

namespace {

// Header field names are case-insensitive in HTTP, so "set-cookie" has to be recognised too.
bool isNamed(const VrString& name, const char* wanted) {
    return name.compareIgnoreCase(wanted, VrString::npos).getCode() == VrStatus::eEqualTo;
}

}  // namespace

HttpsRequestCookieHandler::HttpsRequestCookieHandler(const std::shared_ptr<HttpCookieManager>& jar, bool httpSource)
    : _cookieJar(jar), _httpSource(httpSource) {}

HttpsRequestCookieHandler::~HttpsRequestCookieHandler() {}

VrString HttpsRequestCookieHandler::hostWithoutPort(const VrString& host) {
    size_t from = 0;
    if (host.charAt(0) == '[') {
        size_t close = host.find("]");
        if (close != VrString::npos) return host.left(close + 1);
        // Without a closing bracket the colon search starts at the end and finds nothing, so
        // "[::1" comes back whole instead of being cut inside the address.
        from = host.length();
    }
    size_t colon = host.find(":", from);
    return colon == VrString::npos ? host : host.left(colon);
}

void HttpsRequestCookieHandler::addCookies(HttpRequestInfo& request) {
    if (!_cookieJar) return;
    for (HttpHeaderList::iterator it = request.headers.begin(); it != request.headers.end();) {
        // Removed even when the jar turns out to have nothing to send.
        if (isNamed(it->first, "Cookie")) it = request.headers.erase(it);
        else ++it;
    }
    _cookieHost = hostWithoutPort(request.host);
    _cookiePath = getDefaultPath(request.uri);
    VrString value;
    VrResult r = _cookieJar->getCookieHeader(_cookieHost, _cookiePath, true, _httpSource, value);
    if (r.isError()) {
        vrLogResult(3, r, __FILE__, __LINE__, "addCookies");
        return;
    }
    if (value.length()) request.headers.push_back(std::make_pair(VrString("Cookie"), value));
}

void HttpsRequestCookieHandler::storeResponseCookies(const HttpResponseInfo& response) {
    if (!_cookieJar) return;
    for (const auto& header : response.headers) {
        if (!isNamed(header.first, "Set-Cookie")) continue;
        HttpSetCookieParser parser(_cookieHost, _cookiePath);
        VrResult r = parser.parse(header.second);
        if (r.isError()) {
            vrLogResult(3, r, __FILE__, __LINE__, "storeResponseCookies");
            // One rejected cookie does not keep the response's other cookies from being stored.
            continue;
        }
        r = _cookieJar->setCookie(parser.getKey(), parser.getValue(), _httpSource);
        if (r.isError()) vrLogResult(3, r, __FILE__, __LINE__, "storeResponseCookies");
    }
}

}  // namespace http
}  // namespace comm
