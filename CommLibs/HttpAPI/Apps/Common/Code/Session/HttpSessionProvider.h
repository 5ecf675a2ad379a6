#pragma once
// The session provider: stateless apart from its object id, so short-lived instances may be made
// wherever one is needed. The scheme registry is filled at start-up, before any session thread
// reads it, and only read afterwards.
#include "IHttpSessionProvider.h"

namespace comm {
namespace http {

class HttpSessionProvider : public IHttpSessionProvider {
public:
    // Replaces a factory stored before under the same scheme (byte-wise, case-sensitive).
    static void registerIoProviderFactory(const VrString& scheme, const IHttpIoProviderFactoryPtr& factory);

    // Always 2000 with an empty pointer: nothing sets a shared instance.
    VrResult getSharedInstance(IHttpSessionProviderPtr& out) override;
    VrResult createSession(vruint32 inetSessionId, IHttpSessionOpaquePtr& out) override;
    VrResult createSessionOnScheduler(vruint32 inetSessionId, vrint32 schedulerId, IHttpSessionOpaquePtr& out) override;
    // 2008 with out untouched for a scheme without factory.
    VrResult getIoProviderFactory(const VrString& scheme, IHttpIoProviderFactoryPtr& out) override;
    VrResult parseAbsoluteUri(const VrString& uri, VrString& scheme, VrString& hostAndPort,
                              HttpServerAddressLists& servers, VrString& path) override;
    VrResult parseUriAsync(const IHttpSessionOpaquePtr& session, const VrString& uri,
                           const IHttpUriParseListenerPtr& listener) override;
    VrResult createMessageUploader(IHttpBodyUploadPtr& out) override;
    VrResult createMemoryBody(const VrMemBlock& data, IHttpBodyUploadPtr& out) override;
    VrResult createFileBody(const VrString& path, IHttpBodyUploadPtr& out) override;
    VrResult createReaderBody(const IHttpBodyReaderPtr& reader, IHttpBodyUploadPtr& out) override;
    VrResult createBodyComposer(std::shared_ptr<IHttpBodyComposer>& out) override;
};

}  // namespace http
}  // namespace comm
