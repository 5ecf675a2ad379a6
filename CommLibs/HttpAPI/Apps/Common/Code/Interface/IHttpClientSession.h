#pragma once
// The face of the HTTP client library that applications use: request bodies, exchanges and
// downloads that follow redirects on their own, cookies, and the session's shut-down.
#include <memory>
#include "HttpInfo.h"
#include "IHttpBodyReader.h"
#include "IHttpBodyUpload.h"
#include "IHttpDownload.h"
#include "IHttpExchange.h"
#include "IHttpSessionOpaque.h"
#include "VrMemBlock.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace httpclient {

class CHttpRedirectHandlerRpcBase : public VrObjectId<void> {};

// Asked before a redirect is followed; 1001 or 2000 lets it be followed.
class IHttpRedirectHandler : public CHttpRedirectHandlerRpcBase {
public:
    virtual VrResult approveRedirect(vruint32 status, const VrString& location) = 0;
};

typedef std::shared_ptr<IHttpRedirectHandler> IHttpRedirectHandlerPtr;

class CHttpClientSessionRpcBase : public VrObjectId<void> {};

// Every operation answers 2000 or its failure wrapped with "Error returned". A request operation
// takes the whole absolute URL in the record's uri; when it fails, its listener is never called.
class IHttpClientSession : public CHttpClientSessionRpcBase {
public:
    virtual VrResult createMessageUploader(comm::http::IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createMemoryBody(const VrMemBlock& data, comm::http::IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createFileBody(const VrString& path, comm::http::IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createReaderBody(const comm::http::IHttpBodyReaderPtr& reader,
                                      comm::http::IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createBodyComposer(std::shared_ptr<comm::http::IHttpBodyComposer>& out) = 0;
    virtual VrResult createExchange(const comm::http::HttpRequestInfo& request,
                                    const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs, bool useCookies,
                                    bool followRedirects, const IHttpRedirectHandlerPtr& redirectHandler,
                                    const comm::http::IHttpExchangeListenerPtr& listener,
                                    comm::http::IHttpExchangePtr& out) = 0;
    virtual VrResult createFileDownload(const comm::http::HttpRequestInfo& request,
                                        const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                        bool useCookies, bool followRedirects, const VrString& filePath,
                                        const IHttpRedirectHandlerPtr& redirectHandler,
                                        const comm::http::IHttpFileDownloadListenerPtr& listener,
                                        comm::http::IHttpFileDownloadPtr& out) = 0;
    virtual VrResult createPushStreamDownload(const comm::http::HttpRequestInfo& request,
                                              const comm::http::IHttpBodyUploadPtr& body, vruint32 timeoutMs,
                                              bool useCookies, bool followRedirects,
                                              const IHttpRedirectHandlerPtr& redirectHandler,
                                              const comm::http::IHttpPushStreamDownloadListenerPtr& listener,
                                              comm::http::IHttpPushStreamDownloadPtr& out) = 0;
    virtual VrResult getCookies(const VrString& host, const VrString& path, bool includeHttpOnly, bool secureChannel,
                                VrString& header) = 0;
    // Shuts the HTTP session down when this client session owns it; else 2000 and nothing.
    virtual VrResult shutdown() = 0;
};

typedef std::shared_ptr<IHttpClientSession> IHttpClientSessionPtr;

class IHttpClientSessionProvider;
typedef std::shared_ptr<IHttpClientSessionProvider> IHttpClientSessionProviderPtr;

class CHttpClientSessionProviderRpcBase : public VrObjectId<void> {};

class IHttpClientSessionProvider : public CHttpClientSessionProviderRpcBase {
public:
    // With ownsSession, the client session's end shuts the HTTP session down.
    virtual VrResult createSession(const comm::http::IHttpSessionOpaquePtr& session, bool ownsSession,
                                   IHttpClientSessionPtr& out) = 0;
    virtual VrResult getSharedInstance(IHttpClientSessionProviderPtr& out) = 0;
};

}  // namespace httpclient
}  // namespace comm
