#pragma once
// I/O providers: for one session and one set of server addresses, they check a request
// description, create the running request and queue it at the session's server agent. The
// factory registered for a URI scheme makes them.
#include <memory>
#include "HttpInfo.h"
#include "HttpServerAddressLists.h"
#include "IHttpBodyUpload.h"
#include "IHttpDownload.h"
#include "IHttpExchange.h"
#include "IHttpSessionOpaque.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

class CHttpExchangeProviderRpcBase : public VrObjectId<void> {};

class IHttpExchangeProvider : public CHttpExchangeProviderRpcBase {
public:
    // 2005 for a request that fails the checks (nothing is queued, the listener hears nothing).
    virtual VrResult createExchange(const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                    vruint32 timeoutMs, bool useCookies, const IHttpExchangeListenerPtr& listener,
                                    IHttpExchangePtr& out) = 0;
};

typedef std::shared_ptr<IHttpExchangeProvider> IHttpExchangeProviderPtr;

class CHttpFileDownloadProviderRpcBase : public VrObjectId<void> {};

class IHttpFileDownloadProvider : public CHttpFileDownloadProviderRpcBase {
public:
    virtual VrResult createFileDownload(const HttpRequestInfo& request,
                                        const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                        bool useCookies, const VrString& filePath,
                                        const IHttpFileDownloadListenerPtr& listener, IHttpFileDownloadPtr& out) = 0;
};

typedef std::shared_ptr<IHttpFileDownloadProvider> IHttpFileDownloadProviderPtr;

class CHttpPushStreamDownloadProviderRpcBase : public VrObjectId<void> {};

class IHttpPushStreamDownloadProvider : public CHttpPushStreamDownloadProviderRpcBase {
public:
    virtual VrResult createPushStreamDownload(const HttpRequestInfo& request,
                                              const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                              vruint32 timeoutMs, bool useCookies,
                                              const IHttpPushStreamDownloadListenerPtr& listener,
                                              IHttpPushStreamDownloadPtr& out) = 0;
};

typedef std::shared_ptr<IHttpPushStreamDownloadProvider> IHttpPushStreamDownloadProviderPtr;

class CHttpIoProviderFactoryRpcBase : public VrObjectId<void> {};

class IHttpIoProviderFactory : public CHttpIoProviderFactoryRpcBase {
public:
    virtual VrResult createExchangeProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers,
                                            IHttpExchangeProviderPtr& out) = 0;
    virtual VrResult createFileDownloadProvider(const IHttpSessionOpaquePtr& session,
                                                const HttpServerAddressLists& servers,
                                                IHttpFileDownloadProviderPtr& out) = 0;
    virtual VrResult createPushStreamDownloadProvider(const IHttpSessionOpaquePtr& session,
                                                      const HttpServerAddressLists& servers,
                                                      IHttpPushStreamDownloadProviderPtr& out) = 0;
    // A provider kind no factory of this library offers: 2018.
    virtual VrResult createOtherProvider() = 0;
};

typedef std::shared_ptr<IHttpIoProviderFactory> IHttpIoProviderFactoryPtr;

}  // namespace http
}  // namespace comm
