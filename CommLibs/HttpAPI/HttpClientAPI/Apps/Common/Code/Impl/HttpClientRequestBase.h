#pragma once
// What every client request shares: its absolute URL parsed on the session, the I/O provider
// factory of the URL's scheme, and the redirect rules that start it over with a new URL before
// anything reaches the caller. The kinds (exchange, file and push-stream downloads) add the
// provider they ask for and how they report.
//
// Threads: start runs on the caller's thread the first time, on the session's "Notify" thread
// for redirects; parse results, starts and reports come on "Notify"; cancel from any thread.
// _mutex (recursive) serialises them. A kind calls its caller's listener while holding _mutex and
// only when _cancelled is clear, so that no call follows a cancel that has returned.
#include <memory>
#include <set>
#include "HttpInfo.h"
#include "HttpServerAddressLists.h"
#include "IHttpBodyUpload.h"
#include "IHttpClientSession.h"
#include "IHttpIoProvider.h"
#include "IHttpSessionOpaque.h"
#include "IHttpUriParseListener.h"
#include "VrMutex.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace httpclient {

class HttpClientRequestBase : public comm::http::IHttpUriParseListener {
public:
    // Redirects followed by one request at most; the next fails with 2034.
    static const vruint32 kMaxRedirects = 20;

    // What the session holds while a parse is pending: a pending parse never keeps the request.
    class HttpUriParseListenerShim : public comm::http::IHttpUriParseListener {
    public:
        explicit HttpUriParseListenerShim(const std::weak_ptr<HttpClientRequestBase>& request) : _request(request) {}
        // 2035 when the request is gone.
        VrResult onUriParsed(const VrString& scheme, const VrString& hostAndPort,
                             const comm::http::HttpServerAddressLists& servers, const VrString& pathAndFragment) override;
        VrResult onUriParseFailed(const VrResult& failure) override;

    private:
        std::weak_ptr<HttpClientRequestBase> _request;
    };

    // A location found in a redirect response, checked and normalised.
    struct RedirectTarget {
        VrString location;  // the header's value as received
        VrString url;       // normalised absolute URL
    };

    // body may be empty; one that is not of this library is refused by start (2005).
    HttpClientRequestBase(const comm::http::IHttpSessionOpaquePtr& session, const comm::http::HttpRequestInfo& request,
                          const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs, bool useCookies,
                          bool followRedirects, const IHttpRedirectHandlerPtr& redirectHandler);
    ~HttpClientRequestBase() override;

    // Parses the current URL on the session; the outcome comes on "Notify". A failure is
    // returned wrapped and nothing is called later.
    VrResult start();

    // IHttpUriParseListener, on "Notify": looks up the scheme's factory, then startRequest (or
    // onUriParseFailed with 2008 when no factory is registered).
    VrResult onUriParsed(const VrString& scheme, const VrString& hostAndPort,
                         const comm::http::HttpServerAddressLists& servers, const VrString& pathAndFragment) override;
    VrResult onUriParseFailed(const VrResult& failure) override = 0;

    // The kind creates its provider and underlying request for _session, _servers, _request,
    // _body; failures go to its listener.
    virtual void startRequest() = 0;
    // This request, from the kind's weak self reference.
    virtual std::shared_ptr<HttpClientRequestBase> getSelf() = 0;

    // The redirect rules, run on a response the kind would otherwise report. true: the redirect
    // was followed and the new attempt will report; false: report the response when result is
    // 2000, else fail with result. A cancelled request never follows; past kMaxRedirects, 2034
    // "Maximum number of redirects exceeded".
    bool checkRedirect(const comm::http::HttpResponseInfo& response, VrResult& result);

    // The status and location part of the rules, free of any request: false when the response is
    // not one to follow (result 2000) or its location is unusable (result 2025 or 2017).
    static bool findRedirectTarget(const comm::http::HttpResponseInfo& response, RedirectTarget& target,
                                   VrResult& result);
    // scheme "://" host-and-port path-and-fragment with scheme and host in lower case; the text
    // itself when it names no scheme or the URL parser refuses it.
    static VrString normaliseUrl(const VrString& url);
    static bool isRedirectStatus(vruint32 status);

    // For tests.
    VrString getUrl();
    comm::http::HttpRequestInfo getRequest();
    bool isCancelled();

protected:
    // Sets _cancelled; the kind cancels its underlying request beside it.
    void markCancelled();

    VrMutex _mutex;
    comm::http::IHttpSessionOpaquePtr _session;
    VrString _url;
    std::set<VrString> _visitedUrls;
    comm::http::HttpRequestInfo _request;
    std::shared_ptr<comm::http::IHttpBodyUploadInternal> _body;
    vruint32 _timeoutMs;
    IHttpRedirectHandlerPtr _redirectHandler;
    comm::http::HttpServerAddressLists _servers;
    comm::http::IHttpIoProviderFactoryPtr _ioFactory;
    bool _useCookies;
    bool _followRedirects;
    bool _cancelled;
    // Redirects followed since the first start.
    vruint32 _redirectCount;

private:
    HttpClientRequestBase(const HttpClientRequestBase&) = delete;
    HttpClientRequestBase& operator=(const HttpClientRequestBase&) = delete;

    // A body handed in that is not of this library.
    bool _foreignBody;
};

typedef std::shared_ptr<HttpClientRequestBase> HttpClientRequestBasePtr;

}  // namespace httpclient
}  // namespace comm
