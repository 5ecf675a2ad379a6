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
    HttpSessionPtr _session;
    ServerAgentShimPtr _agentShim;
    HttpServerAddressLists _servers;
};

class HttpsExchangeProvider : public HttpsProviderBase, public IHttpExchangeProvider {
public:
    VrResult createExchange(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                            vruint32 timeoutMs, bool useCookies, const IHttpExchangeListenerPtr& listener,
                            IHttpExchangePtr& out) override;
};

// The caller's handle: keeps the agent in use and the request alive.
class HttpsExchange : public IHttpExchange {
public:
    HttpsExchange(const HttpsProviderBase::ServerAgentShimPtr& shim, const std::shared_ptr<HttpsExchangeRequest>& request)
        : _shim(shim), _request(request) {}
    VrResult cancel() override;

private:
    HttpsProviderBase::ServerAgentShimPtr _shim;
    std::shared_ptr<HttpsExchangeRequest> _request;
};

}  // namespace http
}  // namespace comm
