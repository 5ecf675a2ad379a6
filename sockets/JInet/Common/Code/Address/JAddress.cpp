/*
 * Answers requests for a host's addresses, sharing one lookup among those that arrive while it
 * runs. resolve queues a notifier per request with its scheduler, and the resolver's answer comes
 * back through handleResolved or handleResolveFailed. These take the whole waiting list under the
 * mutex and complete each notifier after releasing it, which sets the event that lets the
 * scheduler call the listener. The mutex guards the waiting list, the lookup flag and the resolved
 * addresses; the name and literals are const and need no lock.
 */
#include "JAddress.h"

#include <cstring>
#include <new>

#include "VrEvent.h"

namespace sockets {
namespace jinet {

using jscheduler::IPV4;
using jscheduler::IPV6;
using jscheduler::IScheduler;
using jscheduler::JDnsUtil;
using jscheduler::TIpv4List;
using jscheduler::TIpv6List;

namespace {
IPV6 noIpv6() {
    IPV6 none;
    memset(none.bytes, 0, sizeof(none.bytes));
    return none;
}
}  // namespace

bool JAddress::isNone(const IPV6& address) { return address == noIpv6(); }

// ----- ResolveNotifier -----------------------------------------------------------------------

JAddress::ResolveNotifier::ResolveNotifier(const std::weak_ptr<IAddressResolvedCallback>& listener)
    : JTriggeredTaskBase("JAddressResolveNotifier", VrEvent::eManualReset),
      _listener(listener),
      _ipv4(0),
      _ipv6(noIpv6()) {}

// The notifier has no lock: the fields are written once, and executeTask reads them after the
// event is set. Whoever completes it has first taken it out of _notifiers, so no second answer can
// follow.
void JAddress::ResolveNotifier::complete(IPV4 ipv4, const IPV6& ipv6, const VrResult& result) {
    _ipv4 = ipv4;
    _ipv6 = ipv6;
    _result = result;
    getEvent()->set();
}

void JAddress::ResolveNotifier::executeTask(IScheduler*) {
    std::shared_ptr<IAddressResolvedCallback> listener = _listener.lock();
    if (!listener) return;
    // The addresses decide, not the result: with neither family present the request failed, and
    // _result says why.
    if (_ipv4 == 0 && isNone(_ipv6))
        listener->onAddressResolveFailed(_result);
    else
        listener->onAddressResolved(_ipv4, _ipv6);
}

// ----- JAddress ------------------------------------------------------------------------------

JAddress::JAddress(const IAddressResolverPtr& resolver, const VrString& hostName, IPV4 ipv4, IPV6 ipv6)
    : _resolver(resolver),
      _hostName(hostName),
      _ipv4(ipv4),
      _ipv6(ipv6),
      _resolvedIpv4(0),
      _resolvedIpv6(noIpv6()),
      _resolved(false),
      _resolving(false) {}

// Can run during a lookup, because the resolver holds the address weakly. The notifiers hold no
// reference back to the address, so they can still deliver this failure afterwards.
JAddress::~JAddress() {
    Notifiers waiting;
    {
        VrScopedLock hold(_mutex);
        waiting.swap(_notifiers);
    }
    if (waiting.empty()) return;
    VrResult incomplete(VrResult(VrError::eEnd, "Address resolution did not complete", __FILE__, __LINE__, NULL),
                        "Error occurred", __FILE__, __LINE__, NULL);
    for (const auto& notifier : waiting) notifier->complete(0, noIpv6(), incomplete);
}

// Lower case makes "Example" and "EXAMPLE" the same host in comparisons.
VrString JAddress::getHostText() const {
    if (_hostName.length() == 0) return JDnsUtil::ipv4ToString(_ipv4);
    VrString text(_hostName);
    (void)text.toLower();
    return text;
}

// Resolved addresses take precedence over the initial IPv4 literal, and that over the bare name.
// An IPv6 literal is not printed.
VrString JAddress::toString() {
    if (_hostName.length() == 0) return JDnsUtil::ipv4ToString(_ipv4);
    VrString text;
    VrScopedLock hold(_mutex);
    const bool have4 = _resolvedIpv4 != 0;
    const bool have6 = !isNone(_resolvedIpv6);
    if (_resolved && have4 && have6) {
        (void)text.format("%s(%s, %s<resolved>)", _hostName.c_str(), JDnsUtil::ipv4ToString(_resolvedIpv4).c_str(),
                          JDnsUtil::ipv6ToString(_resolvedIpv6).c_str());
    } else if (_resolved && (have4 || have6)) {
        VrString address = have4 ? JDnsUtil::ipv4ToString(_resolvedIpv4) : JDnsUtil::ipv6ToString(_resolvedIpv6);
        (void)text.format("%s(%s<resolved>)", _hostName.c_str(), address.c_str());
    } else if (_ipv4 != 0) {
        (void)text.format("%s(%s<initial>)", _hostName.c_str(), JDnsUtil::ipv4ToString(_ipv4).c_str());
    } else {
        text = _hostName;
    }
    return text;
}

bool JAddress::isResolving() {
    VrScopedLock hold(_mutex);
    return _resolving;
}

// Stays true after a later lookup fails, since failure keeps the addresses found earlier.
bool JAddress::isResolved() {
    VrScopedLock hold(_mutex);
    return _resolved;
}

void JAddress::resolve(IScheduler* scheduler, const std::weak_ptr<IAddressResolvedCallback>& listener) {
    std::shared_ptr<ResolveNotifier> notifier;
    if (scheduler != NULL) {
        try {
            notifier = std::make_shared<ResolveNotifier>(listener);
        } catch (const std::bad_alloc&) {
        }
    }
    // Without a notifier nothing can run on the scheduler, so the listener is told on the calling
    // thread, before resolve returns.
    if (!notifier || !notifier->getEvent()) {
        std::shared_ptr<IAddressResolvedCallback> strong = listener.lock();
        if (strong) {
            strong->onAddressResolveFailed(scheduler == NULL
                                               ? VrResult(VrError::eBadParameter, "No scheduler", __FILE__, __LINE__, NULL)
                                               : VrResult(VrError::eNoMemory, "Allocation failure"));
        }
        return;
    }
    // Queueing and the test of _resolving share one lock with the answering side. A request
    // therefore either joins the list that the current answer takes or finds the flag cleared and
    // starts a new lookup.
    VrScopedLock hold(_mutex);
    // Queued before the lookup starts, so that a lookup refused at once fails this request too.
    _notifiers.push_back(notifier);
    scheduler->addTriggeredTask(notifier, notifier->getEvent());
    if (_resolving) return;
    // Set before the resolver is asked: a refusal arrives inside that call and clears the flag,
    // which setting it afterwards would undo. The failure handler locks _mutex again on this
    // thread, so the mutex has to admit its holder twice.
    _resolving = true;
    std::shared_ptr<JAddress> self = weak_from_this().lock();
    if (!self) {
        handleResolveFailed(_hostName, VrResult(VrError::eBadState, "Address not owned by a shared pointer", __FILE__,
                                                __LINE__, NULL));
    } else if (!_resolver) {
        handleResolveFailed(_hostName,
                            VrResult(VrError::eNotInitialized, "No address resolver", __FILE__, __LINE__, NULL));
    } else {
        _resolver->resolve(_hostName, std::weak_ptr<IAddressResolverCallback>(self));
    }
}

void JAddress::handleResolved(const VrString&, const TIpv4List& ipv4, const TIpv6List& ipv6) {
    if (ipv4.empty() && ipv6.empty()) {
        // A lookup answers at least one address or fails; never leave the requests without one.
        VrString text;
        (void)text.format("No IP addresses found for \"%s\"", _hostName.c_str());
        handleResolveFailed(_hostName, VrResult(VrNetworkError::eUnknownHost, text.c_str(), __FILE__, __LINE__, NULL));
        return;
    }
    Notifiers waiting;
    {
        VrScopedLock hold(_mutex);
        _resolving = false;
        // A family missing from this answer keeps its older address. After a lookup with both
        // families, one with just IPv4 replaces _resolvedIpv4 and leaves _resolvedIpv6 alone.
        if (!ipv4.empty()) {
            _resolvedIpv4 = ipv4.front();
            _resolved = true;
        }
        if (!ipv6.empty()) {
            _resolvedIpv6 = ipv6.front();
            _resolved = true;
        }
        waiting.swap(_notifiers);
    }
    // Taken from this answer and not from the members, so requests never receive an address left
    // from an earlier lookup.
    const IPV4 first4 = ipv4.empty() ? 0 : ipv4.front();
    const IPV6 first6 = ipv6.empty() ? noIpv6() : ipv6.front();
    for (const auto& notifier : waiting) notifier->complete(first4, first6, VrResult());
}

// Ends the lookup for all waiting requests; the next resolve starts a fresh one.
void JAddress::handleResolveFailed(const VrString&, const VrResult& result) {
    VrResult error(result, "Error occurred", __FILE__, __LINE__, NULL);
    Notifiers waiting;
    {
        VrScopedLock hold(_mutex);
        _resolving = false;
        waiting.swap(_notifiers);
    }
    VrResult reported(error, "Error occurred", __FILE__, __LINE__, NULL);
    for (const auto& notifier : waiting) notifier->complete(0, noIpv6(), reported);
}

}  // namespace jinet
}  // namespace sockets
