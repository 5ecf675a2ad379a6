/*
 * A request starts by splitting its URL with parseAbsoluteUri: the scheme picks the factory from
 * getIoProviderFactory, and the servers go with a session into that factory to make the I/O
 * provider that runs the request. Bodies made here are passed to that provider as uploads, and
 * several can first be joined through the composer.
 */
#pragma once
// The HTTP library's entry object: sessions, URI parsing, request bodies, and the process-wide
// I/O provider factory of each URI scheme.
#include <memory>
#include "HttpServerAddressLists.h"
#include "IHttpBodyReader.h"
#include "IHttpBodyUpload.h"
#include "IHttpIoProvider.h"
#include "IHttpSessionOpaque.h"
#include "IHttpUriParseListener.h"
#include "VrMemBlock.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

// Declared ahead of the class because getSharedInstance hands out this pointer type from inside
// it.
class IHttpSessionProvider;
typedef std::shared_ptr<IHttpSessionProvider> IHttpSessionProviderPtr;

class CHttpSessionProviderRpcBase : public VrObjectId<void> {};

class IHttpSessionProvider : public CHttpSessionProviderRpcBase {
public:
    virtual VrResult getSharedInstance(IHttpSessionProviderPtr& out) = 0;
    virtual VrResult createSession(vruint32 inetSessionId, IHttpSessionOpaquePtr& out) = 0;
    virtual VrResult createSessionOnScheduler(vruint32 inetSessionId, vrint32 schedulerId,
                                              IHttpSessionOpaquePtr& out) = 0;
    virtual VrResult getIoProviderFactory(const VrString& scheme, IHttpIoProviderFactoryPtr& out) = 0;
    virtual VrResult parseAbsoluteUri(const VrString& uri, VrString& scheme, VrString& hostAndPort,
                                      HttpServerAddressLists& servers, VrString& path) = 0;
    // The outcome reaches the listener as onUriParsed or onUriParseFailed on the session's
    // "Notify" thread, which is why a session is needed here and not in parseAbsoluteUri.
    virtual VrResult parseUriAsync(const IHttpSessionOpaquePtr& session, const VrString& uri,
                                   const IHttpUriParseListenerPtr& listener) = 0;
    virtual VrResult createMessageUploader(IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createMemoryBody(const VrMemBlock& data, IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createFileBody(const VrString& path, IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createReaderBody(const IHttpBodyReaderPtr& reader, IHttpBodyUploadPtr& out) = 0;
    virtual VrResult createBodyComposer(std::shared_ptr<IHttpBodyComposer>& out) = 0;
};

}  // namespace http
}  // namespace comm
