#pragma once
// The client session over one HTTP session handle, and the provider that makes them. The client
// session has no lock and no state that changes after construction.
#include <memory>
#include "IHttpClientSession.h"

namespace comm {
namespace httpclient {

class HttpClientSession : public IHttpClientSession {
public:
    // An empty handle is taken as it is: every forwarding operation then fails.
    HttpClientSession(const comm::http::IHttpSessionOpaquePtr& session, bool ownsSession);
    // Shuts the HTTP session down when it owns it, then releases the handle.
    ~HttpClientSession() override;

    VrResult createMessageUploader(comm::http::IHttpBodyUploadPtr& out) override;
    VrResult createMemoryBody(const VrMemBlock& data, comm::http::IHttpBodyUploadPtr& out) override;
    VrResult createFileBody(const VrString& path, comm::http::IHttpBodyUploadPtr& out) override;
    VrResult createReaderBody(const comm::http::IHttpBodyReaderPtr& reader, comm::http::IHttpBodyUploadPtr& out) override;
    VrResult createBodyComposer(std::shared_ptr<comm::http::IHttpBodyComposer>& out) override;
    VrResult createExchange(const comm::http::HttpRequestInfo& request, const comm::http::IHttpBodyUploadPtr& body,
                            vruint32 timeoutMs, bool useCookies, bool followRedirects,
                            const IHttpRedirectHandlerPtr& redirectHandler,
                            const comm::http::IHttpExchangeListenerPtr& listener,
                            comm::http::IHttpExchangePtr& out) override;
    VrResult createFileDownload(const comm::http::HttpRequestInfo& request, const comm::http::IHttpBodyUploadPtr& body,
                                vruint32 timeoutMs, bool useCookies, bool followRedirects, const VrString& filePath,
                                const IHttpRedirectHandlerPtr& redirectHandler,
                                const comm::http::IHttpFileDownloadListenerPtr& listener,
                                comm::http::IHttpFileDownloadPtr& out) override;
    VrResult createPushStreamDownload(const comm::http::HttpRequestInfo& request,
                                      const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs, bool useCookies,
                                      bool followRedirects, const IHttpRedirectHandlerPtr& redirectHandler,
                                      const comm::http::IHttpPushStreamDownloadListenerPtr& listener,
                                      comm::http::IHttpPushStreamDownloadPtr& out) override;
    VrResult getCookies(const VrString& host, const VrString& path, bool includeHttpOnly, bool secureChannel,
                        VrString& header) override;
    VrResult shutdown() override;

    const comm::http::IHttpSessionOpaquePtr& getSession() const { return _session; }
    bool ownsSession() const { return _ownsSession; }

private:
    HttpClientSession(const HttpClientSession&) = delete;
    HttpClientSession& operator=(const HttpClientSession&) = delete;

    comm::http::IHttpSessionOpaquePtr _session;
    bool _ownsSession;
};

class HttpClientSessionProvider : public IHttpClientSessionProvider {
public:
    VrResult createSession(const comm::http::IHttpSessionOpaquePtr& session, bool ownsSession,
                           IHttpClientSessionPtr& out) override;
    // 2000 with an empty pointer: nothing sets a shared instance.
    VrResult getSharedInstance(IHttpClientSessionProviderPtr& out) override;
};

}  // namespace httpclient
}  // namespace comm
