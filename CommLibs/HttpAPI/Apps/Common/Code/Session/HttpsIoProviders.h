#pragma once
// The HTTPS I/O providers: each holds its session and a shim on the session's server agent for
// its addresses, so that the agent stays in use while a provider or one of its requests lives.
#include <memory>
#include "HttpSession.h"
#include "IHttpIoProvider.h"
#include "IHttpServerAgent.h"

namespace comm {
namespace http {

class HttpsExchangeRequest;
class HttpsFileDownloadRequest;
class HttpsPushStreamDownloadRequest;

class HttpsIoProviderFactory : public IHttpIoProviderFactory {
public:
    VrResult createExchangeProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers,
                                    IHttpExchangeProviderPtr& out) override;
    VrResult createFileDownloadProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers,
                                        IHttpFileDownloadProviderPtr& out) override;
    VrResult createPushStreamDownloadProvider(const IHttpSessionOpaquePtr& session,
                                              const HttpServerAddressLists& servers,
                                              IHttpPushStreamDownloadProviderPtr& out) override;
    VrResult createOtherProvider() override;
};

class HttpsProviderBase {
public:
    // Passes every call to the session's agent; the last shim of an address set releases it.
    class ServerAgentShim : public IHttpServerAgent {
    public:
        ServerAgentShim(const HttpSessionPtr& session, const HttpServerAddressLists& servers)
            : _session(session), _servers(servers) {}
        ~ServerAgentShim() override;
        VrResult start() override;
        void enqueueExchange(const IHttpRequestPtr& request) override;
        void enqueueDownload(const IHttpRequestPtr& request) override;
        void shutdown() override;
        void idleTick(sockets::jscheduler::IScheduler* scheduler) override;

        void setAgent(const IHttpServerAgentPtr& agent) { _agent = agent; }
        const IHttpServerAgentPtr& getAgent() const { return _agent; }

    private:
        HttpSessionPtr _session;
        HttpServerAddressLists _servers;
        IHttpServerAgentPtr _agent;
    };
    typedef std::shared_ptr<ServerAgentShim> ServerAgentShimPtr;

    HttpsProviderBase() {}
    virtual ~HttpsProviderBase() {}

    VrResult initialize(const HttpSessionPtr& session, const HttpServerAddressLists& servers);
    // 2005 with the failed check; 2000 otherwise.
    static VrResult _checkRequest(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                  vruint32 timeoutMs, bool useCookies);

    const ServerAgentShimPtr& getAgentShim() const { return _agentShim; }

protected:
    // The create operation of every provider: the checks, the cookie jar, the request object
    // (make(jar) answers it, empty when it cannot be made), the handle, the queueing. A request
    // that cannot be made is the listener's failure; the answer is still 2000.
    template <class Handle, class Listener, class Out, class Make>
    VrResult _createRequest(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                            vruint32 timeoutMs, bool useCookies, const std::shared_ptr<Listener>& listener,
                            bool download, const Make& make, Out& out);

    HttpSessionPtr _session;
    ServerAgentShimPtr _agentShim;
    HttpServerAddressLists _servers;
};

// The caller's handle on a running request: keeps the agent in use and the request alive, and
// passes cancel to the request.
template <class Face, class Request>
class HttpsRequestHandleT : public Face {
public:
    HttpsRequestHandleT(const HttpsProviderBase::ServerAgentShimPtr& shim, const std::shared_ptr<Request>& request)
        : _shim(shim), _request(request) {}
    VrResult cancel() override { return _request->cancel(); }
    const std::shared_ptr<Request>& getRequest() const { return _request; }

private:
    HttpsProviderBase::ServerAgentShimPtr _shim;
    std::shared_ptr<Request> _request;
};

class HttpsExchange : public HttpsRequestHandleT<IHttpExchange, HttpsExchangeRequest> {
public:
    using HttpsRequestHandleT::HttpsRequestHandleT;
};

class HttpsFileDownload : public HttpsRequestHandleT<IHttpFileDownload, HttpsFileDownloadRequest> {
public:
    using HttpsRequestHandleT::HttpsRequestHandleT;
};

class HttpsPushStreamDownload : public HttpsRequestHandleT<IHttpPushStreamDownload, HttpsPushStreamDownloadRequest> {
public:
    using HttpsRequestHandleT::HttpsRequestHandleT;
};

class HttpsExchangeProvider : public HttpsProviderBase, public IHttpExchangeProvider {
public:
    VrResult createExchange(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                            vruint32 timeoutMs, bool useCookies, const IHttpExchangeListenerPtr& listener,
                            IHttpExchangePtr& out) override;
};

class HttpsFileDownloadProvider : public HttpsProviderBase, public IHttpFileDownloadProvider {
public:
    VrResult createFileDownload(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                vruint32 timeoutMs, bool useCookies, const VrString& filePath,
                                const IHttpFileDownloadListenerPtr& listener, IHttpFileDownloadPtr& out) override;
};

class HttpsPushStreamDownloadProvider : public HttpsProviderBase, public IHttpPushStreamDownloadProvider {
public:
    VrResult createPushStreamDownload(const HttpRequestInfo& request,
                                      const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                      bool useCookies, const IHttpPushStreamDownloadListenerPtr& listener,
                                      IHttpPushStreamDownloadPtr& out) override;
};

}  // namespace http
}  // namespace comm
