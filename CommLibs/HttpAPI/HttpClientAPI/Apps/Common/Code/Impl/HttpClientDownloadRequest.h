#pragma once
// The client requests that download: into a file, or chunk by chunk to the caller. Each is the
// caller's handle and the listener through which the scheme provider's download reports. An
// accepted answer (200, 203, 206) is the final one; a refused one is where a redirect is
// followed, so the caller hears only the last attempt. Lives as long as the caller's handle;
// dropping the handle cancels the download.
//
// Threads: as the exchange; besides, a push stream's chunks come on the download's writer
// thread. Every listener call is made under _mutex and only while the request is not
// cancelled, so nothing reaches the caller once cancel has returned.
#include <memory>
#include <new>
#include "HttpClientRequestBase.h"
#include "IHttpDownload.h"

namespace comm {
namespace httpclient {

// What the two kinds share; Handle is both the caller's handle and the underlying download's.
template <class Derived, class Handle, class Listener>
class HttpClientDownloadRequestT : public HttpClientRequestBase,
                                   public Handle,
                                   public Listener,
                                   public std::enable_shared_from_this<Derived> {
public:
    HttpClientDownloadRequestT(const comm::http::IHttpSessionOpaquePtr& session,
                               const comm::http::HttpRequestInfo& request, const comm::http::IHttpBodyUploadPtr& body,
                               vruint32 timeoutMs, bool useCookies, bool followRedirects,
                               const IHttpRedirectHandlerPtr& redirectHandler,
                               const std::shared_ptr<Listener>& listener)
        : HttpClientRequestBase(session, request, body, timeoutMs, useCookies, followRedirects, redirectHandler),
          _listener(listener) {}

    // A new request of the kind from its constructor's arguments; 2004 with "Error returned" when
    // it cannot be made. It is not started.
    template <class... Args>
    static VrResult create(std::shared_ptr<Derived>& out, const Args&... args) {
        try {
            out = std::make_shared<Derived>(args...);
        } catch (const std::bad_alloc&) {
            return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
        }
        return VrResult(VrError::eNoError);
    }

    ~HttpClientDownloadRequestT() override {
        // The caller has let go: a download still running is cancelled (which tells no one), so
        // that it does not go on writing a file or fetching a body nobody will take.
        std::shared_ptr<Handle> download;
        {
            VrScopedLock lock(_mutex);
            download.swap(_download);
        }
        if (download) download->cancel();
    }

    // The handle, any thread: 2000. Cancels the running download; no listener call follows.
    VrResult cancel() override {
        std::shared_ptr<Handle> download;
        {
            VrScopedLock lock(_mutex);
            // Set on every cancel: a report already on its way finds it and is dropped.
            _cancelled = true;
            download.swap(_download);
            if (download) download->cancel();
        }
        // Let go outside the lock: the last reference may wait for the download's writer.
        return VrResult(VrError::eNoError);
    }

    VrResult onUriParseFailed(const VrResult& failure) override {
        deliver([&](Listener& l) { l.handleFailure(failure); });
        return VrResult(VrError::eNoError);
    }

    HttpClientRequestBasePtr getSelf() override { return this->shared_from_this(); }

    // Reports of the underlying download shared by both kinds.
    VrResult handleRefused(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override {
        _takeDownload();
        VrResult result;
        if (checkRedirect(response, result)) return VrResult(VrError::eNoError);
        if (result.isSuccess()) {
            deliver([&](Listener& l) { l.handleRefused(response, body); });
        } else {
            deliver([&](Listener& l) { l.handleFailure(result); });
        }
        return VrResult(VrError::eNoError);
    }

    VrResult handleFailure(const VrResult& failure) override {
        _takeDownload();
        deliver([&](Listener& l) { l.handleFailure(failure); });
        return VrResult(VrError::eNoError);
    }

protected:
    // Under _mutex unless cancelled: the provider, the shim, the underlying download. A failure
    // of any step is the caller's handleFailure.
    template <class Shim, class Provider, class CreateProvider, class Create>
    void startDownload(const CreateProvider& createProvider, const Create& create) {
        VrScopedLock lock(_mutex);
        if (_cancelled) return;
        std::shared_ptr<Provider> provider;
        VrResult r = _ioFactory ? createProvider(provider) : VrResult(VrError::eNotInitialized, "No I/O provider factory");
        if (r.isError()) {
            deliver([&](Listener& l) { l.handleFailure(VR_RESULT_WRAP(r)); });
            return;
        }
        std::shared_ptr<Shim> shim(new (std::nothrow) Shim(std::weak_ptr<Derived>(this->shared_from_this())));
        if (!shim) {
            deliver([&](Listener& l) {
                l.handleFailure(VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL));
            });
            return;
        }
        r = create(provider, shim, _download);
        if (r.isError()) deliver([&](Listener& l) { l.handleFailure(VR_RESULT_WRAP(r)); });
    }

    // Calls the caller's listener under _mutex, unless cancelled.
    template <class Call>
    void deliver(const Call& call) {
        VrScopedLock lock(_mutex);
        if (_cancelled || !_listener) return;
        call(*_listener);
    }

    // The download has ended (or the request goes): drop it, letting go outside the lock.
    void _takeDownload() {
        std::shared_ptr<Handle> finished;
        {
            VrScopedLock lock(_mutex);
            finished.swap(_download);
        }
    }

    std::shared_ptr<Listener> _listener;
    std::shared_ptr<Handle> _download;
};

class HttpClientFileDownloadRequest
    : public HttpClientDownloadRequestT<HttpClientFileDownloadRequest, comm::http::IHttpFileDownload,
                                        comm::http::IHttpFileDownloadListener> {
public:
    // What the provider holds: a report for a request that is gone finds nothing (2035).
    class HttpFileDownloadListenerShim : public comm::http::IHttpFileDownloadListener {
    public:
        explicit HttpFileDownloadListenerShim(const std::weak_ptr<HttpClientFileDownloadRequest>& request)
            : _request(request) {}
        VrResult handleSuccess(const comm::http::HttpResponseInfo& response) override;
        VrResult handleRefused(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
        VrResult handleFailure(const VrResult& failure) override;

    private:
        std::weak_ptr<HttpClientFileDownloadRequest> _request;
    };

    HttpClientFileDownloadRequest(const comm::http::IHttpSessionOpaquePtr& session,
                                  const comm::http::HttpRequestInfo& request, const comm::http::IHttpBodyUploadPtr& body,
                                  vruint32 timeoutMs, bool useCookies, bool followRedirects, const VrString& filePath,
                                  const IHttpRedirectHandlerPtr& redirectHandler,
                                  const comm::http::IHttpFileDownloadListenerPtr& listener)
        : HttpClientDownloadRequestT(session, request, body, timeoutMs, useCookies, followRedirects, redirectHandler,
                                     listener),
          _filePath(filePath) {}

    void startRequest() override;
    // The whole body is in the file.
    VrResult handleSuccess(const comm::http::HttpResponseInfo& response) override;

private:
    VrString _filePath;
};

class HttpClientPushStreamDownloadRequest
    : public HttpClientDownloadRequestT<HttpClientPushStreamDownloadRequest, comm::http::IHttpPushStreamDownload,
                                        comm::http::IHttpPushStreamDownloadListener> {
public:
    class HttpPushStreamDownloadListenerShim : public comm::http::IHttpPushStreamDownloadListener {
    public:
        explicit HttpPushStreamDownloadListenerShim(const std::weak_ptr<HttpClientPushStreamDownloadRequest>& request)
            : _request(request) {}
        VrResult handleHeaders(const comm::http::HttpResponseInfo& response) override;
        VrResult handleRefused(const comm::http::HttpResponseInfo& response, const VrMemBlock& body) override;
        VrResult handleData(const VrMemBlock& chunk) override;
        VrResult handleSuccess() override;
        VrResult handleFailure(const VrResult& failure) override;

    private:
        std::weak_ptr<HttpClientPushStreamDownloadRequest> _request;
    };

    using HttpClientDownloadRequestT::HttpClientDownloadRequestT;

    void startRequest() override;
    VrResult handleHeaders(const comm::http::HttpResponseInfo& response) override;
    // On the writer thread; 2000 whatever the caller answers: its failure does not stop the
    // download.
    VrResult handleData(const VrMemBlock& chunk) override;
    VrResult handleSuccess() override;
};

typedef std::shared_ptr<HttpClientFileDownloadRequest> HttpClientFileDownloadRequestPtr;
typedef std::shared_ptr<HttpClientPushStreamDownloadRequest> HttpClientPushStreamDownloadRequestPtr;

}  // namespace httpclient
}  // namespace comm
