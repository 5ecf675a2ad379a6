#pragma once
// Told, once, how streaming a response body into its writer ended.
#include "VrResult.h"

namespace comm {
namespace http {

class IHttpResponseBodyPushListener {
public:
    virtual ~IHttpResponseBodyPushListener() {}
    // Everything read from the body has been written.
    virtual void pushCompleted() = 0;
    virtual void pushFailed(const VrResult& result) = 0;
};

}  // namespace http
}  // namespace comm
