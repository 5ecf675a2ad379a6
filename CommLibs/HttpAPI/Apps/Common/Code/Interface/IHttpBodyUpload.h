#pragma once
// A request body as handed to the library: a holder of the asynchronous source the HTTP engine
// pulls while it sends; and the composer that joins several bodies into one.
#include <memory>
#include "IAsyncSourceReader.h"
#include "IHttpBodyReader.h"
#include "VrObjectId.h"
#include "VrResult.h"

namespace comm {
namespace http {

class CHttpBodyUploadRpcBase : public VrObjectId<void> {};

class IHttpBodyUpload : public CHttpBodyUploadRpcBase {};

typedef std::shared_ptr<IHttpBodyUpload> IHttpBodyUploadPtr;

// What the library itself sees of a body upload.
class IHttpBodyUploadInternal : public IHttpBodyUpload {
public:
    // Reads the body back through the pull interface.
    virtual VrResult createBodyReader(std::shared_ptr<IHttpBodyReader>& out) = 0;
    // Empty for a body without content.
    virtual VrResult getSourceReader(sockets::jscheduler::IAsyncSourceReaderPtr& out) = 0;
};

class CHttpBodyComposerRpcBase : public VrObjectId<void> {};

class IHttpBodyComposer : public CHttpBodyComposerRpcBase {
public:
    // Parts are sent in the order added.
    virtual VrResult addBody(const std::shared_ptr<IHttpBodyUpload>& part) = 0;
    virtual VrResult getUpload(std::shared_ptr<IHttpBodyUpload>& out) = 0;
};

}  // namespace http
}  // namespace comm
