#pragma once
// Downloads whose body is not gathered in memory: into a file, or chunk by chunk to the caller.
// The handles cancel from any thread; listeners hear at most one of success, refused and failure
// on the "Notify" thread, a push stream's chunks on its writer thread.
#include <memory>
#include "HttpInfo.h"
#include "VrMemBlock.h"
#include "VrObjectId.h"
#include "VrResult.h"

namespace comm {
namespace http {

class CHttpFileDownloadRpcBase : public VrObjectId<void> {};

class IHttpFileDownload : public CHttpFileDownloadRpcBase {
public:
    // Any thread; 2000. No listener call follows once it has returned.
    virtual VrResult cancel() = 0;
};

typedef std::shared_ptr<IHttpFileDownload> IHttpFileDownloadPtr;

class CHttpFileDownloadListenerRpcBase : public VrObjectId<void> {};

class IHttpFileDownloadListener : public CHttpFileDownloadListenerRpcBase {
public:
    // The whole body is in the file (for HEAD no file is touched).
    virtual VrResult handleSuccess(const HttpResponseInfo& response) = 0;
    // A status other than 200, 203 or 206; no file is created.
    virtual VrResult handleRefused(const HttpResponseInfo& response, const VrMemBlock& body) = 0;
    virtual VrResult handleFailure(const VrResult& failure) = 0;
};

typedef std::shared_ptr<IHttpFileDownloadListener> IHttpFileDownloadListenerPtr;

class CHttpPushStreamDownloadRpcBase : public VrObjectId<void> {};

class IHttpPushStreamDownload : public CHttpPushStreamDownloadRpcBase {
public:
    // Any thread; 2000. No notification follows once it has returned; chunks already with the
    // writer still reach handleData.
    virtual VrResult cancel() = 0;
};

typedef std::shared_ptr<IHttpPushStreamDownload> IHttpPushStreamDownloadPtr;

class CHttpPushStreamDownloadListenerRpcBase : public VrObjectId<void> {};

class IHttpPushStreamDownloadListener : public CHttpPushStreamDownloadListenerRpcBase {
public:
    virtual VrResult handleHeaders(const HttpResponseInfo& response) = 0;
    virtual VrResult handleRefused(const HttpResponseInfo& response, const VrMemBlock& body) = 0;
    // On the writer thread, in order, chunks of 1 byte to 64 KiB (one read of the connection
    // each), valid during the call only. A result of 2001 or above ends the download with it.
    virtual VrResult handleData(const VrMemBlock& chunk) = 0;
    virtual VrResult handleSuccess() = 0;
    virtual VrResult handleFailure(const VrResult& failure) = 0;
};

typedef std::shared_ptr<IHttpPushStreamDownloadListener> IHttpPushStreamDownloadListenerPtr;

}  // namespace http
}  // namespace comm
