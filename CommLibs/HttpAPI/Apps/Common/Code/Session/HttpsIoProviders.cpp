#include "HttpsIoProviders.h"

#include <new>

#include "HttpsExchangeRequest.h"
#include "HttpsFileDownloadRequest.h"
#include "HttpsPushStreamDownloadRequest.h"
#include "HttpsServerAgentFactory.h"
#include "VrAssert.h"

namespace comm {
namespace http {

namespace {
VrResult noMemory(const char* file, vrint32 line) { return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL); }

VrResult checkFailed(const char* expression, const char* file, vrint32 line) {
    return vrParameterCheckFailed(VrError::eBadParameter, expression, file, line);
}
}  // namespace

// The factory's three create operations: the provider, on the session behind the handle.
template <class Provider, class Out>
VrResult makeProvider(const IHttpSessionOpaquePtr& session, const HttpServerAddressLists& servers, Out& out) {
    std::shared_ptr<Provider> provider(new (std::nothrow) Provider());
    if (!provider) return noMemory(__FILE__, __LINE__);
    HttpSessionExternal* external = dynamic_cast<HttpSessionExternal*>(session.get());
    if (external == NULL) return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "Not a session of this library"));
    VrResult r = provider->initialize(external->getSession(), servers);
    if (r.isError()) return VR_RESULT_WRAP(r);
    out = provider;
    return VrResult(VrError::eNoError);
}

VrResult HttpsIoProviderFactory::createExchangeProvider(const IHttpSessionOpaquePtr& session,
                                                        const HttpServerAddressLists& servers,
                                                        IHttpExchangeProviderPtr& out) {
    return makeProvider<HttpsExchangeProvider>(session, servers, out);
}

VrResult HttpsIoProviderFactory::createFileDownloadProvider(const IHttpSessionOpaquePtr& session,
                                                            const HttpServerAddressLists& servers,
                                                            IHttpFileDownloadProviderPtr& out) {
    return makeProvider<HttpsFileDownloadProvider>(session, servers, out);
}

VrResult HttpsIoProviderFactory::createPushStreamDownloadProvider(const IHttpSessionOpaquePtr& session,
                                                                  const HttpServerAddressLists& servers,
                                                                  IHttpPushStreamDownloadProviderPtr& out) {
    return makeProvider<HttpsPushStreamDownloadProvider>(session, servers, out);
}

VrResult HttpsIoProviderFactory::createOtherProvider() { return VrResult(VrError::eNotImplemented); }

HttpsProviderBase::ServerAgentShim::~ServerAgentShim() {
    if (_session && _agent) _session->releaseServerAgent(_servers);
}

VrResult HttpsProviderBase::ServerAgentShim::start() { return _agent->start(); }
void HttpsProviderBase::ServerAgentShim::enqueueExchange(const IHttpRequestPtr& request) { _agent->enqueueExchange(request); }
void HttpsProviderBase::ServerAgentShim::enqueueDownload(const IHttpRequestPtr& request) { _agent->enqueueDownload(request); }
void HttpsProviderBase::ServerAgentShim::shutdown() { _agent->shutdown(); }
void HttpsProviderBase::ServerAgentShim::idleTick(sockets::jscheduler::IScheduler* scheduler) { _agent->idleTick(scheduler); }

VrResult HttpsProviderBase::initialize(const HttpSessionPtr& session, const HttpServerAddressLists& servers) {
    if (!session) return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "No session"));
    _session = session;
    _servers = servers;
    std::shared_ptr<HttpsServerAgentFactory> agentFactory;
    ServerAgentShimPtr shim;
    try {
        agentFactory = std::make_shared<HttpsServerAgentFactory>();
        shim = std::make_shared<ServerAgentShim>(session, servers);
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    IHttpServerAgentPtr agent;
    VrResult r = session->getServerAgent(servers, agentFactory.get(), agent);
    if (r.isError()) return VR_RESULT_WRAP(r);
    shim->setAgent(agent);
    _agentShim = shim;
    return VrResult(VrError::eNoError);
}

VrResult HttpsProviderBase::_checkRequest(const HttpRequestInfo& request,
                                          const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32, bool) {
    if (request.method > 6) return VrResult(VrError::eBadParameter, "Invalid HTTP method");
    sockets::jscheduler::IAsyncSourceReaderPtr sourceReader;
    if (body) body->getSourceReader(sourceReader);
    vruint64 bodySize = 0;
    VrResultCode ecRes = VrError::eNoError;
    if (sourceReader) ecRes = sourceReader->getSize(bodySize).getCode();
    switch (request.method) {
        case 1:
        case 2:
        case 5:
            if (!body) return checkFailed("bodyUploader.get() != nullptr", __FILE__, __LINE__);
            if (!sourceReader) return checkFailed("sourceReader.get() != nullptr", __FILE__, __LINE__);
            if (!(VR_FAILED(ecRes) || bodySize > 0))
                return checkFailed("( ::_isVrResultError(ecRes) ) || (bodySize > 0)", __FILE__, __LINE__);
            break;
        default:
            if (sourceReader && !(!VR_FAILED(ecRes) && bodySize == 0))
                return checkFailed("!( ::_isVrResultError(ecRes) ) && (bodySize == 0)", __FILE__, __LINE__);
            break;
    }
    if (request.host.isEmpty() != VrStatus::eNo)
        return checkFailed("request.host.isEmpty() == VrStatus::eNo", __FILE__, __LINE__);
    if (request.uri.isEmpty() != VrStatus::eNo)
        return checkFailed("request.uri.isEmpty() == VrStatus::eNo", __FILE__, __LINE__);
    return VrResult(VrError::eNoError);
}

template <class Handle, class Listener, class Out, class Make>
VrResult HttpsProviderBase::_createRequest(const HttpRequestInfo& request,
                                           const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                           bool useCookies, const std::shared_ptr<Listener>& listener, bool download,
                                           const Make& make, Out& out) {
    VrResult checked = _checkRequest(request, body, timeoutMs, useCookies);
    if (checked.isError()) return VR_RESULT_WRAP(checked);
    if (!_agentShim) return VrResult(VrError::eNotInitialized, "Error returned", __FILE__, __LINE__, NULL);
    std::shared_ptr<HttpCookieManager> jar;
    if (useCookies) jar = _session->getCookieJar();
    auto made = make(jar);
    if (!made) {
        if (listener) listener->handleFailure(VrResult(VrError::eNoMemory, "Failed to create HTTP request"));
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<Handle> handle(new (std::nothrow) Handle(_agentShim, made));
    if (!handle) return noMemory(__FILE__, __LINE__);
    out = handle;
    if (download) {
        _agentShim->enqueueDownload(made);
    } else {
        _agentShim->enqueueExchange(made);
    }
    return VrResult(VrError::eNoError);
}

VrResult HttpsExchangeProvider::createExchange(const HttpRequestInfo& request,
                                               const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                               bool useCookies, const IHttpExchangeListenerPtr& listener,
                                               IHttpExchangePtr& out) {
    return _createRequest<HttpsExchange>(request, body, timeoutMs, useCookies, listener, false,
                                         [&](const std::shared_ptr<HttpCookieManager>& jar) {
                                             return std::shared_ptr<HttpsExchangeRequest>(new (std::nothrow)
                                                 HttpsExchangeRequest(request, body, timeoutMs, jar, listener));
                                         },
                                         out);
}

VrResult HttpsFileDownloadProvider::createFileDownload(const HttpRequestInfo& request,
                                                       const std::shared_ptr<IHttpBodyUploadInternal>& body,
                                                       vruint32 timeoutMs, bool useCookies, const VrString& filePath,
                                                       const IHttpFileDownloadListenerPtr& listener,
                                                       IHttpFileDownloadPtr& out) {
    return _createRequest<HttpsFileDownload>(request, body, timeoutMs, useCookies, listener, true,
                                             [&](const std::shared_ptr<HttpCookieManager>& jar) {
                                                 return std::shared_ptr<HttpsFileDownloadRequest>(
                                                     new (std::nothrow) HttpsFileDownloadRequest(
                                                         request, body, timeoutMs, jar, filePath, listener));
                                             },
                                             out);
}

VrResult HttpsPushStreamDownloadProvider::createPushStreamDownload(
    const HttpRequestInfo& request, const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
    bool useCookies, const IHttpPushStreamDownloadListenerPtr& listener, IHttpPushStreamDownloadPtr& out) {
    return _createRequest<HttpsPushStreamDownload>(request, body, timeoutMs, useCookies, listener, true,
                                                   [&](const std::shared_ptr<HttpCookieManager>& jar) {
                                                       return std::shared_ptr<HttpsPushStreamDownloadRequest>(
                                                           new (std::nothrow) HttpsPushStreamDownloadRequest(
                                                               request, body, timeoutMs, jar, listener));
                                                   },
                                                   out);
}

}  // namespace http
}  // namespace comm
