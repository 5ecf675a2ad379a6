#pragma once
// Connects one request to its session's cookie jar: the jar's cookies go out in the request's
// "Cookie" header, and the response's "Set-Cookie" headers go into the jar. Without a jar it
// does nothing; none of its failures reaches the request.
#include <memory>

#include "HttpCookieManager.h"
#include "HttpInfo.h"

namespace comm {
namespace http {

class HttpsRequestCookieHandler {
public:
    HttpsRequestCookieHandler(const std::shared_ptr<HttpCookieManager>& jar, bool httpSource);
    virtual ~HttpsRequestCookieHandler();

    // Before the request goes out: its own "Cookie" headers make way for the jar's.
    void addCookies(HttpRequestInfo& request);
    // When the response headers arrive.
    void storeResponseCookies(const HttpResponseInfo& response);

    const VrString& getCookieHost() const { return _cookieHost; }
    const VrString& getCookiePath() const { return _cookiePath; }

    // The host without its port; an IPv6 literal keeps its brackets ("[::1]:8443" -> "[::1]").
    static VrString hostWithoutPort(const VrString& host);

private:
    std::shared_ptr<HttpCookieManager> _cookieJar;
    bool _httpSource;
    VrString _cookieHost;
    VrString _cookiePath;
};

}  // namespace http
}  // namespace comm
