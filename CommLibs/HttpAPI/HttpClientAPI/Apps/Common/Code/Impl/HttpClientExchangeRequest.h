#pragma once
// The client request whose response body is gathered in memory: the caller's IHttpExchange
// handle, and the listener face through which the underlying exchange of the scheme's provider
// reports. Lives exactly as long as the caller holds the handle.
#include <memory>
#include "HttpClientRequestBase.h"
#include "IHttpExchange.h"

namespace comm {
namespace httpclient {

class HttpClientExchangeRequest : public HttpClientRequestBase,
                                  public comm::http::IHttpExchange,
                                  public comm::http::IHttpExchangeListener,
                                  public std::enable_shared_from_this<HttpClientExchangeRequest> {
public:
    // What the provider holds: a report for a request that is gone finds nothing (2035).
    class HttpExchangeListenerShim : public comm::http::IHttpExchangeListener {
    public:
        explicit HttpExchangeListenerShim(const std::weak_ptr<HttpClientExchangeRequest>& request) : _request(request) {}
        VrResult handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
        VrResult handleFailure(const VrResult& failure) override;

    private:
        std::weak_ptr<HttpClientExchangeRequest> _request;
    };

    // 2004 with "Error returned" when it cannot be made; it is not started.
    static VrResult create(const comm::http::IHttpSessionOpaquePtr& session, const comm::http::HttpRequestInfo& request,
                           const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs, bool useCookies,
                           bool followRedirects, const IHttpRedirectHandlerPtr& redirectHandler,
                           const comm::http::IHttpExchangeListenerPtr& listener,
                           std::shared_ptr<HttpClientExchangeRequest>& out);

    HttpClientExchangeRequest(const comm::http::IHttpSessionOpaquePtr& session, const comm::http::HttpRequestInfo& request,
                              const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs, bool useCookies,
                              bool followRedirects, const IHttpRedirectHandlerPtr& redirectHandler,
                              const comm::http::IHttpExchangeListenerPtr& listener);
    ~HttpClientExchangeRequest() override;

    // IHttpExchange, any thread: 2000. Cancels the running exchange, and no listener call
    // follows once it has returned.
    VrResult cancel() override;

    // IHttpExchangeListener: the underlying exchange's reports, on "Notify".
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
    VrResult handleFailure(const VrResult& failure) override;

    VrResult onUriParseFailed(const VrResult& failure) override;
    void startRequest() override;
    HttpClientRequestBasePtr getSelf() override;

    // For tests: whether an underlying exchange is running.
    bool hasExchange();

private:
    // Under _mutex, unless cancelled.
    void deliverSuccess(const comm::http::HttpResponseInfo& response, const VrMemBlock& body);
    void deliverFailure(const VrResult& failure);

    comm::http::IHttpExchangeListenerPtr _listener;
    comm::http::IHttpExchangePtr _exchange;
};

typedef std::shared_ptr<HttpClientExchangeRequest> HttpClientExchangeRequestPtr;

}  // namespace httpclient
}  // namespace comm
