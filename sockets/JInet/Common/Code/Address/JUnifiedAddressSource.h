#pragma once
// Turns one JAddress into exactly one IPv4 or IPv6 address for a connect manager. Three flags
// decide: resolveByName (look the name up first), useIpv6 (an IPv6 address is wanted, an IPv4
// one becoming its NAT64 address 64:ff9b::a.b.c.d) and noFallback (no literal or other family
// stands in for what was asked). Each getAddresses call reaches the target once, at once or
// after the lookup, unless the target is gone or cancel came first. Runs on the connect
// manager's scheduler thread; always owned by a shared pointer.
#include <memory>

#include "ISocketConnectManager.h"
#include "JAddress.h"
#include "VrNoncopyable.h"

namespace sockets {
namespace jinet {

class JUnifiedAddressSource : public jscheduler::IAddressSource,
                              public IAddressResolvedCallback,
                              public std::enable_shared_from_this<JUnifiedAddressSource>,
                              private VrNoncopyable {
public:
    JUnifiedAddressSource(const JAddressPtr& address, bool resolveByName, bool useIpv6, bool noFallback);

    // Stores the target (replacing an earlier one) and delivers one outcome to it: an address,
    // or through addressesDone a failure (2008 for missing data, 2025 for an answer of the wrong
    // family, the lookup's failure wrapped "Error occurred").
    void getAddresses(jscheduler::IScheduler* scheduler, const std::weak_ptr<jscheduler::IAddressTarget>& target);
    // IAddressSource: the connect manager's name for getAddresses.
    void start(jscheduler::IScheduler* scheduler, const std::weak_ptr<jscheduler::IAddressTarget>& target) override {
        getAddresses(scheduler, target);
    }
    // Forgets the target: a lookup still in flight delivers nothing.
    void cancel() override;

    // IAddressResolvedCallback: the lookup's answer on the scheduler's thread.
    void onAddressResolved(jscheduler::IPV4 ipv4, jscheduler::IPV6 ipv6) override;
    void onAddressResolveFailed(const VrResult& result) override;

    const JAddressPtr& getAddress() const { return _address; }

private:
    void _resolve(jscheduler::IScheduler* scheduler);
    void _fail(const std::shared_ptr<jscheduler::IAddressTarget>& target, VrResultCode code, const char* text);

    JAddressPtr _address;
    const bool _resolveByName;
    const bool _useIpv6;
    const bool _noFallback;
    std::weak_ptr<jscheduler::IAddressTarget> _target;
};

typedef std::shared_ptr<JUnifiedAddressSource> JUnifiedAddressSourcePtr;

}  // namespace jinet
}  // namespace sockets
