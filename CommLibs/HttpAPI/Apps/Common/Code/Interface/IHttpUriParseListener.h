#pragma once
// Receives the outcome of one asynchronous URI parse, on the session's "Notify" thread.
#include <memory>
#include "HttpServerAddressLists.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

class CHttpUriParseListenerRpcBase : public VrObjectId<void> {};

class IHttpUriParseListener : public CHttpUriParseListenerRpcBase {
public:
    // The answers are ignored.
    virtual VrResult onUriParsed(const VrString& scheme, const VrString& hostAndPort,
                                 const HttpServerAddressLists& servers, const VrString& pathAndFragment) = 0;
    virtual VrResult onUriParseFailed(const VrResult& failure) = 0;
};

typedef std::shared_ptr<IHttpUriParseListener> IHttpUriParseListenerPtr;

}  // namespace http
}  // namespace comm
