/*
 * Picks the one address a connection target should use, from the literals of a JAddress or from a
 * lookup of its name. Three flags steer it: whether the name comes first, which family is wanted,
 * and whether substitutes are allowed. getAddresses answers at once when it can; otherwise the
 * answer comes later through the two callbacks. A target still present gets a single call, either
 * an address or addressesDone with the error.
 */
#include "JUnifiedAddressSource.h"

namespace sockets {
namespace jinet {

using jscheduler::IAddressTarget;
using jscheduler::IPV4;
using jscheduler::IPV6;
using jscheduler::IScheduler;
using jscheduler::JDnsUtil;

JUnifiedAddressSource::JUnifiedAddressSource(const JAddressPtr& address, bool resolveByName, bool useIpv6,
                                             bool noFallback)
    : _address(address), _resolveByName(resolveByName), _useIpv6(useIpv6), _noFallback(noFallback) {}

void JUnifiedAddressSource::_fail(const std::shared_ptr<IAddressTarget>& target, VrResultCode code,
                                  const char* text) {
    target->addressesDone(VrResult(code, "%s", text));
}

void JUnifiedAddressSource::_resolve(IScheduler* scheduler) {
    // The address keeps only a weak reference to this source, which needs a shared owner; without
    // one the target is failed at once.
    std::shared_ptr<JUnifiedAddressSource> self = weak_from_this().lock();
    if (!self) {
        std::shared_ptr<IAddressTarget> target = _target.lock();
        if (target)
            target->addressesDone(
                VrResult(VrError::eBadState, "Address source not owned by a shared pointer", __FILE__, __LINE__, NULL));
        return;
    }
    _address->resolve(scheduler, std::weak_ptr<IAddressResolvedCallback>(self));
}

void JUnifiedAddressSource::getAddresses(IScheduler* scheduler, const std::weak_ptr<IAddressTarget>& weakTarget) {
    // Stored first, because a lookup answers through _target after this call has returned. A
    // second call replaces the target.
    _target = weakTarget;
    std::shared_ptr<IAddressTarget> target = weakTarget.lock();
    if (!target) return;
    if (!_address) {
        target->addressesDone(VrResult(VrError::eBadParameter, "No target address", __FILE__, __LINE__, NULL));
        return;
    }
    const IPV4 lit4 = _address->getIpv4();
    const IPV6 lit6 = _address->getIpv6();
    const bool have4 = lit4 != 0;
    const bool have6 = !JAddress::isNone(lit6);
    const bool haveName = _address->getHostName().length() > 0;

    // The name wins over any literal here. With _noFallback a missing name is an error; otherwise
    // the literals stand in.
    if (_resolveByName) {
        if (haveName) return _resolve(scheduler);
        if (_noFallback) return _fail(target, VrError::eNotFound, "Missing hostname");
        if (!_useIpv6) {
            if (have4) return target->addIpv4(lit4);
            return _fail(target, VrError::eNotFound, "Missing IPv4 address");
        }
        if (have6) return target->addIpv6(lit6);
        // NAT64 embeds the IPv4 address in an IPv6 one, so an IPv6 network with such a gateway can
        // reach an IPv4 host.
        if (have4) return target->addIpv6(JDnsUtil::makeNat64Address(lit4));
        return _fail(target, VrError::eNotFound, "Missing IPv6 address");
    }
    // A literal comes first in this mode, and _noFallback rules out the lookup altogether.
    if (!_useIpv6) {
        if (have4) return target->addIpv4(lit4);
        if (_noFallback) return _fail(target, VrError::eNotFound, "Missing IPv4 address");
        if (haveName) return _resolve(scheduler);
        return _fail(target, VrError::eNotFound, "Missing hostname");
    }
    if (!_noFallback) {
        if (have6) return target->addIpv6(lit6);
        // The name is tried before the mapped IPv4 literal, as it may yield a real IPv6 address.
        // If the lookup fails, onAddressResolveFailed still maps that literal.
        if (haveName) return _resolve(scheduler);
        if (have4) return target->addIpv6(JDnsUtil::makeNat64Address(lit4));
        return _fail(target, VrError::eNotFound, "Cannot obtain an IPv6 address");
    }
    if (have6) return target->addIpv6(lit6);
    if (have4) return target->addIpv6(JDnsUtil::makeNat64Address(lit4));
    return _fail(target, VrError::eNotFound, "Missing IPv6 address");
}

// The lookup itself goes on; its answer finds no target and is dropped.
void JUnifiedAddressSource::cancel() { _target.reset(); }

void JUnifiedAddressSource::onAddressResolved(IPV4 res4, IPV6 res6) {
    std::shared_ptr<IAddressTarget> target = _target.lock();
    if (!target) return;
    if (_useIpv6) {
        if (!JAddress::isNone(res6)) return target->addIpv6(res6);
        // If IPv6 is wanted and the lookup found just IPv4, the result is mapped, but with
        // _noFallback this is an error.
        if (!_noFallback && res4 != 0) return target->addIpv6(JDnsUtil::makeNat64Address(res4));
        return _fail(target, VrError::eBadProtocol, "IPv6 address not available");
    }
    if (res4 != 0) return target->addIpv4(res4);
    const IPV4 lit4 = _address->getIpv4();
    // Reached when the lookup gave no IPv4 address. A literal can exist here only in name-first
    // mode, since otherwise getAddresses would have used it directly.
    if (lit4 != 0 && !_noFallback) return target->addIpv4(lit4);
    _fail(target, VrError::eBadProtocol, "IPv4 address not available");
}

void JUnifiedAddressSource::onAddressResolveFailed(const VrResult& result) {
    std::shared_ptr<IAddressTarget> target = _target.lock();
    if (!target) return;
    VrResult error(result, "Error occurred", __FILE__, __LINE__, NULL);
    // With fallback allowed, a literal turns the failed lookup into a success and the error is not
    // passed on. In IPv6 mode the IPv6 literal goes before the mapped IPv4 one.
    if (!_noFallback) {
        const IPV4 lit4 = _address->getIpv4();
        if (_useIpv6) {
            const IPV6 lit6 = _address->getIpv6();
            if (!JAddress::isNone(lit6)) return target->addIpv6(lit6);
            if (lit4 != 0) return target->addIpv6(JDnsUtil::makeNat64Address(lit4));
        } else if (lit4 != 0) {
            return target->addIpv4(lit4);
        }
    }
    target->addressesDone(error);
}

}  // namespace jinet
}  // namespace sockets
