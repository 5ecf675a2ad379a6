#pragma once
// One target host of the connection library: the host name and the IPv4 and IPv6 literals it
// was given, plus the first IPv4 and IPv6 addresses its last lookup produced. Its identity
// wherever address lists are compared is getHostText.
//
// resolve looks the name up through the address resolver service, one lookup shared by every
// request that arrives while it is in flight; each request is answered once, on the thread of
// the scheduler it named, through a triggered task. Always owned by a shared pointer.
#include <memory>
#include <vector>

#include "IScheduler.h"
#include "JAddressResolver.h"
#include "JDnsUtil.h"
#include "JTriggeredTaskBase.h"
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

// A resolve requester; called on the scheduler it named.
class IAddressResolvedCallback {
public:
    virtual ~IAddressResolvedCallback() {}
    // At least one of the two is set (IPv4 0 and the all-zero IPv6 mean none).
    virtual void onAddressResolved(jscheduler::IPV4 ipv4, jscheduler::IPV6 ipv6) = 0;
    virtual void onAddressResolveFailed(const VrResult& result) = 0;
};

class JAddress : public IAddressResolverCallback,
                 public std::enable_shared_from_this<JAddress>,
                 private VrNoncopyable {
public:
    JAddress(const IAddressResolverPtr& resolver, const VrString& hostName, jscheduler::IPV4 ipv4,
             jscheduler::IPV6 ipv6);
    // Requests still waiting fail with 2014 "Address resolution did not complete".
    ~JAddress() override;

    VrString getHostName() const { return _hostName; }
    // The literals given at construction, never the resolved ones.
    jscheduler::IPV4 getIpv4() const { return _ipv4; }
    jscheduler::IPV6 getIpv6() const { return _ipv6; }
    // The host name in lower case, else the dotted IPv4 literal ("0.0.0.0" without one).
    VrString getHostText() const;
    // For log lines: the name with what is known of its addresses.
    VrString toString();

    // Exactly one onAddressResolved or onAddressResolveFailed reaches the listener later, on
    // scheduler's thread, unless the listener is gone by then. A failure to queue the request is
    // reported at once (2004 "Allocation failure").
    void resolve(jscheduler::IScheduler* scheduler, const std::weak_ptr<IAddressResolvedCallback>& listener);

    // IAddressResolverCallback, from the resolver only.
    void handleResolved(const VrString& host, const jscheduler::TIpv4List& ipv4,
                        const jscheduler::TIpv6List& ipv6) override;
    void handleResolveFailed(const VrString& host, const VrResult& result) override;

    // Diagnostics and tests.
    bool isResolving();
    bool isResolved();

    static bool isNone(const jscheduler::IPV6& address);

    // One waiting request: its scheduler runs it once its event is set.
    class ResolveNotifier : public jscheduler::JTriggeredTaskBase, private VrNoncopyable {
    public:
        explicit ResolveNotifier(const std::weak_ptr<IAddressResolvedCallback>& listener);
        void executeTask(jscheduler::IScheduler* scheduler) override;

    private:
        friend class JAddress;
        // Set by the answering thread before the event.
        void complete(jscheduler::IPV4 ipv4, const jscheduler::IPV6& ipv6, const VrResult& result);

        std::weak_ptr<IAddressResolvedCallback> _listener;
        jscheduler::IPV4 _ipv4;
        jscheduler::IPV6 _ipv6;
        VrResult _result;
    };

private:
    typedef std::vector<std::shared_ptr<ResolveNotifier>> Notifiers;

    IAddressResolverPtr _resolver;
    const VrString _hostName;
    const jscheduler::IPV4 _ipv4;
    const jscheduler::IPV6 _ipv6;
    VrThreadMutex _mutex;
    jscheduler::IPV4 _resolvedIpv4;
    jscheduler::IPV6 _resolvedIpv6;
    bool _resolved;
    bool _resolving;
    Notifiers _notifiers;
};

typedef std::shared_ptr<JAddress> JAddressPtr;
typedef std::vector<JAddressPtr> JAddressList;

}  // namespace jinet
}  // namespace sockets
