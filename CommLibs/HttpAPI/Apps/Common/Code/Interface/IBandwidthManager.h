#pragma once
// The outside bandwidth manager that a session can be given: it takes one registration per
// connection direction and sends grants for it from a thread of its own.
#include <cstddef>
#include <memory>
#include "VrObjectId.h"
#include "VrResult.h"
#include "VrTypes.h"

namespace comm {
namespace bandwidthapi {

// Passed by reference; the manager reads it with this exact layout.
struct BandwidthStreamRequest {
    vruint32 reserved;     // 0
    vruint32 direction;    // 0 write, 1 read
    vruint32 firstValue;
    vruint32 directionValue;  // the session's read or write value
    vruint32 upperLimit1;  // 2,147,483,647
    vruint32 upperLimit2;  // 2,147,483,647
    vruint16 tail;         // 0
};

static_assert(offsetof(BandwidthStreamRequest, direction) == 4, "manager layout");
static_assert(offsetof(BandwidthStreamRequest, firstValue) == 8, "manager layout");
static_assert(offsetof(BandwidthStreamRequest, directionValue) == 12, "manager layout");
static_assert(offsetof(BandwidthStreamRequest, upperLimit1) == 16, "manager layout");
static_assert(offsetof(BandwidthStreamRequest, upperLimit2) == 20, "manager layout");
static_assert(offsetof(BandwidthStreamRequest, tail) == 24, "manager layout");

class CGrantListenerRpcBase : public VrObjectId<void> {};

// Called on the manager's own thread.
class IGrantListener : public CGrantListenerRpcBase {
public:
    // context is the manager's own; rateKbps is the granted rate in kilobits per second.
    virtual VrResult onGrant(vruint32 context, vruint32 rateKbps) = 0;
};

typedef std::shared_ptr<IGrantListener> IGrantListenerPtr;

class IBandwidthManager {
public:
    virtual ~IBandwidthManager() {}
    // A live registration's id is never 0.
    virtual VrResult registerStream(const BandwidthStreamRequest& request, vruint32& registrationId,
                                    const IGrantListenerPtr& listener) = 0;
    virtual VrResult unregisterStream(vruint32 registrationId) = 0;
};

typedef std::shared_ptr<IBandwidthManager> IBandwidthManagerPtr;

}  // namespace bandwidthapi
}  // namespace comm
