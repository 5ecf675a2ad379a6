#pragma once
// The caller's handle on an HTTP session; dropping the last handle shuts the session down.
#include <memory>
#include "IBandwidthManager.h"
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrString.h"

namespace comm {
namespace http {

class CHttpSessionOpaqueRpcBase : public VrObjectId<void> {};

class IHttpSessionOpaque : public CHttpSessionOpaqueRpcBase {
public:
    virtual VrResult setIdleTimeout(vruint32 seconds) = 0;
    virtual VrResult getIdleTimeout(vruint32& seconds) = 0;
    virtual VrResult enableBandwidthManagement(const comm::bandwidthapi::IBandwidthManagerPtr& manager,
                                               vruint32 value1, vruint32 value2, vruint32 value3) = 0;
    virtual VrResult getCookies(const VrString& host, const VrString& path, bool includeHttpOnly,
                                bool secureChannel, VrString& header) = 0;
    // 2000 always.
    virtual VrResult shutdown() = 0;
};

typedef std::shared_ptr<IHttpSessionOpaque> IHttpSessionOpaquePtr;

}  // namespace http
}  // namespace comm
