#pragma once
// An exchange whose whole response is handed over at once: the caller's handle, and the
// listener that hears exactly one outcome unless the exchange is cancelled.
#include <memory>
#include "HttpInfo.h"
#include "VrMemBlock.h"
#include "VrObjectId.h"
#include "VrResult.h"

namespace comm {
namespace http {

class CHttpExchangeRpcBase : public VrObjectId<void> {};

class IHttpExchange : public CHttpExchangeRpcBase {
public:
    // Any thread; 2000. No listener call follows once it has returned.
    virtual VrResult cancel() = 0;
};

typedef std::shared_ptr<IHttpExchange> IHttpExchangePtr;

class CHttpExchangeListenerRpcBase : public VrObjectId<void> {};

class IHttpExchangeListener : public CHttpExchangeListenerRpcBase {
public:
    // Any status, 404 included; what it returns is ignored.
    virtual VrResult handleSuccess(const HttpResponseInfo& response, const VrMemBlock& body) = 0;
    virtual VrResult handleFailure(const VrResult& failure) = 0;
};

typedef std::shared_ptr<IHttpExchangeListener> IHttpExchangeListenerPtr;

}  // namespace http
}  // namespace comm
