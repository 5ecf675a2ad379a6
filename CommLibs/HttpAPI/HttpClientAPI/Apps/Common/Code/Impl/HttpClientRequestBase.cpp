/*
 * Carries a request from its URL to a network attempt and on through redirects. start records the
 * URL and has it parsed asynchronously; onUriParsed fills in host, path and servers, looks up the
 * I/O factory for the scheme and calls the derived class's startRequest. When an answer comes, the
 * derived class drops its transfer and calls checkRedirect, which either updates the request and
 * calls start again or tells it what to report. _mutex guards this state and is taken again by
 * nested calls on the same thread, so it must be recursive.
 */
#include "HttpClientRequestBase.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "HttpSessionProvider.h"
#include "JHttpUrl.h"
#include "VrLog.h"

namespace comm {
namespace httpclient {

using comm::http::HttpResponseInfo;

namespace {
VrResult noMemory(const char* file, vrint32 line) { return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL); }

// Headers that frame a request body: left on a request whose body was dropped, they would make
// the server wait for bytes that never come, or read the next request as this one's body.
bool isBodyFraming(const VrString& name) {
    return strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0;
}

// erase returns the entry after the removed one, so the iterator is not advanced then: with two
// Cookie entries side by side, a further step would skip the second.
void removeHeaders(comm::http::HttpHeaderList& headers, bool (*matches)(const VrString&)) {
    for (comm::http::HttpHeaderList::iterator it = headers.begin(); it != headers.end();) {
        if (matches(it->first))
            it = headers.erase(it);
        else
            ++it;
    }
}

bool isRequestCredential(const VrString& name) {
    return strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0;
}

// An absolute URL starts with a scheme (RFC 3986 3.1) and "://". The URL parser looks for "://"
// anywhere, so "/a?u=https://b" would otherwise read as a URL of scheme "/a?u=https".
bool hasScheme(const VrString& text) {
    const char* p = text.c_str();
    // The cast is needed because isalpha and isalnum are undefined for negative char values, which
    // bytes above 127 can be. An empty text fails here on its terminator.
    if (!isalpha(static_cast<unsigned char>(*p))) return false;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
    return strncmp(p, "://", 3) == 0;
}

// Nothing between "scheme://" and the path, query or fragment.
bool hasEmptyAuthority(const VrString& location) {
    size_t mark = location.find("://", 0);
    if (mark == VrString::npos) return true;
    char next = location[mark + 3];
    return next == '\0' || next == '/' || next == '?' || next == '#';
}
}  // namespace

VrResult HttpClientRequestBase::HttpUriParseListenerShim::onUriParsed(const VrString& scheme, const VrString& hostAndPort,
                                                                      const comm::http::HttpServerAddressLists& servers,
                                                                      const VrString& pathAndFragment) {
    HttpClientRequestBasePtr request = _request.lock();
    if (!request) return VrResult(VrError::eBadState);
    return request->onUriParsed(scheme, hostAndPort, servers, pathAndFragment);
}

VrResult HttpClientRequestBase::HttpUriParseListenerShim::onUriParseFailed(const VrResult& failure) {
    HttpClientRequestBasePtr request = _request.lock();
    if (!request) return VrResult(VrError::eBadState);
    return request->onUriParseFailed(failure);
}

// A body that is not an IHttpBodyUploadInternal casts to null; _foreignBody remembers that one was
// given, so that start refuses it instead of sending the request without a body. Members are
// initialised in declaration order, so _body must be declared before _foreignBody.
HttpClientRequestBase::HttpClientRequestBase(const comm::http::IHttpSessionOpaquePtr& session,
                                             const comm::http::HttpRequestInfo& request,
                                             const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                             bool useCookies, bool followRedirects,
                                             const IHttpRedirectHandlerPtr& redirectHandler)
    : _mutex("Thread Mutex"),
      _session(session),
      _url(request.uri),
      _request(request),
      _body(std::dynamic_pointer_cast<comm::http::IHttpBodyUploadInternal>(body)),
      _timeoutMs(timeoutMs),
      _redirectHandler(redirectHandler),
      _useCookies(useCookies),
      _followRedirects(followRedirects),
      _cancelled(false),
      _redirectCount(0),
      _foreignBody(body && !_body) {
    _url = normaliseUrl(_url);
}

HttpClientRequestBase::~HttpClientRequestBase() {}

// Gives a URL the parser's spelling, as findRedirectTarget does for its targets, so that the texts
// in _visitedUrls can be compared. A text the parser rejects is returned unchanged.
VrString HttpClientRequestBase::normaliseUrl(const VrString& url) {
    // The URL parser would take a text without a scheme for an "http" URL; the URI parse is to
    // refuse it as not absolute instead.
    if (!hasScheme(url)) return url;
    sockets::jhttp::JHttpUrlParser parsed(url);
    if (!parsed.isValid()) return url;
    return parsed.toString();
}

bool HttpClientRequestBase::isRedirectStatus(vruint32 status) {
    return status == 301 || status == 302 || status == 303 || status == 307;
}

// Needs an object already owned by a shared_ptr, because getSelf relies on it, so a constructor
// cannot call this. An error returned here means that no parse began; later failures arrive
// through onUriParseFailed.
VrResult HttpClientRequestBase::start() {
    if (_foreignBody)
        return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "The request body was not made by this library"));
    VrString url;
    {
        VrScopedLock lock(_mutex);
        // Entered before the attempt, so that a way back is recognised: once A has led to B, the
        // set holds both, and a location of A is a loop.
        _visitedUrls.insert(_url);
        url = _url;
    }
    std::shared_ptr<HttpUriParseListenerShim> shim;
    try {
        shim = std::make_shared<HttpUriParseListenerShim>(std::weak_ptr<HttpClientRequestBase>(getSelf()));
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    comm::http::HttpSessionProvider provider;
    VrResult parsing = provider.parseUriAsync(_session, url, shim);
    if (parsing.isError()) return VR_RESULT_WRAP(parsing);
    return VrResult(VrError::eNoError);
}

VrResult HttpClientRequestBase::onUriParsed(const VrString& scheme, const VrString& hostAndPort,
                                            const comm::http::HttpServerAddressLists& servers,
                                            const VrString& pathAndFragment) {
    VrResult lookup;
    {
        VrScopedLock lock(_mutex);
        if (_cancelled) return VrResult(VrError::eNoError);
        _servers = servers;
        // _url keeps the full URL, which checkRedirect needs to compare with the next target.
        _request.host = hostAndPort;
        _request.uri = pathAndFragment;
        comm::http::HttpSessionProvider provider;
        lookup = provider.getIoProviderFactory(scheme, _ioFactory);
    }
    // Runs after this method has released its lock. A cancel can slip in between, which is why
    // startRequest tests _cancelled again.
    if (lookup.isError())
        onUriParseFailed(lookup);
    else
        startRequest();
    return VrResult(VrError::eNoError);
}

// False with success in result means the status is no redirect; false with an error means it is
// one whose location cannot be used. The first location header counts.
bool HttpClientRequestBase::findRedirectTarget(const HttpResponseInfo& response, RedirectTarget& target,
                                               VrResult& result) {
    result = VrResult(VrError::eNoError);
    if (!isRedirectStatus(response.status)) return false;
    const VrString* location = NULL;
    for (comm::http::HttpHeaderList::const_iterator it = response.headers.begin(); it != response.headers.end(); ++it) {
        if (strcasecmp(it->first.c_str(), "location") == 0) {
            location = &it->second;
            break;
        }
    }
    if (location == NULL) {
        result = VrResult(VrError::eBadProtocol, "Missing location for redirect");
        return false;
    }
    // A relative reference ("/x", "x.html", "//h/x") or one without host ("https:///x") is told
    // apart from a text that is no URL at all.
    if (!hasScheme(*location) || hasEmptyAuthority(*location)) {
        result = VrResult(VrError::eBadFormat, "Redirect location not absolute URL");
        return false;
    }
    sockets::jhttp::JHttpUrlParser parsed(*location);
    if (!parsed.isValid() || parsed.getHost().isEmpty() == VrStatus::eYes) {
        if (parsed.isValid())
            result = VrResult(VrError::eBadFormat, "Redirect location not absolute URL");
        else
            result = VrResult(VrError::eBadFormat, "Malformed redirect location URL");
        return false;
    }
    // The server's own text goes to the redirect handler; the parser's spelling serves the loop
    // check and the next request.
    target.location = *location;
    target.url = parsed.toString();
    return true;
}

// True means the next attempt is under way and nothing is to be reported. False with success in
// result hands the response itself to the caller; false with an error is to be reported as a
// failure. The lock is held throughout, so a redirect handler that blocks also holds up cancel.
bool HttpClientRequestBase::checkRedirect(const HttpResponseInfo& response, VrResult& result) {
    result = VrResult(VrError::eNoError);
    VrScopedLock lock(_mutex);
    if (_cancelled) return false;
    if (!isRedirectStatus(response.status)) return false;
    if (!_followRedirects) return false;
    RedirectTarget target;
    if (!findRedirectTarget(response, target, result)) return false;

    if (response.status == 302 || response.status == 303) {
        if (_request.method != 0 && _request.method != 4) {
            _request.method = 0;
            _body.reset();
            removeHeaders(_request.headers, isBodyFraming);
            // The changed request may visit earlier URLs again: with A and B visited and a 303
            // from B to A, the set shrinks to B and A is allowed, while B to B is still a loop.
            // The loop test must therefore come after this.
            _visitedUrls.clear();
            _visitedUrls.insert(_url);
        }
    } else if (_body) {
        std::shared_ptr<comm::http::IHttpBodyReader> reader;
        _body->createBodyReader(reader);
        if (reader) {
            // A 301 or 307 sends the same body again, and the last attempt may have read it
            // already. If it cannot be rewound, result stays a success and the caller receives the
            // redirect response.
            VrResult rewound = reader->rewind();
            if (rewound.isError()) {
                VrResult(rewound, "Error occurred", __FILE__, __LINE__, NULL)
                    .logWarning("Cannot follow %u redirect since the request body cannot be rewound", response.status);
                return false;
            }
        }
    }

    if (_visitedUrls.find(target.url) != _visitedUrls.end()) {
        result = VrResult(VrError::eBadSequence, "Redirect loop detected");
        return false;
    }

    // A server that names a new URL every time would otherwise keep the request going for ever.
    if (_redirectCount >= kMaxRedirects) {
        result = VrResult(VrError::eBadSequence, "Maximum number of redirects exceeded");
        return false;
    }

    sockets::jhttp::JHttpUrlParser current(_url);
    sockets::jhttp::JHttpUrlParser next(target.url);
    if (_redirectHandler) {
        // The handler decides alone, so its approval also permits a change of scheme. Any other
        // answer hands the response back without an error. With no handler, a redirect from https
        // to http is not followed.
        VrResult approved = _redirectHandler->approveRedirect(response.status, target.location);
        if (approved.getCode() != VrStatus::eYes && approved.getCode() != VrError::eNoError) return false;
    } else if (current.getScheme() != next.getScheme()) {
        return false;
    }

    // The caller's credentials were meant for the server it named, not for any server that
    // server points at.
    if (current.getHost() != next.getHost() || current.getPort() != next.getPort())
        removeHeaders(_request.headers, isRequestCredential);

    // Credentials removed above are gone from _request for good: a chain from host h1 to h2 and
    // back to another page on h1 arrives there without them.
    _url = target.url;
    // Not reset when _visitedUrls is cleared, so the limit covers the whole request.
    ++_redirectCount;
    // If the parse cannot begin, result is still a success, so the caller gets the redirect
    // response.
    if (start().isError()) return false;
    return true;
}

// Sets the flag without stopping a running transfer; onUriParsed and checkRedirect give up when
// they find it.
void HttpClientRequestBase::markCancelled() {
    VrScopedLock lock(_mutex);
    _cancelled = true;
}

VrString HttpClientRequestBase::getUrl() {
    VrScopedLock lock(_mutex);
    return _url;
}

// The copy's uri is the caller's full URL until the parse succeeds, and the path part afterwards.
comm::http::HttpRequestInfo HttpClientRequestBase::getRequest() {
    VrScopedLock lock(_mutex);
    return _request;
}

bool HttpClientRequestBase::isCancelled() {
    VrScopedLock lock(_mutex);
    return _cancelled;
}

}  // namespace httpclient
}  // namespace comm
