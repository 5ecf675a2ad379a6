/*
 * Turns an HTTP session and a list of server addresses into a provider that can start HTTPS
 * exchanges. The factory unwraps the opaque session, then initialize gets the session's server
 * agent for the addresses and stores it in a shim. createExchange checks the request, builds the
 * request object and a handle, and queues the request through the shim. Provider and handles share
 * that shim, and its destructor gives the agent back to the session, so a handle can outlive its
 * provider. Until initialize has succeeded there is no shim, and a request that passes the checks
 * is answered with eNotInitialized.
 */
#include "HttpsIoProviders.h"

#include <new>

#include "HttpsExchangeRequest.h"
#include "HttpsServerAgentFactory.h"
#include "VrAssert.h"

namespace comm {
namespace http {

namespace {
// File and line come in as arguments because __FILE__ and __LINE__ expand where they are written;
// used in here they would name this helper instead of the place that ran out of memory.
VrResult noMemory(const char* file, vrint32 line) { return VrResult(VrError::eNoMemory, "Error returned", file, line, NULL); }

VrResult checkFailed(const char* expression, const char* file, vrint32 line) {
    return vrParameterCheckFailed(VrError::eBadParameter, expression, file, line);
}
}  // namespace

VrResult HttpsIoProviderFactory::createExchangeProvider(const IHttpSessionOpaquePtr& session,
                                                        const HttpServerAddressLists& servers,
                                                        IHttpExchangeProviderPtr& out) {
    std::shared_ptr<HttpsExchangeProvider> provider;
    try {
        provider = std::make_shared<HttpsExchangeProvider>();
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    // A dynamic_cast of a null pointer gives null, so an empty session and a session of a foreign
    // type both end in eBadParameter below.
    HttpSessionExternal* external = dynamic_cast<HttpSessionExternal*>(session.get());
    if (external == NULL) return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "Not a session of this library"));
    VrResult r = provider->initialize(external->getSession(), servers);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Assigned after initialize has succeeded, so on an error the caller's pointer keeps its old
    // value.
    out = provider;
    return VrResult(VrError::eNoError);
}

// Download providers are not offered yet.
VrResult HttpsIoProviderFactory::createFileDownloadProvider(const IHttpSessionOpaquePtr&, const HttpServerAddressLists&,
                                                            IHttpFileDownloadProviderPtr&) {
    return VrResult(VrError::eNotImplemented);
}

VrResult HttpsIoProviderFactory::createPushStreamDownloadProvider(const IHttpSessionOpaquePtr&,
                                                                  const HttpServerAddressLists&,
                                                                  IHttpPushStreamDownloadProviderPtr&) {
    return VrResult(VrError::eNotImplemented);
}

VrResult HttpsIoProviderFactory::createOtherProvider() { return VrResult(VrError::eNotImplemented); }

HttpsProviderBase::ServerAgentShim::~ServerAgentShim() {
    // The agent is missing when getServerAgent failed in initialize; the test keeps the shim from
    // releasing an agent it did not obtain.
    if (_session && _agent) _session->releaseServerAgent(_servers);
}

// The forwarding methods use _agent without a test. That holds because initialize calls setAgent
// before it stores the shim where others can reach it.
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
        // The shim is made before the agent is fetched. Were it made afterwards, a failed
        // allocation would leave an agent obtained from the session with nobody to release it.
        shim = std::make_shared<ServerAgentShim>(session, servers);
    } catch (const std::bad_alloc&) {
        return noMemory(__FILE__, __LINE__);
    }
    IHttpServerAgentPtr agent;
    VrResult r = session->getServerAgent(servers, agentFactory.get(), agent);
    if (r.isError()) return VR_RESULT_WRAP(r);
    shim->setAgent(agent);
    // Stored as the last step, so a non-empty _agentShim means that its agent was obtained.
    _agentShim = shim;
    return VrResult(VrError::eNoError);
}

// Tests run in a fixed order and the first failure is the answer: method, body, host, uri. The
// timeout and the cookie flag take no part.
VrResult HttpsProviderBase::_checkRequest(const HttpRequestInfo& request,
                                          const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32, bool) {
    // 6 is the highest method number accepted; 7 is refused here, before the switch could treat it
    // as a method without a body.
    if (request.method > 6) return VrResult(VrError::eBadParameter, "Invalid HTTP method");
    sockets::jscheduler::IAsyncSourceReaderPtr sourceReader;
    if (body) body->getSourceReader(sourceReader);
    vruint64 bodySize = 0;
    VrResultCode ecRes = VrError::eNoError;
    // A size that cannot be read is not an error yet; the code is kept because the two groups of
    // methods below judge it differently.
    if (sourceReader) ecRes = sourceReader->getSize(bodySize).getCode();
    switch (request.method) {
        case 1:
        case 2:
        case 5:
            if (!body) return checkFailed("bodyUploader.get() != nullptr", __FILE__, __LINE__);
            if (!sourceReader) return checkFailed("sourceReader.get() != nullptr", __FILE__, __LINE__);
            // An unknown size passes here. With a reader, getSize failing is accepted, a size of
            // 10 is accepted, and a known size of 0 is refused.
            if (!(VR_FAILED(ecRes) || bodySize > 0))
                return checkFailed("( ::_isVrResultError(ecRes) ) || (bodySize > 0)", __FILE__, __LINE__);
            break;
        default:
            // The reverse of the case above: a known size of 0 passes, while a size of 10 or a
            // failed getSize is refused. No body, or a body that gives no reader, passes too.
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

VrResult HttpsExchangeProvider::createExchange(const HttpRequestInfo& request,
                                               const std::shared_ptr<IHttpBodyUploadInternal>& body, vruint32 timeoutMs,
                                               bool useCookies, const IHttpExchangeListenerPtr& listener,
                                               IHttpExchangePtr& out) {
    VrResult checked = _checkRequest(request, body, timeoutMs, useCookies);
    if (checked.isError()) return VR_RESULT_WRAP(checked);
    if (!_agentShim) return VrResult(VrError::eNotInitialized, "Error returned", __FILE__, __LINE__, NULL);
    // Stays empty when cookies are not wanted, and the request is then built without a jar.
    std::shared_ptr<HttpCookieManager> jar;
    if (useCookies) jar = _session->getCookieJar();
    std::shared_ptr<HttpsExchangeRequest> exchange;
    try {
        exchange = std::make_shared<HttpsExchangeRequest>(request, body, timeoutMs, jar, listener);
    } catch (const std::bad_alloc&) {
        // Here the failure goes to the listener while the call itself answers eNoError and leaves
        // out untouched, so a caller cannot take eNoError as proof that it has a handle.
        if (listener) listener->handleFailure(VrResult(VrError::eNoMemory, "Failed to create HTTP request"));
        return VrResult(VrError::eNoError);
    }
    std::shared_ptr<HttpsExchange> handle;
    try {
        handle = std::make_shared<HttpsExchange>(_agentShim, exchange);
    } catch (const std::bad_alloc&) {
        // Unlike the case above this is returned to the caller, and the listener is not told; the
        // request was not queued yet and simply goes away.
        return noMemory(__FILE__, __LINE__);
    }
    // Set before queueing, because a queued request is served on the scheduler thread and may
    // report to its listener before this method returns.
    out = handle;
    _agentShim->enqueueExchange(exchange);
    return VrResult(VrError::eNoError);
}

VrResult HttpsExchange::cancel() { return _request->cancel(); }

}  // namespace http
}  // namespace comm
